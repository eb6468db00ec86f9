// A storage and a client instance with all their parts real, on the fake
// cloud and loopback.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "app/testing_util_test.h"
#include "conn/header.h"
#include "conn/pack.h"
#include "lib/base/base64.h"
#include "device/testing_util_test.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::app {
namespace {

namespace dt = device::testing;
namespace td = tests::testdevice;
namespace msg = sdkbase::message;
using nlohmann::json;
using e2e::Instance;
using e2e::Seed;
using e2e::WaitUntil;

// One HTTP request over a stream; the whole answer.
std::string HttpOver(const base::ConnPtr& c, const std::string& path) {
  (void)c->SetDeadline(base::RealClock().Now() + kBound);
  if (!c->Write("GET " + path + " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n")) return "";
  std::string got;
  char buf[4096];
  while (true) {
    auto n = c->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)c->Close();
  return got;
}

// One own-protocol request to the port under key; the reply's status.
base::Result<std::string> HeaderRequest(const base::Addr& port, const std::string& key) {
  auto c = base::Dial("tcp", port.String(), kBound);
  if (!c) return base::Fail(c.error());
  (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
  auto w = conn::MessageHeaderWriter::New(std::string_view(key).substr(0, 32), std::string_view(key).substr(32, 8),
                                          std::string_view(key).substr(40, 16), *c);
  if (!w) return base::Fail(w.error());
  msg::Message m;
  m.Action = "POST";
  m.Path = "/e2e/msg";
  m.FromUser = "u9";
  msg::PingRequest req;
  req.TargetAddr = "1.2.3.4:5";
  if (auto s = (*w)->WriteMessageData(m, req); !s) return base::Fail(s.error());
  msg::EchoResponse resp;
  if (auto s = conn::UnpackConnMessage(**c, resp); !s) return base::Fail(s.error());
  return resp.Status;
}

// openssl s_client sending one HTTP request to addr: its exit status and
// what it printed.
std::pair<int, std::string> SClient(const std::string& addr, const std::string& path) {
  std::string cmd = "printf 'GET " + path + " HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                    "timeout 10 openssl s_client -connect " + addr + " -quiet 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(AppBaseE2E, StorageAndClientOnTheFakeCloud) {
  LogCapture::Install();
  auto cloud = dt::StartCloud(Seed());
  ASSERT_TRUE(cloud);
  // The cloud hands out the port's certificate.
  json cert = {{"cert", cloud->Id().server_cert}, {"key", cloud->Id().server_key}};
  ASSERT_TRUE(cloud->Script("api", api::GetCloudSettings().cert_path, {{"status", 200}, {"body", cert.dump()}}));
  Instance storage(*cloud, dt::kStorage, api::DeviceType::DeviceTypeShare);
  Instance client(*cloud, dt::kClient, api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(storage.app && client.app);

  // Before a certificate a TLS client is refused.
  auto before = SClient(storage.app->PortAddr().String(), "/e2e/who/");
  EXPECT_NE(before.first, 0) << before.second;
  EXPECT_EQ(before.second.find(dt::kStorage + " local"), std::string::npos) << before.second;

  // The storage registers under its serial-less name and reports itself.
  auto sp = storage.app->GetServerPeer(10);
  ASSERT_TRUE(sp) << sp.error().Text();
  auto reg = cloud->WaitRecord("regist", [](const json& r) { return r.value("deviceId", "") == dt::kStorage; });
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ((*reg)["authCode"], "serial-" + dt::kStorage);
  EXPECT_TRUE(cloud->WaitRecord("update"));  // only the storage reports itself

  // The client signs in through the tunnel API, then gets its session.
  dt::Events connected(client.app->Logger(), events::DeviceConnected);
  ASSERT_NE(client.app->TunnelApi(), nullptr);
  auto login = client.app->GetUserService()->SessionLogin(dt::kUser, dt::kSession, true);
  ASSERT_TRUE(login) << login.error().Text();
  auto cp = client.app->GetServerPeer(10);
  ASSERT_TRUE(cp) << cp.error().Text();
  auto creg = cloud->WaitRecord("regist", [](const json& r) { return r.value("deviceId", "") == dt::kClient; });
  ASSERT_TRUE(creg) << creg.error().Text();
  EXPECT_EQ((*creg)["fromUser"], dt::kUser);
  auto ev = connected.Next();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->data, json({{"deviceId", dt::kClient}}));

  // A stream the cloud opens reaches a cloud-peer route.
  auto hello = cloud->ControlStream(
      {.device_id = dt::kStorage, .path = "/e2e/hello", .from_user = "cloud", .reply_wait = kBound});
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(*hello, "hello from " + dt::kStorage + " to cloud");

  // Each answers the other's HTTP over a peer stream, never as local.
  auto ctx = base::Background();
  auto to_storage = client.app->GetTransport()->OpenStream(ctx, dt::kUser, dt::kStorage,
                                                           api::DeviceType::DeviceTypeShare, api::kAllPathsOrCloud);
  ASSERT_TRUE(to_storage) << to_storage.error().Text();
  std::string a = HttpOver(*to_storage, "/e2e/who/");
  EXPECT_NE(a.find(" 200 "), std::string::npos) << a;
  EXPECT_NE(a.find(dt::kStorage + " remote"), std::string::npos) << a;
  auto to_client = storage.app->GetTransport()->OpenStream(ctx, dt::kUser, dt::kClient,
                                                           api::DeviceType::DeviceTypeUser, api::kAllPathsOrCloud);
  ASSERT_TRUE(to_client) << to_client.error().Text();
  std::string b = HttpOver(*to_client, "/e2e/who/");
  EXPECT_NE(b.find(dt::kClient + " remote"), std::string::npos) << b;

  // The same route over each port is local.
  httpclient::Client http(httpclient::Options{.timeout = kBound});
  for (Instance* i : {&storage, &client}) {
    auto r = http.Get("http://" + i->app->PortAddr().String() + "/e2e/who/");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, i->app->DeviceId() + " local");
  }

  // Our header request on each port, keyed by the live server key.
  for (Instance* i : {&storage, &client}) {
    std::string key = i->app->GetServerKey();
    ASSERT_GE(key.size(), 56u);
    auto st = HeaderRequest(i->app->PortAddr(), key);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(*st, i->app->DeviceId() + ":1.2.3.4:5/u9");
  }

  // With the session up the port has the cloud's certificate and serves
  // HTTP over TLS.
  for (Instance* i : {&storage, &client}) {
    ASSERT_TRUE(WaitUntil([&] { return i->app->TlsEnabled(); })) << i->app->DeviceId();
    auto after = SClient(i->app->PortAddr().String(), "/e2e/who/");
    EXPECT_EQ(after.first, 0) << after.second;
    EXPECT_NE(after.second.find(i->app->DeviceId() + " local"), std::string::npos) << after.second;
  }

  ASSERT_TRUE(client.app->Close());
  ASSERT_TRUE(storage.app->Close());
  EXPECT_TRUE((*sp)->IsClosed());
  EXPECT_TRUE((*cp)->IsClosed());
}

// The cloud calls over TlsRequest: their paths, what they send and what
// they make of the reply.
TEST(AppBaseE2E, CloudCallsOverTlsRequest) {
  LogCapture::Install();
  auto cloud = dt::StartCloud(Seed());
  ASSERT_TRUE(cloud);
  Instance storage(*cloud, dt::kStorage, api::DeviceType::DeviceTypeShare);
  ASSERT_TRUE(storage.app);
  // No business number known yet: nothing is asked.
  ASSERT_TRUE(storage.app->RequestDeviceUsers());
  auto sp = storage.app->GetServerPeer(10);
  ASSERT_TRUE(sp) << sp.error().Text();
  ASSERT_GT((*sp)->DeviceBussinessId(), 0);

  auto body_of = [&](const std::string& path) -> std::string {
    auto r = cloud->WaitRecord("peerRequest", [&](const json& x) { return x.value("path", "") == path; });
    EXPECT_TRUE(r) << path;
    if (!r) return "";
    auto b = base::DecodeBase64Std((*r)["body"].get<std::string>());
    return b ? *b : "";
  };
  auto script = [&](const std::string& path, const sdkbase::protowire::Record* reply) {
    json a = {{"reply", reply ? base::Base64Std(reply->Marshal()) : ""}};
    ASSERT_TRUE(cloud->Script("peer", path, a));
  };

  script("/device/requestDeviceUser", nullptr);
  ASSERT_TRUE(storage.app->RequestDeviceUsers());
  msg::RequestDeviceUser rdu;
  ASSERT_TRUE(rdu.Unmarshal(body_of("/device/requestDeviceUser")));
  EXPECT_EQ(rdu.DeviceBussinessId, (*sp)->DeviceBussinessId());
  EXPECT_EQ(rdu.DeviceId, dt::kStorage);

  msg::UrlParserResp up;
  up.Url = "https://dl.example/f";
  up.Headers["Referer"] = "x";
  script("/device/urlParser", &up);
  auto got = storage.app->RemoteUrlParser("https://share.example/s/1", "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Url, "https://dl.example/f");
  EXPECT_EQ(got->Headers["Referer"], "x");
  msg::UrlParser upr;
  ASSERT_TRUE(upr.Unmarshal(body_of("/device/urlParser")));
  EXPECT_EQ(upr.Url, "https://share.example/s/1");
  EXPECT_EQ(upr.DeviceId, dt::kStorage);

  // By SMS (no way given) and by another way; a status other than "OK" is
  // the error.
  struct Case {
    std::string via, path, status;
  };
  for (const Case& c : std::vector<Case>{{"", "/device/sendSMSCode", "OK"},
                                         {"email", "/device/sendCodeViaEmailOrSMS", "OK"},
                                         {"sms", "/device/sendSMSCode", "too many codes"}}) {
    ASSERT_TRUE(cloud->ClearRecords());
    msg::SendSmsCode reply;
    reply.Status = c.status;
    reply.RefCode = "ref-2";
    script(c.path, &reply);
    auto r = storage.app->SendSMSCode("regist", "ref-1", c.via);
    if (c.status == "OK") {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, "ref-2");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.status);
    }
    msg::SendSmsCode sent;
    ASSERT_TRUE(sent.Unmarshal(body_of(c.path))) << c.path;
    EXPECT_EQ(sent.Action, "regist");
    EXPECT_EQ(sent.RefCode, "ref-1");
    EXPECT_EQ(sent.CodeVia, c.via);
  }
}

}  // namespace
}  // namespace quillora::app
