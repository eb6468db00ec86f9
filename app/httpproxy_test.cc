/*
 * Checks ServeHttpProxy in two settings. Tests that need just a status or an error code call it
 * directly with an in-memory ResponseRecorder; those named HttpProxyLoopback run it inside a real
 * server, with a real target behind it, to follow bodies, tunnels and websockets byte by byte. In
 * both, ProxyWorld supplies the hooks: Name registers a target and returns the host name a request
 * must carry, the parse hook finds that entry again, and the dial hook records and opens the
 * connection. Servers run handlers off the test's thread, so what those handlers record is read
 * back under a mutex.
 */
#include "app/httpproxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/websocket.h"
#include "lib/httpserver/wire.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
// The table is built with this domain and the hand-written names in the refusal test end in it
// too, so what sets those apart from registered names is their first label.
constexpr std::string_view kDomain = "dev.example.test";

// The session id travels as the password and the user part is a fixed "x": basic("SA") encodes
// "x:SA".
std::string basic(std::string_view password) { return "Basic " + base::Base64Std(fmt::format("x:{}", password)); }

// What a target saw of one request.
struct Seen {
  std::string method, target, host, body;
  // Kept whole, so a test can check both the headers that must arrive and the proxy headers that
  // must not.
  base::Headers header;
};

// The proxy's world: a table of names, sessions of two users, a dialler
// that connects to loopback and records what it was asked for.
struct ProxyWorld {
  // table is constructed from mu, so mu has to stay declared before it: members are built in
  // declaration order.
  sync::RWMutex mu;
  appWebProxy table{mu, std::string(kDomain)};
  // UA has two sessions and UB one, which lets a test tell "another session of the same user" from
  // "another user's session". Erasing an entry ends that session.
  std::map<std::string, std::string> sessions = {{"SA", "UA"}, {"SA2", "UA"}, {"SB", "UB"}};
  std::mutex dial_mu;
  std::vector<std::string> dials;  // guarded by dial_mu
  HttpProxyHooks hooks;

  // The hooks capture this, so the object must stay at its address and outlive the calls made
  // through them.
  ProxyWorld() {
    hooks.parse = [this](std::string_view h) { return table.Parse(h); };
    hooks.verify_session = [this](std::string_view s) -> base::Result<std::string> {
      auto it = sessions.find(std::string(s));
      // An unknown session is an error rather than an empty user name.
      if (it == sessions.end()) return base::Fail("session expired");
      return it->second;
    };
    hooks.dial = [this](const base::ContextPtr&, std::string_view device, std::string_view user,
                        std::string_view network, std::string_view address) -> base::Result<base::ConnPtr> {
      {
        // Recorded before connecting, so a dial that fails still counts. The inner scope frees
        // dial_mu first, so a connect that takes up to 10 s does not block Dials() or another
        // dial.
        std::lock_guard lk(dial_mu);
        dials.push_back(fmt::format("{} {} {} {}", device, user, network, address));
      }
      // The network argument carries the target's scheme, such as "http", and is just recorded;
      // the connection itself is plain TCP.
      return base::Dial("tcp", address, 10s);
    };
  }
  size_t Dials() {
    std::lock_guard lk(dial_mu);
    return dials.size();
  }
  // The host name of a target for session's user through device D1.
  std::string Name(std::string_view target, std::string_view session = "SA", std::string_view kind = "p0") {
    // A session missing from the map is registered with an empty user.
    auto it = sessions.find(std::string(session));
    auto a = table.Register(kind, "D1", session, it == sessions.end() ? "" : it->second, target, nullptr, "8896");
    EXPECT_TRUE(a) << a.error().Text();
    // Register returns a whole URL, of which a request needs the host alone; the port added below
    // is the one given to Register.
    auto u = ParseProxyURL(*a);
    return u->host + ":8896";
  }
};

