// Web proxy names across two processes: the client A (this process) makes
// names with GetWebProxyUrl and serves them on its local port; the storage
// B (the `appnode` program) dials the targets for it. The targets sit on a
// host of the lab that only B reaches (A's own rules refuse it; B refuses
// targets on its own addresses): lighttpd with a few files, and a server of
// ours with a streamed answer, a body echo, a header report and a websocket
// echo. curl in A's namespace opens the names as a browser would.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/api/user.h"
#include "lib/base/base64.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/websocket.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::tests::appnode {
namespace {

using namespace std::chrono_literals;

const std::string kOtherUser = "u-2";
const std::string kOtherSession = "sid-2";

std::string TempFolder(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

std::string Basic(const std::string& session) { return "Basic " + base::Base64Std("x:" + session); }

// The pair's seed with a second user, signed in on A too, who owns nothing.
nlohmann::json TwoUserSeed() {
  auto s = PairSeed();
  s["users"].push_back({{"uid", 2}, {"uuid", kOtherUser}, {"phone", "200"}, {"password", "pw"},
                        {"sessions", {kOtherSession}}});
  for (auto& d : s["devices"]) {
    if (d["deviceId"] == kPairClient) d["users"].push_back(2);
  }
  return s;
}

// Our target: a streamed answer, a body echo, a report of the headers that
// matter here, and a websocket echo that closes with 1001 and a reason on
// "bye" and drops the connection on "drop".
struct OurTarget {
  httpserver::Router routes;
  httpserver::Upgrader up;
  std::unique_ptr<httpserver::Server> server;

  static std::string readBody(httpserver::Request& r) {
    std::string body, buf(4096, '\0');
    for (;;) {
      auto n = r.body->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
    }
    return body;
  }

  explicit OurTarget(base::ListenerPtr l) {
    routes.Handle("GET", "/streamed", [](httpserver::ResponseWriter& w, httpserver::Request&, const httpserver::Params&) {
      (void)w.Flush();  // no length: chunked
      (void)w.Write("part1-");
      (void)w.Write("part2");
    });
    routes.Handle("POST", "/echo", [](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      std::string body = readBody(r);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(201);
      (void)w.Write(body);
    });
    routes.Handle("GET", "/headers", [](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      std::string out = fmt::format("authorization=[{}] proxy-authorization=[{}] proxy-connection=[{}] host=[{}]",
                                    r.header.Get("Authorization"), r.header.Get("Proxy-Authorization"),
                                    r.header.Get("Proxy-Connection"), r.host);
      w.Header().Set("Content-Length", std::to_string(out.size()));
      (void)w.Write(out);
    });
    routes.Handle("GET", "/ws", [this](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      auto ws = up.Upgrade(w, r, {});
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->ReadMessage();
        if (!m) break;
        if (m->data == "bye") {
          (void)(*ws)->WriteClose(httpserver::kCloseGoingAway, "target going away");
          (void)(*ws)->ReadMessage();
          break;
        }
        if (m->data == "drop") break;
        if (!(*ws)->WriteMessage(m->type, m->data)) break;
      }
      (void)(*ws)->Close();
    });
    server = std::make_unique<httpserver::Server>(routes.AsHandler());
    server->Start(std::move(l));
  }
  ~OurTarget() { (void)server->Close(); }
};

// One curl run: its status, the headers of the final answer and its body.
struct CurlAnswer {
  int exit = -1;
  int status = 0;
  std::string head, body, output;
};

CurlAnswer Curl(netlab::Namespace& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {netlab::FindTool("ip"), "netns", "exec", ns.Name(), "env", "-u", "http_proxy",
                                   "-u", "HTTP_PROXY", "-u", "no_proxy", "-u", "NO_PROXY", "-u", "all_proxy",
                                   "-u", "ALL_PROXY", "curl", "-sS", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = netlab::RunCommand(argv, 90s);
  CurlAnswer a;
  a.exit = o.status;
  a.output = o.output;
  std::string rest = o.output;
  // Skip the proxy's tunnel answer and interim answers.
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = rest.substr(0, end + 2);
    a.body = rest.substr(end + 4);
    if (a.head.size() > 12 && a.head.starts_with("HTTP/")) a.status = std::atoi(a.head.c_str() + 9);
    bool interim = (a.status >= 100 && a.status < 200) || a.head.find("Connection established") != std::string::npos;
    if (!interim || !a.body.starts_with("HTTP/")) return a;
    rest = a.body;
  }
}

bool HasHeader(const CurlAnswer& a, const std::string& line) {
  std::string h = a.head;
  std::string want = line;
  for (auto* s : {&h, &want}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return h.find(want + "\r\n") != std::string::npos;
}

TEST(AppNodeLab, WebProxyNamesThroughAnotherProcess) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (netlab::FindTool("lighttpd").empty() || netlab::FindTool("curl").empty()) {
    GTEST_SKIP() << "needs lighttpd and curl: run scripts/setup";
  }
  netlab::Lab lab("AppNodeLab.WebProxyNamesThroughAnotherProcess");
  auto& pub = lab.AddPublicHost("cloud");
  auto& ha = lab.AddPublicHost("a");
  auto& hb = lab.AddPublicHost("b");
  auto& ht = lab.AddPublicHost("t");
  for (netlab::Host* h : {&pub, &ha, &hb, &ht}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
  std::string dir = TempFolder("appnode-webproxy");
  ASSERT_FALSE(dir.empty());
  auto id = fakecloud::MakeIdentity(dir + "/cloud");
  ASSERT_TRUE(id) << id.error().Text();
  auto device_dir = UseDeviceIdentity(*id);
  ASSERT_TRUE(device_dir) << device_dir.error().Text();
  std::string ip = pub.Address();
  std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .identity = *id,
       .seed = TwoUserSeed(),
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);

  // The targets on t: lighttpd on 8080, ours on 8081.
  const std::string t = ht.Address();
  std::filesystem::create_directories(dir + "/www");
  const std::string page = "<html><body>the target's page</body></html>\n";
  std::ofstream(dir + "/www/index.html") << page;
  std::ofstream(dir + "/www/empty.txt").flush();
  std::ofstream(dir + "/lighttpd.conf") << "server.document-root = \"" << dir << "/www\"\n"
                                         << "server.bind = \"" << t << "\"\nserver.port = 8080\n"
                                         << "server.errorlog = \"" << dir << "/lighttpd.log\"\n"
                                         << "mimetype.assign = (\".html\" => \"text/html\", \"\" => \"text/plain\")\n";
  auto lighttpd = ht.Start({"lighttpd", "-D", "-f", dir + "/lighttpd.conf"});
  auto ours = ht.Thread().Run([&]() -> base::Result<std::unique_ptr<OurTarget>> {
    auto l = base::Listen("tcp", t + ":8081");
    if (!l) return base::Fail(l.error());
    return std::make_unique<OurTarget>(std::move(*l));
  });
  ASSERT_TRUE(ours) << ours.error().Text();
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = ht.Thread().Run([&] { return base::Dial("tcp", t + ":8080", 1s).has_value(); });
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "lighttpd did not start";

  auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", cloud->Addrs().ApiUrl(), "-identity",
                             *device_dir, "-listen", "0.0.0.0:0", "-interface", ""},
                            &hb);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_NE((*b)->program->Output().find("\"peer\":\"ok\""), std::string::npos) << (*b)->program->Output();

  std::unique_ptr<Node> a;
  ha.Thread().Run([&] {
    auto n = Node::Start({.device_id = kPairClient, .server = cloud->Addrs().ApiUrl(), .listen = "0.0.0.0:0", .interface = ""});
    ASSERT_TRUE(n) << n.error().Text();
    a = std::move(*n);
    auto login = a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    ASSERT_TRUE(login) << login.error().Text();
    // A client is bound to one user: the second user's session is a live
    // one of the cloud's, but not one of this client.
    EXPECT_FALSE(a->app->GetUserService()->SessionLogin(kOtherUser, kOtherSession, true));
  });
  ASSERT_TRUE(a);
  // Only B reaches the targets.
  ha.Iptables({"-A", "OUTPUT", "-d", t, "-p", "tcp", "-j", "REJECT"});
  EXPECT_FALSE(ha.Thread().Run([&] { return base::Dial("tcp", t + ":8080", 2s).has_value(); }));

  const std::string aport = [&] {
    std::string s = a->app->PortAddr().String();
    return s.substr(s.rfind(':') + 1);
  }();
  auto name_of = [&](const std::string& target, const std::string& session = kPairSession) {
    auto u = a->app->GetWebProxyUrl(kPairStorage, session, target);
    EXPECT_TRUE(u) << target << ": " << (u ? "" : u.error().Text());
    return u ? *u : std::string();
  };
  const std::string login = "Proxy-Authorization: " + Basic(kPairSession);

  // Plain requests: GET and POST, answers with and without a length.
  {
    std::string site = name_of("http://" + t + ":8080/index.html");
    ASSERT_TRUE(site.starts_with("http://p0-0-4-")) << site;
    ASSERT_NE(site.find(".quillora.localhost:" + aport + "/index.html"), std::string::npos) << site;
    std::string base_url = site.substr(0, site.find("/index.html"));
    std::string ours_url = name_of("http://" + t + ":8081/");
    ours_url.pop_back();
    struct Case {
      const char* name;
      std::string url;
      std::vector<std::string> extra;
      int status;
      std::string body;
      std::string header;  // a header line the answer must carry
    } cases[] = {
        {"lighttpd page", site, {}, 200, page, fmt::format("Content-Length: {}", page.size())},
        {"lighttpd empty file (length 0)", base_url + "/empty.txt", {}, 200, "", "Transfer-Encoding: chunked"},
        {"answer without a length", ours_url + "/streamed", {}, 200, "part1-part2", "Transfer-Encoding: chunked"},
        {"POST with a length", ours_url + "/echo", {"--data-binary", "with a length"}, 201, "with a length",
         "Content-Length: 13"},
        {"POST without a length", ours_url + "/echo",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", "sent chunked"}, 201, "sent chunked",
         "Content-Length: 12"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args = {"-H", login};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      args.push_back(c.url);
      auto r = Curl(ha, args);
      EXPECT_EQ(r.exit, 0) << c.name << ": " << r.output;
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_TRUE(HasHeader(r, c.header)) << c.name << ": " << r.head;
    }
    // The proxy's own headers stay here; the target's own login goes on.
    auto r = Curl(ha, {"-H", login, "-H", "Proxy-Connection: keep-alive", "-H", "Authorization: Bearer inner",
                       ours_url + "/headers"});
    EXPECT_EQ(r.status, 200) << r.output;
    EXPECT_NE(r.body.find("authorization=[Bearer inner]"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("proxy-authorization=[]"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("proxy-connection=[]"), std::string::npos) << r.body;

    // A CONNECT tunnel to the name, the login given to curl as a proxy's.
    std::string host = site.substr(7, site.find(':', 7) - 7);
    auto tun = Curl(ha, {"-p", "-x", "http://x:" + kPairSession + "@127.0.0.1:" + aport,
                         "http://" + host + ":8080/index.html"});
    EXPECT_EQ(tun.exit, 0) << tun.output;
    EXPECT_NE(tun.output.find("HTTP/1.1 200 Connection established"), std::string::npos) << tun.output;
    EXPECT_EQ(tun.status, 200) << tun.output;
    EXPECT_EQ(tun.body, page);

    // Refusals: 407 with the three headers, or 500 with the code.
    std::string unknown = base_url;
    unknown.replace(unknown.find("p0-0-4-") + 7, 6, "000000");
    std::string dead = name_of("http://" + t + ":8099/");
    struct Refusal {
      const char* name;
      std::vector<std::string> args;
      int status;
      std::string code;
    } refusals[] = {
        {"unknown name", {"-H", login, unknown + "/index.html"}, 407, "-1"},
        {"no login", {site}, 407, "-2"},
        {"no such session", {"-H", "Proxy-Authorization: " + Basic("nope"), site}, 407, "-2"},
        {"dead target", {"-H", login, dead}, 500, ""},
    };
    for (const auto& c : refusals) {
      auto r = Curl(ha, c.args);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
      if (c.status == 407) {
        EXPECT_TRUE(HasHeader(r, "Proxy-Error: " + c.code)) << c.name << ": " << r.head;
        EXPECT_TRUE(HasHeader(r, "Proxy-Authenticate: Basic realm=\"Quillora\"")) << c.name << ": " << r.head;
        EXPECT_TRUE(HasHeader(r, "Proxy-Agent: Quillora/1.7.5")) << c.name << ": " << r.head;
      } else {
        EXPECT_EQ(r.body, "errCode:-4\n") << c.name;
      }
    }

    // A websocket upgrade from a page elsewhere is refused before any dial.
    auto foreign = Curl(ha, {"-H", login, "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                             "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
                             "Origin: http://elsewhere.example", ours_url + "/ws"});
    EXPECT_EQ(foreign.status, 403) << foreign.output;

    // Two users' names kept apart: a name made with the second user's
    // session (of another target) lets the first user's login no further
    // than the first user's name lets the second user's.
    std::string others = name_of("http://" + std::string(netlab::Lab::kPublicNet) + ".250:8081/", kOtherSession);
    auto theirs_with_mine = Curl(ha, {"-H", login, others + "streamed"});
    EXPECT_EQ(theirs_with_mine.status, 407) << theirs_with_mine.output;
    EXPECT_TRUE(HasHeader(theirs_with_mine, "Proxy-Error: -2")) << theirs_with_mine.head;
    auto mine_with_theirs = Curl(ha, {"-H", "Proxy-Authorization: " + Basic(kOtherSession), ours_url + "/streamed"});
    EXPECT_EQ(mine_with_theirs.status, 407) << mine_with_theirs.output;
    auto mine = Curl(ha, {"-H", login, ours_url + "/streamed"});
    EXPECT_EQ(mine.status, 200) << mine.output;
    EXPECT_EQ(mine.body, "part1-part2");
  }

  // Websocket echo, then the target's two ways of ending.
  {
    std::string url = name_of("http://" + t + ":8081/ws");
    std::string host = url.substr(7, url.find('/', 7) - 7);
    struct Case {
      const char* last;
      int code;
      std::string text;  // empty: the error's text, not checked
    } cases[] = {
        {"bye", httpserver::kCloseGoingAway, "target going away"},
        {"drop", httpserver::kCloseNormal, ""},
    };
    for (const auto& c : cases) {
      std::string err = ha.Thread().Run([&]() -> std::string {
        auto conn = base::Dial("tcp", "127.0.0.1:" + aport, 10s);
        if (!conn) return "dial: " + conn.error().Text();
        (void)(*conn)->SetDeadline(std::chrono::system_clock::now() + 60s);
        base::Headers extra;
        extra.Set("Proxy-Authorization", Basic(kPairSession));
        extra.Set("Origin", "http://" + host);
        auto ws = httpserver::ClientHandshake(*conn, host, "/ws", extra, {}, nullptr);
        if (!ws) return "handshake: " + ws.error().Text();
        std::string big(64 * 1024, 'x');
        for (const std::string& m : {std::string("hello"), big}) {
          if (!(*ws)->WriteMessage(httpserver::MessageType::kText, m)) return "write";
          auto got = (*ws)->ReadMessage();
          if (!got) return "read: " + got.error().Text();
          if (got->data != m) return "echo differs";
        }
        if (!(*ws)->WriteMessage(httpserver::MessageType::kText, c.last)) return "write last";
        auto end = (*ws)->ReadMessage();
        (void)(*ws)->Close();
        if (end) return "no close";
        const auto* cs = httpserver::AsClose(end.error());
        if (!cs) return "not a close: " + end.error().Text();
        if (cs->code != c.code) return fmt::format("close code {}", cs->code);
        if (!c.text.empty() && cs->text != c.text) return "close text " + cs->text;
        if (c.text.empty() && cs->text.empty()) return "close without the error's text";
        return "";
      });
      EXPECT_EQ(err, "") << c.last;
    }
  }

  a.reset();
  b->reset();
  ht.Thread().Run([&] { ours->reset(); });
  lighttpd->Stop();
  cloud->Stop();
  std::filesystem::remove_all(dir);
}

// The router setup page on a LAN router of the lab: reached straight on
// its port 80, and through a LAN-reverse entry, where the fake cloud's
// discovery stands in for the device asked: it dials A's neighbour-proxy
// route with the id and joins that link to the router's forwarding agent.
// The plain proxy takes a reverse entry ("r0") the same way.
TEST(AppNodeLab, RouterSetupOnPort80AndThroughALanReverse) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (netlab::FindTool("curl").empty()) GTEST_SKIP() << "needs curl: run scripts/setup";
  netlab::Lab lab("AppNodeLab.RouterSetupOnPort80AndThroughALanReverse");
  auto& pub = lab.AddPublicHost("cloud");
  auto& ha = lab.AddPublicHost("a");
  auto& hr = lab.AddPublicHost("router");
  for (netlab::Host* h : {&pub, &ha, &hr}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
  std::string dir = TempFolder("appnode-router");
  ASSERT_FALSE(dir.empty());
  auto id = fakecloud::MakeIdentity(dir + "/cloud");
  ASSERT_TRUE(id) << id.error().Text();
  auto device_dir = UseDeviceIdentity(*id);
  ASSERT_TRUE(device_dir) << device_dir.error().Text();
  std::string ip = pub.Address();
  std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .identity = *id,
       .seed = PairSeed(),
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);

  // The router: its web interface on port 80 and its forwarding agent on
  // 8080, each keeping what it was sent.
  std::mutex mu;
  std::vector<std::pair<std::string, httpstub::Request>> seen;  // (which, request), guarded by mu
  auto router = [&](std::string which) {
    return [&, which](const httpstub::Request& r) {
      std::lock_guard lk(mu);
      seen.emplace_back(which, r);
      httpstub::Reply reply;
      std::string url = which == "agent" ? r.headers.Get("Proxy-Url") : r.target;
      if (url.find("/cgi-bin/luci/") != std::string::npos && r.method == "POST") {
        reply.status = 302;
        reply.headers.Set("Location", "/cgi-bin/luci/admin");
        reply.body = "moved";
      } else {
        reply.body = which + " answer";
      }
      return reply;
    };
  };
  const std::string r_ip = hr.Address();
  auto web = hr.Thread().Run([&] { return std::make_unique<httpstub::Server>(router("web"), r_ip + ":80"); });
  auto agent = hr.Thread().Run([&] { return std::make_unique<httpstub::Server>(router("agent"), r_ip + ":8080"); });
  auto last = [&](const std::string& which) {
    std::lock_guard lk(mu);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->first == which) return it->second;
    }
    return httpstub::Request{};
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };

  std::unique_ptr<Node> a;
  ha.Thread().Run([&] {
    auto n = Node::Start({.device_id = kPairClient, .server = cloud->Addrs().ApiUrl(), .listen = "0.0.0.0:0", .interface = ""});
    ASSERT_TRUE(n) << n.error().Text();
    a = std::move(*n);
    auto login = a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    ASSERT_TRUE(login) << login.error().Text();
  });
  ASSERT_TRUE(a);
  const int aport = std::atoi(a->app->PortAddr().String().substr(a->app->PortAddr().String().rfind(':') + 1).c_str());
  const std::string login = "Proxy-Authorization: " + Basic(kPairSession);
  auto base_of = [](const std::string& url) { return url.substr(0, url.size() - 1); };  // without the last "/"

  // Port 80 straight from A: requests as they are, no agent header; the
  // product's storage calls go to port 80 too.
  {
    auto url = a->app->GetVostrelSetupUrl(kPairSession, "http://" + r_ip + "/", "", std::nullopt);
    ASSERT_TRUE(url) << url.error().Text();
    ASSERT_TRUE(url->starts_with("http://p1-0-2-")) << *url;
    const std::string b = base_of(*url);
    auto lg = Curl(ha, {"-H", login, "--data-binary", "luci_username=root", b + "/cgi-bin/luci/login?x=1"});
    EXPECT_EQ(lg.status, 200) << lg.output;
    EXPECT_FALSE(HasHeader(lg, "Location: /cgi-bin/luci/admin")) << lg.head;
    EXPECT_EQ(lg.body, "moved");
    auto r = last("web");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/cgi-bin/luci/?x=1");
    EXPECT_FALSE(r.headers.Has("Proxy-Url"));
    EXPECT_FALSE(r.headers.Has("Proxy-Authorization"));
    EXPECT_EQ(r.body, "luci_username=root");
    auto bind = Curl(ha, {"-H", login, "-H", "Quillora-Port: 9000", "-H", "Content-Type: application/json",
                          "--data-binary", R"({"userToken":"someone-else"})", b + "/__quillora/api/pre/bindDevice/"});
    EXPECT_EQ(bind.status, 200) << bind.output;
    EXPECT_EQ(bind.body, "web answer");
    r = last("web");
    EXPECT_EQ(r.target, "/api/pre/bindDevice/");
    EXPECT_FALSE(r.headers.Has("Proxy-Url"));
    EXPECT_NE(r.headers.Get("Cookie").find("sessionid=" + kPairSession), std::string::npos) << r.headers.Get("Cookie");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("userToken", ""), kPairUser) << r.body;
    auto page = Curl(ha, {"-H", login, b + "/luci-static/x.css"});
    EXPECT_EQ(page.status, 200) << page.output;
    EXPECT_EQ(page.body, "web answer");
    EXPECT_EQ(last("web").target, "/luci-static/x.css");
    EXPECT_EQ(last("agent").method, "") << "the agent was not asked";
  }

  // Through a LAN reverse: the cloud asks the storage device (the fake
  // stands in for it) to dial back to A's port; everything reaches the
  // agent with "Proxy-Url".
  ASSERT_TRUE(cloud->Script("disc", "/discdevice/proxy", {{"splice", r_ip + ":8080"}}));
  const app::LanReverse reverse{"203.0.113.7", ha.Address(), aport};
  {
    auto url = a->app->GetVostrelSetupUrl(kPairSession, "http://" + r_ip + "/", kPairStorage, reverse);
    ASSERT_TRUE(url) << url.error().Text();
    ASSERT_TRUE(url->starts_with("http://r1-0-2-")) << *url;
    const std::string b = base_of(*url);
    auto lg = Curl(ha, {"-H", login, "--data-binary", "luci_username=root", b + "/cgi-bin/luci/login"});
    EXPECT_EQ(lg.status, 200) << lg.output;
    EXPECT_EQ(lg.body, "moved");
    auto r = last("agent");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/pre/proxy/");
    EXPECT_EQ(r.headers.Get("Proxy-Url"), "http://" + r_ip + ":80/cgi-bin/luci/");
    EXPECT_EQ(r.body, "luci_username=root");
    auto asked = cloud->WaitRecord("discProxy", [&](const nlohmann::json& j) { return j.value("splice", "") != ""; });
    ASSERT_TRUE(asked) << asked.error().Text();
    EXPECT_EQ(asked->value("toDeviceId", ""), kPairStorage) << asked->dump();
    EXPECT_EQ(asked->value("fromDeviceId", ""), kPairClient) << asked->dump();
    EXPECT_EQ(asked->value("localIP", ""), ha.Address()) << asked->dump();
    EXPECT_EQ(asked->value("publicIPv4", ""), "203.0.113.7") << asked->dump();
    // Storage calls name the storage instance's port: "Quillora-Port", else 8897.
    for (auto [header, port] : {std::pair<std::string, std::string>{"Quillora-Port: 9000", "9000"},
                                {"X-None: 1", "8897"}}) {
      auto st = Curl(ha, {"-H", login, "-H", header, b + "/__quillora/api/pre/status/"});
      EXPECT_EQ(st.status, 200) << header << ": " << st.output;
      EXPECT_EQ(st.body, "agent answer") << header;
      r = last("agent");
      EXPECT_EQ(r.headers.Get("Proxy-Url"), "http://" + r_ip + ":" + port + "/api/pre/status/") << header;
      EXPECT_NE(r.headers.Get("Cookie").find("sessionid=" + kPairSession), std::string::npos) << header;
    }
  }

  // A page through a reverse entry of the plain proxy: the request as the
  // browser sent it, without the proxy's own headers.
  {
    auto url = a->app->GetReverseSetupUrl(kPairStorage, kPairSession, "http://" + r_ip + ":8080/nas/", reverse);
    ASSERT_TRUE(url) << url.error().Text();
    ASSERT_TRUE(url->starts_with("http://r0-0-4-")) << *url;
    const size_t before = count();
    auto pg = Curl(ha, {"-H", login, *url + "index.html"});
    EXPECT_EQ(pg.status, 200) << pg.output;
    EXPECT_EQ(pg.body, "agent answer");
    EXPECT_EQ(count(), before + 1);
    auto r = last("agent");
    EXPECT_EQ(r.target, "/nas/index.html");
    EXPECT_FALSE(r.headers.Has("Proxy-Url"));
    EXPECT_FALSE(r.headers.Has("Proxy-Authorization"));
  }

  a.reset();
  web.reset();
  agent.reset();
  cloud->Stop();
  std::filesystem::remove_all(dir);
}

