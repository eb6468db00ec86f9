#include "fproxy/fproxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include "fproxy/sock5.h"
#include "fproxy/testing_test.h"
#include "lib/base/task.h"
#include "lib/httpserver/wire.h"
#include "parvane/common/info/info.h"

namespace quillora::fproxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A bounded wait for a condition; false after `limit`.
template <typename F>
bool WaitFor(F f, base::Duration limit = 10s) {
  // Polls on the steady clock and not the fixture's manual one, so waiting here never moves the
  // monitor.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit catches a condition that became true during the final sleep.
  return f();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string of its own.
    std::string t = (fs::temp_directory_path() / "fproxyXXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The link service's control API as the bridge sees it: records every
// request and answers what the test sets.
class FakeApi {
 public:
  explicit FakeApi(std::string path) : path_(std::move(path)) {
    // The socket is listening before the constructor returns, so a manager started afterwards
    // finds it there.
    listener_ = *base::Listen("unix", path_);
    tasks_.Go([this] {
      for (;;) {
        auto c = listener_->Accept();
        // Accept fails once the destructor closes the listener; that is what ends this loop and
        // lets Wait return.
        if (!c) return;
        base::ConnPtr conn = *c;
        // Each connection gets its own task, and the captured copy of the pointer keeps the
        // connection alive for as long as that task runs.
        tasks_.Go([this, conn] { Serve(conn); });
      }
    });
  }
  ~FakeApi() {
    (void)listener_->Close();
    // The tasks use this object's members, so they must all have ended before any member is
    // destroyed.
    tasks_.Wait();
  }
  struct Call {
    std::string path, body;
  };
  // Returns a copy taken under the lock, so a test can walk it while serving tasks go on
  // appending.
  std::vector<Call> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t Count(std::string_view path) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.path == path;
    return n;
  }
  // Counts accepted connections, including those that close without sending a request; comparing
  // it with Calls tells "connected" from "asked something".
  int Connections() const { return conns_.load(); }
  void SetPing(std::string body) {
    std::lock_guard g(mu_);
    ping_ = std::move(body);
  }
  void SetUpdate(std::string body) {
    std::lock_guard g(mu_);
    update_ = std::move(body);
  }

 private:
  void Serve(base::ConnPtr c) {
    // Counted before anything is read, so a client that connects and leaves at once is still seen.
    ++conns_;
    auto req = httpserver::ReadRequest(c);
    if (!req) {
      (void)c->Close();
      return;
    }
    // The body is capped at 1 MiB; one that cannot be read is recorded as empty, and the request
    // still counts.
    auto body = base::ReadAll(req->Body(), 1 << 20);
    std::string reply;
    {
      std::lock_guard g(mu_);
      // The call is recorded before its reply is written, so once a client has its answer the call
      // is already in the list. The reverse does not hold: a test that sees the call cannot
      // conclude that the manager has handled the reply.
      calls_.push_back({req->path, body ? *body : ""});
      // Any path other than the ping gets the update reply.
      reply = req->path == "/api/echo/ping/" ? ping_ : update_;
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
    (void)base::WriteAll(*c, out);
    (void)c->Close();
  }

  std::string path_;
  base::ListenerPtr listener_;
  std::mutex mu_;
  std::vector<Call> calls_;
  // The default answers describe a healthy service that holds a configuration, so a test only sets
  // the reply it wants to differ. A zero "success" is acceptance; the tests use -1 for refusal.
  std::string ping_ = R"({"error":"","success":0,"result":{"hasConfig":true,"version":"1.1.5"}})";
  std::string update_ = R"({"error":"","success":0})";
  std::atomic<int> conns_{0};
  base::TaskGroup tasks_;
};

// The fixture creates the API and the transport but not the manager: each test calls Start itself,
// so it can change the options or the API's replies first.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    api = std::make_unique<FakeApi>((dir.path / "api.sock").string());
    transport = std::make_shared<FakeTransport>();
  }
  void TearDown() override {
    // The manager is closed before the transport it uses. It may be null when a test has reset it,
    // and a test may have closed it already, so the result is ignored.
    if (mgr) (void)mgr->Close();
    transport->Close();
  }
  Options Opts() {
    Options o;
    // Port 0 lets the system choose; tests learn the real address from ProxyAddress.
    o.listen = "127.0.0.1:0";
    o.api_socket = (dir.path / "api.sock").string();
    // The fake's socket is created by this same process, so the process's own user id is the owner
    // that the manager should accept.
    o.api_owner = ::getuid();
    o.clock = &clock;
    return o;
  }
  void Start(Options o) { mgr = FProxyMgr::New(transport, std::move(o)); }
  void Start() { Start(Opts()); }
  // One tick of the monitor, once it waits for it.
  void Tick() {
    // The clock must not move before the ticker is armed: an advance made earlier would not count
    // towards its period, and the test would then wait for a ping that never comes.
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the monitor never armed its ticker";
    clock.Advance(kMonitorPeriod);
  }

  // Members are destroyed in reverse order, so the manager goes first, while the clock it points
  // to, the API and the socket's directory still exist. Keep the directory and the clock ahead of
  // the rest.
  TempDir dir;
  base::ManualClock clock;
  std::unique_ptr<FakeApi> api;
  std::shared_ptr<FakeTransport> transport;
  std::unique_ptr<FProxyMgr> mgr;
};

