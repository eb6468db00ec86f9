/*
 * Drives TunnelClient against a fake cloud over HTTP and checks both what the cloud recorded and
 * what the caller received. Each test starts its own cloud with the account from Seed, makes its
 * calls and looks up the recorded requests by path. Failure codes, bad statuses and broken bodies
 * are scripted for a path just before the call that should meet them. The arguments of the
 * successful logins have to agree with the seed, so a change there reaches the tests.
 */
#include "app/tunnelclient.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/api/settings.h"
#include "lib/base/http.h"
#include "device/testing_util_test.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/target.h"
#include "sdkbase/models/zidov.h"

namespace quillora::app {
namespace {

using namespace device::testing;

// One account that can be reached by phone and password, by mail, by either provider's code and
// through the open session sid-1. Values that must be unknown to the cloud, such as phone 300 or
// the code ap-unknown, are missing here and have to stay so.
json Seed() {
  return {{"smsCode", "123456"},
          {"users",
           {{{"uid", 1},
             {"uuid", "u-1"},
             {"phone", "100"},
             {"password", "pw"},
             {"email", "a@example.com"},
             {"wechat", "wx-1"},
             {"apple", "ap-1"},
             {"sessions", {"sid-1"}}}}}};
}

// cloud and channel are declared before client, whose options are read from them.
struct Fixture {
  std::unique_ptr<fc::FakeCloud> cloud = StartCloud(Seed());
  // Encoded once, so the recorded header can be compared with the very text the client was given.
  std::string channel = [] {
    msg::ProductChannel c;
    c.Channel = "official-pc";
    c.Platform = "darwin";
    return msg::EncodeProductChannel(c);
  }();
  // If the cloud did not start, an empty base avoids following a null pointer, and the test then
  // stops at its own check of f.cloud. The added slash makes the constructor's trimming part of
  // the calls.
  TunnelClient client{{.base = cloud ? cloud->Addrs().ApiUrl() + "/" : "", .channel = channel}};

