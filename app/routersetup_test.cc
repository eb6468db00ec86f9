/*
 * Runs serveVostrelSetup against a real HTTP server on loopback. Both connection hooks note what
 * they were asked for and then, whatever the address, connect to that one server. A test therefore
 * reads the chosen road from the noted strings, the forwarded request from what the server saw,
 * and the client's answer from a response recorder. The tunnel hook stays unset, so a request for
 * a setup application file can only end in an error.
 */
#include "app/routersetup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "lib/httpserver/recorder.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

// A router on loopback: remembers each request and answers 302 on its
// login page, 200 "ok" elsewhere.
struct FakeRouter {
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  std::mutex mu;
  struct Seen {
    std::string method, target, body;
    base::Headers header;
  };
  // The handler appends while the test reads, so both go through the lock.
  std::vector<Seen> seen;  // guarded by mu

  FakeRouter() {
    // Port 0 lets the system pick a free port, so the real address is known only after Listen.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = (*l)->ListenAddr().address;
    server = std::make_unique<httpserver::Server>([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // The body is read before the lock is taken, so a slow sender can't block Last() or Count().
      auto body = base::ReadAll(*r.body);
      {
        std::lock_guard lk(mu);
        seen.push_back(Seen{r.method, r.target, body ? *body : "", r.header});
      }
      if (r.path == "/cgi-bin/luci/") {
        w.Header().Set("Location", "/cgi-bin/luci/admin");
        w.WriteHeader(302);
        return;
      }
      (void)w.Write("ok");
    });
    server->Start(*l);
  }
  // Members are destroyed in reverse order, so seen and mu would go before server, whose handler
  // uses them; hence the explicit Close.
  ~FakeRouter() { (void)server->Close(); }
  Seen Last() {
    std::lock_guard lk(mu);
    // With no request seen yet this gives an empty record, so a test fails on its comparison
    // instead of reading past an empty vector.
    return seen.empty() ? Seen{} : seen.back();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// The hooks capture this object, so it has to stay where it was built.
struct SetupWorld {
  FakeRouter router;
  RouterSetupHooks hooks;
  std::vector<std::string> dials, reverses;
  SetupWorld() {
    hooks.device_id = "ME";
    hooks.dial = [this](std::string_view device, std::string_view network,
                        std::string_view address) -> base::Result<base::ConnPtr> {
      dials.push_back(fmt::format("{} {} {}", device, network, address));
      // The one address that can't be reached. The attempt is noted first, so even a failed dial
      // shows up in dials.
      if (address.starts_with("10.9.9.9")) return base::Fail("unreachable");
      return base::Dial("tcp", router.addr, 10s);
    };
    hooks.lan_reverse = [this](std::string_view device, std::string_view pub, std::string_view local,
                               int port) -> base::Result<base::ConnPtr> {
      reverses.push_back(fmt::format("{} {} {} {}", device, pub, local, port));
      return base::Dial("tcp", router.addr, 10s);
    };
  }
  struct Answer {
    int status;
    std::string body;
    base::Headers header;
    bool ok;
  };
  // The path goes in unparsed: a query such as "?a=1" stays part of both raw_path and path.
  // Session, user token and router host are fixed, so the expected strings in the tests can be
  // literal.
  Answer Serve(std::string method, std::string path, int port, const webProxyItem& item, std::string body = "",
               base::Headers extra = {}) {
    httpserver::Request r;
    r.method = std::move(method);
    r.raw_path = r.path = std::move(path);
    r.host = "p1-0-2-abcdef80.dev.example.test:8896";
    r.header = std::move(extra);
    // Set after the extra headers, so every request carries a proxy login that must not reach the
    // router.
    r.header.Set("Proxy-Authorization", "Basic eDpT");
    // The size has to be taken before the body is moved away on the next line.
    r.content_length = static_cast<int64_t>(body.size());
    r.body = httpserver::BodyFromString(std::move(body));
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    auto s = serveVostrelSetup(hooks, w, r, "SESS", "UTOKEN", "http", "192.168.8.1", port, item);
    return Answer{w.Status(), w.Body(), w.Header(), s.has_value()};
  }
};

webProxyItem direct() {
  webProxyItem i;
  i.serverDeviceId = "ME";
  i.host = "192.168.8.1";
  return i;
}

// The address and port in the reverse entry are those of the peer, not of the router: 8896 here,
// while the request still asks for port 80.
webProxyItem reversed() {
  webProxyItem i = direct();
  i.serverDeviceId = "PEER";
  i.reverse = LanReverse{"203.0.113.7", "192.168.8.20", 8896};
  return i;
}

TEST(RouterSetup, RedirectPageAndLocalAnswers) {
  SetupWorld s;
  for (const char* p : {"/", "/index.html"}) {
    auto a = s.Serve("GET", p, 80, direct());
    EXPECT_EQ(a.status, 200);
    // The number after "_r=" varies between answers, so the pattern fixes only its length, one to
    // seven digits.
    EXPECT_TRUE(std::regex_match(
        a.body, std::regex(R"(<html><body><script>window.location.href="/torvek/index.html\?_r=\d{1,7}"</script></body></html>)")))
        << a.body;
  }
  // A path below the API prefix that isn't one of the forwarded calls is answered here and doesn't
  // fall through to the router.
  auto nf = s.Serve("GET", "/__quillora/api/other/", 80, direct());
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "Page not found\n");
  auto st = s.Serve("GET", "/torvek/app.js", 80, direct());
  EXPECT_EQ(st.status, 500);
  EXPECT_EQ(st.body, "tunnel api not found\n");
  EXPECT_EQ(s.router.Count(), 0u);
  EXPECT_TRUE(s.dials.empty());
}

TEST(RouterSetup, LoginRedirectKeptOnThePage) {
  SetupWorld s;
  // The login path is sent on as "/cgi-bin/luci/", which the fake router answers with 302. The
  // client must get 200 without the Location, or its browser would leave the page.
  auto a = s.Serve("POST", "/cgi-bin/luci/login", 80, direct(), "luci_password=x");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.header.Has("Location"));
  auto seen = s.router.Last();
  EXPECT_EQ(seen.target, "/cgi-bin/luci/");
  EXPECT_EQ(seen.body, "luci_password=x");
  EXPECT_FALSE(seen.header.Has("Proxy-Authorization"));
  EXPECT_FALSE(seen.header.Has("Cookie"));  // the session goes to storage calls only
  EXPECT_EQ(s.dials, (std::vector<std::string>{"ME http 192.168.8.1:80"}));
  // Any other page of the router: its answer as it is.
  auto b = s.Serve("GET", "/cgi-bin/luci/admin", 80, direct());
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "ok");
}

