/*
 * Runs AppTunnelClient against a stub HTTP server and checks both ends of a call: the request the
 * stub received and the result the caller got. A test sets the reply with Answer, makes a call and
 * then reads the request through Last; a reply stays in force until it is replaced, and only the
 * newest request is kept. The forwarding tests put a local server in between, whose route hands
 * its request and response writer to the client. A mutex guards the reply and the request that the
 * stub's handler and the test share.
 */
#include "app/tunnelcalls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/settings.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "sdkbase/errscope/errscope.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stub = tests::httpstub;

// The cloud's side: answers what a test sets and keeps the last request.
struct Cloud {
  std::mutex mu;
  stub::Request last;
  stub::Reply reply;
  // Declared after mu, last and reply: members are built in order and destroyed in reverse, so the
  // handler's captured this finds those three alive for as long as the server exists.
  stub::Server server{[this](const stub::Request& r) {
    std::lock_guard lk(mu);
    last = r;
    return reply;
  }};
  void Answer(int status, std::string body, base::Headers h = {}) {
    std::lock_guard lk(mu);
    reply = stub::Reply{status, std::move(h), std::move(body)};
  }
  // Returns a copy, so a request that arrives later does not change what the test is looking at.
  stub::Request Last() {
    std::lock_guard lk(mu);
    return last;
  }
};

// A local server whose routes forward through the client, as the core's
// routes do.
struct Local {
  // Declared before server so that it outlives it; the server's handler is taken from this router.
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  base::ListenerPtr listener;
  // Port 0 lets the system pick a free port, which URL reads back from the listener. The handler
  // is taken while router is still empty; the tests add their routes afterwards, before they send
  // the first request.
  Local() {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = *l;
    server = std::make_unique<httpserver::Server>(router.AsHandler());
    server->Start(listener);
  }
  ~Local() { server->Close(); }
  std::string URL() const { return "http://" + listener->ListenAddr().String(); }
};

struct Fixture {
  Cloud cloud;
  // The base ends in a slash and the paths start with one; the exact targets expected below hold
  // only if one of the two is dropped.
  AppTunnelClient client{{.base = cloud.server.URL() + "/", .channel = "CHAN"}};
};

TEST(TunnelCalls, RequestObjectSendsSessionAndDecodes) {
  Fixture f;
  f.cloud.Answer(200, R"({"result":{"n":1}})");
  json reply;
  ASSERT_TRUE(f.client.RequestObject("POST", "/api/device/monopolise/list/", "u-1", "sid-1", R"({"a":1})", &reply));
  auto r = f.cloud.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/device/monopolise/list/");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.headers.Get("CHANNEL"), "CHAN");
  EXPECT_EQ(r.headers.Get(api::GetCloudSettings().session_header), "sid-1");
  EXPECT_EQ(r.headers.Get("UUID"), "u-1");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply["result"]["n"], 1);
  // Nothing decoded without a reply value, but the answer is still checked.
  EXPECT_TRUE(f.client.RequestObject("GET", "/x/", "", "", "", nullptr));
  // An empty session identifier leaves the header out instead of sending it with an empty value.
  EXPECT_FALSE(f.cloud.Last().headers.Has(api::GetCloudSettings().session_header));
}

// The failures of a JSON request.
TEST(TunnelCalls, RequestObjectErrorsTable) {
  Fixture f;
  // 5120 bytes that open with "start", so the cut at 1024 must keep the beginning of the body:
  // "start" and then 1019 times 'e'.
  std::string big(5 << 10, 'e');
  big.replace(0, 5, "start");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the error text
  };
  std::vector<Case> cases = {
      {"undecodable 200", 200, "<html>oops", "tunnel answer of /p/: not JSON"},
      {"empty 200", 200, "", "tunnel answer of /p/: not JSON"},
      {"5 KiB error body", 502, big, big.substr(0, 1024)},
      {"empty error body", 500, "", "server error:500"},
      {"short error body", 403, "forbidden", "forbidden"},
  };
  for (const Case& c : cases) {
    f.cloud.Answer(c.status, c.body);
    // A marker value: a call that fails must leave the caller's reply as it was, also when the
    // status was 200.
    json reply = "untouched";
    auto s = f.client.RequestObject("GET", "/p/", "u", "s", "", &reply);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    EXPECT_EQ(reply, "untouched") << c.name;
  }
  // A network failure is the device scope's -1000.
  AppTunnelClient dead{{.base = "http://127.0.0.1:1"}};
  // Nothing is expected to listen on port 1 of the loopback address, so the call fails before
  // there is any HTTP status.
  auto s = dead.RequestObject("GET", "/p/", "", "", "", nullptr);
  ASSERT_FALSE(s);
  auto scope = sdkbase::errscope::FindScopeErr(s.error());
  ASSERT_NE(scope, nullptr) << s.error().Text();
  EXPECT_EQ(scope->code, -1000);
  EXPECT_EQ(scope->scope, "device");
}