constexpr std::string_view kPush = "/api/config/update/";
constexpr std::string_view kPing = "/api/echo/ping/";

TEST_F(Bridge, NothingIsPushedBeforeTheFirstReload) {
  // A service without configuration is the case that calls for a push, so silence here shows that
  // the manager is really waiting for the first Reload.
  api->SetPing(R"({"error":"","success":0,"result":{"hasConfig":false}})");
  Start();
  // Gives a premature push some real time to show up before the checks that expect none.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Pending(), 0u) << "no ticker before the first reload";
  EXPECT_TRUE(api->Calls().empty());
  // Flags 0 change nothing but still release one push.
  ASSERT_TRUE(mgr->Reload(FProxyJson{}, 0));
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 1; }));
  // The clock has not been advanced, so no ping can come before the push and the first call is the
  // push itself.
  auto body = api->Calls()[0].body;
  EXPECT_NE(body.find("\"proxyUrl\":\"" + mgr->ProxyAddress() + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"headerSecret\":\"" + mgr->Secret().Hex() + "\""), std::string::npos)
      << "the session's secret goes with every push";
  // With nothing configured the two keys are left out altogether, not sent as empty lists.
  EXPECT_EQ(body.find("\"lans\""), std::string::npos) << body;
  EXPECT_EQ(body.find("\"hosts\""), std::string::npos) << body;
}

TEST_F(Bridge, MonitorPushesWhileTheServiceHasNoConfig) {
  Start();
  ASSERT_TRUE(mgr->Reload(FProxyJson{}, kReloadAll));
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 1; }));
  // A service with its configuration: pings only.
  Tick();
  // Waiting for this ping before the next Tick keeps the two ticks apart, so each one can be
  // counted.
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPing) == 1; }));
  Tick();
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPing) == 2; }));
  // The single push is still the one released by Reload; neither tick added another.
  EXPECT_EQ(api->Count(kPush), 1u);
  // A restarted service answers "need config": a push on every tick.
  api->SetPing(R"({"error":"","success":0,"Result":{"hasConfig":false}})");
  // The reply just set spells its key "Result" with a capital, unlike the default one; it must
  // lead to a push all the same.
  Tick();
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 2; }));
  Tick();
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 3; }));
}

