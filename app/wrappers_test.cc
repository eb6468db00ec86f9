/*
 * Checks the wrappers by sending HTTP requests to running test devices and searching the answer
 * text. For forwarding, two devices are set up: a request reaches the first, its session wrapper
 * verifies the session and goes through a transport double to the second, whose own wrapper
 * verifies a device token before an echo handler writes back what arrived. The user and device
 * services are doubles, so each test knows which sessions and tokens are good. Further tests put
 * one device's wrappers through failing handlers, and call the request helpers directly on a
 * request built by hand.
 */
#include "app/wrappers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/forward.h"
#include "lib/httpclient/client.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/target.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using tests::testdevice::DeviceServiceDouble;
using tests::testdevice::TestDevice;
using tests::testdevice::TransportDouble;
using tests::testdevice::UserServiceDouble;

// A transport whose streams to the one known device are TCP connections to
// that device's shared port.
class PortTransport final : public TransportDouble {
 public:
  // Both must be set before the first forwarded request; the fixture copies them from the second
  // device once that one exists.
  std::string device_id, addr;
  // Counts attempts, not successes: it goes up before the id is checked, so zero means that no
  // forwarding was even tried.
  std::atomic<int> opened{0};
  api::AccessType last_access = 0;

  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view, std::string_view id,
                                         api::DeviceType, api::AccessType access) override {
    ++opened;
    last_access = access;
    if (id != device_id) return base::Fail(api::ErrDeviceNotFound());
    return base::Dial("tcp", addr, std::chrono::seconds(5));
  }
};

// What the echo route saw, as "key=value" lines.
base::Status Echo(std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r,
                  const httpserver::Params&, api::App& app) {
  // Each value ends with a newline, which is what lets Has tell a whole value from the beginning
  // of a longer one.
  std::string body = "device=" + app.DeviceId() + "\nuser=" + std::string(user) + "\n";
  for (const char* h : {"DEVICETOKEN", "REQUESTDEVICE", "SESSIONID", "Cookie", "INNERFORWARD", "SOURCEDEVICE"}) {
    body += std::string(h) + "=" + r.header.Get(h) + "\n";
  }
  body += "ctx.TARGETDEVICE=" + r.values.Text(kTargetDeviceKey) + "\n";
  body += "ctx.APPBASE=" + std::string(AppFromRequest(r) == &app ? "yes" : "no") + "\n";
  // A body that can't be read shows up as "body=?", so the other lines still reach the test.
  auto b = base::ReadAll(r.Body());
  body += "body=" + (b ? *b : "?") + "\n";
  // Evidence that this handler ran which survives a HEAD request, where the body is missing.
  w.Header().Set("X-Echo", "1");
  (void)w.Write(body);
  return {};
}

// Device A knows the session "sess-1" and has the transport. Device B has no session registered
// and accepts just one device token. An answer from B with "user=utok-1" therefore shows that the
// token, not the session, was accepted there.
class ForwardTwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::testdevice::Options oa, ob;
    oa.device_id = "AAAA0001";
    ob.device_id = "BBBB0002";
    auto a = TestDevice::New(oa);
    auto b = TestDevice::New(ob);
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    a_->SetUserService(&users_a_);
    a_->SetDeviceService(&devs_a_);
    b_->SetUserService(&users_b_);
    b_->SetDeviceService(&devs_b_);
    a_->SetTransport(&tr_);
    tr_.device_id = b_->DeviceId();
    tr_.addr = b_->ApiAddr();
    users_a_.sessions["sess-1"] = "utok-1";
    // Builds the token from both arguments: "sess-1" and "BBBB0002" give "dt-sess-1-BBBB0002", the
    // one string B's verifier below accepts. A wrong session or device id passed in would thus
    // make B refuse the request.
    users_a_.OnGetDeviceToken = [](std::string_view s, std::string_view d) -> base::Result<std::string> {
      return "dt-" + std::string(s) + "-" + std::string(d);
    };
    // B is the one device the user owns here; its type 2 is expected to come back in the target
    // device that B's handler sees.
    users_a_.OnGetDevice = [](std::string_view, std::string_view id) -> base::Result<sdkbase::message::UserDevice> {
      if (id != "BBBB0002") return base::Fail(api::ErrDeviceNotFound());
      sdkbase::message::UserDevice d;
      d.DeviceId = std::string(id);
      d.DeviceType = 2;
      return d;
    };
    devs_b_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
      if (t == "dt-sess-1-BBBB0002") return std::string("utok-1");
      return base::Fail(api::ErrDeviceTokenNotFound());
    };
    // Both devices get the same routes, since a forwarded request is answered by B's own session
    // wrapper and handler. No router is passed, so "deviceId" alone decides where a request goes.
    for (TestDevice* d : {a_.get(), b_.get()}) {
      d->GetHttpRouter().POST("/api/test/echo/", WrapSession(*d, Echo));
      RouteGet(d->GetHttpRouter(), "/api/test/get/", WrapSession(*d, Echo));
    }
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then the devices may still be
    // null.
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
  }

  // The query is appended as it stands, so it must bring its own "?". A request that fails
  // outright is recorded as a test failure and yields an empty response, which lets the caller go
  // on to its own checks.
  httpclient::Response Post(TestDevice& d, std::string query, base::Headers h, std::string body = "hello") {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + d.ApiAddr() + "/api/test/echo/" + query;
    req.headers = std::move(h);
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(10);
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : httpclient::Response{};
  }

  httpclient::Client client_;
  UserServiceDouble users_a_, users_b_;
  DeviceServiceDouble devs_a_, devs_b_;
  PortTransport tr_;
  // Declared last so that they are destroyed first: the devices hold pointers to the doubles and
  // the transport above.
  std::unique_ptr<TestDevice> a_, b_;
};