// Builds a bodiless request that works both for a direct call and for writing to a connection;
// callers then overwrite the target, body or headers they care about.
httpserver::Request makeRequest(std::string method, std::string host, std::string login = "") {
  httpserver::Request r;
  r.method = std::move(method);
  // A direct call passes no parser, so all three forms of the path are filled in by hand, and so
  // are the body and the context.
  r.target = r.raw_path = r.path = "/";
  r.host = std::move(host);
  r.content_length = 0;
  r.body = httpserver::BodyFromString("");
  r.ctx = base::Background();
  // An empty login leaves the header out altogether, which is what the "no login" case needs.
  if (!login.empty()) r.header.Set("Proxy-Authorization", login);
  return r;
}

TEST(HttpProxy, RefusalsBeforeAnyDial) {
  ProxyWorld pw;
  std::string a = pw.Name("http://127.0.0.1:9/");
  // b belongs to UB, so the user check can be tried in both directions.
  std::string b = pw.Name("http://127.0.0.2:9/", "SB");
  // This label and the next differ in their third part, 1 against 3. Neither was registered, and
  // both must give kProxyErrNoEntry.
  std::string unknown = fmt::format("p0-0-1-0000009.{}:8896", kDomain);
  std::string bad_len = fmt::format("p0-0-3-0000009.{}:8896", kDomain);
  struct Case {
    const char* name;
    std::string host, login;
    int code;
  } cases[] = {
      {"unknown key", unknown, basic("SA"), kProxyErrNoEntry},
      {"wrong label length", bad_len, basic("SA"), kProxyErrNoEntry},
      {"no login", a, "", kProxyErrLogin},
      {"not basic", a, "Bearer SA", kProxyErrLogin},
      {"bad base64", a, "Basic !!!", kProxyErrLogin},
      {"no such session", a, basic("nope"), kProxyErrLogin},
      {"another user's session", a, basic("SB"), kProxyErrLogin},
      {"the other way round", b, basic("SA"), kProxyErrLogin},
  };
  // All eight cases share one ProxyWorld, so the dial count after the loop covers them together.
  for (const auto& c : cases) {
    httpserver::ResponseRecorder w;
    auto r = makeRequest("GET", c.host, c.login);
    ServeHttpProxy(pw.hooks, w, r);
    EXPECT_EQ(w.Status(), 407) << c.name;
    // The status and the Basic challenge are the same for all of these refusals; Proxy-Error is
    // what tells an unknown name from a bad login.
    EXPECT_EQ(w.Header().Get("Proxy-Error"), std::to_string(c.code)) << c.name;
    EXPECT_EQ(w.Header().Get("Proxy-Authenticate"), "Basic realm=\"Quillora\"") << c.name;
    EXPECT_EQ(w.Header().Get("Proxy-Agent"), "Quillora/1.7.5") << c.name;
  }
  EXPECT_EQ(pw.Dials(), 0u);

  // Another session of the same user is a valid login.
  {
    httpserver::ResponseRecorder w;
    auto r = makeRequest("GET", a, basic("SA2"));
    ServeHttpProxy(pw.hooks, w, r);
    EXPECT_EQ(w.Status(), 500);  // nothing listens on port 9
    EXPECT_EQ(w.Body(), "errCode:-4\n");
    // The count goes from 0 to 1 although the connection failed, because the hook records a dial
    // before trying it. That shows the login was accepted.
    EXPECT_EQ(pw.Dials(), 1u);
  }
  // Once the name's own session has ended, no login opens it.
  pw.sessions.erase("SA");
  {
    httpserver::ResponseRecorder w;
    // SA2 is still a live session of UA here, so the refusal comes from the name's own session SA
    // and not from the login.
    auto r = makeRequest("GET", a, basic("SA2"));
    ServeHttpProxy(pw.hooks, w, r);
    EXPECT_EQ(w.Status(), 407);
    EXPECT_EQ(w.Header().Get("Proxy-Error"), "-2");
  }
}

TEST(HttpProxy, ForeignOriginWebsocketRefusedBeforeDial) {
  ProxyWorld pw;
  std::string a = pw.Name("http://127.0.0.1:9/");
  auto r = makeRequest("GET", a, basic("SA"));
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Origin", "http://evil.test");
  httpserver::ResponseRecorder w;
  ServeHttpProxy(pw.hooks, w, r);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(pw.Dials(), 0u);
}

