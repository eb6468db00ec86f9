/*
 * Tests the core routes mostly over real HTTP: a TestDevice serves the API, a client sends
 * requests to it, and service doubles record the calls and return scripted answers. The CoreRoutes
 * fixture registers the routes without hooks, while the deletion test builds its own device to
 * pass one in. Published events are read through a subscription made before the first request. The
 * cloud is played by two TunnelClient subclasses that record what they are asked. DeviceListJson
 * and NatTypeText are also called directly, without a server.
 */
#include "app/coreroutes.h"

#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/tunnelclient.h"
#include "lib/events/events.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/session.qpb.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
namespace msg = sdkbase::message;
using tests::testdevice::TestDevice;
using tests::testdevice::TransportDouble;
using tests::testdevice::UserServiceDouble;

// Holds one device with a user service double and one known session, "sess-1". Other services and
// the tunnel start out unset; tests add them when needed, which works because the handlers look
// them up per request.
class CoreRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TestDevice::New();
    // A fatal failure here skips the test body but not TearDown, which therefore checks dev_
    // before closing it.
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    dev_->SetUserService(&users_);
    // Makes "sess-1" a valid session of the user token "utok-1"; any other session id is unknown
    // until a test adds it.
    users_.sessions["sess-1"] = "utok-1";
    RegisterCoreRoutes(*dev_, dev_->GetHttpRouter());
    // Subscribed before any request is sent, so no event of a test can be missed.
    sub_ = dev_->Logger().Subscribe(events::StateChanged);
  }
  void TearDown() override {
    if (dev_) (void)dev_->Close();
  }
  // An empty session sends no SESSIONID header at all, which is how the tests make an
  // unauthenticated call.
  httpclient::Response Post(const std::string& path, const std::string& body, const std::string& session = "") {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + dev_->ApiAddr() + path;
    req.body = body;
    if (!session.empty()) req.headers.Set("SESSIONID", session);
    req.timeout = 10s;
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed request yields an empty response, so the caller's comparisons fail without reading
    // a missing value.
    return r ? *r : httpclient::Response{};
  }
  // The items of the StateChanged events published so far.
  std::vector<std::string> Items() {
    // Polling takes events out of the subscription, so each call returns only what came since the
    // previous one. The loop ends after 50 ms without an event, so an empty result means silence
    // for that long.
    std::vector<std::string> out;
    while (auto e = sub_->Poll(50ms)) out.push_back(e->data.value("item", ""));
    return out;
  }

  httpclient::Client client_;
  UserServiceDouble users_;
  tests::testdevice::DeviceServiceDouble devs_;
  // Declared after the doubles and therefore destroyed before them, so the services it was given
  // outlive it. The subscription below goes first of all.
  std::unique_ptr<TestDevice> dev_;
  events::SubscriptionPtr sub_;
};