  // The one request the cloud saw on path.
  json Request(const std::string& path) {
    // A record that does not turn up marks the test as failed and gives a null json, so the
    // missing result itself is not dereferenced.
    auto r = cloud->WaitRecord("api", [&](const json& x) { return x["path"] == path; });
    EXPECT_TRUE(r) << path;
    return r ? *r : json();
  }
};

// Each login goes to its path as a POST with exactly its fields, the
// channel header, and (the session login) the session header; the answer
// is the cloud's login answer.
TEST(TunnelClient, LoginPathsAndFields) {
  Fixture f;
  ASSERT_TRUE(f.cloud);
  using Call = std::function<base::Result<api::UserPhoneLoginResponse>(TunnelClient&)>;
  msg::RegistAndLoginViaSmsRequest sms{.Code = "123456", .CodeNonce = "n1", .DeviceId = "PC1",
                                       .InitialName = "Mac", .Password = "pw2", .Phone = "100", .Serial = "S"};
  // Phone 300 is not in the seed, so registAndLogin gets a new number, while the other phone
  // requests use the seeded 100.
  msg::RegistAndLoginViaSmsRequest fresh = sms;
  fresh.Phone = "300";
  msg::RegistAndLoginViaEmailRequest mail{.Code = "123456", .CodeNonce = "n2", .DeviceId = "PC1",
                                          .Email = "a@example.com", .InitialName = "Mac", .Serial = "S"};
  // wx-9 is not a code of the seeded account, though phone 100 is its number. The Apple row and
  // the WeChat row send this same request and differ in the path only.
  msg::ThirdPartRegistRequest third{.Code = "123456", .CodeNonce = "n3", .DeviceId = "PC1", .InitialName = "Mac",
                                    .Phone = "100", .Serial = "S", .State = "st", .WechatCode = "wx-9"};
  struct Row {
    std::string path;
    Call call;
    json body;
    std::string session;  // the session header expected
  };
  // The rows share one cloud and run in order: those that send the password pw2 for phone 100 come
  // after the login with pw. Each path occurs once, which lets Request find the record by path
  // alone.
  std::vector<Row> rows = {
      {"/api/user/login",
       [](TunnelClient& c) { return c.PhoneLogin("PC1", "100", "pw", "S", "r1", "a1", "Mac"); },
       {{"deviceId", "PC1"}, {"phone", "100"}, {"password", "pw"}, {"serial", "S"}, {"requestId", "r1"},
        {"answer", "a1"}, {"initialName", "Mac"}},
       ""},
      {"/api/user/loginSession", [](TunnelClient& c) { return c.SessionLogin("PC1", "u-1", "sid-1", "S", "Mac"); },
       {{"deviceId", "PC1"}, {"uuid", "u-1"}, {"sessionId", "sid-1"}, {"serial", "S"}, {"initialName", "Mac"}},
       "sid-1"},
      {"/api/user/registAndLogin", [&](TunnelClient& c) { return c.PhoneRegistAndLogin(fresh); },
       {{"code", "123456"}, {"codeNonce", "n1"}, {"deviceId", "PC1"}, {"initialName", "Mac"}, {"password", "pw2"},
        {"phone", "300"}, {"serial", "S"}},
       ""},
      {"/api/user/registAndLoginViaSms/", [&](TunnelClient& c) { return c.PhoneRegistAndLoginViaSms(sms); },
       {{"code", "123456"}, {"codeNonce", "n1"}, {"deviceId", "PC1"}, {"initialName", "Mac"}, {"password", "pw2"},
        {"phone", "100"}, {"serial", "S"}},
       ""},
      {"/api/user/registAndLoginViaEmail/", [&](TunnelClient& c) { return c.RegistAndLoginViaEmail(mail); },
       {{"code", "123456"}, {"codeNonce", "n2"}, {"deviceId", "PC1"}, {"email", "a@example.com"},
        {"initialName", "Mac"}, {"serial", "S"}},
       ""},
      {"/api/user/loginViaEmail/", [&](TunnelClient& c) { return c.LoginViaEmail(mail); },
       {{"code", "123456"}, {"codeNonce", "n2"}, {"deviceId", "PC1"}, {"email", "a@example.com"},
        {"initialName", "Mac"}, {"serial", "S"}},
       ""},
      {"/api/user/resetAndLogin", [&](TunnelClient& c) { return c.PhoneResetAndLogin(sms); },
       {{"code", "123456"}, {"codeNonce", "n1"}, {"deviceId", "PC1"}, {"initialName", "Mac"}, {"password", "pw2"},
        {"phone", "100"}, {"serial", "S"}},
       ""},
      {"/api/user/appleRegist", [&](TunnelClient& c) { return c.ThirdPartRegist(third, false); },
       {{"code", "123456"}, {"codeNonce", "n3"}, {"deviceId", "PC1"}, {"initialName", "Mac"}, {"phone", "100"},
        {"serial", "S"}, {"state", "st"}, {"wechatCode", "wx-9"}},
       ""},
      {"/api/user/wechatRegist", [&](TunnelClient& c) { return c.ThirdPartRegist(third, true); },
       {{"code", "123456"}, {"codeNonce", "n3"}, {"deviceId", "PC1"}, {"initialName", "Mac"}, {"phone", "100"},
        {"serial", "S"}, {"state", "st"}, {"wechatCode", "wx-9"}},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto a = row.call(f.client);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Success, 0);
    // The user is reached through two pointers, so both are checked before the next line follows
    // them.
    ASSERT_TRUE(a->Result && a->Result->User);
    EXPECT_FALSE(a->Result->User->SessionId.empty());
    json rec = f.Request(row.path);
    EXPECT_EQ(rec["method"], "POST");
    // Compared as parsed JSON: the order of the keys does not matter, but a missing or additional
    // key fails the row.
    EXPECT_EQ(json::parse(rec["body"].get<std::string>()), row.body);
    EXPECT_EQ(rec["channel"], f.channel);
    // Stays empty when no header matches, which is what the rows other than loginSession expect.
    // Both names are brought to canonical form first, since header names do not depend on case.
    std::string session;
    for (auto& [k, v] : rec["headers"].items()) {
      if (base::CanonicalHeaderKey(k) == base::CanonicalHeaderKey(api::GetCloudSettings().session_header)) session = v;
    }
    EXPECT_EQ(session, row.session);
  }
}

// The third-party login: a known account logs in, an unbound one gives the
// cloud's text for the user (-999), another failure code is an error with
// the answer's text.
TEST(TunnelClient, ThirdPartLoginOutcomes) {
  Fixture f;
  ASSERT_TRUE(f.cloud);
  // Chooses the text for an unbound account, so the check below can't pass on some other wording.
  ASSERT_TRUE(f.cloud->Settings({{"thirdPartyText", "bind a phone first"}}));
  auto ok = f.client.ThirdPartLogin("PC1", "wx-1", "S", true);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->answer);
  EXPECT_EQ(ok->answer->Result->User->UUID, "u-1");
  EXPECT_EQ(json::parse(f.Request("/api/user/wechatLogin")["body"].get<std::string>()),
            json({{"deviceId", "PC1"}, {"wechatCode", "wx-1"}, {"serial", "S"}}));