TEST(HttpProxy, ConnectWithoutAConnectionToTakeOver) {
  // The in-memory writer holds no connection: -5, after the dial.
  httpserver::Router router;
  // A real listener lets the dial succeed, so the failure under test is the takeover that follows.
  // Port 0 has the system pick a free port, which is read back for the target URL.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // No routes are needed: the target just has to accept the connection.
  httpserver::Server target(router.AsHandler());
  target.Start(*l);
  ProxyWorld pw;
  std::string a = pw.Name("http://" + (*l)->ListenAddr().address + "/");
  auto r = makeRequest("CONNECT", a, basic("SA"));
  httpserver::ResponseRecorder w;
  ServeHttpProxy(pw.hooks, w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "errCode:-5\n");
  (void)target.Close();
}

// Two things pick the handler here: the kind "p1" leads to router_setup, while a "p0" name whose
// target host is "webssh" leads to web_ssh. Neither may reach the dial hook.
TEST(HttpProxy, RouterAndTerminalKindsGoToTheirHandlers) {
  ProxyWorld pw;
  std::vector<std::string> calls;
  pw.hooks.router_setup = [&](httpserver::ResponseWriter& w, httpserver::Request&, std::string_view session,
                              std::string_view user, std::string_view scheme, std::string_view host, int port,
                              const webProxyItem&) -> base::Status {
    calls.push_back(fmt::format("router {} {} {} {} {}", session, user, scheme, host, port));
    // The hook writes the whole answer itself; the 204 checked below shows that it reaches the
    // client unchanged.
    w.WriteHeader(204);
    return base::Ok();
  };
  pw.hooks.web_ssh = [&](httpserver::ResponseWriter&, httpserver::Request&, std::string_view device,
                         std::string_view user) -> base::Status {
    calls.push_back(fmt::format("ssh {} {}", device, user));
    // The client does not see this text: a failed hook that wrote nothing comes out as 500 with
    // errCode:-4.
    return base::Fail("terminal down");
  };
  std::string router = pw.Name("http://192.168.1.1/", "SA", "p1");
  auto r1 = makeRequest("GET", router, basic("SA"));
  httpserver::ResponseRecorder w1;
  ServeHttpProxy(pw.hooks, w1, r1);
  EXPECT_EQ(w1.Status(), 204);

  std::string ssh = pw.Name("http://webssh/");
  auto r2 = makeRequest("GET", ssh, basic("SA"));
  httpserver::ResponseRecorder w2;
  ServeHttpProxy(pw.hooks, w2, r2);
  EXPECT_EQ(w2.Status(), 500);
  EXPECT_EQ(w2.Body(), "errCode:-4\n");
  // The target URL for the router names no port, so the 80 comes from its http scheme.
  EXPECT_EQ(calls, (std::vector<std::string>{"router SA UA http 192.168.1.1 80", "ssh D1 UA"}));
  EXPECT_EQ(pw.Dials(), 0u);
}

// Through another device the stream opens before the device has dialled:
// a target that is not there shows as a connection that ends before any
// answer. The client gets the dial failure, not an empty 200.
TEST(HttpProxy, TargetEndingBeforeItsAnswerIsADialFailure) {
  ProxyWorld pw;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Accepts once for each of the two cases and closes without reading or answering. The join below
  // waits for both accepts, so another case needs another round here, and a case that never dials
  // would leave the test hanging.
  std::thread closer([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = (*l)->Accept();
      if (!c) return;
      (void)(*c)->Close();
    }
  });
  std::string name = pw.Name("http://" + (*l)->ListenAddr().address + "/");
  struct Case {
    const char* name;
    bool websocket;
  } cases[] = {{"plain request", false}, {"websocket upgrade", true}};
  for (const auto& c : cases) {
    httpserver::ResponseRecorder w;
    auto r = makeRequest("GET", name, basic("SA"));
    // A complete handshake, so the request takes the upgrade path and is not turned down for a
    // missing header first.
    if (c.websocket) {
      r.header.Set("Connection", "Upgrade");
      r.header.Set("Upgrade", "websocket");
      r.header.Set("Sec-WebSocket-Version", "13");
      r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    }
    ServeHttpProxy(pw.hooks, w, r);
    EXPECT_EQ(w.Status(), 500) << c.name;
    EXPECT_EQ(w.Body(), "errCode:-4\n") << c.name;
  }
  closer.join();
  (void)(*l)->Close();
}