// Sends each of the eight login routes three times: a success, the refusal that means a dropped
// device, and an ordinary refusal. The table ties a path to the service method and to the exact
// order of its arguments, which would catch two swapped strings of the same type.
TEST_F(CoreRoutes, LoginRoutesCallTheirLoginAndPublish) {
  struct Case {
    std::string path, body, method;
    // Expected arguments as text, booleans included. A closing "true" is fixed by the route,
    // except for ThirdPartRegist, where it comes from "provider" in the body.
    std::vector<std::string> args;
  } cases[] = {
      {"/api/user/login/", R"({"phone":"p","password":"pw","requestId":"r","answer":"a"})", "PhoneLogin",
       {"p", "pw", "r", "a", "true"}},
      {"/api/user/loginViaEmail/", R"({"email":"e","code":"c","codeNonce":"n"})", "LoginViaEmail", {"e", "c", "n"}},
      {"/api/user/registAndLogin/", R"({"phone":"p","password":"pw","code":"c","codeNonce":"n"})", "RegistAndLogin",
       {"p", "pw", "c", "n"}},
      {"/api/user/registAndLoginViaEmail/", R"({"email":"e","code":"c","codeNonce":"n"})",
       "RegistAndLoginViaEmail", {"e", "c", "n", "true"}},
      {"/api/user/registAndLoginViaSms/", R"({"phone":"p","code":"c","codeNonce":"n"})", "RegistAndLoginViaSms",
       {"p", "c", "n", "true"}},
      {"/api/user/resetAndLogin/", R"({"phone":"p","password":"pw","code":"c","codeNonce":"n"})", "ResetAndLogin",
       {"p", "pw", "c", "n"}},
      {"/api/user/loginSession/", R"({"uuid":"u","sessionId":"s"})", "SessionLogin", {"u", "s", "true"}},
      {"/api/user/thirdPartRegist/",
       R"({"phone":"p","code":"c","codeNonce":"n","providerCode":"pc","state":"st","provider":true})",
       "ThirdPartRegist", {"p", "c", "n", "pc", "st", "true"}},
  };
  for (const Case& c : cases) {
    for (std::string outcome : {"ok", "serial not found", "wrong password"}) {
      // Clears the record, so the single call expected below belongs to this request.
      users_.ResetCalls();
      users_.OnLogin = [&](std::string_view, const std::vector<std::string>&) -> base::Result<msg::LoginResult> {
        if (outcome != "ok") return base::Fail(outcome);
        msg::LoginResult r;
        r.SessionId = "new-session";
        r.UserToken = "uuid-1";
        return r;
      };
      auto r = Post(c.path, c.body);
      std::string what = c.path + " " + outcome;
      auto calls = users_.CallsOf(c.method);
      // Fatal, because the next check reads calls[0].
      ASSERT_EQ(calls.size(), 1u) << what;
      EXPECT_EQ(calls[0].args, c.args) << what;
      auto items = Items();
      if (outcome == "ok") {
        // Matches only the start of the result, so further fields of the login answer do not
        // matter here.
        EXPECT_NE(r.body.find(R"("result":{"sessionId":"new-session")"), std::string::npos) << what << r.body;
        EXPECT_EQ(items, std::vector<std::string>{"userlogin"}) << what;
      } else {
        EXPECT_NE(r.body.find(outcome), std::string::npos) << what << r.body;
        // Both refusals are plain text errors and share this code; only the event tells them
        // apart.
        EXPECT_NE(r.body.find("\"success\":-10000"), std::string::npos) << what << r.body;
        if (outcome == "serial not found") {
          EXPECT_EQ(items, std::vector<std::string>{"devicedeleted"}) << what;
        } else {
          // An ordinary refusal must stay silent, or listeners would take a mistyped password for
          // a change of state.
          EXPECT_TRUE(items.empty()) << what;
        }
      }
    }
  }
  // A body that is not JSON calls nothing.
  users_.ResetCalls();
  // The calls were reset just before, so an empty record proves that parsing failed ahead of the
  // login.
  auto r = Post("/api/user/login/", "{not json");
  EXPECT_NE(r.body.find("\"success\":-10000"), std::string::npos) << r.body;
  EXPECT_TRUE(users_.Calls().empty());
}

// Covers the two shapes of a successful third-party login: a text, which publishes nothing, and a
// login, which publishes like the others.
TEST_F(CoreRoutes, ThirdPartLoginAnswersLoginOrText) {
  users_.OnThirdPartLogin = [](std::string_view code, bool) -> base::Result<api::ThirdPartLoginAnswer> {
    api::ThirdPartLoginAnswer a;
    if (code == "bind") {
      a.text = "bind phone";
    } else {
      // The result is a pointer that stays null in the branch above, and that is what makes the
      // route send the text.
      a.result = std::make_shared<msg::LoginResult>();
      a.result->SessionId = "s3";
    }
    return a;
  };
  auto r = Post("/api/user/thirdPartLogin/", R"({"providerCode":"bind","provider":true})");
  // Compares the whole body, which shows the text quoted as a JSON string and the newline that
  // ends a reply.
  EXPECT_EQ(r.body, "{\"result\":\"bind phone\"}\n");
  EXPECT_TRUE(Items().empty());
  // Leaves "provider" out of the body, which is accepted.
  r = Post("/api/user/thirdPartLogin/", R"({"providerCode":"x"})");
  EXPECT_NE(r.body.find("\"sessionId\":\"s3\""), std::string::npos) << r.body;
  EXPECT_EQ(Items(), std::vector<std::string>{"userlogin"});
}