  // The -999 outcome is a successful call without a login: the result holds a value, its answer is
  // null and its text is filled.
  auto text = f.client.ThirdPartLogin("PC1", "ap-unknown", "S", false);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_FALSE(text->answer);
  EXPECT_EQ(text->text, "bind a phone first");
  // With provider clear the request must go to Apple's path; the result alone would not show that.
  EXPECT_TRUE(f.cloud->WaitRecord("api", [](const json& x) { return x["path"] == "/api/user/appleLogin"; }));

  // ap-1 belongs to the seeded account, so the refusal comes from this script and not from an
  // unknown code. -7 serves as a code that is neither 0 nor -999.
  ASSERT_TRUE(f.cloud->Script("api", "/api/user/appleLogin", {{"success", -7}, {"error", "account frozen"}}));
  auto refused = f.client.ThirdPartLogin("PC1", "ap-1", "S", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "account frozen");
}

// A 200 answer is decoded whatever its success code; other statuses give
// the first 1024 bytes of the body, or "server error:" and the status; a
// network failure is -1000 "device" around the cause; an undecodable 200
// is an error.
TEST(TunnelClient, ErrorRules) {
  Fixture f;
  ASSERT_TRUE(f.cloud);
  // PhoneLogin hands a failure code through as a successful call, where ThirdPartLogin would make
  // it an error, so its callers have to look at Success themselves.
  ASSERT_TRUE(f.cloud->Script("api", "/api/user/login", {{"success", -3}, {"error", "bad password"}}));
  auto soft = f.client.PhoneLogin("PC1", "100", "pw", "S", "", "", "");
  ASSERT_TRUE(soft) << soft.error().Text();
  EXPECT_EQ(soft->Success, -3);
  EXPECT_EQ(soft->Error, "bad password");

  std::string long_body(2000, 'x');
  // The digits take positions 1020 to 1029 and so lie across the limit: the 1024 bytes kept must
  // end in "0123", which shows where the cut falls and that the text is the start of the body.
  long_body.replace(1020, 10, "0123456789");
  ASSERT_TRUE(f.cloud->Script("api", "/api/user/login", {{"status", 500}, {"body", long_body}}));
  auto cut = f.client.PhoneLogin("PC1", "100", "pw", "S", "", "", "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), long_body.substr(0, 1024));
  // A bad status carries no scope error, which lets a caller tell a cloud that answered from one
  // that could not be reached.
  EXPECT_EQ(sdkbase::errscope::FindScopeErr(cut.error()), nullptr);

  // No body is scripted, so the error text has to be made from the status.
  ASSERT_TRUE(f.cloud->Script("api", "/api/user/login", {{"status", 503}}));
  auto bare = f.client.PhoneLogin("PC1", "100", "pw", "S", "", "", "");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "server error:503");

  // The object is never closed, so the status is good and only the decoding can fail.
  ASSERT_TRUE(f.cloud->Script("api", "/api/user/login", {{"status", 200}, {"body", "{\"result\": 7"}}));
  auto garbled = f.client.PhoneLogin("PC1", "100", "pw", "S", "", "", "");
  ASSERT_FALSE(garbled);

  // A port nobody listens on.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // The address is read while the listener is open. Closing it leaves a port that was free a
  // moment ago, so the connection should be refused at once and not run into the time-out.
  std::string dead = "http://" + (*l)->ListenAddr().address;
  (void)(*l)->Close();
  TunnelClient offline({.base = dead});
  auto net = offline.SessionLogin("PC1", "u-1", "sid-1", "S", "");
  ASSERT_FALSE(net);
  const auto* scope = sdkbase::errscope::FindScopeErr(net.error());
  // The scope is null when the error wraps none, so the test has to stop here before the fields
  // are read.
  ASSERT_NE(scope, nullptr) << net.error().Text();
  EXPECT_EQ(scope->code, -1000);
  EXPECT_EQ(scope->scope, "device");
}

}  // namespace
}  // namespace quillora::app