TEST(RouterSetup, BindCarriesTheSessionsUserToken) {
  SetupWorld s;
  // The body is rebuilt, not passed through: the caller's "someone-else" gives way to the
  // session's "UTOKEN", "extra" is dropped and the absent privateRoots becomes null.
  auto a = s.Serve("POST", "/__quillora/api/pre/bindDevice/", 80, direct(),
                   R"({"deviceId":"R1","userToken":"someone-else","extra":1})");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200);
  auto seen = s.router.Last();
  EXPECT_EQ(seen.target, "/api/pre/bindDevice/");
  EXPECT_EQ(seen.body, R"({"deviceId":"R1","privateRoots":null,"userToken":"UTOKEN"})");
  EXPECT_EQ(seen.header.Get("Cookie"), "sessionid=SESS");
  EXPECT_FALSE(seen.header.Has("Proxy-Url"));  // port 80, no reverse: the router itself
  // A body that is no bind request is an error, and nothing is sent.
  auto bad = s.Serve("POST", "/__quillora/api/pre/bindDevice/", 80, direct(), "not json");
  EXPECT_FALSE(bad.ok);
  // The one request counted is the valid bind above.
  EXPECT_EQ(s.router.Count(), 1u);
}

// Port 80 without a reverse link reaches the router itself. Every other row goes to
// "/api/pre/proxy/" and names the real destination in "Proxy-Url".
TEST(RouterSetup, AgentAndReverseTargets) {
  struct Case {
    const char* name;
    const char* path;
    int port;
    bool reverse;
    std::string storage_port;  // "Quillora-Port"; "-": absent
    std::string dial, proxy_url, target;
  } cases[] = {
      {"router, port 80", "/cgi-bin/luci/admin?a=1", 80, false, "-", "ME http 192.168.8.1:80", "",
       "/cgi-bin/luci/admin"},
      {"router through the agent", "/cgi-bin/luci/admin", 8080, false, "-", "ME http 192.168.8.1:8080",
       "http://192.168.8.1:80/cgi-bin/luci/admin", "/api/pre/proxy/"},
      {"router over the reverse", "/cgi-bin/luci/admin", 80, true, "-", "", "http://192.168.8.1:80/cgi-bin/luci/admin",
       "/api/pre/proxy/"},
      {"storage, port 80", "/__quillora/api/pre/status/", 80, false, "-", "ME http 192.168.8.1:80", "",
       "/api/pre/status/"},
      {"storage over the reverse", "/__quillora/api/pre/status/", 80, true, "-", "",
       "http://192.168.8.1:8897/api/pre/status/", "/api/pre/proxy/"},
      {"storage port given", "/__quillora/api/list-all-files/", 80, true, "9000", "",
       "http://192.168.8.1:9000/api/list-all-files/", "/api/pre/proxy/"},
      {"storage through the agent", "/__quillora/api/drives-for-bind/", 8080, false, "-", "ME http 192.168.8.1:8080",
       "http://192.168.8.1:8080/api/drives-for-bind/", "/api/pre/proxy/"},
  };
  for (const auto& c : cases) {
    SetupWorld s;
    base::Headers h;
    if (c.storage_port != "-") h.Set("Quillora-Port", c.storage_port);
    // A value sent by the client must be replaced, or removed where the row expects an empty one.
    h.Set("Proxy-Url", "http://evil.test/");
    auto a = s.Serve("GET", c.path, c.port, c.reverse ? reversed() : direct(), "", h);
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.status, 200) << c.name;
    auto seen = s.router.Last();
    EXPECT_EQ(seen.target.substr(0, seen.target.find('?')), c.target) << c.name;
    EXPECT_EQ(seen.header.Get("Proxy-Url"), c.proxy_url) << c.name;
    if (c.reverse) {
      EXPECT_EQ(s.reverses, (std::vector<std::string>{"PEER 203.0.113.7 192.168.8.20 8896"})) << c.name;
      EXPECT_TRUE(s.dials.empty()) << c.name;
    } else {
      EXPECT_EQ(s.dials, (std::vector<std::string>{c.dial})) << c.name;
    }
  }
}