// Logout needs a session and ends that session alone: a device token (which
// any device of the account holds) is refused, and another user's session
// on a storage instance leaves the program's own login in place.
TEST_F(CoreRoutes, LogoutNeedsTheSessionAndEndsItAlone) {
  // Without a device service there would be nothing to verify the device token with, and the
  // refusal below would prove little.
  dev_->SetDeviceService(&devs_);
  // The token belongs to the same user as "sess-1", so it is a good credential: the refusal is
  // about its kind, not about an unknown user.
  devs_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
    if (t == "dtok") return std::string("utok-1");
    return base::Fail(api::ErrForbidden());
  };
  users_.sessions["sess-2"] = "utok-2";
  // Plays a program whose own login is "sess-1": ending another session returns false, and the
  // route then publishes nothing.
  users_.OnLogoutSession = [](std::string_view s) { return s == "sess-1"; };
  auto r = Post("/api/user/logout/", "");
  EXPECT_NE(r.body.find("\"success\":-1004"), std::string::npos) << r.body;
  // Built by hand because Post can only send a session.
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + dev_->ApiAddr() + "/api/user/logout/";
  req.headers.Set("DEVICETOKEN", "dtok");
  req.timeout = 10s;
  auto by_token = client_.Do(req);
  ASSERT_TRUE(by_token);
  EXPECT_NE(by_token->body.find("\"success\":-1004"), std::string::npos) << by_token->body;
  // Counts both logout methods, so neither way of ending a login was taken by the two refused
  // requests.
  EXPECT_EQ(users_.Count("LogoutSession") + users_.Count("Logout"), 0u);
  EXPECT_TRUE(Items().empty());
  // Another user's session: that one ends, nothing else.
  r = Post("/api/user/logout/", "", "sess-2");
  // A logout has no answer to give, so the success body is an empty object without "result".
  EXPECT_EQ(r.body, "{}\n");
  EXPECT_EQ(users_.Count("LogoutSession"), 1u);
  EXPECT_EQ(users_.Count("Logout"), 0u);
  EXPECT_TRUE(Items().empty());
  // The program's own login: the logout event follows.
  r = Post("/api/user/logout/", "", "sess-1");
  EXPECT_EQ(r.body, "{}\n");
  // The count runs on from the earlier request: one for "sess-2" and one for "sess-1".
  EXPECT_EQ(users_.Count("LogoutSession"), 2u);
  EXPECT_EQ(Items(), std::vector<std::string>{"userlogout"});
}

// Calls DeviceListJson directly on five devices: three with records of different memory sizes,
// this device without a record, and a foreign one without a record.
TEST(DeviceList, FeatureFlags) {
  // Sets Recycle and Relay too, so that their absence from the output is a real result and not
  // just an unset flag.
  auto feat = [](int64_t mem) {
    auto f = std::make_shared<msg::DeviceFeature>();
    f->Search = true;
    f->Webdav = true;
    f->Recycle = true;
    f->Relay = true;
    f->MemoryTotal = mem;
    return f;
  };
  std::vector<msg::UserDevice> devices(5);
  devices[0].DeviceId = "BIG";
  // 3 shifted left by 30 is 3221225472 bytes, expected below as 3072 MiB.
  devices[0].Feature = feat(int64_t{3} << 30);
  // Given a value so that the check for its removal has something to find.
  devices[0].DeviceHash = "secret-hash";
  devices[1].DeviceId = "UNKNOWNMEM";
  devices[1].Feature = feat(-1);
  devices[2].DeviceId = "SMALL";
  devices[2].Feature = feat(0);
  devices[3].DeviceId = "OWN";  // no record: the instance's set
  devices[4].DeviceId = "OTHER";  // no record: empty
  api::AppFeature own;
  own.ArchiveSupported = true;
  own.RelaySupported = true;
  own.RecycleSupported = true;
  // 5 shifted left by 20 is 5242880 bytes, which comes back as 5 after the features are converted
  // and written.
  own.MemoryTotal = int64_t{5} << 20;
  auto j = nlohmann::json::parse(DeviceListJson(devices, "OWN", own));
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0]["feature"]["memoryTotal"], 3072);
  EXPECT_EQ(j[0]["feature"]["search"], true);
  EXPECT_EQ(j[0]["feature"]["webdav"], true);
  // A flag that was never set is written as false, not left out.
  EXPECT_EQ(j[0]["feature"]["smb"], false);
  EXPECT_FALSE(j[0].contains("deviceHash"));
  // Zero and negative sizes pass through unchanged; shifting them would lose nothing for 0, but -1
  // has to stay recognisable.
  EXPECT_EQ(j[1]["feature"]["memoryTotal"], -1);
  EXPECT_EQ(j[2]["feature"]["memoryTotal"], 0);
  EXPECT_EQ(j[3]["feature"]["archive"], true);
  EXPECT_EQ(j[3]["feature"]["memoryTotal"], 5);
  EXPECT_EQ(j[4]["feature"], nlohmann::json::object());
  // Covers the records as well as the entry filled in from the instance, where both flags were
  // also set.
  for (const auto& d : j) {
    EXPECT_FALSE(d["feature"].contains("recycle")) << d;
    EXPECT_FALSE(d["feature"].contains("relay")) << d;
  }
}