// The router setup page through A's real port: a fake router (its
// forwarding agent, since it does not sit on port 80) on loopback, a "p1"
// name of A's own, curl as the browser.
TEST(AppNode, RouterSetupPageThroughTheLocalPort) {
  if (netlab::FindTool("curl").empty()) GTEST_SKIP() << "needs curl: run scripts/setup";
  auto p = StartPair();
  ASSERT_TRUE(p) << p.error().Text();
  std::mutex mu;
  std::vector<httpstub::Request> seen;  // guarded by mu
  httpstub::Server router([&](const httpstub::Request& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    httpstub::Reply reply;
    if (r.headers.Get("Proxy-Url").ends_with("/cgi-bin/luci/")) {
      reply.status = 302;
      reply.headers.Set("Location", "/cgi-bin/luci/admin");
      reply.body = "moved";
    } else {
      reply.body = "router answer";
    }
    return reply;
  });
  auto url = (*p)->a->app->GetVostrelSetupUrl(kPairSession, router.URL() + "/", "", std::nullopt);
  ASSERT_TRUE(url) << url.error().Text();
  ASSERT_TRUE(url->starts_with("http://p1-0-")) << *url;
  std::string base_url = url->substr(0, url->size() - 1);
  const std::string login = "Proxy-Authorization: " + Basic(kPairSession);
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {netlab::FindTool("curl"), "-sS", "-i", "--noproxy", "*", "--max-time", "60", "-H", login};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = netlab::RunCommand(argv, 90s);
    CurlAnswer a;
    a.exit = o.status;
    a.output = o.output;
    auto end = o.output.find("\r\n\r\n");
    if (end != std::string::npos) {
      a.head = o.output.substr(0, end + 2);
      a.body = o.output.substr(end + 4);
      a.status = std::atoi(a.head.c_str() + 9);
    }
    return a;
  };
  auto last = [&] {
    std::lock_guard lk(mu);
    return seen.empty() ? httpstub::Request{} : seen.back();
  };
  const std::string agent = router.Address();
  const std::string host = agent.substr(0, agent.rfind(':'));

  // "/" sends the browser to the setup application.
  auto top = curl({base_url + "/"});
  EXPECT_EQ(top.status, 200) << top.output;
  EXPECT_TRUE(top.body.starts_with("<html><body><script>window.location.href=\"/torvek/index.html?_r="))
      << top.body;
  // The login stays on the proxied page: the router's 302 becomes 200.
  auto lg = curl({"--data-binary", "luci_username=root", base_url + "/cgi-bin/luci/login?x=1"});
  EXPECT_EQ(lg.status, 200) << lg.output;
  EXPECT_FALSE(HasHeader(lg, "Location: /cgi-bin/luci/admin")) << lg.head;
  EXPECT_EQ(lg.body, "moved");
  auto r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/pre/proxy/?x=1");  // the path is replaced, the query kept
  EXPECT_EQ(r.headers.Get("Proxy-Url"), "http://" + host + ":80/cgi-bin/luci/");
  EXPECT_FALSE(r.headers.Has("Proxy-Authorization"));
  EXPECT_EQ(r.body, "luci_username=root");
  // A bind carries the signed-in user's token, whatever the page sent, and
  // the session's cookie; the product's prefix is gone.
  auto bind = curl({"-H", "Content-Type: application/json", "--data-binary", R"({"userToken":"someone-else"})",
                    base_url + "/__quillora/api/pre/bindDevice/"});
  EXPECT_EQ(bind.status, 200) << bind.output;
  r = last();
  EXPECT_EQ(r.headers.Get("Proxy-Url"), "http://" + host + ":" + agent.substr(agent.rfind(':') + 1) +
                                            "/api/pre/bindDevice/");
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body.value("userToken", ""), kPairUser) << r.body;
  EXPECT_NE(r.headers.Get("Cookie").find("sessionid=" + kPairSession), std::string::npos) << r.headers.Get("Cookie");
  // Other calls of the product's API are not the router's.
  const size_t before = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  }();
  auto other = curl({base_url + "/__quillora/api/anything/"});
  EXPECT_EQ(other.status, 404) << other.output;
  EXPECT_EQ(other.body, "Page not found\n");
  // Everything else is the router's own page.
  auto page = curl({base_url + "/luci-static/x.css"});
  EXPECT_EQ(page.status, 200) << page.output;
  EXPECT_EQ(page.body, "router answer");
  r = last();
  EXPECT_EQ(r.headers.Get("Proxy-Url"), "http://" + host + ":80/luci-static/x.css");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), before + 1);
}

}  // namespace
}  // namespace quillora::tests::appnode
