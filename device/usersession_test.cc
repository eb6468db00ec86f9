// User sessions the cloud opens on a device, and requests a device sends
// to another through the cloud.
#include <gtest/gtest.h>

#include "app/api/settings.h"
#include "device/errors.h"
#include "device/service_impl.h"
#include "device/testing_util_test.h"

namespace quillora::device {
namespace {

using namespace testing;

// Every dial of a device's service: recorded, sent to a local echo server
// when the address is one of the redirected ones, else dialled for real.
class Dials {
 public:
  Dials() {
    echo_ = *base::Listen("tcp", "127.0.0.1:0");
    tasks_.Go([this] {
      while (auto c = echo_->Accept()) {
        tasks_.Go([c = *c] {
          char b[4096];
          while (true) {
            auto n = c->Read(b);
            if (!n || *n == 0 || !c->Write(std::string_view(b, *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~Dials() {
    (void)echo_->Close();
    tasks_.Wait();
  }
  DialFunc Func() {
    return [this](std::string_view network, std::string_view address, base::Duration timeout) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(std::string(network) + " " + std::string(address));
      }
      if (fail_all_) return base::Result<base::ConnPtr>(base::Fail("refused by the test"));
      if (redirect_.contains(std::string(address))) return base::Dial("tcp", echo_->ListenAddr().address, timeout);
      return base::Dial(network, address, timeout);
    };
  }
  void Redirect(std::string address) {
    std::lock_guard lk(mu_);
    redirect_.insert(std::move(address));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  std::atomic<bool> fail_all_{false};

 private:
  base::ListenerPtr echo_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::set<std::string> redirect_;
};

// A system route that answers the stream with its link user and the bytes
// that follow the Message.
void AddEchoRoute(td::TestDevice& app) {
  app.GetSystemRouter().Handle("POST", "/test/echo",
                               [](const base::ContextPtr& ctx, const msg::Message&, const base::ConnPtr& s,
                                  const msgrouter::Params&) -> base::Status {
                                 const std::string* user = api::LinkUser(ctx);
                                 char b[2];
                                 (void)s->SetReadDeadline(base::RealClock().Now() + kBound);
                                 auto r = base::ReadFull(*s, b);
                                 std::string out = (user ? *user : "<none>") + ":" + std::string(b, r ? 2 : 0);
                                 (void)s->Write(out);
                                 (void)s->Close();
                                 return base::Ok();
                               });
}

// Writes out on a new stream of the session and reads what comes back: a
// piped stream ends with either direction, so the echo of out is read
// before anything is closed (want bytes), the system router's answer to
// its end.
std::string Exchange(const std::string& port, const std::string& out, size_t want = 0) {
  auto c = base::Dial("tcp", port, kBound);
  if (!c) return "dial: " + c.error().Text();
  (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
  if (!out.empty()) (void)(*c)->Write(out);
  if (want > 0) {
    std::string b(want, '\0');
    auto r = base::ReadFull(**c, b);
    (void)(*c)->Close();
    return r ? b : "read: " + r.error().Text();
  }
  auto all = base::ReadAll(**c);
  (void)(*c)->Close();
  return all ? *all : "read: " + all.error().Text();
}

std::string EchoRequest() {
  return Frame(msg::PrepareMessage("1.7.5", "/test/echo", "POST", kUser)) + "hi";
}

// Where the streams of a user session go, by its URL.
TEST(UserSession, UrlTable) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  Dials dials;
  for (const char* a : {"example.invalid:80", "example.invalid:443", "10.0.0.5:22"}) dials.Redirect(a);
  DeviceOptions o;
  o.service.dial = dials.Func();
  auto d = NewDevice(cloud.get(), o);
  ASSERT_TRUE(d);
  AddEchoRoute(*d->app);
  ASSERT_TRUE(d->link->GetServerPeer(10));

  struct Case {
    std::string url;
    std::string dialled;  // "" for the system router
  };
  for (const Case& c : {Case{"tcp://__system", ""}, Case{"tcp://__anything-else", ""},
                        Case{"http://example.invalid", "tcp example.invalid:80"},
                        Case{"https://example.invalid", "tcp example.invalid:443"},
                        Case{"tcp://10.0.0.5:22", "tcp 10.0.0.5:22"}}) {
    SCOPED_TRACE(c.url);
    auto us = cloud->OpenUserSession(kStorage, kUser, c.url);
    ASSERT_TRUE(us) << us.error().Text();
    dials.Clear();
    if (c.dialled.empty()) {
      EXPECT_EQ(Exchange(us->port, EchoRequest()), kUser + ":hi");
    } else {
      EXPECT_EQ(Exchange(us->port, "piped bytes", 11), "piped bytes");
      EXPECT_EQ(dials.Seen(), std::vector<std::string>{c.dialled});
    }
  }

  // A URL that does not split, or a scheme that is no TCP service: the
  // session is closed as it starts and nothing is dialled for it.
  for (const char* url : {"no-scheme-here", "unix:///tmp/velkarun/api.sock", "tcp://a://b"}) {
    SCOPED_TRACE(url);
    auto us = cloud->OpenUserSession(kStorage, kUser, url);
    ASSERT_TRUE(us) << us.error().Text();
    dials.Clear();
    EXPECT_EQ(Exchange(us->port, "anything"), "");
    EXPECT_TRUE(dials.Seen().empty());
  }
}

TEST(UserSession, IdleTimeOut) {
  EXPECT_EQ(UserSessionConfig(0).MaxIdleTimeout, base::Duration(900s));
  EXPECT_EQ(UserSessionConfig(600).MaxIdleTimeout, base::Duration(900s));
  EXPECT_EQ(UserSessionConfig(601).MaxIdleTimeout, base::Duration(601s));
  smux::Config c = UserSessionConfig(601);
  smux::Config ctl = api::ControlSessionConfig();
  EXPECT_EQ(c.KeepAliveInterval, ctl.KeepAliveInterval);
  EXPECT_EQ(c.KeepAliveTimeout, ctl.KeepAliveTimeout);
  EXPECT_EQ(c.MaxReceiveBuffer, ctl.MaxReceiveBuffer);
  EXPECT_EQ(c.MaxStreamBuffer, ctl.MaxStreamBuffer);
}

// The cloud's own user is served with the server key as transfer key at
// the cloud peer address, without being a user of the device.
TEST(UserSession, SystemUser) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  AddEchoRoute(*d->app);
  ASSERT_TRUE(d->link->GetServerPeer(10));
  std::string sys = api::GetCloudSettings().system_user_token;
  auto us = cloud->OpenUserSession(kStorage, sys, "tcp://__system");
  ASSERT_TRUE(us) << us.error().Text();
  EXPECT_EQ(Exchange(us->port, EchoRequest()), sys + ":hi");
  EXPECT_FALSE(d->link->ServerPeerCache()->GetDeviceUser(sys));
}

// A request whose user differs from its sender, or a sender the device
// does not know, opens nothing; the unknown sender is published.
TEST(UserSession, RefusedRequests) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  Dials dials;
  DeviceOptions o;
  o.service.dial = dials.Func();
  auto d = NewDevice(cloud.get(), o);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->link->GetServerPeer(10));
  Events ev(d->app->Logger(), events::StateChanged);
  auto ask = [&](const std::string& from, const std::string& user) {
    msg::UserSessionCreateRequest req;
    req.Id = 99;
    req.User = user;
    req.DeviceId = kStorage;
    req.Url = "tcp://__system";
    ASSERT_TRUE(cloud->ControlStream({.device_id = kStorage, .path = "/device/usersession", .from_user = from,
                                      .body = Frame(req), .reply_wait = kBound}));
  };
  dials.Clear();
  ask(kUser, "u-2");
  EXPECT_TRUE(ev.Quiet());
  ask("stranger", "stranger");
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, json({{"item", "devicetokennotfound"}}));
  EXPECT_TRUE(dials.Seen().empty());
  EXPECT_TRUE(cloud->Records("userSession")->empty());
}

// dialPeer: with the cloud on port 80 the user's address is tried on port
// 80 first (6 s), then as given (10 s); otherwise only as given; no
// address means the cloud's.
TEST(UserSession, DialPeerPortOrder) {
  Dials dials;
  dials.fail_all_ = true;
  DeviceOptions o;
  o.service.dial = dials.Func();
  auto d = NewDevice(nullptr, o);
  ASSERT_TRUE(d);
  auto* svc = d->Service<deviceService>();
  std::string cloud_addr;
  d->app->hooks.PeerAddr = [&] { return cloud_addr; };
  struct Case {
    std::string cloud, target;
    std::vector<std::string> dialled;
  };
  const Case cases[] = {
      {"cloud.invalid:80", "10.1.2.3:7000", {"tcp 10.1.2.3:80", "tcp 10.1.2.3:7000"}},
      {"cloud.invalid:443", "10.1.2.3:7000", {"tcp 10.1.2.3:7000"}},
      {"cloud.invalid:8080", "", {"tcp cloud.invalid:8080"}},
      {"cloud.invalid:80", "", {"tcp cloud.invalid:80", "tcp cloud.invalid:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud + " " + c.target);
    cloud_addr = c.cloud;
    dials.Clear();
    EXPECT_FALSE(svc->dialPeer(c.target));
    EXPECT_EQ(dials.Seen(), c.dialled);
  }
  // Port 80 answering ends the search.
  dials.fail_all_ = false;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string port80 = (*l)->ListenAddr().address;
  cloud_addr = "cloud.invalid:80";
  dials.Clear();
  d->app->hooks.PeerAddr = [&] { return cloud_addr; };
  // The first attempt (port 80 of the target) is the listener's address.
  std::string host = port80.substr(0, port80.rfind(':'));
  std::string target = host + ":7000";
  dials.Redirect(host + ":80");
  auto c = svc->dialPeer(target);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(dials.Seen(), std::vector<std::string>{"tcp " + host + ":80"});
  (void)(*c)->Close();
  (void)(*l)->Close();
}

// A request through the cloud reaches the other device's system router in
// the sender's name; an unknown sender or a key too short to split dials
// nothing.
TEST(UserSession, P2POverTcpServer) {
  json seed = DefaultSeed();
  seed["users"].push_back({{"uid", 2}, {"uuid", "u-short"}, {"transKey", "too-short-to-split"}});
  seed["devices"][0]["users"] = {1, 2};
  auto cloud = StartCloud(seed);
  ASSERT_TRUE(cloud);
  Dials dials;
  DeviceOptions ao;
  ao.service.dial = dials.Func();
  auto a = NewDevice(cloud.get(), ao);
  auto b = NewDevice(cloud.get(), {.id = kClient, .type = api::DeviceType::DeviceTypeUser, .serial = ""});
  ASSERT_TRUE(a && b);
  AddEchoRoute(*b->app);
  ASSERT_TRUE(a->link->GetServerPeer(10));
  ASSERT_TRUE(b->link->GetServerPeer(10));

  auto s = a->service->P2POverTcpServer(kUser, kClient, api::DeviceType::DeviceTypeUser,
                                        msg::PrepareMessage("1.7.5", "/test/echo", "POST", kUser));
  ASSERT_TRUE(s) << s.error().Text();
  (void)(*s)->SetDeadline(base::RealClock().Now() + kBound);
  ASSERT_TRUE((*s)->Write("hi"));
  auto got = base::ReadAll(**s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kUser + ":hi");
  auto rec = cloud->WaitRecord("p2povertcp");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["targetDeviceId"], kClient);
  EXPECT_EQ((*rec)["targetDeviceType"], "DeviceTypeUser");
  EXPECT_EQ((*rec)["targetAddr"], cloud->Addrs().users);

  dials.Clear();
  auto unknown = a->service->P2POverTcpServer("nobody", kClient, api::DeviceType::DeviceTypeUser,
                                              msg::PrepareMessage("1.7.5", "/test/echo", "POST", "nobody"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "device user not found");
  auto shortkey = a->service->P2POverTcpServer("u-short", kClient, api::DeviceType::DeviceTypeUser,
                                               msg::PrepareMessage("1.7.5", "/test/echo", "POST", "u-short"));
  ASSERT_FALSE(shortkey);
  EXPECT_TRUE(shortkey.error().Is(ErrKeyTooShort())) << shortkey.error().Text();
  EXPECT_TRUE(dials.Seen().empty());
}

}  // namespace
}  // namespace quillora::device