// Checks that the caller's session reaches GetDevices and pins the exact reply for a nearly empty
// device.
TEST_F(CoreRoutes, DeviceListOfTheSessionsUser) {
  users_.OnGetDevices = [](std::string_view session) -> base::Result<std::vector<msg::UserDevice>> {
    // Fails for any other session, so a list in the reply proves the right one was handed over.
    if (session != "sess-1") return base::Fail(api::ErrForbidden());
    std::vector<msg::UserDevice> d(1);
    d[0].DeviceId = "D1";
    return d;
  };
  // The method is left unset, which sends a GET.
  httpclient::Request req;
  req.url = "http://" + dev_->ApiAddr() + "/api/device/list/";
  req.headers.Set("SESSIONID", "sess-1");
  req.timeout = 10s;
  auto r = client_.Do(req);
  ASSERT_TRUE(r);
  // D1 is not this device's id and has no record, hence the empty feature. The keys are in
  // alphabetical order because the list is built from nlohmann objects.
  EXPECT_EQ(r->body, "{\"result\":[{\"deviceId\":\"D1\",\"feature\":{},\"subscriberAllow\":false}]}\n");
}

// Checks the shape of the two statistics answers, not their numbers, since the counters are
// process-wide and other tests may have moved them.
TEST_F(CoreRoutes, Statistics) {
  for (std::string path : {"/api/transport/kcpStats/", "/api/transport/groupStats/"}) {
    httpclient::Request req;
    req.url = "http://" + dev_->ApiAddr() + path;
    req.headers.Set("SESSIONID", "sess-1");
    req.timeout = 10s;
    auto r = client_.Do(req);
    ASSERT_TRUE(r);
    // Parses without exceptions; a broken body becomes a discarded value and fails the object
    // check below.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    if (path == "/api/transport/groupStats/") {
      EXPECT_EQ(j["result"].size(), 8u) << r->body;
    } else {
      EXPECT_EQ(j["result"]["header"].size(), j["result"]["values"].size()) << r->body;
      // Guards the size comparison above, which two empty lists would also pass.
      EXPECT_FALSE(j["result"]["header"].empty()) << r->body;
    }
  }
}

// A tunnel client whose forwarding in a session is recorded and answered.
class ForwardingTunnel final : public TunnelClient {
 public:
  // The overridden methods open no connection, so the address given to the base class is not used
  // by them.
  ForwardingTunnel() : TunnelClient(TunnelClientOptions{"http://127.0.0.1:1", nullptr, ""}) {}
  // Both methods add to this one list, so a test can check the order between them as well as the
  // contents.
  std::vector<std::string> calls;
  base::Status ForwardWithSession(std::string_view uuid, std::string_view session, base::ResponseWriter& w,
                                  httpserver::Request& r) override {
    // The recorded line ends with the body, or with "?" if it could not be read, so a forwarded
    // request that lost its body is noticed.
    auto body = base::ReadAll(r.Body());
    calls.push_back(r.method + " " + r.path + " " + std::string(uuid) + " " + std::string(session) + " " +
                    (body ? *body : "?"));
    (void)w.Write("{\"cloud\":1}");
    return {};
  }
  base::Status RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                             std::string_view session, std::string_view body, nlohmann::json*) override {
    // The prefix "object" tells these calls from forwarded requests in the shared list.
    calls.push_back("object " + std::string(method) + " " + std::string(path) + " " + std::string(uuid) + " " +
                    std::string(session) + " " + std::string(body));
    // Fails each time, so a route that still answers success has ignored the cloud's outcome.
    return base::Fail("cloud says no");
  }
};

