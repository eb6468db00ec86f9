#include "talvorine/lib/dialer/dialer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/base/connfd.h"
#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/dialer/http.h"

namespace talvorine::dialer {
namespace {

namespace tt = quillora::tlsconn::testing;
using namespace std::chrono_literals;

std::function<std::string(const char*)> Env(std::map<std::string, std::string> m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(ProxySelection, FromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool configured;
    std::string addr;
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"nothing", {}, false, "", {}, {}},
      {"lower case when upper is empty", {{"ALL_PROXY", ""}, {"all_proxy", "socks5://127.0.0.1"}}, true,
       "127.0.0.1:1080", {}, {}},
      {"upper case wins", {{"ALL_PROXY", "socks5h://a.test:9"}, {"all_proxy", "socks5://b.test:1"}}, true,
       "a.test:9", {}, {}},
      {"IPv6 without port", {{"ALL_PROXY", "socks5://[::1]"}}, true, "[::1]:1080", {}, {}},
      {"socks keeps the host as written", {{"ALL_PROXY", "socks://127.0.0.1"}}, true, "127.0.0.1", {}, {}},
      {"user and escaped password", {{"ALL_PROXY", "socks5://me:p%40ss@127.0.0.1:5"}}, true, "127.0.0.1:5", "me",
       "p@ss"},
      {"user without password", {{"ALL_PROXY", "socks5://me@127.0.0.1:5"}}, true, "127.0.0.1:5", "me", ""},
      {"unknown scheme", {{"ALL_PROXY", "http://127.0.0.1:8080"}}, false, "", {}, {}},
      {"unparsable", {{"ALL_PROXY", "socks5://[::1"}}, false, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = ProxySelection::FromEnvironment(Env(c.env));
    EXPECT_EQ(sel.configured, c.configured);
    EXPECT_EQ(sel.proxyAddr, c.addr);
    ASSERT_EQ(sel.auth.has_value(), c.user.has_value());
    if (sel.auth) {
      EXPECT_EQ(sel.auth->user, *c.user);
      EXPECT_EQ(sel.auth->password, *c.password);
    }
  }
}

TEST(ProxySelection, BypassList) {
  BypassList b(" example.com, *.corp.test ,10.0.0.0/8, 192.0.2.7,fd00::/8, 2001:db8::1, Mixed.Case., bad/99,");
  struct Case {
    const char* hostport;
    bool bypassed;
  };
  const Case cases[] = {
      {"example.com:80", true},     {"EXAMPLE.com.:80", true},    {"www.example.com:80", false},
      {"corp.test:1", true},        {"a.b.corp.test:1", true},    {"xcorp.test:1", false},
      {"10.200.0.1:22000", true},   {"11.0.0.1:22000", false},    {"192.0.2.7:1", true},
      {"192.0.2.8:1", false},       {"[fd12::5]:1", true},        {"[2001:db8::1]:1", true},
      {"[2001:db8::2]:1", false},   {"mixed.case:1", true},       {"[::ffff:10.1.1.1]:1", true},
      {"other.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Bypassed(c.hostport), c.bypassed) << c.hostport;
  EXPECT_TRUE(BypassList("").empty());
}

// A loopback server that echoes what it reads, on tasks it joins.
class EchoServer {
 public:
  EchoServer() {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = *l;
    tasks_.Go([this] {
      while (auto c = l_->Accept()) {
        base::ConnPtr conn = *c;
        {
          std::lock_guard g(mu_);
          conns_.push_back(conn);
        }
        tasks_.Go([conn] {
          char buf[4096];
          while (auto n = conn->Read(buf)) {
            if (*n == 0 || !conn->Write(std::string_view(buf, *n))) break;
          }
        });
      }
    });
  }
  ~EchoServer() {
    (void)l_->Close();
    {
      std::lock_guard g(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    tasks_.Wait();
  }
  std::string Addr() const { return l_->ListenAddr().address; }

 private:
  base::ListenerPtr l_;
  std::mutex mu_;
  std::vector<base::ConnPtr> conns_;
  base::TaskGroup tasks_;
};

void ExpectEcho(base::Conn& c) {
  ASSERT_TRUE(c.SetDeadline(base::RealClock().Now() + 10s));
  ASSERT_TRUE(c.Write("ping"));
  char buf[4];
  ASSERT_TRUE(base::ReadFull(c, buf));
  EXPECT_EQ(std::string_view(buf, 4), "ping");
}

// microsocks on a free loopback port, with optional user and password.
class Microsocks {
 public:
  explicit Microsocks(std::vector<std::string> extra = {}) {
    port_ = tt::FreePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p_ = std::make_unique<tt::Process>(argv);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto c = base::Dial("tcp", Addr(), 1s)) {
        (void)(*c)->Close();
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<tt::Process> p_;
};

base::ContextPtr Ctx(base::Duration d = 20s) {
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

class ThroughMicrosocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tt::HaveCommand("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup)";
  }
};

TEST_F(ThroughMicrosocks, ProxiedConnectionReportsTheDialledAddress) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.Ready());
  EchoServer echo;
  Options o;
  o.proxy = ProxySelection::FromEnvironment(Env({{"ALL_PROXY", "socks5://" + proxy.Addr()}}));
  o.proxyFallbackOff = true;
  Dialer d(std::move(o));
  auto c = d.DialContext(Ctx(), "tcp", echo.Addr());
  ASSERT_TRUE(c) << c.error().Text();
  ExpectEcho(**c);
  EXPECT_EQ((*c)->RemoteAddr(), (base::Addr{"tcp", echo.Addr()}));
  // Socket options reach the socket to the proxy.
  EXPECT_TRUE(SetTCPOptions(**c)) << SetTCPOptions(**c).error().Text();
  (void)(*c)->Close();
}

TEST_F(ThroughMicrosocks, UserAndPassword) {
  Microsocks proxy({"-u", "alice", "-P", "s3cret"});
  ASSERT_TRUE(proxy.Ready());
  EchoServer echo;
  struct Case {
    const char* name;
    std::string url;
    bool fallbackOff;
    bool ok;
    bool proxied;
  };
  const Case cases[] = {
      {"right password", "socks5://alice:s3cret@" + proxy.Addr(), true, true, true},
      {"wrong password, no fallback", "socks5://alice:wrong@" + proxy.Addr(), true, false, false},
      {"wrong password, the direct dial carries", "socks5://alice:wrong@" + proxy.Addr(), false, true, false},
      {"no credentials, no fallback", "socks5://" + proxy.Addr(), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.proxy = ProxySelection::FromEnvironment(Env({{"ALL_PROXY", c.url}}));
    o.proxyFallbackOff = c.fallbackOff;
    Dialer d(std::move(o));
    auto conn = d.DialContext(Ctx(), "tcp", echo.Addr());
    ASSERT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().Text());
    if (!conn) {
      EXPECT_EQ(conn.error().Text().find("wrong"), std::string::npos) << "the password must not show";
      EXPECT_EQ(conn.error().Text().find("s3cret"), std::string::npos);
      continue;
    }
    ExpectEcho(**conn);
    EXPECT_EQ(dynamic_cast<dialerConn*>(conn->get()) != nullptr, c.proxied);
    (void)(*conn)->Close();
  }
}

TEST(Dialer, SocksWithoutPortFallsBackAndNoProxyGoesDirect) {
  EchoServer echo;
  // "socks" keeps the host as written: no port, every proxied dial fails.
  Options o;
  o.proxy = ProxySelection::FromEnvironment(Env({{"ALL_PROXY", "socks://127.0.0.1"}}));
  Dialer d(std::move(o));
  auto c = d.DialContext(Ctx(), "tcp", echo.Addr());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(dynamic_cast<dialerConn*>(c->get()), nullptr);
  ExpectEcho(**c);

  // A bypassed host never meets the (unreachable) proxy, even without
  // fallback.
  int dead = tt::FreePort();
  Options o2;
  o2.proxy = ProxySelection::FromEnvironment(
      Env({{"ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(dead)}, {"no_proxy", "127.0.0.0/8"}}));
  o2.proxyFallbackOff = true;
  Dialer d2(std::move(o2));
  auto c2 = d2.DialContext(Ctx(), "tcp", echo.Addr());
  ASSERT_TRUE(c2) << c2.error().Text();
  ExpectEcho(**c2);

  // Not bypassed, no fallback: the dead proxy fails the dial.
  Options o3;
  o3.proxy = ProxySelection::FromEnvironment(
      Env({{"ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(dead)}, {"NO_PROXY", "example.com"}}));
  o3.proxyFallbackOff = true;
  Dialer d3(std::move(o3));
  EXPECT_FALSE(d3.DialContext(Ctx(), "tcp", echo.Addr()));
}

// A dial that waits until released (or its context ends), then answers.
struct ScriptedDial {
  base::StopSignal started, release;
  std::atomic<base::TimePoint> startedAt{};
  base::Result<base::ConnPtr> result = base::Fail("scripted failure");
  base::Clock* clock = nullptr;
  DialFunc Func() {
    return [this](const base::ContextPtr& ctx, std::string_view, std::string_view) -> base::Result<base::ConnPtr> {
      startedAt = clock->Now();
      started.Close();
      base::StopSignal wake;
      uint64_t a = release.OnClose([&] { wake.Close(); });
      uint64_t b = ctx->Done().OnClose([&] { wake.Close(); });
      wake.Wait();
      release.RemoveOnClose(a);
      ctx->Done().RemoveOnClose(b);
      if (release.Closed()) return result;
      return base::Fail(*ctx->Err());
    };
  }
};

TEST(DialTwice, FallbackStartsAtAThirdOfTheDeadline) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s, clock);
  ScriptedDial proxy, fallback;
  proxy.clock = fallback.clock = &clock;
  auto [a, b] = base::ConnPair();
  fallback.result = a;
  base::TaskGroup tasks;
  std::optional<base::Result<base::ConnPtr>> got;
  base::TaskGroup caller;
  caller.Go([&] {
    got = dialTwicePreferFirst(ctx, proxy.Func(), fallback.Func(), "proxy", "fallback", "tcp", "x:1", clock, tasks);
  });
  ASSERT_TRUE(proxy.started.WaitFor(10s));
  // The context's own timer and the delay.
  ASSERT_TRUE(clock.WaitForTimers(2, 10s));
  base::TimePoint t0 = clock.Now();
  clock.Advance(3333ms);
  EXPECT_FALSE(fallback.started.WaitFor(100ms)) << "not before a third of the 10 s";
  clock.Advance(1ms);
  ASSERT_TRUE(fallback.started.WaitFor(10s));
  EXPECT_EQ(fallback.startedAt.load() - t0, 3334ms);
  fallback.release.Close();
  // The proxy fails late: the fallback's connection is returned.
  proxy.release.Close();
  caller.Wait();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->value(), a);
  tasks.Wait();
  cancel();
}

TEST(DialTwice, ProxyFailureStartsTheFallbackAtOnceAndItsFailureIsReturned) {
  base::ManualClock clock;
  ScriptedDial proxy, fallback;
  proxy.clock = fallback.clock = &clock;
  proxy.release.Close();  // fails at once
  fallback.result = base::Fail("fallback refused");
  fallback.release.Close();
  base::TaskGroup tasks;
  auto r = dialTwicePreferFirst(base::Background(), proxy.Func(), fallback.Func(), "proxy", "fallback", "tcp", "x:1",
                                clock, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fallback refused");
  tasks.Wait();
}

// A connection that records its close.
class CloseRecorder : public base::ConnWrapper {
 public:
  explicit CloseRecorder(base::ConnPtr c) : ConnWrapper(std::move(c)) {}
  base::Status Close() override {
    closed.Close();
    return ConnWrapper::Close();
  }
  base::StopSignal closed;
};

TEST(DialTwice, LateProxySuccessClosesTheFallback) {
  base::ManualClock clock;
  ScriptedDial proxy, fallback;
  proxy.clock = fallback.clock = &clock;
  auto [p1, p2] = base::ConnPair();
  auto [f1, f2] = base::ConnPair();
  auto rec = std::make_shared<CloseRecorder>(f1);
  proxy.result = p1;
  fallback.result = base::ConnPtr(rec);
  base::TaskGroup tasks, caller;
  std::optional<base::Result<base::ConnPtr>> got;
  caller.Go([&] {
    got = dialTwicePreferFirst(base::Background(), proxy.Func(), fallback.Func(), "proxy", "fallback", "tcp", "x:1",
                               clock, tasks);
  });
  ASSERT_TRUE(proxy.started.WaitFor(10s));
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(1s);  // no deadline: the fallback starts after 1 s
  ASSERT_TRUE(fallback.started.WaitFor(10s));
  fallback.release.Close();
  // Let the fallback finish first, then the proxy succeeds.
  std::this_thread::sleep_for(50ms);
  proxy.release.Close();
  caller.Wait();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->value(), p1);
  EXPECT_TRUE(rec->closed.WaitFor(10s)) << "the fallback connection must be closed";
  tasks.Wait();
}

TEST(DialDirect, ContextEndsAHangingConnect) {
  // A listener that never accepts, its queue filled: further connects hang.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<base::ConnPtr> filled;
  for (int i = 0; i < 8; ++i) {
    auto c = base::Dial("tcp", addr, 200ms);
    if (!c) break;
    filled.push_back(*c);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<base::Result<base::ConnPtr>> got;
  base::TaskGroup t;
  auto start = std::chrono::steady_clock::now();
  t.Go([&] { got = DialDirect(ctx, "tcp", addr); });
  std::this_thread::sleep_for(300ms);
  cancel();
  t.Wait();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(base::ErrCanceled())) << got->error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (auto& c : filled) (void)c->Close();
  ::close(lfd);
}

TEST(SocketOptions, PlainProxiedAndForeignConnections) {
  EchoServer echo;
  auto check = [](base::Conn& conn) {
    auto s = base::ControlConn(conn, [](int fd) -> base::Status {
      linger lg{};
      socklen_t l = sizeof lg;
      int nodelay = -1, keep = -1, idle = -1;
      socklen_t il = sizeof(int);
      ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &l);
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &il);
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &il);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &il);
      EXPECT_EQ(lg.l_onoff, 1);
      EXPECT_EQ(lg.l_linger, 0);
      EXPECT_EQ(nodelay, 0);
      EXPECT_NE(keep, 0);
      EXPECT_EQ(idle, 60);
      return base::Ok();
    });
    EXPECT_TRUE(s);
  };
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "proxied" : "plain");
    auto raw = base::Dial("tcp", echo.Addr(), 10s);
    ASSERT_TRUE(raw);
    base::ConnPtr c = *raw;
    if (proxied) c = std::make_shared<dialerConn>(c, newDialerAddr("tcp", "peer.test:1"));
    auto s = SetTCPOptions(*c);
    ASSERT_TRUE(s) << s.error().Text();
    check(**raw);
    // An IPv4 socket refuses the IPv6 class: that failure is the result,
    // after the IPv4 byte was set.
    EXPECT_FALSE(SetTrafficClass(*c, 0x20));
    (void)base::ControlConn(**raw, [](int fd) -> base::Status {
      int tos = 0;
      socklen_t l = sizeof tos;
      ::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &l);
      EXPECT_EQ(tos, 0x20);
      return base::Ok();
    });
    (void)c->Close();
  }
  // Our own dials carry the options through their wrapper.
  auto d = DialDirect(Ctx(), "tcp", echo.Addr());
  ASSERT_TRUE(d);
  EXPECT_TRUE(SetTCPOptions(**d));
  (void)(*d)->Close();

  auto [x, y] = base::ConnPair();
  auto s = SetTCPOptions(*x);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("unknown connection type ")) << s.error().Text();
  EXPECT_FALSE(SetTrafficClass(*x, 1));
}

TEST(SocketOptions, CloseAfterLingerZeroStillDeliversTheLastBytes) {
  // The peer reads the last message although linger 0 resets on close; a
  // socket without linger 0 (an HTTP request's) is closed by the kernel's
  // own graceful close, which delivers it as well. A small last write
  // behind a large one is what coalescing holds back until the peer
  // acknowledges the large one: the close sends it at once.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  struct Case {
    const char* name;
    size_t tail;
  };
  for (Case tc : {Case{"one write", 0}, Case{"a small write behind a large one", 7}}) {
    SCOPED_TRACE(tc.name);
    std::string body(256 * 1024, 'q'), tail(tc.tail, 't');
    for (int run = 0; run < 20; ++run) {
      bool lingerZero = run % 2 == 0;
      auto c = DialDirect(Ctx(), "tcp", (*l)->ListenAddr().address);
      ASSERT_TRUE(c);
      auto peer = (*l)->Accept();
      ASSERT_TRUE(peer);
      if (lingerZero) {
        ASSERT_TRUE(SetTCPOptions(**c));
      }
      base::TaskGroup t;
      t.Go([&] {
        ASSERT_TRUE((*c)->Write(body));
        if (!tail.empty()) {
          ASSERT_TRUE((*c)->Write(tail));
        }
        ASSERT_TRUE((*c)->Close());
      });
      ASSERT_TRUE((*peer)->SetDeadline(base::RealClock().Now() + 10s));
      std::string got(body.size() + tail.size(), '\0');
      auto s = base::ReadFull(**peer, got);
      ASSERT_TRUE(s) << "run " << run << " (linger 0: " << lingerZero << "): " << s.error().Text();
      EXPECT_EQ(got, body + tail) << "run " << run;
      t.Wait();
      (void)(*peer)->Close();
    }
  }
}

TEST(ReusePort, ProbeAndControl) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ReusePortControl("tcp4", "127.0.0.1:1", fd));
  int v = 0;
  socklen_t l = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &l);
  EXPECT_EQ(v != 0, ReusePortAvailable());
  ::close(fd);
  EXPECT_TRUE(tcpAddrLess({"tcp", ":22000"}, {"tcp", "127.0.0.1:22000"}));
  EXPECT_FALSE(tcpAddrLess({"tcp", "127.0.0.1:22000"}, {"tcp", "0.0.0.0:22000"}));
}

}  // namespace
}  // namespace talvorine::dialer