// A target server and the proxy in front of it, both on loopback.
struct Loopback {
  // The proxy server's handler uses pw.hooks for as long as it runs. pw is declared first and
  // therefore destroyed last.
  ProxyWorld pw;
  httpserver::Router target_routes;
  std::unique_ptr<httpserver::Server> target, proxy;
  std::string target_addr, proxy_addr;
  std::mutex mu;
  Seen seen;  // guarded by mu
  // 3145739 bytes, a size that is no multiple of a usual buffer. The pattern starts 0, 32, 65, 98,
  // so neighbouring bytes differ and a lost, doubled or swapped byte shows up in a comparison.
  const std::string big = [] {
    std::string b((3 << 20) + 11, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) >> 2);
    return b;
  }();

  Loopback() {
    // Reads the request body to its end, stores what arrived in seen and returns the body for
    // /echo. A read error ends the loop like a normal end does, so a cut body shows as a mismatch
    // in the test.
    auto record = [this](httpserver::Request& r) {
      std::string body;
      std::string buf(4096, '\0');
      for (;;) {
        auto n = r.body->Read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0) break;
        body.append(buf.data(), *n);
      }
      // Taken after the body has been read, so a slow sender does not keep the test from the lock.
      std::lock_guard lk(mu);
      seen = Seen{r.method, r.target, r.host, body, r.header};
      return body;
    };
    // record is a local of this constructor and the handlers outlive it, so each one captures its
    // own copy.
    target_routes.Handle("GET", "/sized", [record](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                    const httpserver::Params&) {
      record(r);
      w.Header().Set("Content-Length", "5");
      w.Header().Set("X-Target", "yes");
      (void)w.Write("hello");
    });
    target_routes.Handle("GET", "/streamed", [record](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                       const httpserver::Params&) {
      record(r);
      (void)w.Flush();  // no length: chunked
      (void)w.Write("part1-");
      (void)w.Write("part2");
    });
    target_routes.Handle("GET", "/empty", [record](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                    const httpserver::Params&) {
      record(r);
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    });
    target_routes.Handle("POST", "/echo", [record](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                    const httpserver::Params&) {
      std::string body = record(r);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      // Not the default 200, so the test can see that the target's own status is relayed.
      w.WriteHeader(201);
      (void)w.Write(body);
    });
    // "/big/:n": n bytes of big under their length; "/short": a length of
    // 100000 and 1000 bytes, then the end of the connection.
    auto sized = [this](httpserver::ResponseWriter& w, httpserver::Request&, const httpserver::Params& ps) {
      // The number comes from the path and is cut to the size of big, so the stated length never
      // exceeds the bytes there are to send.
      const size_t n = std::min<size_t>(std::stoul(std::string(ps.ByName("n"))), big.size());
      w.Header().Set("Content-Length", std::to_string(n));
      (void)w.Write(std::string_view(big).substr(0, n));
    };
    target_routes.Handle("GET", "/big/:n", sized);
    // HEAD runs the same handler and so states the same length; the kept-connection test expects
    // that length with no body bytes behind it.
    target_routes.Handle("HEAD", "/big/:n", sized);
    target_routes.Handle("GET", "/short", [this](httpserver::ResponseWriter& w, httpserver::Request&,
                                                  const httpserver::Params&) {
      w.Header().Set("Content-Length", "100000");
      (void)w.Write(std::string_view(big).substr(0, 1000));
    });
    auto tl = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(tl);
    target_addr = (*tl)->ListenAddr().address;
    target = std::make_unique<httpserver::Server>(target_routes.AsHandler());
    target->Start(*tl);
    auto pl = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(pl);
    proxy_addr = (*pl)->ListenAddr().address;
    // The handler is ServeHttpProxy itself with no router in front, so CONNECT and arbitrary paths
    // reach it too.
    proxy = std::make_unique<httpserver::Server>(
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeHttpProxy(pw.hooks, w, r); });
    proxy->Start(*pl);
  }
  // Both servers are closed here, before members are destroyed: their handlers use mu, seen and
  // big, which are declared after the servers and would go first. The proxy closes ahead of the
  // target it dials.
  ~Loopback() {
    (void)proxy->Close();
    (void)target->Close();
  }

  // One request to the proxy on a fresh connection; the response with its
  // whole body.
  struct Answer {
    // Its body stream has already been read by the time Do returns; use the string below.
    httpserver::Response resp;
    std::string body;
  };
  base::Result<Answer> Do(httpserver::Request req) {
    auto c = base::Dial("tcp", proxy_addr, 10s);
    if (!c) return base::Fail(c.error());
    (void)(*c)->SetDeadline(std::chrono::system_clock::now() + 20s);
    // The connection goes to the proxy's address while the request's host is the registered name.
    // The deadline set above turns a stuck relay into an error instead of a hang.
    if (auto s = httpserver::WriteRequest(**c, req); !s) return base::Fail(s.error());
    // The reader needs the method because an answer to HEAD carries no body, whatever length it
    // states.
    auto resp = httpserver::ReadResponse(*c, req.method);
    if (!resp) return base::Fail(resp.error());
    Answer a{*resp, {}};
    std::string buf(4096, '\0');
    for (;;) {
      auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
      // The end of the body arrives as ErrEOF or as a count of 0. Another error fails the whole
      // call, so a cut answer cannot pass for a complete one.
      if (!n) {
        if (n.error().Is(base::ErrEOF())) break;
        return base::Fail(n.error());
      }
      if (*n == 0) break;
      a.body.append(buf.data(), *n);
    }
    (void)(*c)->Close();
    return a;
  }
};