// Follows deletion requests through their different ends: a virtual drive known to the cloud, a
// device that is the cloud's to delete, an unknown id, a body without an id, and a virtual drive
// the cloud never had.
TEST(CoreRouteDeletion, VirtualDevicesHereOthersInTheCloud) {
  auto d = TestDevice::New();
  ASSERT_TRUE(d);
  TestDevice& dev = **d;
  UserServiceDouble users;
  users.sessions["s"] = "u";
  // Supplies the uuid under which the tunnel is called; the expected lines below contain it.
  users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
    msg::User u;
    u.UUID = "uuid-1";
    return u;
  };
  users.OnGetDeviceByBusinessId = [](std::string_view, int64_t id) -> base::Result<msg::UserDevice> {
    // Of the ids used here only 9 is unknown; 7 and 10 are virtual (type 2) and 8 is of type 1.
    if (id == 9 || id > 10) return base::Fail(api::ErrDeviceNotFound());
    msg::UserDevice x;
    x.ID = id;
    x.DeviceId = "DEV" + std::to_string(id);
    x.DeviceType = id == 7 || id == 10 ? 2 : 1;
    return x;
  };
  // Drive 7 is number 501 on the cloud; drive 10 never reached the cloud.
  users.OnVirtualDeviceDelete = [](int64_t id) -> std::optional<msg::UserDevice> {
    msg::UserDevice x;
    x.ID = id;
    x.DeviceId = "DEV" + std::to_string(id);
    // Differs from the local id on purpose of the check below: sending 7 instead of 501 would show
    // in the recorded call.
    x.DiskTotal = id == 7 ? 501 : 0;
    return x;
  };
  dev.SetUserService(&users);
  auto tunnel = std::make_shared<ForwardingTunnel>();
  dev.SetTunnelApi(tunnel);
  std::vector<std::string> drives;
  CoreRouteHooks hooks;
  // Records the device id of the removed record, which shows that the hook ran and with which
  // drive.
  hooks.virtual_device_delete = [&](std::string_view, const msg::UserDevice& x) { drives.push_back(x.DeviceId); };
  RegisterCoreRoutes(dev, dev.GetHttpRouter(), hooks);
  httpclient::Client client;
  auto post = [&](std::string body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + dev.ApiAddr() + "/api/device/delete/";
    req.headers.Set("SESSIONID", "s");
    req.body = std::move(body);
    req.timeout = 10s;
    auto r = client.Do(req);
    EXPECT_TRUE(r);
    return r ? r->body : "";
  };
  // Id 7 is of type 2, so it is removed locally, the hook gets DEV7 and the cloud is asked to
  // remove 501. That request fails, and the client still gets a success.
  EXPECT_EQ(post(R"({"id":7})"), "{}\n");
  EXPECT_EQ(users.Count("VirtualDeviceDelete"), 1u);
  EXPECT_EQ(drives, std::vector<std::string>{"DEV7"});
  // The cloud's own answer comes back unwrapped, with no "result" around it.
  EXPECT_EQ(post(R"({"id":8})"), "{\"cloud\":1}");
  EXPECT_NE(post(R"({"id":9})").find("device not found"), std::string::npos);
  EXPECT_NE(post(R"({"x":1})").find("device id missing"), std::string::npos);
  // Its DiskTotal is 0, so the drive is removed locally and the cloud is left alone.
  EXPECT_EQ(post(R"({"id":10})"), "{}\n");
  EXPECT_EQ(users.Count("VirtualDeviceDelete"), 2u);
  EXPECT_EQ(drives, (std::vector<std::string>{"DEV7", "DEV10"}));
  // Five requests make two cloud calls: the removal for id 7 and the forwarded deletion of id 8.
  // Ids 9 and 10 and the body without an id add none.
  ASSERT_EQ(tunnel->calls.size(), 2u);
  EXPECT_EQ(tunnel->calls[0], "object POST /api/device/virtual/remove/ uuid-1 s {\"id\":501}");
  // The body arrives whole although the handler had already read it to find the id.
  EXPECT_EQ(tunnel->calls[1], "POST /api/device/delete/ uuid-1 s {\"id\":8}");
  (void)dev.Close();
}

