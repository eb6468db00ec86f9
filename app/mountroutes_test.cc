/*
 * Exercises the mount routes over real HTTP against a test device whose SMB service is a recording
 * fake. The user and device doubles turn a session or a device token into a user token, so the
 * recorded calls show who was taken as the caller and what the routes read from the body. Refused
 * requests are told apart from service failures by whether the fake was called at all.
 */
#include "app/mountroutes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/sambaservice.h"
#include "lib/httpclient/client.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using tests::testdevice::TestDevice;

// Records what the routes hand the service and answers as told.
struct FakeSamba : SambaAppService {
  // One record serves both operations; fields an operation does not have stay empty or false.
  struct Call {
    std::string op, token, password, device, root;
    bool override_password = false;
  };
  std::vector<Call> calls;
  samba::SarquellCheck answer;
  std::string fail;  // non-empty: every call fails with it
  base::Status AddSambaUser(std::string_view token, const std::string& password, bool override_password) override {
    // Recorded before the failure is returned, so that a failing call can still be counted.
    calls.push_back({"add", std::string(token), password, "", "", override_password});
    if (!fail.empty()) return base::Fail(fail);
    return base::Ok();
  }
  base::Result<samba::SarquellCheck> CheckRootAndUser(std::string_view token, const std::string& password,
                                                      std::string_view device, std::string_view root) override {
    calls.push_back({"check", std::string(token), password, std::string(device), std::string(root), false});
    if (!fail.empty()) return base::Fail(fail);
    return answer;
  }
  base::Status Close() override { return base::Ok(); }
  base::Status ReloadIfNeed() override { return base::Ok(); }
};

class MountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TestDevice::New();
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    dev_->SetUserService(&users_);
    dev_->SetDeviceService(&devs_);
    // The two credentials lead to different users, utok-1 for the session and utok-2 for the
    // device token, so a test can see which one was used.
    users_.sessions["sess-1"] = "utok-1";
    devs_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
      if (t == "dtok-good") return std::string("utok-2");
      return base::Fail("device token invalid");
    };
    RegisterMountRoutes(*dev_, dev_->GetHttpRouter(), samba_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and dev_ is null if the device could not be made.
    if (dev_) (void)dev_->Close();
  }
  // The HTTP status is not looked at, since the tests judge by the body. A failed request is
  // recorded and gives a null JSON value.
  nlohmann::json Post(const std::string& path, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + dev_->ApiAddr() + path;
    req.body = body;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.timeout = 10s;
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    // Parsed without exceptions, so a body that is not JSON shows up as a test failure with its
    // text.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->body;
    return j;
  }

  httpclient::Client client_;
  tests::testdevice::UserServiceDouble users_;
  tests::testdevice::DeviceServiceDouble devs_;
  FakeSamba samba_;
  // Declared last and so destroyed first, before the doubles and the fake service that the device
  // and its routes point to.
  std::unique_ptr<TestDevice> dev_;
};

TEST_F(MountRoutes, CheckAnswersTheServicesRecordForTheCaller) {
  samba_.answer.ShareName = "share";
  samba_.answer.SmbPort445 = 10045;
  samba_.answer.SmbPort139 = 10039;
  auto j = Post(kMountCheckRoute, R"({"password":"pw","root":"share"})", {{"SESSIONID", "sess-1"}});
  // Compared as JSON values, so the order of the keys does not matter. The unset check status must
  // be missing from the answer, not sent as an empty string.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"result":{"shareName":"share","smbPort139":10039,"smbPort445":10045}})"));
  ASSERT_EQ(samba_.calls.size(), 1u);
  EXPECT_EQ(samba_.calls[0].op, "check");
  EXPECT_EQ(samba_.calls[0].token, "utok-1");
  EXPECT_EQ(samba_.calls[0].password, "pw");
  EXPECT_EQ(samba_.calls[0].root, "share");
  // The request names no device; the route fills in the id of the instance that answers.
  EXPECT_EQ(samba_.calls[0].device, dev_->DeviceId());

  // A status of the check is an answer, not an error.
  samba_.answer = {};
  samba_.answer.CheckStatus = "PasswordNotMatched";
  j = Post(kMountCheckRoute, R"({"password":"x","root":"private"})", {{"SESSIONID", "sess-1"}});
  // The share name and both ports are back at their defaults and are left out of the answer.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"result":{"checkStatus":"PasswordNotMatched"}})"));

  // A request forwarded here from another device carries a device token.
  j = Post(kMountCheckRoute, R"({"password":"pw","root":"share"})", {{"DEVICETOKEN", "dtok-good"}});
  ASSERT_TRUE(j.contains("result")) << j;
  // The last call is meant, as the fake has collected three by now. The user comes from the device
  // token alone, with no session sent.
  EXPECT_EQ(samba_.calls.back().token, "utok-2");
}