TEST(HttpProxyLoopback, PlainRequestsRelayed) {
  Loopback lb;
  std::string name = lb.pw.Name("http://" + lb.target_addr + "/");
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int64_t length;  // -1: sent chunked
    int status;
    std::string want;
    // Follows the answer, not the request: the POST sent chunked still gets an answer with a
    // length. /empty states a length of 0 and yet is expected chunked, unlike /sized with its 5
    // bytes.
    bool chunked;  // the answer reached the client chunked
  } cases[] = {
      {"GET", "/sized", "", 0, 200, "hello", false},
      {"GET", "/streamed", "", 0, 200, "part1-part2", true},
      {"GET", "/empty", "", 0, 200, "", true},
      {"POST", "/echo", "with a length", 13, 201, "with a length", false},
      {"POST", "/echo", "without a length", -1, 201, "without a length", false},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(c.method, name, basic("SA"));
    req.target = std::string(c.path) + "?q=1";
    req.body = httpserver::BodyFromString(c.body);
    req.content_length = c.length;
    // Authorization is meant for the target and must arrive there; the two Proxy- headers below
    // and the login are for the proxy and must be gone.
    req.header.Set("Authorization", "Bearer inner");
    req.header.Set("Proxy-Connection", "keep-alive");
    req.header.Set("Proxy-Quillora", "1");
    auto a = lb.Do(req);
    ASSERT_TRUE(a) << c.path << ": " << a.error().Text();
    EXPECT_EQ(a->resp.status, c.status) << c.path;
    EXPECT_EQ(a->body, c.want) << c.path;
    EXPECT_EQ(a->resp.chunked, c.chunked) << c.path;
    // seen was written on a server thread; the lock makes that write visible here.
    std::lock_guard lk(lb.mu);
    EXPECT_EQ(lb.seen.method, c.method);
    EXPECT_EQ(lb.seen.target, std::string(c.path) + "?q=1");
    EXPECT_EQ(lb.seen.host, name);  // the request's own host
    EXPECT_EQ(lb.seen.body, c.body);
    EXPECT_FALSE(lb.seen.header.Has("Proxy-Authorization")) << c.path;
    EXPECT_FALSE(lb.seen.header.Has("Proxy-Connection")) << c.path;
    EXPECT_FALSE(lb.seen.header.Has("Proxy-Quillora")) << c.path;
    EXPECT_EQ(lb.seen.header.Get("Authorization"), "Bearer inner") << c.path;
  }
  auto a = lb.Do([&] {
    auto r = makeRequest("GET", name, basic("SA"));
    r.target = "/sized";
    return r;
  }());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->resp.header.Get("X-Target"), "yes");
  std::lock_guard lk(lb.pw.dial_mu);
  ASSERT_FALSE(lb.pw.dials.empty());
  // The third field is the scheme of the registered URL. front() suffices, since the requests in
  // this test all go to the same target.
  EXPECT_EQ(lb.pw.dials.front(), fmt::format("D1 UA http {}", lb.target_addr));
}