TEST_F(Bridge, FailedPushIsRetriedOnceThePingAnswers) {
  api->SetUpdate("not json");
  Start();
  ASSERT_TRUE(mgr->Reload(FProxyJson{}, kReloadAll));
  // Waits for the push released by Reload, so that the direct one below is surely the second.
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 1; }));
  EXPECT_FALSE(mgr->ReloadHosts()) << "an undecodable reply is a failed push";
  api->SetUpdate(R"({"error":"","success":0})");
  // The ping says the service holds a configuration, but ours never
  // reached it: pushed again.
  Tick();
  // Three pushes: one released by Reload and one sent by ReloadHosts, both answered with bad JSON,
  // and one from this tick, which succeeds.
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 3; }));
  Tick();
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPing) == 2; }));
  // Once a push has been accepted, a ping reporting a configuration causes no more of them.
  EXPECT_EQ(api->Count(kPush), 3u);
}

TEST_F(Bridge, RefusedPushCarriesTheServiceText) {
  api->SetUpdate(R"({"error":"bad lan","success":-1})");
  Start();
  // ReloadHosts needs no earlier Reload: it pushes at once and returns the outcome to its caller,
  // which is how the service's own text can be checked.
  auto s = mgr->ReloadHosts();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "bad lan");
  api->SetPing(R"({"error":"","success":0,"result":{"hasConfig":false}})");
  // The ping itself is answered with success, yet a service lacking its configuration is reported
  // as an error, and CheckParvane fails with it.
  s = mgr->pingParvane();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "need config");
  EXPECT_FALSE(mgr->CheckParvane());
  api->SetPing(R"({"error":"down","success":-1})");
  EXPECT_EQ(mgr->pingParvane().error().Text(), "down");
}

TEST_F(Bridge, ASocketOfAnotherOwnerLearnsNothing) {
  Options o = Opts();
  // Any id other than the socket's real owner will do; adding one gives a mismatch without needing
  // a second user.
  o.api_owner = ::getuid() + 1;
  Start(o);
  auto s = mgr->ReloadHosts();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "link service socket not trusted");
  EXPECT_FALSE(mgr->CheckParvane());
  // One connection each from ReloadHosts and CheckParvane. The manager connects, checks the owner
  // and hangs up; the fake counts on its own tasks, hence the wait.
  ASSERT_TRUE(WaitFor([&] { return api->Connections() == 2; }));
  EXPECT_TRUE(api->Calls().empty()) << "not one byte of a request was written";
}

TEST_F(Bridge, NoServiceFailsFast) {
  Options o = Opts();
  // Nothing listens at this path, so both calls must come back with a failure.
  o.api_socket = (dir.path / "none.sock").string();
  Start(o);
  EXPECT_FALSE(mgr->CheckParvane());
  EXPECT_FALSE(mgr->ReloadHosts());
}

TEST_F(Bridge, PushedConfigurationLeavesOutDisabledAndBadLans) {
  Start();
  FProxyJson cfg;
  // The third field of the second entry disables it, and the last entry is no network at all.
  // Neither makes Reload fail; they are just missing from the push.
  cfg.Lans = {FProxyLan{"198.51.100.0/24", "devB"}, FProxyLan{"203.0.113.0/24", "devB", true},
              FProxyLan{"not a cidr", "devC"}};
  cfg.Hosts = {FProxyHost{"10.255.0.11", "127.0.0.1", "devB", "nas.quillora.internal"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadAll));
  ASSERT_TRUE(WaitFor([&] { return api->Count(kPush) == 1; }));
  std::string body = api->Calls()[0].body;
  // The closing bracket is part of the expected text, which proves that the list holds this one
  // entry and nothing after it.
  EXPECT_NE(body.find(R"("lans":[{"remoteLan":"198.51.100.0/24","remoteId":"devB"}])"), std::string::npos) << body;
  // Only the host's local address and name reach the service; its target address and device do
  // not.
  EXPECT_NE(body.find(R"("hosts":[{"ip":"10.255.0.11","host":"nas.quillora.internal"}])"), std::string::npos) << body;
  EXPECT_EQ(body.find("checkUpgrade\":true"), std::string::npos);
}