TEST_F(MountRoutes, PasswordPassesTheOverrideFlag) {
  struct Case {
    std::string body;
    std::string password;
    bool override_password;
  } cases[] = {
      {R"({"password":"pw"})", "pw", false},
      {R"({"password":"pw","overridePassword":true})", "pw", true},
      {R"({"password":"pw","overridePassword":"true"})", "pw", false},  // not a boolean
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the single call checked below belongs to this body.
    samba_.calls.clear();
    auto j = Post(kMountPasswordRoute, c.body, {{"SESSIONID", "sess-1"}});
    // A missing success field reads as 0, so this fails only when the answer carries an error
    // code.
    EXPECT_EQ(j.value("success", 0), 0) << c.body << " " << j;
    ASSERT_EQ(samba_.calls.size(), 1u) << c.body;
    EXPECT_EQ(samba_.calls[0].op, "add");
    EXPECT_EQ(samba_.calls[0].token, "utok-1");
    EXPECT_EQ(samba_.calls[0].password, c.password);
    EXPECT_EQ(samba_.calls[0].override_password, c.override_password) << c.body;
  }
}

TEST_F(MountRoutes, RefusalsReachNoService) {
  struct Case {
    const char* what;
    std::string path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // part of the error message
  } cases[] = {
      {"no caller", kMountCheckRoute, R"({"password":"pw","root":"share"})", {}, "forbidden"},
      {"unknown session", kMountCheckRoute, R"({"password":"pw","root":"share"})", {{"SESSIONID", "nope"}}, ""},
      {"bad device token", kMountPasswordRoute, R"({"password":"pw"})", {{"DEVICETOKEN", "dtok-bad"}}, "invalid"},
      {"body not JSON", kMountCheckRoute, "password=pw", {{"SESSIONID", "sess-1"}}, "invalid request body"},
      {"body not an object", kMountPasswordRoute, R"(["pw"])", {{"SESSIONID", "sess-1"}}, "invalid request body"},
  };
  // The first three cases are stopped by their credentials, the last two by the body check behind
  // a valid session.
  for (const auto& c : cases) {
    auto j = Post(c.path, c.body, c.headers);
    EXPECT_FALSE(j.contains("result")) << c.what << " " << j;
    EXPECT_NE(j.value("success", 0), 0) << c.what << " " << j;
    // An empty text means that the wording is left open, as for the unknown session; that the
    // answer is an error is still checked.
    if (!c.want.empty()) {
      // Searches the whole serialized answer, so the test does not depend on which field holds the
      // message.
      EXPECT_NE(j.dump().find(c.want), std::string::npos) << c.what << " " << j;
    }
  }
  // Checked after the loop, so it covers the five cases together.
  EXPECT_TRUE(samba_.calls.empty());
}

TEST_F(MountRoutes, ServiceErrorsAreAnsweredAsErrors) {
  // The text comes from the fake, so finding it in the answer shows that the route passes the
  // service's message through.
  samba_.fail = "password should not be empty!";
  for (const char* path : {kMountCheckRoute, kMountPasswordRoute}) {
    // One body serves both routes: the password route does not read root. The empty password is
    // not refused by the routes, but handed on for the service to judge.
    auto j = Post(path, R"({"password":"","root":"share"})", {{"SESSIONID", "sess-1"}});
    EXPECT_FALSE(j.contains("result")) << path << " " << j;
    EXPECT_NE(j.value("success", 0), 0) << path << " " << j;
    EXPECT_NE(j.dump().find("password should not be empty!"), std::string::npos) << path << " " << j;
  }
  // One call per route: here the errors come from the service and not from a check before it.
  EXPECT_EQ(samba_.calls.size(), 2u);
}

}  // namespace
}  // namespace quillora::app