// Only the end of the line is anchored. "SESSIONID=" thus matches an empty value but not
// "SESSIONID=sess-1".
bool Has(const std::string& body, const std::string& line) { return body.find(line + "\n") != std::string::npos; }
// The value of a "key=value" line.
std::string Field(const std::string& body, const std::string& key) {
  // Takes the first match, and a missing key gives the same empty string as an empty value.
  size_t p = body.find(key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 1;
  return body.substr(p, body.find('\n', p) - p);
}

TEST_F(ForwardTwoDevices, ForwardedRequestCarriesDeviceTokenNotSession) {
  base::Headers h;
  h.Set("SESSIONID", "sess-1");
  // The session cookie sits between two others, so the expected "a=1; b=2" shows that it alone is
  // cut out and the separators stay right.
  h.Set("Cookie", "a=1; sessionid=sess-1; b=2");
  auto r = Post(*a_, "?deviceId=BBBB0002", h, "payload");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("X-Echo"), "1");
  EXPECT_TRUE(Has(r.body, "device=BBBB0002")) << r.body;
  EXPECT_TRUE(Has(r.body, "user=utok-1")) << r.body;
  EXPECT_TRUE(Has(r.body, "DEVICETOKEN=dt-sess-1-BBBB0002")) << r.body;
  EXPECT_TRUE(Has(r.body, "REQUESTDEVICE=AAAA0001")) << r.body;
  // Only a transfer from a drive names a source device.
  EXPECT_EQ(Field(r.body, "SOURCEDEVICE"), "") << r.body;
  EXPECT_TRUE(Has(r.body, "SESSIONID=")) << r.body;
  EXPECT_TRUE(Has(r.body, "Cookie=a=1; b=2")) << r.body;
  EXPECT_TRUE(Has(r.body, "INNERFORWARD=1")) << r.body;
  // The context value exists on B because its wrapper drops any earlier value and copies the
  // header only after the device token has verified.
  auto target = sdkbase::message::DecodeTargetDevice(Field(r.body, "ctx.TARGETDEVICE"));
  ASSERT_TRUE(target) << r.body;
  EXPECT_EQ(target->DeviceId, "BBBB0002");
  EXPECT_EQ(target->DeviceType, 2);
  EXPECT_TRUE(Has(r.body, "ctx.APPBASE=yes")) << r.body;
  EXPECT_TRUE(Has(r.body, "body=payload")) << r.body;
  EXPECT_EQ(tr_.last_access, 511u);
}

// The count goes up by one on the way: "5" arrives as "6" and "0" as "1". A request already at "6"
// is refused, and a negative or non-numeric count gets the same error as one that is too high.
TEST_F(ForwardTwoDevices, InnerForwardLimit) {
  struct Case {
    std::string count;
    bool passes;
    std::string seen;
  } cases[] = {{"5", true, "6"}, {"0", true, "1"}, {"6", false, ""}, {"99", false, ""}, {"-1", false, ""},
               {"x", false, ""}};
  for (const Case& c : cases) {
    base::Headers h;
    h.Set("SESSIONID", "sess-1");
    h.Set("INNERFORWARD", c.count);
    auto r = Post(*a_, "?deviceId=BBBB0002", h);
    if (c.passes) {
      EXPECT_TRUE(Has(r.body, "INNERFORWARD=" + c.seen)) << c.count << ": " << r.body;
    } else {
      EXPECT_NE(r.body.find("too many inner forward"), std::string::npos) << c.count << ": " << r.body;
    }
  }
}