// Walks the forwarded routes through three states: no tunnel, a tunnel with a session, and a
// tunnel without a session.
TEST_F(CoreRoutes, VirtualDevicesGoToTheCloud) {
  users_.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
    msg::User u;
    u.UUID = "uuid-1";
    return u;
  };
  httpclient::Request req;
  req.url = "http://" + dev_->ApiAddr() + "/api/device/virtual/list/";
  req.headers.Set("SESSIONID", "sess-1");
  req.timeout = 10s;
  // No tunnel yet: offline.
  auto r = client_.Do(req);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("offline"), std::string::npos) << r->body;
  auto tunnel = std::make_shared<ForwardingTunnel>();
  // Set after the routes were registered and used by the next request, so the tunnel is looked up
  // each time.
  dev_->SetTunnelApi(tunnel);
  r = client_.Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"cloud\":1}");
  req.method = "POST";
  req.url = "http://" + dev_->ApiAddr() + "/api/device/virtual/remove/";
  req.body = R"({"id":7})";
  r = client_.Do(req);
  ASSERT_TRUE(r);
  // Without a session nothing goes to the cloud.
  req.headers.Del("SESSIONID");
  r = client_.Do(req);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"success\":-1004"), std::string::npos) << r->body;
  // Three requests were sent since the tunnel was set, but the one without a session never reached
  // it.
  ASSERT_EQ(tunnel->calls.size(), 2u);
  // The space at the end is followed by an empty body, as a GET has none.
  EXPECT_EQ(tunnel->calls[0], "GET /api/device/virtual/list/ uuid-1 sess-1 ");
  EXPECT_EQ(tunnel->calls[1], "POST /api/device/virtual/remove/ uuid-1 sess-1 {\"id\":7}");
}

// The two other device lists show features as the device list does, but
// only the device list fills this device's missing record in.
class ListTunnel final : public TunnelClient {
 public:
  ListTunnel() : TunnelClient(TunnelClientOptions{"http://127.0.0.1:1", nullptr, ""}) {}
  // Scripts the cloud: a string stands for a failure with that text, any other value is returned
  // as the answer.
  nlohmann::json answer;
  std::vector<std::string> calls;
  base::Status RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                             std::string_view session, std::string_view, nlohmann::json* reply) override {
    calls.push_back(std::string(method) + " " + std::string(path) + " " + std::string(uuid) + " " +
                    std::string(session));
    if (answer.is_string()) return base::Fail(answer.get<std::string>());
    // The reply pointer may be null, as it is when the deletion route calls this method.
    if (reply) *reply = answer;
    return {};
  }
};