TEST_F(Bridge, CheckLoopTable) {
  Start();
  FProxyJson cfg;
  cfg.Lans = {FProxyLan{"198.51.100.0/24", "devB"}, FProxyLan{"203.0.113.0/24", "devB", true},
              FProxyLan{"2001:db8::/64", "devC"}};
  struct Case {
    std::string ip;
    bool loop_empty, loop_cfg;
  } cases[] = {
      {"10.254.3.4", true, true},     {"10.255.0.11", true, true},   {"198.51.100.5", false, true},
      {"203.0.113.5", false, false},  {"2001:db8::5", false, true},  {"nas.example", false, false},
      {"192.168.1.1", false, false},  {"::ffff:10.255.0.2", true, true},
  };
  // CheckLoop returns a failure for a loop, so the negation turns its result into the table's
  // "true means loop".
  for (const auto& c : cases) EXPECT_EQ(!mgr->CheckLoop(c.ip), c.loop_empty) << c.ip;
  // Reloading with the networks flag alone must be enough to change the verdicts.
  ASSERT_TRUE(mgr->Reload(cfg, kReloadLans));
  for (const auto& c : cases) EXPECT_EQ(!mgr->CheckLoop(c.ip), c.loop_cfg) << c.ip;
  EXPECT_EQ(mgr->CheckLoop("10.255.0.11").error().Text(), "loop connection");
}

TEST_F(Bridge, CloseTwice) {
  Start();
  EXPECT_TRUE(mgr->Close());
  auto s = mgr->Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "already die");
}

// --- port forwards

// A free loopback port as "127.0.0.1:port".
std::string FreePort() {
  // Binding port 0 has the system pick a port; the listener is closed again so that the code under
  // test can bind the same address.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  std::string a = (*l)->ListenAddr().address;
  (void)(*l)->Close();
  return a;
}

// Sends the text and reads back as many bytes, relying on the fake transport's echo. A failure
// returns the stage that broke, so the caller's comparison prints it.
std::string RoundTrip(const std::string& addr, const std::string& text) {
  auto c = base::Dial("tcp", addr, 5s);
  if (!c) return "dial: " + c.error().Text();
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  if (!base::WriteAll(**c, text)) return "write failed";
  std::string got(text.size(), '\0');
  if (auto s = base::ReadFull(**c, got); !s) return "read: " + s.error().Text();
  (void)(*c)->Close();
  return got;
}