// These requests go straight to B without a session, so the device token decides. In the fourth
// case "deviceId" names B itself, which passes the routing check and lets the bad token be the
// reason for the error. With no token at all the answer is the forbidden code, -1004.
TEST_F(ForwardTwoDevices, DeviceTokenOnTarget) {
  struct Case {
    std::string query, header, want;
  } cases[] = {
      {"", "bad", "\"success\":-403"},
      {"", "dt-sess-1-BBBB0002", "user=utok-1"},
      {"?deviceToken=dt-sess-1-BBBB0002", "", "user=utok-1"},
      {"?deviceId=BBBB0002&deviceToken=bad", "", "deviceToken not found"},
      {"", "", "\"success\":-1004"},
  };
  for (const Case& c : cases) {
    base::Headers h;
    if (!c.header.empty()) h.Set("DEVICETOKEN", c.header);
    auto r = Post(*b_, c.query, h);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.query << " " << c.header << ": " << r.body;
  }
}

// In the first case the token would be good on B, but A sees that "deviceId" names another device
// and refuses before looking at the token. In the second, a session that fails to verify ends the
// request, with no fallback to a device token.
TEST_F(ForwardTwoDevices, NeverForwardedWithoutValidSessionNorToItself) {
  struct Case {
    std::string query, session, token, want;
  } cases[] = {
      // A device token is never forwarded on.
      {"?deviceId=BBBB0002", "", "dt-sess-1-BBBB0002", "\"success\":-1004"},
      // A session that does not verify.
      {"?deviceId=BBBB0002", "nope", "", "\"success\":-1004"},
      // The own device: answered here.
      {"?deviceId=AAAA0001", "sess-1", "", "device=AAAA0001"},
      {"", "sess-1", "", "device=AAAA0001"},
  };
  for (const Case& c : cases) {
    base::Headers h;
    if (!c.session.empty()) h.Set("SESSIONID", c.session);
    if (!c.token.empty()) h.Set("DEVICETOKEN", c.token);
    auto r = Post(*a_, c.query, h);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.query << " " << c.session << ": " << r.body;
  }
  // Checked after the loop to cover all the cases: the answers alone would not show a stream that
  // was opened and then dropped.
  EXPECT_EQ(tr_.opened.load(), 0);
}

TEST_F(ForwardTwoDevices, HeadOnGetRoutesAlsoForwarded) {
  for (std::string method : {"GET", "HEAD"}) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://" + a_->ApiAddr() + "/api/test/get/?deviceId=BBBB0002";
    req.headers.Set("SESSIONID", "sess-1");
    req.timeout = std::chrono::seconds(10);
    auto r = client_.Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->headers.Get("X-Echo"), "1") << method;
    if (method == "GET") {
      EXPECT_TRUE(Has(r->body, "device=BBBB0002")) << r->body;
    } else {
      EXPECT_EQ(r->body, "");
    }
  }
}