TEST_F(CoreRoutes, MonopoliseAndStorageLists) {
  users_.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
    msg::User u;
    u.UUID = "uuid-1";
    return u;
  };
  // Copies the device id into the lambda, so this list can contain the very device that serves the
  // request.
  users_.OnGetDevices = [own = dev_->DeviceId()](
                            std::string_view session) -> base::Result<std::vector<msg::UserDevice>> {
    if (session != "sess-1") return base::Fail(api::ErrForbidden());
    // One device for each case of the storage filter: online with a record, offline, online but
    // virtual, and this device online without a record.
    std::vector<msg::UserDevice> d(4);
    d[0].DeviceId = "ON";
    d[0].Online = true;
    d[0].Feature = std::make_shared<msg::DeviceFeature>();
    d[0].Feature->Smb = true;
    d[0].Feature->Relay = true;
    d[0].Feature->MemoryTotal = int64_t{2} << 30;
    d[1].DeviceId = "OFF";
    d[2].DeviceId = "VIRTUAL_SMB_1";
    d[2].DeviceType = 2;
    d[2].Online = true;
    d[3].DeviceId = own;  // this device, no record: stays empty here
    d[3].Online = true;
    return d;
  };
  // Returns the parsed body, a discarded value if it is no JSON, or null if the request failed.
  auto get = [&](const std::string& path, const std::string& session) {
    httpclient::Request req;
    req.url = "http://" + dev_->ApiAddr() + path;
    if (!session.empty()) req.headers.Set("SESSIONID", session);
    req.timeout = 10s;
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };

  auto storage = get("/api/device/storage/list/", "sess-1");
  // "OFF" and the virtual device are filtered out, leaving "ON" and this device in their original
  // order.
  ASSERT_EQ(storage["result"].size(), 2u) << storage;
  EXPECT_EQ(storage["result"][0]["deviceId"], "ON");
  EXPECT_EQ(storage["result"][0]["feature"]["smb"], true);
  // 2 shifted left by 30 is 2147483648 bytes, or 2048 MiB.
  EXPECT_EQ(storage["result"][0]["feature"]["memoryTotal"], 2048);
  EXPECT_FALSE(storage["result"][0]["feature"].contains("relay"));
  EXPECT_EQ(storage["result"][1]["deviceId"], dev_->DeviceId());
  EXPECT_EQ(storage["result"][1]["feature"], nlohmann::json::object());
  EXPECT_EQ(get("/api/device/storage/list/", "")["success"], -1004);

  auto tunnel = std::make_shared<ListTunnel>();
  // M1 brings a hash and a "recycle" flag that must not come through; M2 has no features and must
  // end up with an empty object.
  tunnel->answer = {{"result",
                     {{{"deviceId", "M1"}, {"deviceHash", "h"}, {"feature", {{"webdav", true}, {"recycle", true}}}},
                      {{"deviceId", "M2"}}}}};
  dev_->SetTunnelApi(tunnel);
  auto mono = get("/api/device/monopolise/list/", "sess-1");
  ASSERT_EQ(mono["result"].size(), 2u) << mono;
  EXPECT_EQ(mono["result"][0]["feature"]["webdav"], true);
  EXPECT_FALSE(mono["result"][0]["feature"].contains("recycle"));
  EXPECT_FALSE(mono["result"][0].contains("deviceHash"));
  EXPECT_EQ(mono["result"][1]["feature"], nlohmann::json::object());
  ASSERT_EQ(tunnel->calls.size(), 1u);
  EXPECT_EQ(tunnel->calls[0], "GET /api/device/monopolise/list/ uuid-1 sess-1");
  auto kept = users_.CallsOf("UpdateMonopolises");
  ASSERT_EQ(kept.size(), 1u);
  // The list is kept under the caller's session; the recorded 2 matches the two devices in the
  // answer.
  EXPECT_EQ(kept[0].args, (std::vector<std::string>{"sess-1", "2"}));

  // The cloud's failure and an answer that is no list change nothing.
  for (nlohmann::json bad : {nlohmann::json("cloud says no"), nlohmann::json({{"result", {{"deviceId", "x"}}}})}) {
    // The first value makes the request itself fail. The second succeeds but has an object where
    // the list should be, so it fails in parsing.
    tunnel->answer = bad;
    auto r = get("/api/device/monopolise/list/", "sess-1");
    // A reply without "success" would read as 0 and fail this check, so the error envelope has to
    // be there.
    EXPECT_NE(r.value("success", 0), 0) << r;
  }
  // Still the one call from the good answer: neither bad answer replaced the kept list.
  EXPECT_EQ(users_.Count("UpdateMonopolises"), 1u);
  // Without a session the cloud is not asked.
  EXPECT_EQ(get("/api/device/monopolise/list/", "")["success"], -1004);
  // One good and two bad answers make three calls; the request without a session adds none.
  EXPECT_EQ(tunnel->calls.size(), 3u);
}

TEST_F(CoreRoutes, OwnerRootsCheck) {
  dev_->SetDeviceService(&devs_);
  httpclient::Request req;
  req.url = "http://" + dev_->ApiAddr() + "/api/device/owner-roots-check/";
  req.headers.Set("SESSIONID", "sess-1");
  req.timeout = 10s;
  // Covers both sides of the rule: 0 must leave the key out, any other value must appear as it is.
  for (int64_t t : {int64_t{0}, int64_t{1700000123}}) {
    devs_.owner_root_updated = t;
    auto r = client_.Do(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, t == 0 ? "{\"result\":{}}\n" : "{\"result\":{\"ownerRootUpdated\":1700000123}}\n");
  }
}