namespace quillora::app {
namespace {

// The clusters of one device in the user's session: the cloud's list, its
// error text as the error, and a failed or undecodable answer as an error.
TEST(TunnelClient, ZidovClustersForEndpoint) {
  Fixture f;
  ASSERT_TRUE(f.cloud);
  // Two clusters with different owners, devices 77 and 99. A request for 77 must bring back one
  // entry, the cluster with the number 3.
  json clusters = json::array(
      {{{"zidovId", 3}, {"zidovName", "Team"}, {"owners", json::array({{{"deviceBusinessId", 77}}})}},
       {{"zidovId", 4}, {"owners", json::array({{{"deviceBusinessId", 99}}})}}});
  // Loads the list through the fake cloud's control path, which the client itself does not use.
  ASSERT_TRUE(f.cloud->Call("POST", "/control/zidov/clusters", {{"clusters", clusters}}));
  auto got = f.client.GetZidovClusterForEndpoint("u-1", "sid-1", 77, "ENGINE77");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ZidovId, 3);
  // The owner was loaded without a protocol identifier, so the one found here can only come from
  // the request.
  EXPECT_EQ((*got)[0].Owners.at(0).ProtocolDeviceId, "ENGINE77");
  auto req = f.Request("/api/zidov/cluster/for-endpoint/");
  // Compared as raw text, so the order of the keys counts here, unlike in the table of logins.
  EXPECT_EQ(req["body"], R"({"deviceBusinessId":77,"protocolDeviceId":"ENGINE77"})") << req.dump();

  // A session that is not in the seed makes the cloud refuse, and its text must arrive as the
  // error without anything added.
  auto other = f.client.GetZidovClusterForEndpoint("u-1", "sid-unknown", 77, "ENGINE77");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "session expired");
  const std::string path = "/api/zidov/cluster/for-endpoint/";
  // This is valid JSON, but zidovId holds a string where the model has a number, so a 200 with a
  // wrong type is an error as well and not a partly filled list.
  ASSERT_TRUE(f.cloud->Script("api", path, {{"status", 200}, {"body", "{\"result\":[{\"zidovId\":\"x\"}]}"}}));
  EXPECT_FALSE(f.client.GetZidovClusterForEndpoint("u-1", "sid-1", 77, "E"));
  ASSERT_TRUE(f.cloud->Script("api", path, {{"status", 502}, {"body", "bad gateway"}}));
  // The body is shorter than the limit and comes back whole, without the "server error:" form.
  auto failed = f.client.GetZidovClusterForEndpoint("u-1", "sid-1", 77, "E");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "bad gateway");
}

}  // namespace
}  // namespace quillora::app