// Crosses every wrapper with every error, both header spellings, two languages and both methods.
// The session "s" is sent each time, because the session wrapper would otherwise answer with its
// own error before calling the handler.
TEST(Wrappers, ErrorEnvelopeByWrapperErrorAndLanguage) {
  auto d = TestDevice::New();
  ASSERT_TRUE(d);
  TestDevice& dev = **d;
  UserServiceDouble users;
  users.sessions["s"] = "u";
  dev.SetUserService(&users);
  using Make = std::function<httpserver::Handle(base::Error)>;
  // The error is captured by value, since the handler is called long after this factory has
  // returned.
  auto fail_plain = [](base::Error e) {
    return [e](httpserver::ResponseWriter&, httpserver::Request&, const httpserver::Params&, api::App&)
               -> base::Status { return base::Fail(e); };
  };
  struct Wrapper {
    std::string name;
    Make wrap;
    std::string module;
  } wrappers[] = {
      {"plain", [&](base::Error e) { return WrapPlain(dev, fail_plain(e)); }, "device"},
      {"device", [&](base::Error e) { return WrapDeviceModule(dev, fail_plain(e)); }, "device"},
      {"file", [&](base::Error e) { return WrapFileModule(dev, fail_plain(e)); }, "filebasic"},
      {"session",
       [&](base::Error e) {
         return WrapSession(dev, [e](std::string_view, httpserver::ResponseWriter&, httpserver::Request&,
                                     const httpserver::Params&, api::App&) -> base::Status { return base::Fail(e); });
       },
       "filebasic"},
  };
  struct Err {
    std::string name;
    base::Error err;
    // The envelope's scope and code; the zh_CN text, else the error's.
    std::string scope;
    // A plain error gets the wrapper's default -10000, while the other two keep the code they
    // carry.
    int code;
    // When empty, the zh_CN answer is checked for scope and code but not for its text.
    std::string zh;
  } errs[] = {
      {"plain", base::Error("plain failure"), "", -10000, "plain failure"},
      {"scoped", sdkbase::errscope::NewScopeErr(base::Error("no root"), -1000, "filebasic"), "filebasic", -1000,
       "主目录不存在"},
      {"forbidden", api::ErrForbidden(), "filebasic", -1004, ""},
  };
  httpclient::Client client;
  for (const Wrapper& w : wrappers) {
    for (const Err& e : errs) {
      // Each pair of wrapper and error has its own path, such as "/api/test/plain/scoped/", so no
      // route is registered twice.
      std::string path = "/api/test/" + w.name + "/" + e.name + "/";
      RouteGet(dev.GetHttpRouter(), path, w.wrap(e.err));
      // The wrappers read the header as "lang" or "Lang"; trying both spellings on each one checks
      // that case makes no difference.
      for (std::string header : {"Lang", "lang"}) {
        for (std::string lang : {"zh_CN", "en"}) {
          for (std::string method : {"GET", "HEAD"}) {
            httpclient::Request req;
            req.method = method;
            req.url = "http://" + dev.ApiAddr() + path;
            req.headers.Set("SESSIONID", "s");
            req.headers.Set(header, lang);
            req.timeout = std::chrono::seconds(10);
            auto r = client.Do(req);
            ASSERT_TRUE(r) << r.error().Text();
            std::string what = w.name + " " + e.name + " " + header + ":" + lang + " " + method;
            // A failed handler is still answered with status 200; the failure shows in the
            // envelope's "success" field.
            EXPECT_EQ(r->status, 200) << what;
            EXPECT_EQ(r->headers.Get("Content-Type"), "application/json") << what;
            if (method == "HEAD") {
              EXPECT_EQ(r->body, "") << what;
              continue;
            }
            // An error without a scope takes the wrapper's module. One with its own keeps it, so
            // "filebasic" is expected even from the wrappers of module "device".
            std::string scope = e.scope.empty() ? w.module : e.scope;
            EXPECT_NE(r->body.find("\"scope\":\"" + scope + "\""), std::string::npos) << what << r->body;
            EXPECT_NE(r->body.find("\"success\":" + std::to_string(e.code)), std::string::npos) << what << r->body;
            if (lang == "zh_CN" && !e.zh.empty()) {
              EXPECT_NE(r->body.find(e.zh), std::string::npos) << what << r->body;
            } else if (lang == "en") {
              EXPECT_NE(r->body.find(e.err.Text()), std::string::npos) << what << r->body;
            }
          }
        }
      }
    }
  }
  (void)dev.Close();
}

TEST(Wrappers, RequestHelpers) {
  httpserver::Request r;
  r.method = "POST";
  r.raw_query = "deviceId=D1&deviceToken=qt";
  r.body = httpserver::BodyFromString("first");
  EXPECT_EQ(FindDeviceID(r), "D1");
  EXPECT_EQ(findDeviceToken(r), "qt");
  // The query still holds "qt", so getting "ht" next shows that the header wins.
  r.header.Set("DEVICETOKEN", "ht");
  EXPECT_EQ(findDeviceToken(r), "ht");
  // Reading uses up the original body, so the text is handed to the clone, which must yield it
  // again. The length becomes 5, the size of "first", while headers and query carry over.
  auto read = base::ReadAll(r.Body());
  ASSERT_TRUE(read);
  httpserver::Request c = cloneRequest(r, *read);
  EXPECT_EQ(*base::ReadAll(c.Body()), "first");
  EXPECT_EQ(c.content_length, 5);
  EXPECT_EQ(c.header.Get("DEVICETOKEN"), "ht");
  EXPECT_EQ(FindDeviceID(c), "D1");
}

}  // namespace
}  // namespace quillora::app