TEST_F(Bridge, ForwardsCarryToTheCombinedIdentifierAndSurviveAReload) {
  Start();
  std::string local = FreePort();
  FProxyJson cfg;
  // The spaces around the local address and the device must be trimmed, and "udp" still gives a
  // forward that is reached over TCP. Device "devB" and share "share1" combine into the identifier
  // "$devB$share1".
  cfg.Forwards = {FProxyInfo{"udp", " " + local + " ", "192.168.1.5:22", " devB ", "share1"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadForwards));
  EXPECT_EQ(mgr->ListeningForwards(), std::vector<std::string>{local});
  // An open connection across the reload keeps working.
  auto c = base::Dial("tcp", local, 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  ASSERT_TRUE(base::WriteAll(**c, "ping"));
  std::string got(4, '\0');
  ASSERT_TRUE(base::ReadFull(**c, got));
  // The same configuration is loaded again while the connection is open: an unchanged forward has
  // to be left running, not stopped and started anew.
  ASSERT_TRUE(mgr->Reload(cfg, kReloadAll));
  ASSERT_TRUE(base::WriteAll(**c, "pong"));
  ASSERT_TRUE(base::ReadFull(**c, got));
  EXPECT_EQ(got, "pong");
  // A single entry shows that the connection kept its stream across the reload; a reopened one
  // would have added a second.
  EXPECT_EQ(transport->Calls(), std::vector<std::string>{"$devB$share1|192.168.1.5:22"});
  (void)(*c)->Close();
  // Dropped from the file: stopped.
  ASSERT_TRUE(mgr->Reload(FProxyJson{}, kReloadForwards));
  EXPECT_TRUE(mgr->ListeningForwards().empty());
  EXPECT_FALSE(base::Dial("tcp", local, 2s));
}

TEST_F(Bridge, ForwardsThatCannotListenAreRetriedAtTheNextReload) {
  Start();
  auto taken = base::Listen("tcp", "127.0.0.1:0");
  std::string addr = (*taken)->ListenAddr().address;
  FProxyJson cfg;
  cfg.Forwards = {FProxyInfo{"", addr, "10.0.0.1:80", "devB"}};
  // A forward whose port is occupied does not fail the Reload; it is only absent from the
  // listening list.
  ASSERT_TRUE(mgr->Reload(cfg, kReloadForwards));
  EXPECT_TRUE(mgr->ListeningForwards().empty());
  (void)(*taken)->Close();
  // The configuration has not changed, so the retry must depend on the forward not listening and
  // not on a difference in its entry.
  ASSERT_TRUE(mgr->Reload(cfg, kReloadForwards));
  EXPECT_EQ(mgr->ListeningForwards(), std::vector<std::string>{addr});
  EXPECT_EQ(RoundTrip(addr, "hello"), "hello");

  // Two entries with one key: the second cannot listen.
  std::string other = FreePort();
  cfg.Forwards = {FProxyInfo{"", other, "10.0.0.1:80", "devB"}, FProxyInfo{"", other, "10.0.0.1:80", "devB"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadForwards));
  EXPECT_EQ(mgr->ListeningForwards(), std::vector<std::string>{other});
}

TEST_F(Bridge, ForwardsListenOnLoopbackOnly) {
  // Both rounds and both entries use this one port.
  std::string port = base::SplitHostPort(FreePort())->second;
  for (bool allow : {false, true}) {
    Options o = Opts();
    o.allow_lan_forwards = allow;
    Start(o);
    FProxyJson cfg;
    // Both entries mean every interface, one by a zero address and one by an empty host. Without
    // permission neither may listen. With permission only one can, since they compete for the same
    // port, hence 1 and not 2.
    cfg.Forwards = {FProxyInfo{"", "0.0.0.0:" + port, "10.0.0.1:80", "devB"},
                    FProxyInfo{"", ":" + port, "10.0.0.1:81", "devB"}};
    ASSERT_TRUE(mgr->Reload(cfg, kReloadForwards));
    EXPECT_EQ(mgr->ListeningForwards().size(), allow ? 1u : 0u) << "allowed: " << allow;
    ASSERT_TRUE(mgr->Close());
    // The port has to be free again for the second round, and TearDown skips a manager that is
    // null.
    mgr.reset();
  }
}

TEST_F(Bridge, ForwardWhoseStreamFailsIsClosed) {
  Start();
  // Set before the client connects, so opening the stream fails after the local connection has
  // already been accepted.
  transport->Fail(true);
  std::string local = FreePort();
  FProxyJson cfg;
  cfg.Forwards = {FProxyInfo{"", local, "10.0.0.1:80", "devB"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadForwards));
  auto c = base::Dial("tcp", local, 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  char b[1];
  auto n = (*c)->Read(b);
  // Either a reset or an orderly end will do; what matters is that no data arrives.
  EXPECT_TRUE(!n || *n == 0) << "closed without a byte";
  EXPECT_EQ(mgr->ListeningForwards().size(), 1u) << "the forward keeps listening";
}

TEST_F(Bridge, ProxyListenerFallsBackToAnEphemeralPort) {
  auto taken = base::Listen("tcp", "127.0.0.1:0");
  Options o = Opts();
  o.listen = (*taken)->ListenAddr().address;
  Start(o);
  // A different port is fine, but the host must stay loopback, as the next check demands.
  EXPECT_NE(mgr->ProxyAddress(), o.listen);
  EXPECT_TRUE(mgr->ProxyAddress().starts_with("127.0.0.1:")) << mgr->ProxyAddress();
}

// --- captured flows

namespace info = parvane::common::info;

// Builds the SOCKS5 address form: a type byte (1 for IPv4, 3 for a name, 4 for IPv6 in these three
// helpers), the address, then the port with its high byte first. Port 445 is 0x01bd, so it ends in
// the bytes 01 and bd.
info::Sock5Addr V4(std::array<uint8_t, 4> ip, uint16_t port) {
  std::string b(1, '\x01');
  for (uint8_t x : ip) b.push_back(static_cast<char>(x));
  b.push_back(static_cast<char>(port >> 8));
  b.push_back(static_cast<char>(port & 0xff));
  return info::Sock5Addr(b);
}
// The caller passes the 16 raw address bytes, not text.
info::Sock5Addr V6(std::string_view ip16, uint16_t port) {
  std::string b(1, '\x04');
  b.append(ip16);
  b.push_back(static_cast<char>(port >> 8));
  b.push_back(static_cast<char>(port & 0xff));
  return info::Sock5Addr(b);
}
info::Sock5Addr Name(std::string_view name, uint16_t port) {
  std::string b(1, '\x03');
  b.push_back(static_cast<char>(name.size()));
  b.append(name);
  b.push_back(static_cast<char>(port >> 8));
  b.push_back(static_cast<char>(port & 0xff));
  return info::Sock5Addr(b);
}

// Encodes into a buffer of the largest size and cuts it to the length reported. A failed encoding
// marks the test as failed and returns an empty string; EXPECT is used because ASSERT cannot
// return from a function with a value.
std::string Header(const parvane::proxy::HeaderSecret& s, const info::Sock5Addr& a, uint32_t seq = 1) {
  std::string out(parvane::proxy::kMaxHeaderLength, '\0');
  auto l = parvane::proxy::EncodeSock5Request(out, s, seq, a);
  EXPECT_TRUE(l);
  out.resize(l ? *l : 0);
  return out;
}

// Sends `first` to the proxy listener, then "data"; answers what came back
// until the listener closed (or 10 s passed).
std::string Flow(const std::string& addr, const std::string& first, bool send_data = true) {
  auto c = base::Dial("tcp", addr, 5s);
  if (!c) return "dial failed";
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  (void)base::WriteAll(**c, first);
  std::string got;
  if (send_data) {
    // The 10-byte reply must arrive before any data is sent. The result tells the outcomes apart:
    // "closed" when no reply came, the reply and "|closed" when the stream gave nothing back, the
    // reply and "|data" when the echo worked.
    std::string reply(10, '\0');
    if (!base::ReadFull(**c, reply)) return "closed";
    got = reply;
    (void)base::WriteAll(**c, "data");
    std::string echo(4, '\0');
    if (!base::ReadFull(**c, echo)) return got + "|closed";
    (void)(*c)->Close();
    return got + "|" + echo;
  }
  // Whatever arrives before the close (a reset after unread bytes too).
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)(*c)->Close();
  return got;
}

const std::string kReply{parvane::proxy::kSock5Reply};

TEST_F(Bridge, CapturedFlowsGoToTheOwningDevice) {
  Start();
  FProxyJson cfg;
  // The last two numbers replace the SMB ports: a flow to port 445 goes to 4450 and one to 139
  // goes to 1390, while other ports such as 80 pass unchanged.
  cfg.Hosts = {FProxyHost{"10.255.0.11", "192.168.1.9", "devB", "nas.q", "", 4450, 1390},
               FProxyHost{"10.255.0.12", "192.168.1.10", "devC", "pc.q"},
               FProxyHost{"10.255.0.13", "fd00::9", "devD", "v6.q"}};
  cfg.Lans = {FProxyLan{"198.51.100.0/24", "devE"}, FProxyLan{"2001:db8::/64", "devF"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadAll));
  const auto& s = mgr->Secret();
  std::string v6(16, '\0');
  // Sets the bytes of 2001:db8::5; the rest stay zero.
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = static_cast<char>(0xb8), v6[15] = 5;
  struct Case {
    info::Sock5Addr addr;
    std::string call;
  } cases[] = {
      {V4({10, 255, 0, 11}, 445), "devB|192.168.1.9:4450"},
      {V4({10, 255, 0, 11}, 139), "devB|192.168.1.9:1390"},
      {V4({10, 255, 0, 11}, 80), "devB|192.168.1.9:80"},
      {V4({10, 255, 0, 12}, 445), "devC|192.168.1.10:445"},  // no SMB port: unchanged
      {V4({10, 255, 0, 13}, 22), "devD|[fd00::9]:22"},        // an IPv6 host bracketed
      {V4({198, 51, 100, 5}, 8080), "devE|198.51.100.5:8080"},
      {V6(v6, 443), "devF|[2001:db8::5]:443"},
  };
  for (const auto& c : cases) {
    // Comparing with the count taken before the flow shows that it opened exactly one stream, so
    // the last record belongs to this case.
    size_t before = transport->Calls().size();
    EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(s, c.addr)), kReply + "|data") << c.call;
    auto calls = transport->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.call;
    EXPECT_EQ(calls.back(), c.call);
  }
  // Two headers with the same sequence number both pass.
  EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(s, V4({10, 255, 0, 12}, 1), 7)), kReply + "|data");
  EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(s, V4({10, 255, 0, 12}, 1), 7)), kReply + "|data");
}