namespace talvorine::dialer {
namespace {

// Answers one GET with a body of n bytes, or never answers when n < 0.
class OneShotHTTP {
 public:
  explicit OneShotHTTP(long n) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = *l;
    t_.Go([this, n] {
      auto c = l_->Accept();
      if (!c) return;
      conn_ = *c;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto r = conn_->Read(buf);
        if (!r || *r == 0) return;
        req.append(buf, *r);
      }
      req_ = req;
      if (n < 0) return;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
      (void)conn_->Write(head);
      (void)conn_->Write(std::string(n, 'j'));
    });
  }
  ~OneShotHTTP() {
    (void)l_->Close();
    t_.Wait();
    if (conn_) (void)conn_->Close();
  }
  std::string URL() const { return "http://" + l_->ListenAddr().address + "/list?x=1"; }
  // What the server read of the request (after the answer was sent).
  std::string Request() {
    t_.Wait();
    return req_;
  }

 private:
  std::string req_;
  base::ListenerPtr l_;
  base::ConnPtr conn_;
  base::TaskGroup t_;
};

TEST(HTTPGet, BoundedInSizeAndTime) {
  {
    OneShotHTTP s(1000);
    auto r = HTTPGet(base::Background(), s.URL());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(1000, 'j'));
  }
  {
    OneShotHTTP s((1 << 20) + 1);
    auto r = HTTPGet(base::Background(), s.URL());
    ASSERT_FALSE(r);
  }
  {
    OneShotHTTP s(-1);
    HTTPOptions o;
    o.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = HTTPGet(base::Background(), s.URL(), o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  EXPECT_FALSE(HTTPGet(base::Background(), "ftp://127.0.0.1/x"));
}

}  // namespace
}  // namespace talvorine::dialer