// Known-length answers relayed on one kept-alive connection to the proxy,
// sizes around the reader's buffer among them, a HEAD between them; an
// answer shorter than its length ends the client's connection after the
// bytes it had.
TEST(HttpProxyLoopback, SizedAnswersOnAKeptConnection) {
  Loopback lb;
  std::string name = lb.pw.Name("http://" + lb.target_addr + "/");
  // The full 3145739 bytes come first and last, so small answers follow a large one and a large
  // one follows small ones; 4095 and 4096 lie on either side of a buffer's edge.
  struct Case {
    const char* method;
    size_t n;
  } cases[] = {{"GET", lb.big.size()}, {"GET", 1}, {"HEAD", 4000}, {"GET", 4095}, {"GET", 4096},
               {"GET", 70000},         {"GET", lb.big.size()}};
  auto c = base::Dial("tcp", lb.proxy_addr, 10s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(std::chrono::system_clock::now() + 30s);
  // One reader serves the connection from the first answer to the last, so bytes it may have read
  // past one answer are not lost to the next.
  httpserver::MessageReader rd(*c);
  for (const auto& k : cases) {
    auto req = makeRequest(k.method, name, basic("SA"));
    req.target = fmt::format("/big/{}", k.n);
    ASSERT_TRUE(httpserver::WriteRequest(**c, req));
    auto resp = rd.ReadResponse(k.method);
    ASSERT_TRUE(resp) << k.method << " " << k.n << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->content_length, static_cast<int64_t>(k.n)) << k.method << " " << k.n;
    // The body must be read to its end before the next request, because the next answer follows it
    // on the same connection.
    auto body = base::ReadAll(*resp->body);
    ASSERT_TRUE(body) << k.method << " " << k.n << ": " << body.error().Text();
    // The HEAD answer states 4000 but brings 0 bytes. A stray body byte would be taken for the
    // start of the next answer and fail the following round.
    const size_t want = std::string_view(k.method) == "HEAD" ? 0 : k.n;
    ASSERT_EQ(body->size(), want) << k.method << " " << k.n;
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 3 MB of bytes.
    EXPECT_TRUE(*body == lb.big.substr(0, want)) << k.method << " " << k.n << ": bytes differ";
  }
  // Has to come last, since a short answer ends the connection that the other cases share.
  auto req = makeRequest("GET", name, basic("SA"));
  req.target = "/short";
  ASSERT_TRUE(httpserver::WriteRequest(**c, req));
  auto resp = rd.ReadResponse();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->content_length, 100000);
  auto body = base::ReadAll(*resp->body);
  // 1000 bytes arrive against a stated 100000, and ReadAll must report an error rather than return
  // the 1000.
  EXPECT_FALSE(body) << "a short answer read as whole";
  EXPECT_FALSE(rd.ReadResponse()) << "the connection went on after a short answer";
  (void)(*c)->Close();
}