TEST(RouterSetup, RefusedPortsAndDeadRouters) {
  // 0 and 65536 lie just outside the valid ports 1 to 65535. The empty text counts as a bad port,
  // unlike an absent header, which selects the default.
  for (std::string bad : {"", "x", "0", "65536", "80x", "-1"}) {
    SetupWorld s;
    base::Headers h;
    h.Set("Quillora-Port", bad);
    auto a = s.Serve("GET", "/__quillora/api/pre/status/", 80, reversed(), "", h);
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.status, 400) << bad;
    // The port is checked before any link is opened.
    EXPECT_TRUE(s.reverses.empty()) << bad;
    EXPECT_EQ(s.router.Count(), 0u) << bad;
  }
  SetupWorld s;
  webProxyItem dead = direct();
  httpserver::ResponseRecorder w;
  httpserver::Request r;
  r.method = "GET";
  r.raw_path = r.path = "/cgi-bin/luci/";
  r.body = httpserver::BodyFromString("");
  r.content_length = 0;
  r.ctx = base::Background();
  auto st = serveVostrelSetup(s.hooks, w, r, "SESS", "UTOKEN", "http", "10.9.9.9", 80, dead);
  EXPECT_FALSE(st);
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(w.Body(), "network error\n");
}

}  // namespace
}  // namespace quillora::app