namespace talvorine::dialer {
namespace {

TEST(HTTPGet, AFailedStepReportsItsOwnError) {
  // The request's own end (its context is cancelled once the exchange
  // fails) must not hide why it failed.
  if (!tt::HaveCommand("openssl")) GTEST_SKIP() << "the openssl command is not installed";
  tt::Pki pki;
  ASSERT_TRUE(pki.MakeCa("ca") && pki.MakeCert("srv", "ca", "127.0.0.1", "IP:127.0.0.1"));
  auto cert = tlsconn::LoadX509KeyPair(pki.Pem("srv"), pki.Key("srv"));
  ASSERT_TRUE(cert);
  struct Case {
    const char* name;
    bool tls;       // the server speaks TLS under a certificate no system root issued
    const char* scheme;
    std::string want;  // in the error
  };
  const Case cases[] = {
      {"untrusted server certificate", true, "https", "certificate verify failed"},
      {"server closes without an answer", false, "http", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    base::TaskGroup t;
    t.Go([&] {
      auto conn = (*l)->Accept();
      if (!conn) return;
      if (c.tls) {
        tlsconn::Config sc;
        sc.certificate = *cert;
        if (auto tc = tlsconn::Server(*conn, sc)) {
          (void)(*tc)->SetDeadline(base::RealClock().Now() + 10s);
          (void)(*tc)->Handshake();
        }
      } else {
        char b[64];
        (void)(*conn)->SetDeadline(base::RealClock().Now() + 10s);
        (void)(*conn)->Read(b);
      }
      (void)(*conn)->Close();
    });
    auto r = HTTPGet(base::Background(), std::string(c.scheme) + "://" + (*l)->ListenAddr().address + "/x");
    t.Wait();
    (void)(*l)->Close();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(base::ErrCanceled())) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

TEST(HTTPProxyFor, Selection) {
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "proxy.test:3128"},
                                            {"https_proxy", "http://u%40x:p%3Ass@sproxy.test"},
                                            {"NO_PROXY", ".corp.test, 10.0.0.0/8,direct.test"}};
  auto get = [&](const char* n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  struct Case {
    const char* scheme;
    const char* hostport;
    std::optional<std::string> addr;
    std::string userinfo;
  };
  const Case cases[] = {
      {"http", "pool.test:80", "proxy.test:3128", ""},
      {"https", "pool.test:443", "sproxy.test:80", "u@x:p:ss"},
      {"http", "a.corp.test:80", std::nullopt, ""},
      {"http", "corp.test:80", std::nullopt, ""},
      {"http", "10.2.3.4:80", std::nullopt, ""},
      {"https", "direct.test:443", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto p = HTTPProxyFor(get, c.scheme, c.hostport);
    ASSERT_EQ(p.has_value(), c.addr.has_value());
    if (p) {
      EXPECT_EQ(p->addr, *c.addr);
      EXPECT_EQ(p->userinfo, c.userinfo);
    }
  }
  env["NO_PROXY"] = "*";
  EXPECT_FALSE(HTTPProxyFor(get, "http", "pool.test:80"));
}

// tinyproxy on a free loopback port, asking for alice's password and
// marking what it forwards (X-Tinyproxy).
class Tinyproxy {
 public:
  Tinyproxy() {
    char tmpl[] = "/tmp/tinyproxy.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int port = tt::FreePort();
    {
      std::ofstream conf(dir_ + "/tinyproxy.conf");
      conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 10\n"
           << "BasicAuth alice s3cret\nXTinyproxy Yes\n";
    }
    p_ = std::make_unique<tt::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    addr_ = "127.0.0.1:" + std::to_string(port);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!up_ && std::chrono::steady_clock::now() < until) {
      if (auto c = base::Dial("tcp", addr_, 1s)) {
        (void)(*c)->Close();
        up_ = true;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  ~Tinyproxy() {
    p_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool Up() const { return up_; }
  std::string Output() const { return p_->Output(); }
  const std::string& Addr() const { return addr_; }

 private:
  std::string dir_, addr_;
  bool up_ = false;
  std::unique_ptr<tt::Process> p_;
};

TEST(HTTPGet, ThroughTinyproxy) {
  if (!tt::HaveCommand("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Up()) << proxy.Output();
  std::string proxyAddr = proxy.Addr();
  struct Case {
    const char* name;
    std::string proxyURL;
    int status;
  };
  const Case cases[] = {
      {"with credentials", "http://alice:s3cret@" + proxyAddr, 200},
      {"without credentials the proxy refuses", "http://" + proxyAddr, 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotHTTP s(5);
    HTTPOptions o;
    o.getenv = [&](const char* n) { return std::string(n) == "HTTP_PROXY" ? c.proxyURL : std::string(); };
    auto r = HTTPGet(base::Background(), s.URL(), o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "jjjjj");
      EXPECT_NE(s.Request().find("X-Tinyproxy"), std::string::npos) << s.Request();
    }
  }
}

// The process's own dialer and HTTP client read the environment once, at
// their first use: each case runs in a child process of this test binary
// (the test below), given the case's environment and nothing inherited.
// The child makes its own targets; the proxies are the parent's.
constexpr const char* kChildCase = "TALVORINE_DIALER_CHILD";

TEST(DialerEnvironmentChild, DialsAsTheEnvironmentSays) {
  const char* want = std::getenv(kChildCase);
  if (want == nullptr) GTEST_SKIP() << "runs only as a child of DialerEnvironment.EachCaseInAChildProcess";
  std::string expect = want;
  std::printf("child case %s\n", want);
  if (expect == "http-through-proxy") {
    OneShotHTTP s(5);
    auto r = HTTPGet(base::Background(), s.URL());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "jjjjj");
    EXPECT_NE(s.Request().find("X-Tinyproxy"), std::string::npos) << s.Request();
    return;
  }
  EchoServer echo;
  auto c = DialContext(Ctx(), "tcp", echo.Addr());
  if (expect == "fail") {
    ASSERT_FALSE(c) << "the dial carried";
    EXPECT_EQ(c.error().Text().find("s3cret"), std::string::npos) << c.error().Text();
    EXPECT_EQ(c.error().Text().find("wrong"), std::string::npos) << c.error().Text();
    return;
  }
  ASSERT_TRUE(c) << c.error().Text();
  ExpectEcho(**c);
  bool proxied = dynamic_cast<dialerConn*>(c->get()) != nullptr;
  if (expect == "proxied") {
    EXPECT_TRUE(proxied);
    // The text that was dialled, not the proxy's address.
    EXPECT_EQ((*c)->RemoteAddr(), (base::Addr{"tcp", echo.Addr()}));
  } else if (expect == "direct") {
    EXPECT_FALSE(proxied);
  } else {
    // A host NO_PROXY lists is dialled directly by the proxy selection
    // itself (its connection wears the proxied wrapper); the proxy given
    // is dead and there is no fallback, so carrying proves it.
    ASSERT_EQ(expect, "bypassed");
  }
  (void)(*c)->Close();
}

TEST(DialerEnvironment, EachCaseInAChildProcess) {
  if (!tt::HaveCommand("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup)";
  if (!tt::HaveCommand("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
  Microsocks open;
  Microsocks locked({"-u", "alice", "-P", "s3cret"});
  Tinyproxy web;
  ASSERT_TRUE(open.Ready() && locked.Ready());
  ASSERT_TRUE(web.Up()) << web.Output();
  std::string dead = "127.0.0.1:" + std::to_string(tt::FreePort());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* expect;
  };
  const Case cases[] = {
      {"microsocks", {"ALL_PROXY=socks5://" + open.Addr(), "ALL_PROXY_NO_FALLBACK=1"}, "proxied"},
      {"socks5h, lower case", {"all_proxy=socks5h://" + open.Addr(), "ALL_PROXY_NO_FALLBACK=1"}, "proxied"},
      {"user and password", {"ALL_PROXY=socks5://alice:s3cret@" + locked.Addr(), "ALL_PROXY_NO_FALLBACK=1"},
       "proxied"},
      {"wrong password", {"ALL_PROXY=socks5://alice:wrong@" + locked.Addr(), "ALL_PROXY_NO_FALLBACK=1"}, "fail"},
      {"wrong password, the direct fallback carries", {"ALL_PROXY=socks5://alice:wrong@" + locked.Addr()},
       "direct"},
      {"socks without a port falls back", {"ALL_PROXY=socks://127.0.0.1"}, "direct"},
      {"NO_PROXY network goes direct",
       {"ALL_PROXY=socks5://" + dead, "ALL_PROXY_NO_FALLBACK=1", "NO_PROXY=127.0.0.0/8"}, "bypassed"},
      {"NO_PROXY of other hosts does not", {"ALL_PROXY=socks5://" + dead, "ALL_PROXY_NO_FALLBACK=1",
                                            "no_proxy=example.com,*.corp.test"}, "fail"},
      {"no proxy at all", {}, "direct"},
      {"HTTP client through tinyproxy", {"HTTP_PROXY=http://alice:s3cret@" + web.Addr()}, "http-through-proxy"},
  };
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"env"};
    for (const char* v : {"ALL_PROXY", "all_proxy", "ALL_PROXY_NO_FALLBACK", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                          "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      argv.insert(argv.end(), {"-u", v});
    }
    argv.push_back(std::string(kChildCase) + "=" + c.expect);
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {self, "--gtest_filter=DialerEnvironmentChild.*"});
    std::string out;
    int rc = tt::Run(argv, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(std::string("child case ") + c.expect), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace talvorine::dialer

namespace talvorine::dialer {
namespace {

// A proxy played from fixed bytes; what the client writes is kept.
class ScriptedProxy final : public base::Conn {
 public:
  explicit ScriptedProxy(std::string in) : in_(std::move(in)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  base::Result<size_t> Write(std::string_view d) override {
    out += d;
    return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  std::string out;

 private:
  base::StringReader in_;
};

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += static_cast<char>(x);
  return s;
}

TEST(Socks5Handshake, WhatWeSendAndHostileReplies) {
  const std::string okIPv4 = B({5, 0, 0, 1, 10, 0, 0, 1, 0x56, 0x33});
  struct Case {
    const char* name;
    bool auth;
    std::string address;
    std::string reply;
    std::string wantSent;  // empty: not checked
    std::string wantErr;   // empty: success
  };
  const Case cases[] = {
      {"IPv4 target, no auth", false, "192.0.2.1:22000", B({5, 0}) + okIPv4,
       B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 1, 0x55, 0xf0}), ""},
      {"name target with credentials", true, "peer.test:80",
       B({5, 2, 1, 0}) + B({5, 0, 0, 3, 4}) + "name" + B({0, 80}),
       B({5, 2, 0, 2, 1, 5}) + "alice" + B({6}) + "s3cret" + B({5, 1, 0, 3, 9}) + "peer.test" + B({0, 80}), ""},
      {"IPv6 target, IPv6 bound address", false, "[2001:db8::1]:1", B({5, 0, 5, 0, 0, 4}) + std::string(18, '\0'),
       B({5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), ""},
      {"wrong version", false, "192.0.2.1:1", B({4, 0}), "", "unexpected protocol version 4"},
      {"no acceptable method", true, "192.0.2.1:1", B({5, 0xff}), "", "no acceptable authentication methods"},
      {"method we did not offer", false, "192.0.2.1:1", B({5, 2}), "", "unsupported authentication method 2"},
      {"wrong password", true, "192.0.2.1:1", B({5, 2, 1, 1}), "", "username/password authentication failed"},
      {"connection refused", false, "192.0.2.1:1", B({5, 0, 5, 5, 0, 1}), "", "unknown error connection refused"},
      {"unknown address type", false, "192.0.2.1:1", B({5, 0, 5, 0, 0, 9}), "", "unknown address type 9"},
      {"bound name cut short", false, "192.0.2.1:1", B({5, 0, 5, 0, 0, 3, 200, 'a'}), "", "unexpected EOF"},
      {"silence after the greeting", false, "192.0.2.1:1", B({5, 0}), "", "unexpected EOF"},
      {"nothing at all", false, "192.0.2.1:1", "", "", "unexpected EOF"},
      {"bad port", false, "192.0.2.1:99999", "", "", "unknown port 99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy p(c.reply);
    std::optional<ProxyAuth> auth;
    if (c.auth) auth = ProxyAuth{"alice", "s3cret"};
    auto s = Socks5Handshake(p, auth, c.address);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.wantErr);
      EXPECT_EQ(s.error().Text().find("s3cret"), std::string::npos);
    }
    if (!c.wantSent.empty()) {
      EXPECT_EQ(p.out, c.wantSent);
    }
  }
}

}  // namespace
}  // namespace talvorine::dialer