TEST(HttpProxyLoopback, ConnectTunnel) {
  Loopback lb;
  std::string name = lb.pw.Name("http://" + lb.target_addr + "/");
  auto c = base::Dial("tcp", lb.proxy_addr, 10s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(std::chrono::system_clock::now() + 20s);
  std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n", name, name,
                                 basic("SA"));
  ASSERT_TRUE((*c)->Write(head));
  // The exact size of the expected answer: 37 bytes of status line, 29 of Proxy-Agent and 2 for
  // the blank line. Reading no further leaves the tunnel's own bytes on the connection; a change
  // of the agent text changes this number.
  std::string answer(68, '\0');
  ASSERT_TRUE(base::ReadFull(**c, std::span<char>(answer.data(), answer.size())));
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\nProxy-Agent: Quillora/1.7.5\r\n\r\n");
  // Raw bytes through the tunnel: a request of the target's own.
  ASSERT_TRUE((*c)->Write("GET /sized HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  // That request had a host the proxy does not know and no login, so an answer from /sized shows
  // that bytes after the CONNECT pass through untouched.
  auto resp = httpserver::ReadResponse(*c);
  ASSERT_TRUE(resp) << resp.error().Text();
  std::string body(5, '\0');
  ASSERT_TRUE(base::ReadFull(*resp->body, std::span<char>(body.data(), body.size())));
  EXPECT_EQ(body, "hello");
  (void)(*c)->Close();
}

// A websocket target: echoes, and on "bye" closes with 1001 and a reason,
// on "drop" drops the connection.
struct WsTarget {
  httpserver::Router routes;
  httpserver::Upgrader up;
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  std::mutex mu;
  base::Headers seen;  // guarded by mu
  WsTarget() {
    up.subprotocols = {"chat"};
    routes.Handle("GET", "/ws", [this](httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const httpserver::Params&) {
      {
        std::lock_guard lk(mu);
        seen = r.header;
      }
      base::Headers extra;
      // Lets the test see that headers of the target's handshake answer travel back through the
      // relay.
      extra.Set("Set-Cookie", "t=1");
      auto ws = up.Upgrade(w, r, extra);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->ReadMessage();
        if (!m) break;
        // The read after the close frame waits for the peer's reply, so the connection is not cut
        // while the close is still on its way.
        if (m->data == "bye") {
          (void)(*ws)->WriteClose(httpserver::kCloseGoingAway, "going away now");
          (void)(*ws)->ReadMessage();
          break;
        }
        // Leaves without a WriteClose, so this handler names no code or reason for the client.
        if (m->data == "drop") break;
        if (!(*ws)->WriteMessage(m->type, m->data)) break;
      }
      (void)(*ws)->Close();
    });
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = (*l)->ListenAddr().address;
    server = std::make_unique<httpserver::Server>(routes.AsHandler());
    server->Start(*l);
  }
  ~WsTarget() { (void)server->Close(); }
};

TEST(HttpProxyLoopback, WebsocketRelayAndItsCloses) {
  WsTarget wt;
  Loopback lb;
  std::string name = lb.pw.Name("http://" + wt.addr + "/");
  struct Case {
    const char* last;
    int code;
    std::string text;  // empty: any text
  } cases[] = {
      {"bye", httpserver::kCloseGoingAway, "going away now"},
      {"drop", httpserver::kCloseNormal, ""},
  };
  // Each case ends its websocket, so each starts with a fresh connection and handshake.
  for (const auto& c : cases) {
    auto conn = base::Dial("tcp", lb.proxy_addr, 10s);
    ASSERT_TRUE(conn);
    (void)(*conn)->SetDeadline(std::chrono::system_clock::now() + 20s);
    base::Headers extra;
    extra.Set("Proxy-Authorization", basic("SA"));
    // The name's own origin, which the proxy lets through.
    extra.Set("Origin", "http://" + name);
    extra.Set("Sec-WebSocket-Protocol", "chat");
    extra.Set("Cookie", "c=2");
    base::Headers reply;
    auto ws = httpserver::ClientHandshake(*conn, name, "/ws?x=1", extra, {}, &reply);
    ASSERT_TRUE(ws) << ws.error().Text();
    EXPECT_EQ(reply.Get("Sec-Websocket-Protocol"), "chat");
    EXPECT_EQ(reply.Get("Set-Cookie"), "t=1");
    {
      std::lock_guard lk(wt.mu);
      EXPECT_FALSE(wt.seen.Has("Proxy-Authorization"));
      EXPECT_EQ(wt.seen.Get("Cookie"), "c=2");
      EXPECT_EQ(wt.seen.Get("Origin"), "http://" + name);
    }
    ASSERT_TRUE((*ws)->WriteMessage(httpserver::MessageType::kText, "hi"));
    auto m = (*ws)->ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->data, "hi");
    // The length is given because the data starts with a zero byte; without it the string would
    // come out empty.
    ASSERT_TRUE((*ws)->WriteMessage(httpserver::MessageType::kBinary, std::string("\0\1", 2)));
    m = (*ws)->ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, httpserver::MessageType::kBinary);
    ASSERT_TRUE((*ws)->WriteMessage(httpserver::MessageType::kText, c.last));
    m = (*ws)->ReadMessage();
    ASSERT_FALSE(m);
    // A close arrives as a read error. AsClose returns null for other errors, such as a connection
    // cut without a close frame, and that fails the test.
    const auto* cs = httpserver::AsClose(m.error());
    ASSERT_NE(cs, nullptr) << c.last << ": " << m.error().Text();
    EXPECT_EQ(cs->code, c.code) << c.last;
    if (!c.text.empty()) {
      EXPECT_EQ(cs->text, c.text);
    } else {
      EXPECT_FALSE(cs->text.empty());
    }
    (void)(*ws)->Close();
  }
}