TEST_F(Bridge, BadHeadersGetNoReply) {
  Start();
  FProxyJson cfg;
  cfg.Hosts = {FProxyHost{"10.255.0.11", "192.168.1.9", "devB", "nas.q"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadHosts));
  auto length = [](size_t l) {
    // The first two bytes carry L with the high byte first: 515 is 0x0203, giving 02 and 03. With
    // 600 bytes sent, the refusal cannot be due to a header that is still incomplete.
    std::string h(600, 'x');
    h[0] = static_cast<char>(l >> 8);
    h[1] = static_cast<char>(l & 0xff);
    return h;
  };
  // L out of range, a header made with another key: closed, nothing sent.
  EXPECT_EQ(Flow(mgr->ProxyAddress(), length(44), false), "");
  EXPECT_EQ(Flow(mgr->ProxyAddress(), length(515), false), "");
  EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(parvane::proxy::NewHeaderSecret(), V4({10, 255, 0, 11}, 80)), false), "");
  // L = 514 (a 472-byte name) is read in full and answered; the name then
  // matches nothing and the flow closes after the reply.
  std::string name(472, 'a');
  EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(mgr->Secret(), Name(name, 80)), false), kReply);
  // A destination nobody serves: the reply, then the close.
  EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(mgr->Secret(), V4({192, 0, 2, 1}, 80)), false), kReply);
  // None of the flows above, answered or not, may have reached the transport.
  EXPECT_TRUE(transport->Calls().empty());
}