class AccessTransport final : public TransportDouble {
 public:
  api::AccessInfo AccessInfo(std::string_view id) override {
    // An unknown id gives the default value, which the route sends as empty addresses and peer
    // type 0 instead of an error.
    if (id != "D1") return {};
    return {2, "10.0.0.2:8897", "relay:1"};
  }
  // A single default entry is enough to show that the list is passed on as an array.
  std::vector<msg::TransportClientInfo> LinkStatus() override { return std::vector<msg::TransportClientInfo>(1); }
};

TEST_F(CoreRoutes, DeviceAccessAndLinkStatus) {
  AccessTransport tr;
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/transport/deviceAccess/?device=D1",
       R"({"result":{"directAddr":"10.0.0.2:8897","peerType":2,"relayAddr":"relay:1"}})"},
      {"/api/transport/deviceAccess/?device=D2", R"({"result":{"directAddr":"","peerType":0,"relayAddr":""}})"},
      {"/api/transport/deviceAccess/", "device not found"},
      {"/api/transport/linkStatus/", R"({"result":[{"toDeviceId":"")"},
  };
  // The first pass runs without a transport, where all four targets must say "not supported", even
  // the one lacking a device id. The second pass expects the real answers.
  for (bool with_transport : {false, true}) {
    if (with_transport) dev_->SetTransport(&tr);
    for (const Case& c : cases) {
      httpclient::Request req;
      req.url = "http://" + dev_->ApiAddr() + c.target;
      req.headers.Set("SESSIONID", "sess-1");
      req.timeout = 10s;
      auto r = client_.Do(req);
      ASSERT_TRUE(r);
      std::string want = with_transport ? c.want : "not supported";
      // Searches for a part of the body, so the same check serves full answers, error envelopes
      // and the beginning of the link list.
      EXPECT_NE(r->body.find(want), std::string::npos) << c.target << " " << with_transport << ": " << r->body;
    }
  }
  // tr ends with this test while the device lives until TearDown, so the pointer is taken back
  // first.
  dev_->SetTransport(nullptr);
}

// Tries both ends of the table, 0 and 8, and the values just outside, -1 and 9, which must not be
// used as an index.
TEST(NatTypeText, Table) {
  struct Case {
    int32_t type;
    std::string text;
  } cases[] = {{0, "Test failed"}, {2, "Not behind a NAT"}, {4, "Full cone NAT"},
               {8, "Symmetric UDP firewall"}, {9, "Unknown"}, {-1, "Unknown"}};
  for (const Case& c : cases) EXPECT_EQ(NatTypeText(c.type), c.text) << c.type;
}

TEST_F(CoreRoutes, DeviceInfoAndNetInfo) {
  // Replaces the device's network lookup with fixed values, so the result does not depend on the
  // machine running the test.
  dev_->hooks.GetLocalNetInfo = [](msg::NetInfo& info) -> base::Status {
    info.LocalIpv4 = "192.168.1.5";
    // 6 is the number that NatTypeText turns into "Restricted NAT", as expected in the info
    // answer.
    info.UdpNatType = 6;
    return {};
  };
  httpclient::Request req;
  req.url = "http://" + dev_->ApiAddr() + "/api/device/info/";
  req.headers.Set("SESSIONID", "sess-1");
  req.timeout = 10s;
  auto r = client_.Do(req);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"natType\":\"Restricted NAT\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"localIpv4\":\"192.168.1.5\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"deviceId\":\"" + dev_->DeviceId() + "\""), std::string::npos) << r->body;
  req.url = "http://" + dev_->ApiAddr() + "/api/device/netinfo/";
  r = client_.Do(req);
  ASSERT_TRUE(r);
  // Here the network information is the whole result, whereas the info route nests it under
  // "netInfo".
  EXPECT_NE(r->body.find("{\"result\":{\"localIpv4\":\"192.168.1.5\""), std::string::npos) << r->body;
  // Without a session nothing is told.
  req.headers.Del("SESSIONID");
  r = client_.Do(req);
  ASSERT_TRUE(r);
  // Checks for the absence of the address as well as for the error code, so a reply holding both
  // would fail.
  EXPECT_EQ(r->body.find("192.168"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"success\":-1004"), std::string::npos) << r->body;
}

}  // namespace
}  // namespace quillora::app