// Messages that reach the relay together (one write of many, some longer
// than a frame) come out whole and in order both ways, and a close behind
// them comes after the last of them.
TEST(HttpProxyLoopback, WebsocketBurstKeepsOrderAndTheCloseComesLast) {
  WsTarget wt;
  Loopback lb;
  std::string name = lb.pw.Name("http://" + wt.addr + "/");
  auto conn = base::Dial("tcp", lb.proxy_addr, 10s);
  ASSERT_TRUE(conn);
  (void)(*conn)->SetDeadline(std::chrono::system_clock::now() + 30s);
  base::Headers extra;
  extra.Set("Proxy-Authorization", basic("SA"));
  auto ws = httpserver::ClientHandshake(*conn, name, "/ws", extra, {}, nullptr);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::vector<httpserver::WebsocketMessage> burst;
  // Six messages are long, at i = 7, 57 and so on to 257. Message 7 is 70007 times 'h'. Lengths
  // and texts differ from one message to the next and the types alternate, so a swap or a wrong
  // split is noticed.
  for (int i = 0; i < 300; ++i) {
    // Mostly short, every 50th longer than the relay's frames and batches.
    std::string data = i % 50 == 7 ? std::string(70000 + i, static_cast<char>('a' + i % 26)) : "m" + std::to_string(i);
    burst.push_back({i % 2 ? httpserver::MessageType::kBinary : httpserver::MessageType::kText, std::move(data)});
  }
  burst.push_back({httpserver::MessageType::kText, "bye"});
  // Written on a task of its own: the echoes come back while it writes.
  bool written = false;
  std::thread writer([&] { written = (*ws)->WriteMessages(burst).has_value(); });
  // Mismatches are noted here instead of asserted in the loop: an ASSERT returns from the test,
  // and destroying a thread that has not been joined ends the program.
  std::string failed;
  // Stops one short of the end, because the last message, "bye", is answered by a close and not by
  // an echo.
  for (size_t i = 0; i + 1 < burst.size() && failed.empty(); ++i) {
    auto m = (*ws)->ReadMessage();
    if (!m) {
      failed = fmt::format("echo {}: {}", i, m.error().Text());
    } else if (m->type != burst[i].type || m->data != burst[i].data) {
      failed = fmt::format("echo {} differs ({} bytes)", i, m->data.size());
    }
  }
  if (!failed.empty()) (void)(*ws)->Close();  // ends the writer
  // written is a plain bool set on the writer's thread, so it may be read only after this join.
  writer.join();
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(written);
  // All 300 echoes have been read, so the next thing to arrive must be the close.
  auto m = (*ws)->ReadMessage();
  ASSERT_FALSE(m);
  const auto* cs = httpserver::AsClose(m.error());
  ASSERT_NE(cs, nullptr) << m.error().Text();
  EXPECT_EQ(cs->code, httpserver::kCloseGoingAway);
  EXPECT_EQ(cs->text, "going away now");
  (void)(*ws)->Close();
}

}  // namespace
}  // namespace quillora::app
