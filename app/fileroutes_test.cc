/*
 * Runs the file routes against a test device with doubled user and device services. The fixture's
 * file router records user, method and target and answers 299, a status that shows the request got
 * through; a refused or unmatched request leaves the record empty. The tests cover the methods and
 * prefixes, the byte routes, the caller check and the device hook.
 */
#include "app/fileroutes.h"

#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "lib/httpserver/recorder.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using tests::testdevice::DeviceServiceDouble;
using tests::testdevice::TestDevice;
using tests::testdevice::UserServiceDouble;

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TestDevice::New({.device_id = "AAAA0001"});
    ASSERT_TRUE(d) << d.error().Text();
    app_ = std::move(*d);
    app_->SetUserService(&users_);
    app_->SetDeviceService(&devs_);
    users_.sessions["sess-1"] = "utok-1";
    // One known token, for a user other than the session's, so a recorded name also tells which
    // credential was used.
    devs_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
      if (t == "dt-1") return std::string("utok-2");
      return base::Fail(api::ErrDeviceTokenNotFound());
    };
    devs_.OnGetFileRouter = [this](std::string_view user) -> base::Result<api::HttpHandler> {
      return api::HttpHandler([this, u = std::string(user)](httpserver::ResponseWriter& w, httpserver::Request& r) {
        seen_.push_back(u + " " + r.method + " " + r.target);
        w.WriteHeader(299);
      });
    };
    RegisterFileRoutes(*app_, router_);
  }
  void TearDown() override {
    // gtest runs this even when SetUp failed, so app_ may be null. Closing here happens while the
    // doubles, which are destroyed before app_, still exist.
    if (app_) (void)app_->Close();
  }
  httpserver::ResponseRecorder Serve(std::string method, std::string target,
                                     std::vector<std::pair<std::string, std::string>> header) {
    httpserver::Request r;
    r.method = std::move(method);
    r.target = target;
    // Splits the target into its parts: "/a?x=1" gives path "/a" and query "x=1"; without a "?"
    // the path is the whole target, since substr(0, npos) takes everything.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (auto& [k, v] : header) r.header.Add(k, v);
    r.body = httpserver::BodyFromString("");
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    router_.ServeHTTP(w, r);
    return w;
  }

  std::unique_ptr<TestDevice> app_;
  UserServiceDouble users_;
  DeviceServiceDouble devs_;
  httpserver::Router router_;
  std::vector<std::string> seen_;
};

TEST_F(FileRoutes, EveryMethodOfTheThreePrefixesReachesTheCallersRouterUnchanged) {
  for (const char* prefix : {"/api/file/basic/list/", "/api/recent/actionGroup/7/", "/api/star/action/list/"}) {
    for (const char* method : {"PUT", "DELETE", "POST", "GET", "HEAD", "PATCH"}) {
      seen_.clear();
      // The deviceId is the test device's own, so the wrapper has no reason to forward the request
      // elsewhere.
      auto w = Serve(method, std::string(prefix) + "?deviceId=AAAA0001&x=1", {{"SESSIONID", "sess-1"}});
      EXPECT_EQ(w.Status(), 299) << method << " " << prefix << ": " << w.Body();
      // Comparing the whole list also proves that the handler ran exactly once.
      EXPECT_EQ(seen_, (std::vector<std::string>{"utok-1 " + std::string(method) + " " + prefix +
                                                 "?deviceId=AAAA0001&x=1"}));
    }
  }
}

TEST_F(FileRoutes, ByteRoutesTakeGetAndHeadOfTheCheckedCaller) {
  for (const char* target : {"/fileserve/AAAA0001/private/a.txt", "/imageonline/small/AAAA0001/private/a.jpg",
                             "/videoframe/mov/AAAA0001/private/a.mov"}) {
    for (const char* method : {"GET", "HEAD"}) {
      seen_.clear();
      auto w = Serve(method, std::string(target) + "?deviceId=AAAA0001", {{"Cookie", "sessionid=sess-1"}});
      EXPECT_EQ(w.Status(), 299) << method << " " << target << ": " << w.Body();
      EXPECT_EQ(seen_, (std::vector<std::string>{"utok-1 " + std::string(method) + " " + target +
                                                 "?deviceId=AAAA0001"}));
    }
    // The HEAD pass left its entry, which would spoil the empty checks below.
    seen_.clear();
    EXPECT_NE(Serve("GET", target, {}).Status(), 299);
    EXPECT_TRUE(seen_.empty()) << "no caller, no bytes";
    // The session is good here, so it is the missing POST registration that stops the request.
    EXPECT_NE(Serve("POST", target, {{"SESSIONID", "sess-1"}}).Status(), 299);
    EXPECT_TRUE(seen_.empty()) << "only GET and HEAD";
  }
}

TEST_F(FileRoutes, TheCallerIsCheckedFirst) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> header;
    std::string user;  // "" when refused
  };
  const Case cases[] = {
      {{{"DEVICETOKEN", "dt-1"}}, "utok-2"},
      {{{"Cookie", "sessionid=sess-1"}}, "utok-1"},
      {{}, ""},
      {{{"SESSIONID", "bad"}}, ""},
      {{{"DEVICETOKEN", "forged"}}, ""},
  };
  for (const Case& c : cases) {
    seen_.clear();
    auto w = Serve("POST", "/api/file/basic/list/", c.header);
    if (c.user.empty()) {
      // A refusal is a 200 whose body carries "success", so the untouched record is what shows
      // that no file router ran.
      EXPECT_EQ(w.Status(), 200);
      EXPECT_NE(w.Body().find("\"success\":"), std::string::npos) << w.Body();
      EXPECT_TRUE(seen_.empty());
    } else {
      ASSERT_EQ(seen_.size(), 1u);
      EXPECT_EQ(seen_[0], c.user + " POST /api/file/basic/list/");
    }
  }
}

TEST_F(FileRoutes, ADeviceRouterHookTakesTheRequestsItNames) {
  // A second router on the same app, so the fixture's hookless routes stay as they are. The hook's
  // handler answers 298 and the local explorer 299, which tells the two apart.
  httpserver::Router r2;
  RegisterFileRoutes(*app_, r2, {.device_router = [](std::string_view, const httpserver::Request& r)
                                     -> base::Result<std::optional<api::HttpHandler>> {
                                   if (r.Query().Get("drive") != "1") return std::nullopt;
                                   return api::HttpHandler(
                                       [](httpserver::ResponseWriter& w, httpserver::Request&) { w.WriteHeader(298); });
                                 }});
  for (auto [q, status] : {std::pair{"?drive=1", 298}, std::pair{"", 299}}) {
    httpserver::Request r;
    r.method = "POST";
    r.target = std::string("/api/file/basic/list/") + q;
    r.path = "/api/file/basic/list/";
    // Drops the "?": "?drive=1" becomes "drive=1". An empty string needs offset 0, because
    // substr(1) on it would throw.
    r.raw_query = std::string(q).substr(std::string(q).empty() ? 0 : 1);
    r.header.Add("SESSIONID", "sess-1");
    r.body = httpserver::BodyFromString("");
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    r2.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), status) << q;
  }
}

}  // namespace
}  // namespace quillora::app