// ForwardWithSession sends the request as it came, in the user's session,
// and copies status, headers and body back, a 5 KiB error body whole.
TEST(TunnelCalls, ForwardWithSessionCopiesTheAnswer) {
  Fixture f;
  Local local;
  local.router.POST("/api/device/setting/*rest", [&](base::ResponseWriter& w, httpserver::Request& r,
                                                     const httpserver::Params&) {
    // A failed forward shows up as status 599 with the error text, so it can't be mistaken for the
    // cloud's 418.
    if (auto s = f.client.ForwardWithSession("u-1", "sid-1", w, r); !s) {
      w.WriteHeader(599);
      (void)w.Write(s.error().Text());
    }
  });
  std::string big(5 << 10, 'x');
  base::Headers h;
  h.Set("X-Answer", "yes");
  h.Set("Content-Type", "text/plain");
  // RequestObject would turn this status into an error and cut the body at 1024 bytes; a forward
  // has to pass both through unchanged.
  f.cloud.Answer(418, big, h);
  httpclient::Client c(httpclient::Options{.timeout = 10s});
  httpclient::Request req{"POST", local.URL() + "/api/device/setting/a?x=1", {}, R"({"k":"v"})"};
  // This header and the cookie carry the local server's session. The cloud must see sid-1 under
  // its own session header and no Cookie, while the unrelated X-Mine passes through.
  req.headers.Set("SESSIONID", "local-session");
  req.headers.Set("Cookie", "sessionid=local-session");
  req.headers.Set("X-Mine", "1");
  auto resp = c.Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->headers.Get("X-Answer"), "yes");
  EXPECT_EQ(resp->body, big);
  auto r = f.cloud.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/device/setting/a?x=1");
  EXPECT_EQ(r.body, R"({"k":"v"})");
  EXPECT_EQ(r.headers.Get(api::GetCloudSettings().session_header), "sid-1");
  EXPECT_EQ(r.headers.Get("UUID"), "u-1");
  EXPECT_EQ(r.headers.Get("CHANNEL"), "CHAN");
  EXPECT_EQ(r.headers.Get("X-Mine"), "1");
  EXPECT_FALSE(r.headers.Has("Cookie"));
}

// Static files: prefix, version and the rest of the path; no channel and
// no session travel with them.
TEST(TunnelCalls, ForwardWebStaticPathWithoutChannel) {
  Fixture f;
  Local local;
  // The count 7 is the length of "/torvek", so "/torvek/css/a.css" leaves "/css/a.css", which goes
  // behind "/static/torvek/" and "0.6.0".
  local.router.GET("/torvek/*rest", [&](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
    (void)f.client.ForwardWebStatic(w, r, "/static/torvek/", 7);
  });
  base::Headers h;
  h.Set("Content-Type", "text/css");
  f.cloud.Answer(200, "body{}", h);
  httpclient::Client c(httpclient::Options{.timeout = 10s});
  httpclient::Request req{"GET", local.URL() + "/torvek/css/a.css?v=2", {}, {}};
  // Sent so that its absence at the stub proves that it was dropped.
  req.headers.Set("SESSIONID", "local-session");
  auto resp = c.Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "body{}");
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/css");
  auto r = f.cloud.Last();
  EXPECT_EQ(r.target, "/static/torvek/0.6.0/css/a.css?v=2");
  EXPECT_FALSE(r.headers.Has("CHANNEL"));
  EXPECT_FALSE(r.headers.Has("SESSIONID"));
}

// The task history goes as the binary list in the user's session; its
// answer needs no JSON, a failed one is an error.
TEST(TunnelCalls, TaskHistoryPost) {
  Fixture f;
  sdkbase::message::TaskInfoList list;
  sdkbase::message::TaskInfo t;
  t.Id = "u-1";
  t.Key = "rsync:/NAS1/private/a";
  list.TaskList.push_back(t);
  // The same empty 200 makes RequestObject fail, as the error table shows.
  f.cloud.Answer(200, "");
  ASSERT_TRUE(f.client.PostTaskHistory("u-1", "sid-1", list));
  auto r = f.cloud.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/task/history/add/");
  EXPECT_EQ(r.headers.Get(api::GetCloudSettings().session_header), "sid-1");
  EXPECT_EQ(r.headers.Get("CHANNEL"), "CHAN");
  sdkbase::message::TaskInfoList sent;
  // Decoding the body again checks its content without fixing the exact bytes of the encoding.
  ASSERT_TRUE(sent.Unmarshal(r.body));
  ASSERT_EQ(sent.TaskList.size(), 1u);
  EXPECT_EQ(sent.TaskList[0].Key, "rsync:/NAS1/private/a");
  f.cloud.Answer(500, "");
  auto s = f.client.PostTaskHistory("u-1", "sid-1", list);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "server error:500");
}

// An answer counts only when it is an object with both parts as non-empty strings.
TEST(TunnelCalls, CertificateFetchAndAnswers) {
  Fixture f;
  f.cloud.Answer(200, R"({"cert":"C","key":"K"})");
  auto c = f.client.FetchCertificate("NAS 1");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->cert, "C");
  EXPECT_EQ(c->key, "K");
  // The space in "NAS 1" arrives as a plus sign, so the identifier is encoded as a query value and
  // not pasted in.
  EXPECT_EQ(f.cloud.Last().target, api::GetCloudSettings().cert_path + "?deviceId=NAS+1");
  // Parsed directly, without the stub: an empty body, an array, a missing key, a number in place
  // of a string and an empty certificate are each refused.
  for (const char* bad : {"", "[]", R"({"cert":"C"})", R"({"cert":1,"key":"K"})", R"({"cert":"","key":"K"})"}) {
    EXPECT_FALSE(ParseCertificateAnswer(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillora::app