TEST_F(Bridge, NameDestinationsAreResolved) {
  Start();
  FProxyJson cfg;
  cfg.Lans = {FProxyLan{"127.0.0.0/8", "devL"}};  // written by hand: the editors refuse it
  ASSERT_TRUE(mgr->Reload(cfg, kReloadLans));
  EXPECT_EQ(Flow(mgr->ProxyAddress(), Header(mgr->Secret(), Name("localhost", 8080))), kReply + "|data");
  // The name is resolved to find the network, and so the device, that owns it; the destination
  // handed to the transport still carries the name.
  EXPECT_EQ(transport->Calls(), std::vector<std::string>{"devL|localhost:8080"});
}

// Each flow is served on the task that accepted it, which first hands the
// accepting on: flows kept open (their headers sent before the listener got
// to them or after) never stop the next one, and Close ends them all.
TEST_F(Bridge, OpenFlowsDoNotHoldUpTheNext) {
  Start();
  FProxyJson cfg;
  cfg.Hosts = {FProxyHost{"10.255.0.11", "192.168.1.9", "devB", "nas.q"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadHosts));
  const std::string header = Header(mgr->Secret(), V4({10, 255, 0, 11}, 80));
  std::vector<base::ConnPtr> open;
  for (int i = 0; i < 4; ++i) {
    auto c = base::Dial("tcp", mgr->ProxyAddress(), 5s);
    ASSERT_TRUE(c);
    (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
    // All four headers are sent before any reply is read, so the flows are pending together.
    ASSERT_TRUE(base::WriteAll(**c, header));
    open.push_back(*c);
  }
  for (auto& c : open) {
    std::string reply(10, '\0');
    ASSERT_TRUE(base::ReadFull(*c, reply)) << "a flow was not served while others stayed open";
    EXPECT_EQ(reply, kReply);
  }
  // A fifth flow runs from start to finish while the other four are still open.
  EXPECT_EQ(Flow(mgr->ProxyAddress(), header), kReply + "|data");
  // Close runs on another thread so that the wait can be bounded and a hang reported.
  auto closed = std::async(std::launch::async, [this] { return mgr->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "Close did not return with flows open";
  EXPECT_TRUE(closed.get());
  for (auto& c : open) {
    char b[1];
    auto n = c->Read(b);
    EXPECT_TRUE(!n || *n == 0) << "a flow outlived Close";
  }
}

TEST(TimeoutConn, IdleLimitCountsActivityEitherWay) {
  base::ManualClock clock;
  // The second end is never read, but it is the peer that the Write below sends to, so it is kept
  // for the whole test.
  auto [a, b] = base::ConnPair();
  timeoutConn t(a, kFlowIdle, clock);
  clock.Advance(899s);
  EXPECT_FALSE(t.checkTimeout()) << "899 s of silence";
  clock.Advance(900s);
  EXPECT_TRUE(t.checkTimeout()) << "900 s since the last mark";
  clock.Advance(600s);
  ASSERT_TRUE(t.Write("x"));  // the other direction's traffic marks too
  clock.Advance(600s);
  // Two advances of 600 s make 1200 s, more than the limit of 900 s, so this result depends on the
  // Write halfway having counted as activity.
  EXPECT_FALSE(t.checkTimeout());
}

TEST_F(Bridge, SilentFlowIsCut) {
  Options o = Opts();
  o.flow_idle = 1s;
  Start(o);
  // The idle limit runs on real time here; only the wrapper above runs on
  // the manual clock.
  FProxyJson cfg;
  cfg.Hosts = {FProxyHost{"10.255.0.11", "192.168.1.9", "devB", "nas.q"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadHosts));
  auto c = base::Dial("tcp", mgr->ProxyAddress(), 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(base::RealClock().Now() + 20s);
  ASSERT_TRUE(base::WriteAll(**c, Header(mgr->Secret(), V4({10, 255, 0, 11}, 80))));
  std::string reply(10, '\0');
  ASSERT_TRUE(base::ReadFull(**c, reply));
  auto start = std::chrono::steady_clock::now();
  char buf[1];
  auto n = (*c)->Read(buf);
  // Stricter than the checks in the other tests: the read must succeed with zero bytes. An expired
  // deadline would be an error and fail here.
  EXPECT_TRUE(n && *n == 0) << "the silent flow ends with a close, not our deadline";
  // The manager may have marked its last activity slightly before the client started timing, so a
  // little less than the full second is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

}  // namespace
}  // namespace quillora::fproxy
