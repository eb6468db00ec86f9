/*
 * Drives the connection service end to end and step by step against fake surroundings, and checks
 * which connections survive, which are refused and when dials and restarts happen. A Node joins
 * one service to a real event bus, a real configuration wrapper and a fake model. Streams reach it
 * through the local manager, through a scripted dialer or listener, or straight into the service's
 * incoming queue. Some tests serve the node and watch its tasks from outside; others leave it
 * unserved and call the service's steps directly. Results are read from the fake model, from
 * status maps and from captured log lines. Timing tests use a manual clock and wait for the
 * service to show it has reacted before moving on.
 */
#include "talvorine/lib/connections/service.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/protocol/hello.h"
#include "tests/enginenode/manager.h"
#include "tests/fakemodel/fakemodel.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;
using quillora::tests::enginenode::LocalManager;
using quillora::tests::fakemodel::FakeModel;
namespace fm = quillora::tests::fakemodel;

// Builds distinct, readable IDs from one byte. The fixed last byte keeps even Dev(0) from being
// the all-zero ID.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a[0] = b;
  a[31] = 1;
  return DeviceID(a);
}

// The connection facility's lines, debug included.
class Lines {
 public:
  // The handler is added once per process and finds the current collector through Sink(), so later
  // instances just swap the pointer. One collector can be live at a time: a second one would take
  // over the sink, and the first to be destroyed would clear it. The handler locks the same
  // non-recursive mutex, so nothing called while it is held here may log synchronously through
  // that handler.
  Lines() {
    static bool added = false;
    std::lock_guard lk(Mu());
    if (!added) {
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& m) {
        std::lock_guard lk(Mu());
        if (Sink()) Sink()->push_back(m);
      });
      added = true;
    }
    Log();
    logger::Default().SetDebug("connections", true);
    Sink() = &lines_;
  }
  // Clears the sink under the lock, so a service thread that is logging right now finishes its
  // push before lines_ is destroyed, and later messages are dropped. Tests declare Lines before
  // Node, so the node has stopped by the time this runs and its shutdown lines are still caught.
  ~Lines() {
    std::lock_guard lk(Mu());
    Sink() = nullptr;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int Count(std::string_view part) {
    std::lock_guard lk(Mu());
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Polls until at least n lines match, and is bounded by real time even in tests that run the
  // service on a manual clock. Lines pile up over a whole test, so to wait for a new one take
  // Count() before the action and wait for that number plus one.
  bool WaitCount(std::string_view part, int n, base::Duration bound = 10s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (Count(part) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::string All() {
    std::lock_guard lk(Mu());
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  // Returns a reference to the pointer, so that the constructor and destructor can assign through
  // it. Read or write it with Mu() held.
  static std::vector<std::string>*& Sink() {
    static std::vector<std::string>* s = nullptr;
    return s;
  }
  std::vector<std::string> lines_;
};

config::DeviceConfiguration Device(const DeviceID& id, std::vector<std::string> addrs = {}) {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  d.Addresses.assign(addrs.begin(), addrs.end());
  return d;
}

// Marks the list as present even when it is empty; ListenerCommitTable passes an empty list to end
// up with no listeners.
void SetListen(config::Configuration& c, std::vector<std::string> listen) {
  c.Options.RawListenAddresses.assign(listen.begin(), listen.end());
  c.Options.RawListenAddresses.SetPresent();
}

// Resolver for tests: a literal IP address comes back as it is, and a host name yields nothing
// without any lookup.
std::optional<std::string> LiteralsOnly(const std::string& host) {
  if (quillora::nat::IP::Parse(host)) return host;
  return std::nullopt;
}

// One engine instance's connection service with a fake model, served on
// a task of its own until Stop.
class Node {
 public:
  // Adds the node's own device to the configuration, so callers list just the peers. The model
  // gets its configuration before the service is built around it. Building the service already
  // creates its listeners, which is why ListenerCommitTable can inspect them without calling
  // Serve.
  Node(const DeviceID& id, config::Configuration c, ServiceOptions opts = {})
      : id(id), ev(events::NewLogger()) {
    c.Devices.push_back(Device(id));
    c.Version = config::CurrentVersion;  // nothing to migrate
    // Host names are never looked up: tests send nothing past loopback.
    if (!opts.resolve) opts.resolve = LiteralsOnly;
    cfg = config::Wrap("/nonexistent/config.xml", c, id, ev);
    model.SetConfig(cfg);
    svc = NewService(cfg, id, model, nullptr, nullptr, "bep/1.0", "talvorine", ev, std::move(opts));
  }
  ~Node() { Stop(); }
  // Reaches the concrete class for steps the interface does not offer. The reference cast throws
  // std::bad_cast if NewService returned some other type.
  service& S() { return dynamic_cast<service&>(*svc); }
  // `first` runs once the event bus serves, before the service starts.
  void Serve(const std::function<void()>& first = {}) {
    auto [c, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    evServed_ = std::async(std::launch::async, [this, c = c] { return ev->Serve(c); });
    cfgServed_ = std::async(std::launch::async, [this, c = c] { return cfg->Serve(c); });
    if (first) first();
    served_ = std::async(std::launch::async, [this, c = c] { return svc->Serve(c); });
  }
  // True when every task ended in time.
  bool Stop() {
    if (!cancel_) return true;
    cancel_();
    cancel_ = nullptr;
    bool ok = served_.wait_for(20s) == std::future_status::ready;
    cfgServed_.wait();
    evServed_.wait();
    model.CloseAll();
    return ok;
  }

  DeviceID id;
  events::LoggerPtr ev;
  config::WrapperPtr cfg;
  FakeModel model;
  // Declared after the model, configuration and event bus it was built with, so it is destroyed
  // before them.
  std::unique_ptr<Service> svc;

 private:
  // Set while the tasks run and null otherwise; Stop uses it as the running flag.
  base::CancelFunc cancel_;
  std::future<base::Status> served_, cfgServed_, evServed_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Installs the manager for the whole process. A Node is a local of the test body, so it is gone
  // before TearDown takes the manager away again.
  void SetUp() override { appext::SetMgr(mgr); }
  void TearDown() override { appext::SetMgr(nullptr); }
  std::shared_ptr<LocalManager> mgr = std::make_shared<LocalManager>();
};

// What the far end of a delivered stream sees: our hello (or nothing), then
// whether the stream was closed.
struct FarEnd {
  bool gotHello = false;
  bool closed = false;
};

// Plays the remote side of a stream. One real-time deadline covers both the hello and the read
// after it. The last read decides `closed`: zero bytes or an error other than a timeout means the
// service hung up, while a timeout or a byte of data means the stream is still open. The result of
// our own hello write is ignored because the service may already have closed the stream, which is
// a valid outcome here.
FarEnd Greet(base::Conn& far, bool sendHello, base::Duration wait = 5s) {
  FarEnd out;
  if (sendHello) {
    protocol::Hello h;
    h.DeviceName = "far";
    h.ClientName = "zidov";
    h.ClientVersion = "test";
    (void)protocol::WriteHello(far, protocol::HelloMessage(h));
  }
  (void)far.SetReadDeadline(base::RealClock().Now() + wait);
  auto h = protocol::ReadHello(far);
  out.gotHello = h.has_value();
  char b[1];
  auto r = far.Read(b);
  out.closed = !r ? !r.error().Timeout() : *r == 0;
  return out;
}

// Covers the whole path between two served nodes: listen, dial, hello, cluster configuration, a
// block request, status output and the address event. Only A has an address for its peer, so A
// must end up as the client and B as the server of the same link.
TEST_F(ServiceTest, TwoInstancesConnectOverQuil2) {
  Lines lines;
  const std::string urlA = "quil2://share.AAAA.0", urlB = "quil2://endpoint.BBBB.0";
  config::Configuration ca, cb;
  SetListen(ca, {urlA});
  SetListen(cb, {urlB});
  ca.Options.ReconnectIntervalS = 60;
  ca.Devices.push_back(Device(Dev(2), {urlB}));
  cb.Devices.push_back(Device(Dev(1)));  // known, dialled by A only
  mgr->Register(urlA, Dev(1));
  mgr->Register(urlB, Dev(2));
  Node a(Dev(1), ca), b(Dev(2), cb);
  events::SubscriptionPtr sub;
  b.Serve();
  // Subscribing inside the hook is what makes the poll near the end reliable: the event may be
  // published long before the test looks for it.
  a.Serve([&] { sub = a.ev->Subscribe(events::ListenAddressesChanged); });

  ASSERT_TRUE(a.model.WaitConnected(Dev(2), true)) << lines.All();
  ASSERT_TRUE(b.model.WaitConnected(Dev(1), true)) << lines.All();
  ASSERT_TRUE(a.model.WaitCount(fm::Call::kClusterConfig, 1)) << "no cluster configuration reached A";
  ASSERT_TRUE(b.model.WaitCount(fm::Call::kClusterConfig, 1)) << "no cluster configuration reached B";
  auto [conn, ok] = a.model.Connection(Dev(2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(conn->Type(), "quillora-client");
  EXPECT_EQ(conn->Priority(), 10);
  EXPECT_EQ(b.model.Connection(Dev(1)).first->Type(), "quillora-server");
  auto hello = a.model.RemoteHello(Dev(2));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ClientName, "zidov");

  // A block fetch over the link.
  ASSERT_TRUE(b.model.Store("f", "x", 0, "hello block"));
  // The 11 is the length of "hello block", so the request covers the stored block exactly.
  auto data = conn->Request(base::Background(), "f", "x", 0, 0, 11, "", 0, false);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "hello block");

  auto status = a.svc->ConnectionStatus();
  ASSERT_TRUE(status.contains(urlB));
  EXPECT_FALSE(status[urlB].Error);
  std::string js = ConnectionStatusJSON(status);
  EXPECT_NE(js.find("\"" + urlB + "\":{\"when\":\""), std::string::npos) << js;
  EXPECT_NE(js.find("\"error\":null"), std::string::npos) << js;
  EXPECT_EQ(ListenerStatusJSON(a.svc->ListenerStatus()),
            "{\"" + urlA + "\":{\"error\":null,\"lanAddresses\":[],\"wanAddresses\":[\"" + urlA + "\"]}}");

  auto e = sub->Poll(10s);
  ASSERT_TRUE(e) << "no ListenAddressesChanged event";
  auto* data2 = dynamic_cast<const events::MapData*>(e->Data.get());
  ASSERT_NE(data2, nullptr);
  EXPECT_EQ(std::get<std::string>(data2->values.at("address")), urlA);
  EXPECT_EQ(std::get<std::vector<std::string>>(data2->values.at("wan")), std::vector<std::string>{urlA});
  EXPECT_TRUE(std::get<std::vector<std::string>>(data2->values.at("lan")).empty());
  sub->Unsubscribe();

  EXPECT_TRUE(a.Stop()) << "A's tasks did not end";
  EXPECT_TRUE(b.Stop()) << "B's tasks did not end";
}

// Sends the accept loop one refused stream after another, then a good one, to show that refusals
// neither reach the model nor stop the loop. The second argument of Deliver is the name the remote
// side claims, and the service takes the peer's device ID from it.
TEST_F(ServiceTest, AcceptLoopRefusalsAndIdentity) {
  Lines lines;
  const std::string url = "quil2://share.SSSS.0";
  config::Configuration c;
  SetListen(c, {url});
  c.Devices.push_back(Device(Dev(2)));
  auto paused = Device(Dev(3));
  paused.Paused = true;
  c.Devices.push_back(paused);
  auto fenced = Device(Dev(4));
  // The delivered stream's address lies outside this range, so the device is refused although it
  // is configured.
  fenced.AllowedNetworks = {"10.0.0.0/8"};
  c.Devices.push_back(fenced);
  // Device 5 is both configured and on the ignore list; its case expects the ignore list to win.
  c.Devices.push_back(Device(Dev(5)));
  config::ObservedDevice ignored;
  ignored.ID = Dev(5);
  c.IgnoredDevices.push_back(ignored);
  mgr->Register(url, Dev(1));
  Node n(Dev(1), c);
  n.Serve();

  struct Case {
    // A null `line` means that the case checks only what the remote side sees, with no log text to
    // wait for.
    const char* name;
    std::string serverName;
    bool helloSent;  // we send ours only to an identified peer
    const char* line;
  };
  std::vector<Case> cases = {
      {"own ID", Dev(1).String(), false, "Connected to myself"},
      {"empty name", "", false, nullptr},
      {"not an ID", "not-an-id", false, nullptr},
      {"all-zero ID", DeviceID().String(), false, nullptr},
      {"unknown device", Dev(6).String(), true, "rejected: unknown device"},
      {"paused", Dev(3).String(), true, "rejected: device is paused"},
      {"outside allowed networks", Dev(4).String(), true, "rejected: network not allowed"},
      {"ignored", Dev(5).String(), true, "rejected: device is ignored"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Counted before delivery, so that the wait below cannot be satisfied by a line from an
    // earlier case.
    int before = tc.line ? lines.Count(tc.line) : 0;
    auto far = mgr->Deliver(url, tc.serverName);
    ASSERT_TRUE(far) << "the listener took nothing";
    FarEnd got = Greet(**far, true);
    EXPECT_EQ(got.gotHello, tc.helloSent);
    EXPECT_TRUE(got.closed);
    if (tc.line) {
      EXPECT_TRUE(lines.WaitCount(tc.line, before + 1)) << lines.All();
    }
  }
  EXPECT_EQ(n.model.Added(), 0);

  // A known device gets through, and the next one is served as usual.
  auto far = mgr->Deliver(url, Dev(2).String());
  ASSERT_TRUE(far);
  ASSERT_TRUE(protocol::ExchangeHello(**far, protocol::HelloMessage(protocol::Hello{})));
  EXPECT_TRUE(n.model.WaitConnected(Dev(2), true));
  EXPECT_TRUE(n.Stop());
}

// Holds one peer silent in its hello while eight others connect. If greetings were handled one
// after another, the others would be stuck behind device 2 until the 3 s hello limit ran out.
TEST_F(ServiceTest, SilentPeerDelaysOnlyItself) {
  Lines lines;
  const std::string url = "quil2://share.SSSS.0";
  config::Configuration c;
  SetListen(c, {url});
  for (uint8_t i = 2; i <= 10; i++) c.Devices.push_back(Device(Dev(i)));
  mgr->Register(url, Dev(1));
  ServiceOptions opts;
  opts.helloLimit = 3s;
  Node n(Dev(1), c, opts);
  n.Serve();

  auto silent = mgr->Deliver(url, Dev(2).String());
  ASSERT_TRUE(silent);
  // Keeps the far ends referenced while the model is checked, so these connections are not dropped
  // from the test's side.
  std::vector<base::ConnPtr> others;
  for (uint8_t i = 3; i <= 10; i++) {
    auto far = mgr->Deliver(url, Dev(i).String());
    ASSERT_TRUE(far) << "device " << int(i) << " waited for the silent one";
    ASSERT_TRUE(protocol::ExchangeHello(**far, protocol::HelloMessage(protocol::Hello{})));
    others.push_back(*far);
  }
  for (uint8_t i = 3; i <= 10; i++) EXPECT_TRUE(n.model.WaitConnected(Dev(i), true)) << int(i);
  // No failure line yet means that the eight others got through while the silent peer was still
  // waiting, not because it had been dropped first.
  EXPECT_EQ(lines.Count("Failed to exchange Hello messages"), 0) << "the silent peer was dropped too early";

  // Still sends no hello, so the peer stays silent. Waiting up to 10 s leaves ample room for the 3
  // s limit to close the stream, and our own hello is expected to have arrived before that.
  FarEnd got = Greet(**silent, false, 10s);
  EXPECT_TRUE(got.gotHello);
  EXPECT_TRUE(got.closed) << "the silent peer was not closed at the hello limit";
  EXPECT_TRUE(lines.WaitCount("Failed to exchange Hello messages with " + Dev(2).String(), 1)) << lines.All();
  EXPECT_TRUE(n.Stop());
}

// A TLS-style connection identified by its one certificate.
class certConn final : public tlsConn {
 public:
  certConn(base::ConnPtr c, std::string cert) : c_(std::move(c)), cert_(std::move(cert)) {}
  base::Result<size_t> Read(std::span<char> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  base::Status Close() override { return c_->Close(); }
  base::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  // Reports a finished handshake with exactly one certificate. The peer's device ID comes from
  // that string, so a test gets a matching device by passing the same string to
  // protocol::NewDeviceID.
  TLSConnectionState ConnectionState() const override {
    TLSConnectionState s;
    s.HandshakeComplete = true;
    s.Version = 0x304;
    s.PeerCertificates = {cert_};
    return s;
  }

 private:
  base::ConnPtr c_;
  std::string cert_;
};

// Feeds ready-made connections from one peer into the accept loop and checks which of them is
// kept. A lower number is the better priority. Between equal ones, age and the side that dialled
// decide, with ages measured on the manual clock so that the 10 s rule can be tested exactly.
TEST_F(ServiceTest, PriorityWeighing) {
  Lines lines;
  base::ManualClock clock;
  const DeviceID peer = protocol::NewDeviceID("peer certificate");
  config::Configuration c;
  c.Devices.push_back(Device(peer));
  ServiceOptions opts;
  // The service keeps using this clock through a pointer, so the clock is declared before the Node
  // and outlives it. The same holds for the dialer and listener tables in the tests below.
  opts.clock = &clock;
  Node n(Dev(1), c, opts);
  n.Serve();

  std::vector<base::ConnPtr> fars;
  // Queues one end of an in-memory pair just as a dialer or listener would. The far side must
  // answer the hello on a separate thread, since the accept loop does its half of the exchange
  // while this thread is waiting. The far ends stay in `fars` so that a kept connection is not
  // closed from the test's side.
  auto offer = [&](connType type, int prio) {
    auto [mine, far] = base::ConnPair();
    fars.push_back(far);
    auto hello = std::async(std::launch::async, [far = far] {
      return protocol::ExchangeHello(*far, protocol::HelloMessage(protocol::Hello{}));
    });
    internalConn ic = newInternalConn(std::make_shared<certConn>(mine, "peer certificate"), type, prio, clock);
    EXPECT_TRUE(n.S().conns().SendFor(ic, 10s)) << "the accept loop took nothing";
    EXPECT_EQ(hello.wait_for(10s), std::future_status::ready);
  };
  struct Step {
    const char* name;
    connType type;
    int prio;
    base::Duration advance;  // before the step
    int added;               // connections handed over after it
    const char* line;
  };
  // Of two equal connections, both ends keep the one the device with the
  // smaller ID dialled.
  const bool peerSmaller = peer < Dev(1);
  const connType bySmaller = peerSmaller ? connTypeTCPServer : connTypeTCPClient;
  const connType byLarger = peerSmaller ? connTypeTCPClient : connTypeTCPServer;
  // The steps build on each other. In clock time they run at 0, 0, 5, 6, 7 and 18 s. The third
  // meets a connection 5 s old and is refused; the fourth replaces that one at 6 s because of who
  // dialled. The fifth finds the new one 1 s old and loses. The last finds it 12 s old, past the
  // 10 s mark, and wins although the larger ID dialled it.
  std::vector<Step> steps = {
      {"first over a relay", connTypeRelayClient, 200, 0s, 1, nullptr},
      {"better one replaces it", byLarger, 10, 0s, 2, "Switching connections"},
      {"equal one within 10 s is refused", byLarger, 10, 5s, 2, "Connected to already connected device"},
      {"equal one the smaller ID dialled replaces one the larger dialled", bySmaller, 10, 1s, 3,
       "Switching connections"},
      {"equal one the larger ID dialled is refused", byLarger, 10, 1s, 3, "Connected to already connected device"},
      {"equal one after 10 s replaces", byLarger, 10, 11s, 4, "Switching connections"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    int before = s.line ? lines.Count(s.line) : 0;
    clock.Advance(s.advance);
    offer(s.type, s.prio);
    if (s.line) {
      EXPECT_TRUE(lines.WaitCount(s.line, before + 1)) << lines.All();
    }
    // The log line can appear before the model has received the connection, so give the count time
    // to catch up. For a refused step the count is right already and the loop ends at once.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (n.model.Added() < s.added && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(n.model.Added(), s.added);
    // A replacement must also remove the old connection from the model, so one is left after each
    // step.
    EXPECT_EQ(n.model.NumConnections(), 1);
  }
  EXPECT_EQ(n.model.Connection(peer).first->Type(), String(byLarger));
  EXPECT_TRUE(n.Stop());
}

// A transport of the tests: its dials are recorded on the manual clock
// and fail, or succeed over an in-memory pair when told to.
class recordingDialer final : public genericDialer {
 public:
  // Shared by the test and the dialers made for it, which run on the service's threads. Hold `mu`
  // for access once the service may be dialling.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, base::TimePoint>> dials;
    bool succeed = false;
    std::vector<base::ConnPtr> fars;
    size_t Count() {
      std::lock_guard lk(mu);
      return dials.size();
    }
  };
  recordingDialer(std::shared_ptr<Log> log, base::Clock& clock) : log_(std::move(log)), clock_(clock) {}
  // Records the attempt before deciding its outcome, so refused dials count too. On success the
  // far end is parked in the log, where it keeps the link open until a test closes it. The
  // connection reports TCP client type and priority 10 whatever priority its factory was given.
  base::Result<internalConn> Dial(const base::ContextPtr&, const DeviceID&, const util::URL& uri) override {
    std::lock_guard lk(log_->mu);
    log_->dials.emplace_back(uri.String(), clock_.Now());
    if (!log_->succeed) return base::Fail(base::Error("refused"));
    auto [a, b] = base::ConnPair();
    log_->fars.push_back(b);
    return newInternalConn(std::make_shared<certConn>(a, "x"), connTypeTCPClient, 10, clock_);
  }
  // Spaces normal redials of an address 60 s apart. The schedules in the connect loop tests are
  // worked out from this value.
  base::Duration RedialFrequency() const override { return 60s; }

 private:
  std::shared_ptr<Log> log_;
  base::Clock& clock_;
};

class recordingFactory final : public dialerFactory {
 public:
  recordingFactory(std::shared_ptr<recordingDialer::Log> log, base::Clock& clock, int prio)
      : log_(std::move(log)), clock_(clock), prio_(prio) {}
  bool AlwaysWAN() const override { return false; }
  // Hands the same log to each new dialer, so dials add up in one list however many dialers the
  // service creates.
  genericDialerPtr New(const config::OptionsConfiguration&, TLSConfig) const override {
    return std::make_shared<recordingDialer>(log_, clock_);
  }
  int Priority() const override { return prio_; }
  std::string String() const override { return "Recording Dialer"; }
  base::Status Valid(const config::Configuration&) const override { return base::Ok(); }

 private:
  std::shared_ptr<recordingDialer::Log> log_;
  base::Clock& clock_;
  int prio_;
};

// Steps the connect loop through its passes on the manual clock and compares the exact seconds at
// which it dialled. The dialer refuses each attempt, so the device stays unconnected and the loop
// keeps trying.
TEST_F(ServiceTest, ConnectLoopPasses) {
  Lines lines;
  base::ManualClock clock;
  auto log = std::make_shared<recordingDialer::Log>();
  dialerFactoryTable dialers{{"rec", std::make_shared<recordingFactory>(log, clock, 10)}};
  listenerFactoryTable listeners;
  config::Configuration c;
  c.Devices.push_back(Device(Dev(2), {"rec://peer:1"}));
  ServiceOptions opts;
  opts.clock = &clock;
  // The NAT service's timers stay off the loop's clock, so that the one
  // timer there is the loop's sleep.
  base::ManualClock natClock;
  opts.nat.clock = &natClock;
  opts.dialers = &dialers;
  opts.listeners = &listeners;
  opts.resolve = [](const std::string&) { return std::nullopt; };
  Node n(Dev(1), c, opts);
  const base::TimePoint start = clock.Now();
  n.Serve();

  // Sleeps between passes: ramp-up 5, 5, 5, 8, 16, 32; then the address's
  // next dial time (39 + 60) decides.
  const std::vector<base::Duration> sleeps = {0s, 5s, 5s, 5s, 8s, 16s, 32s, 28s};
  const std::vector<int> dialAt = {0, 5, 10, 15, 23, 39, 99};
  for (size_t pass = 0; pass < sleeps.size(); pass++) {
    // Wait until the loop has set its sleep timer before moving the clock. Advancing earlier would
    // leave the timer to be set from the later time, and the schedule would shift.
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the connect loop did not go to sleep before pass " << pass;
    int lines0 = lines.Count("Next connection loop in");
    clock.Advance(sleeps[pass]);
    // The first pass runs as soon as the service starts, so this round just confirms that the loop
    // went to sleep after it.
    if (pass == 0) continue;
    ASSERT_TRUE(lines.WaitCount("Next connection loop in", lines0 + 1)) << "pass " << pass << " did not run";
  }
  // Once the loop sleeps again its last pass is complete, so the dial at 99 s has been recorded.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  std::vector<int> got;
  {
    std::lock_guard lk(log->mu);
    for (auto& [addr, at] : log->dials) got.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(at - start).count()));
  }
  EXPECT_EQ(got, dialAt);
  EXPECT_EQ(lines.Count("Not dialing " + Dev(2).String() + " via rec://peer:1 as it's not time yet"), 1);
  auto st = n.svc->ConnectionStatus();
  ASSERT_TRUE(st.contains("rec://peer:1"));
  EXPECT_EQ(st["rec://peer:1"].Error, std::optional<std::string>("refused"));

  // A changed address list wakes the loop at once; a changed name does not.
  int passes = lines.Count("Next connection loop in");
  // The clock stands still from here on, so a further pass can come only from the configuration
  // change and not from the sleep running out.
  auto w = n.cfg->Modify([](config::Configuration& cfg) {
    for (auto& d : cfg.Devices) {
      if (d.DeviceID == Dev(2)) d.Addresses = {"rec://other:2", "rec://peer:1"};
    }
  });
  ASSERT_TRUE(w);
  (*w)->Wait();
  EXPECT_TRUE(lines.WaitCount("Next connection loop in", passes + 1)) << "the loop slept through an address change";
  EXPECT_TRUE(lines.WaitCount("dialing " + Dev(2).String() + " rec://other:2 error: refused", 1))
      << "the new address was not dialled at once";
  EXPECT_TRUE(n.Stop());
}

// Two connections one device dialled can finish their hellos in opposite
// orders at the two ends, and each end would keep a different one. The
// loop dials a device again only once its last connection was weighed.
TEST_F(ServiceTest, NoSecondDialWhileTheFirstIsGreeted) {
  Lines lines;
  base::ManualClock clock;
  auto log = std::make_shared<recordingDialer::Log>();
  // Set before the node is served, so no dialer can be reading it yet and the lock is not needed.
  log->succeed = true;
  dialerFactoryTable dialers{{"rec", std::make_shared<recordingFactory>(log, clock, 10)}};
  listenerFactoryTable listeners;
  config::Configuration c;
  c.Devices.push_back(Device(Dev(2), {"rec://peer:1"}));
  ServiceOptions opts;
  opts.clock = &clock;
  base::ManualClock natClock;
  opts.nat.clock = &natClock;
  opts.dialers = &dialers;
  opts.listeners = &listeners;
  opts.resolve = [](const std::string&) { return std::nullopt; };
  opts.helloLimit = 1h;  // the far end stays silent until the test closes it
  Node n(Dev(1), c, opts);
  n.Serve();

  // Each step lets one pass run, past the address's redial time.
  auto pass = [&](const char* what) {
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the connect loop did not go to sleep " << what;
    int passes = lines.Count("Next connection loop in");
    clock.Advance(61s);
    ASSERT_TRUE(lines.WaitCount("Next connection loop in", passes + 1)) << "no pass " << what;
  };
  pass("after the first dial");
  // The address was due again after 61 s, so a count still at one shows that the unfinished
  // greeting held the dial back.
  EXPECT_EQ(log->Count(), 1u) << "dialled again while the first connection was greeted";
  pass("later");
  EXPECT_EQ(log->Count(), 1u);
  // Ramp-up passes may run back to back once the clock jumps: at least
  // the two asked for skipped the device.
  EXPECT_GE(lines.Count("Not dialing " + Dev(2).String() + " as a connection to it is still being set up"), 2);

  // The hello fails: the device is dialled again.
  {
    // Closing the far end makes the pending hello fail at once, without waiting for the one-hour
    // limit.
    std::lock_guard lk(log->mu);
    ASSERT_EQ(log->fars.size(), 1u);
    (void)log->fars[0]->Close();
  }
  ASSERT_TRUE(lines.WaitCount("Failed to exchange Hello messages", 1)) << lines.All();
  // The failure line may be logged slightly before the device is free to be dialled again, so a
  // pass or more may still skip it. Up to 20 passes are allowed, ending with the second dial.
  for (int i = 0; i < 20 && log->Count() < 2; i++) pass("after the hello failed");
  EXPECT_EQ(log->Count(), 2u);
  EXPECT_TRUE(n.Stop());
}

// Checks how addresses become dial targets and how targets of equal priority are dialled as a
// group. Six addresses give four targets: "dynamic" adds nothing here, and the unknown scheme
// leaves an error in the connection status instead.
TEST_F(ServiceTest, DialParallelGroups) {
  base::ManualClock clock;
  auto lan = std::make_shared<recordingDialer::Log>();
  lan->succeed = true;
  auto wan = std::make_shared<recordingDialer::Log>();
  wan->succeed = true;
  dialerFactoryTable dialers{{"lan", std::make_shared<recordingFactory>(lan, clock, 10)},
                             {"wan", std::make_shared<recordingFactory>(wan, clock, 10)},
                             {"slow", std::make_shared<recordingFactory>(wan, clock, 200)}};
  listenerFactoryTable listeners;
  config::Configuration c;
  // The malformed entry must not keep the valid network after it from being used.
  c.Options.AlwaysLocalNets = {"bad", "192.168.7.0/24"};
  auto d = Device(Dev(2), {"wan://8.8.8.8:1", "lan://192.168.7.5:1", "lan://192.168.7.6:1", "slow://9.9.9.9:1",
                           "dynamic", "nope://x"});
  c.Devices.push_back(d);
  ServiceOptions opts;
  opts.clock = &clock;
  opts.dialers = &dialers;
  opts.listeners = &listeners;
  opts.resolve = LiteralsOnly;
  Node n(Dev(1), c, opts);  // not served: the steps are called directly
  service& s = n.S();
  service::nextDialMap next;
  auto cfg = n.cfg->RawCopy();
  // The last argument is the priority cutoff. The largest 32-bit value cuts off nothing, so all
  // usable addresses come back.
  auto targets = s.resolveDialTargets(base::Background(), clock.Now(), cfg, d, next, true, 2147483647);
  ASSERT_EQ(targets.size(), 4u) << "dynamic without a finder adds nothing; an unknown scheme is skipped";
  std::map<std::string, int> prio;
  for (auto& t : targets) prio[t.addr] = t.priority;
  // The factory's priority is 10 for both "lan" and "wan"; the local network match lowers the
  // former to 9, which puts the two LAN addresses in a group of their own ahead of the rest.
  EXPECT_EQ(prio["lan://192.168.7.5:1"], 9) << "the LAN bonus";
  EXPECT_EQ(prio["wan://8.8.8.8:1"], 10);
  EXPECT_EQ(prio["slow://9.9.9.9:1"], 200);
  EXPECT_EQ(n.svc->ConnectionStatus()["nope://x"].Error, std::optional<std::string>("unknown address scheme \"nope\""));

  auto conn = s.dialParallel(base::Background(), Dev(2), targets);
  ASSERT_TRUE(conn);
  // dialParallel may return with the first success while the second dial of the group is still on
  // its way, so wait for both to be recorded.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (lan->Count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(lan->Count(), 2u) << "the whole best group is dialled";
  EXPECT_EQ(wan->Count(), 0u) << "worse groups are never started once one succeeds";
  // The group's second success is closed.
  auto end = std::chrono::steady_clock::now() + 10s;
  int closedFars = 0;
  // Probes each far end with a 1 ms read. A closed peer gives zero bytes and is counted; the
  // winner's far end is still open, so its read times out with an error and is not. The count
  // restarts each round because the loser may be closed a little later.
  while (std::chrono::steady_clock::now() < end) {
    closedFars = 0;
    std::lock_guard lk(lan->mu);
    for (auto& f : lan->fars) {
      (void)f->SetReadDeadline(base::RealClock().Now() + 1ms);
      char b[1];
      auto r = f->Read(b);
      closedFars += r && *r == 0;
    }
    if (closedFars == 1) break;
  }
  EXPECT_EQ(closedFars, 1) << "exactly the losing connection is closed";
  (void)conn->Close();

  // Cutoff: the LAN bonus comes after it, so a device connected at 10 is
  // dialled on nothing; one connected over a relay (200) on everything
  // better.
  service::nextDialMap next2;
  EXPECT_TRUE(s.resolveDialTargets(base::Background(), clock.Now(), cfg, d, next2, true, 10).empty());
  auto better = s.resolveDialTargets(base::Background(), clock.Now(), cfg, d, next2, true, 200);
  // The two LAN addresses and the WAN one have 10, which is below 200. The slow one has 200
  // itself, and equal is not better, so it is left out.
  EXPECT_EQ(better.size(), 3u);
}

// Checks which listen addresses get a listener and how configuration changes start and stop them.
// The node is not served; listeners are created while the service is built and changed by calling
// CommitConfiguration directly.
TEST_F(ServiceTest, ListenerCommitTable) {
  Lines lines;
  config::Configuration c;
  // Of the seven entries just the first gets a listener. The second differs in the case of its
  // scheme alone and is refused as not canonical rather than treated as a duplicate.
  SetListen(c, {"quil2://share.A.0", "QUIL2://share.A.0", "tcp://1.2.3.4:22000", "kcp://1.2.3.4:1",
                "quic://1.2.3.4:1", "relay://1.2.3.4:1", "%%bad"});
  Node n(Dev(1), c);
  auto status = n.svc->ListenerStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status.contains("quil2://share.A.0"));
  EXPECT_EQ(lines.Count("Skipping malformed listener URL \"QUIL2://share.A.0\" (not canonical)"), 1);
  EXPECT_EQ(lines.Count("Listener for tcp://1.2.3.4:22000: unknown address scheme \"tcp\""), 1);
  EXPECT_EQ(lines.Count("Listener for kcp://1.2.3.4:1: unsupported protocol: deprecated"), 1);
  EXPECT_EQ(lines.Count("Listener for quic://1.2.3.4:1: unsupported protocol: disabled at build time"), 1);
  EXPECT_EQ(lines.Count("Listener for relay://1.2.3.4:1: unsupported protocol: disabled by configuration"), 1);
  EXPECT_EQ(lines.Count("Skipping malformed listener URL \"%%bad\":"), 1);
  EXPECT_EQ(n.svc->NATType(), "unknown");
  EXPECT_EQ(n.svc->ExternalAddresses(), std::vector<std::string>{"quil2://share.A.0"});
  EXPECT_EQ(n.svc->AllAddresses(), std::vector<std::string>{"quil2://share.A.0"});

  service& s = n.S();
  auto cur = n.cfg->RawCopy();
  int starting = lines.Count("Starting listener");
  s.CommitConfiguration(cur, cur);
  EXPECT_EQ(lines.Count("Starting listener"), starting) << "the same configuration twice starts nothing";
  EXPECT_EQ(lines.Count("Stopping listener"), 0);

  auto without = cur;
  SetListen(without, {});
  s.CommitConfiguration(cur, without);
  EXPECT_EQ(lines.Count("Stopping listener quil2://share.A.0"), 1);
  EXPECT_TRUE(n.svc->ListenerStatus().empty());
  EXPECT_EQ(n.svc->NATType(), "unknown");
  s.CommitConfiguration(without, cur);
  // The second start of this address: the first happened when the service was built.
  EXPECT_EQ(lines.Count("Starting listener quil2://share.A.0"), 2);

  // Relays switched on and off again: the relay listener comes and goes.
  auto relays = cur;
  relays.Options.RelaysEnabled = true;
  s.CommitConfiguration(cur, relays);
  // The quil2 listener plus the relay one. The relay address was in the list from the start and
  // was held back by the option alone; the other refused entries stay refused.
  EXPECT_EQ(n.svc->ListenerStatus().size(), 2u);
  s.CommitConfiguration(relays, cur);
  EXPECT_EQ(lines.Count("Stopping listener relay://1.2.3.4:1"), 1);
  EXPECT_EQ(n.svc->ListenerStatus().size(), 1u);
}

// Covers two pieces of bookkeeping on the manual clock: the per-device limit on warnings, and the
// stored result of the last dial of each address.
TEST_F(ServiceTest, WarningsPerDeviceAndDialStatus) {
  Lines lines;
  base::ManualClock clock;
  // The warning table is the process's: a device of this run's own.
  static int run = 0;
  const DeviceID dev = protocol::NewDeviceID("warnings " + std::to_string(run++));
  config::Configuration c;
  c.Devices.push_back(Device(dev));
  ServiceOptions opts;
  opts.clock = &clock;
  Node n(Dev(1), c, opts);
  service& s = n.S();

  s.warningFor(dev, "test warning 1");
  clock.Advance(14min);
  // At 14 minutes this one is suppressed, and it must not restart the interval: the next comes 15
  // minutes after the first but just 1 minute after this one, and is expected to show. The limit
  // thus runs from the last warning that was logged, and exactly 15 minutes is enough.
  s.warningFor(dev, "test warning 2");
  clock.Advance(1min);
  s.warningFor(dev, "test warning 3");
  EXPECT_EQ(lines.Count("test warning 1"), 1);
  EXPECT_EQ(lines.Count("test warning 2"), 0) << "a second warning within 15 minutes";
  EXPECT_EQ(lines.Count("test warning 3"), 1);
  // Removing the device forgets it: its next warning shows at once.
  auto cur = n.cfg->RawCopy();
  auto removed = cur;
  std::erase_if(removed.Devices, [&](const auto& d) { return d.DeviceID == dev; });
  // The clock has not moved since the third warning, so the fourth can show only because the
  // removal cleared the device's entry.
  s.CommitConfiguration(cur, removed);
  s.CommitConfiguration(removed, cur);
  s.warningFor(dev, "test warning 4");
  EXPECT_EQ(lines.Count("test warning 4"), 1);

  s.setConnectionStatus("quil2://x.y.0", std::nullopt);
  auto before = s.ConnectionStatus()["quil2://x.y.0"];
  EXPECT_FALSE(before.Error);
  EXPECT_EQ(before.When, clock.Now());
  // One and a half seconds, so that the later check can tell truncated times from exact ones: the
  // new status is stamped 1 s after the old one, not 1.5 s.
  clock.Advance(1500ms);
  // The cancellation is the cause wrapped inside another error, so it has to be recognised through
  // the wrapping and not by the outer text.
  s.setConnectionStatus("quil2://x.y.0", base::Error("dial: stopped", base::ErrCanceled()));
  EXPECT_EQ(s.ConnectionStatus()["quil2://x.y.0"].When, before.When) << "a cancelled dial keeps the old status";
  s.setConnectionStatus("quil2://x.y.0", base::Error("refused"));
  auto after = s.ConnectionStatus()["quil2://x.y.0"];
  EXPECT_EQ(after.Error, std::optional<std::string>("refused"));
  EXPECT_EQ(after.When, before.When + 1s) << "whole seconds";
}

}  // namespace
}  // namespace talvorine::connections

namespace talvorine::connections {
namespace {

// One pass of dialDevices with dials that succeed: the order in which the
// devices reach the accept loop, and how many, under the connection limits.
class DialPass : public ::testing::Test {
 protected:
  // Runs a single pass on an unserved node and returns the devices in the order they were dialled.
  // The order comes from the dialer's log: each recorded URL is matched to the device that has it
  // as its first address, so those addresses must differ. The node's own device has no address and
  // is passed over.
  std::vector<DeviceID> Pass(config::Configuration c, std::map<DeviceID, DeviceStatisticsEntry> stats) {
    auto log = std::make_shared<recordingDialer::Log>();
    log->succeed = true;
    dialerFactoryTable dialers{{"rec", std::make_shared<recordingFactory>(log, clock, 10)}};
    listenerFactoryTable listeners;
    ServiceOptions opts;
    opts.clock = &clock;
    opts.dialers = &dialers;
    opts.listeners = &listeners;
    opts.resolve = LiteralsOnly;
    Node n(Dev(1), c, opts);
    for (auto& [id, st] : stats) n.model.SetStatistics(id, st);
    // Stands in for the accept loop until the pass is over.
    size_t taken = 0;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Receives and closes what the pass hands over, until the context is cancelled. The
    // connections do not go on to the model, so it still has none when the pass ends.
    auto taker = std::async(std::launch::async, [&, ctx = ctx] {
      while (auto ic = n.S().conns().Receive(*ctx)) {
        taken++;
        (void)ic->Close();
      }
    });
    service::nextDialMap next;
    auto cfg = n.cfg->RawCopy();
    n.S().dialDevices(base::Background(), clock.Now(), cfg, n.S().bestDialerPriority(cfg), next, true);
    // Cancel after the pass has returned, then wait. The wait ends the receiver's thread, which
    // makes `taken` safe to read and complete for the comparison below.
    cancel();
    taker.wait();
    std::vector<DeviceID> dialled;
    std::lock_guard lk(log->mu);
    for (auto& [url, at] : log->dials) {
      for (const auto& d : cfg.Devices) {
        if (!d.Addresses.empty() && d.Addresses[0] == url) dialled.push_back(d.DeviceID);
      }
    }
    EXPECT_EQ(taken, dialled.size()) << "every dialled connection reached the accept loop";
    return dialled;
  }

  // Numbering starts at Dev(2) because Dev(1) is the node itself. Each device gets an address of
  // its own, which Pass needs to map dials back to devices.
  static config::Configuration Devices(int n) {
    config::Configuration c;
    for (int i = 0; i < n; i++) {
      c.Devices.push_back(Device(Dev(uint8_t(2 + i)), {"rec://peer" + std::to_string(i) + ":1"}));
    }
    return c;
  }

  base::ManualClock clock;
};

// Checks the dial order against the fake statistics, which hold the time a device was last seen
// and a figure for how long its connection lasted.
TEST_F(DialPass, OrderBySeenAndLifetime) {
  auto c = Devices(3);
  base::TimePoint now = clock.Now();
  auto order = Pass(c, {{Dev(2), {now - 24h, 100}},    // yesterday, long-lived
                        {Dev(3), {now - 1min, 2}},     // a minute ago, short-lived
                        {Dev(4), {now - 1h, 100}}});   // an hour ago, long-lived
  // Long-lived devices come first, the most recently seen ahead: one hour, then one day. The
  // short-lived one is last although it was seen a minute ago.
  EXPECT_EQ(order, (std::vector<DeviceID>{Dev(4), Dev(2), Dev(3)}));

  // Devices not seen for 7 days come after every recent one.
  auto c5 = Devices(5);
  order = Pass(c5, {{Dev(2), {now - 8 * 24h, 100}},
                    {Dev(3), {now - 2h, 100}},
                    {Dev(4), {now - 9 * 24h, 100}},
                    {Dev(5), {now - 1h, 100}},
                    {Dev(6), {now - 30 * 24h, 100}}});
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], Dev(5));
  EXPECT_EQ(order[1], Dev(3));
  // Compared as a set, so the order among the three stale devices is left open.
  std::set<DeviceID> tail(order.begin() + 2, order.end());
  EXPECT_EQ(tail, (std::set<DeviceID>{Dev(2), Dev(4), Dev(6)}));
}

// Zero means no limit, and when both limits are set the smaller one decides: {3, 2} and {2, 3}
// both stop after two of the four devices. The model gains no connection during the pass, so the
// limit has to count the connections made in the pass itself.
TEST_F(DialPass, ConnectionLimits) {
  struct Case {
    int64_t enough, max;
    size_t dials;
  } cases[] = {{0, 0, 4}, {2, 0, 2}, {0, 1, 1}, {3, 2, 2}, {2, 3, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "enough " << tc.enough << " max " << tc.max);
    auto c = Devices(4);
    c.Options.ConnectionLimitEnough = tc.enough;
    c.Options.ConnectionLimitMax = tc.max;
    EXPECT_EQ(Pass(c, {}).size(), tc.dials);
  }
}

}  // namespace
}  // namespace talvorine::connections

namespace talvorine::connections {
namespace {

// A peer of an older protocol generation: one warning, then silence for 15
// minutes, and a warning at once again after the device was removed and
// added back.
TEST_F(ServiceTest, OlderProtocolWarnsOncePerDevice) {
  Lines lines;
  static int run = 0;
  const DeviceID old = protocol::NewDeviceID("older peer " + std::to_string(run++));
  const std::string url = "quil2://share.SSSS.0";
  config::Configuration c;
  SetListen(c, {url});
  c.Devices.push_back(Device(old));
  mgr->Register(url, Dev(1));
  Node n(Dev(1), c);
  n.Serve();

  // The whole expected text, built from the protocol's own error message, so that lines about
  // other failures do not count.
  const std::string warning = "Connecting to " + old.String() + " (pipe-a): " + protocol::ErrOlderProtocol().Text();
  auto offerOld = [&] {
    auto far = mgr->Deliver(url, old.String());
    ASSERT_TRUE(far);
    // The magic of an older generation, then nothing of use.
    ASSERT_TRUE(base::WriteAll(**far, std::string("\x9F\x79\xBC\x40\x00\x00", 6)));
    FarEnd got = Greet(**far, false);
    EXPECT_TRUE(got.closed);
  };
  offerOld();
  ASSERT_TRUE(lines.WaitCount(warning, 1)) << lines.All();
  offerOld();
  // The second refusal is logged as done by the next connection's line.
  auto ok = mgr->Deliver(url, "");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Greet(**ok, false).closed);
  EXPECT_EQ(lines.Count(warning), 1) << "a second warning within 15 minutes";

  auto cur = n.cfg->RawCopy();
  auto removed = cur;
  std::erase_if(removed.Devices, [&](const auto& d) { return d.DeviceID == old; });
  // Commits straight to the service, leaving the node's configuration wrapper unchanged. The
  // device is therefore still known when it connects again, and what differs is the service's
  // memory of having warned about it.
  n.S().CommitConfiguration(cur, removed);
  n.S().CommitConfiguration(removed, cur);
  offerOld();
  EXPECT_TRUE(lines.WaitCount(warning, 2)) << "re-added device's first warning was held back";
  EXPECT_TRUE(n.Stop());
}

}  // namespace
}  // namespace talvorine::connections

namespace talvorine::connections {
namespace {

// The device goes from the configuration while its connection is being
// accepted: the connection is closed instead of reaching the model.
TEST_F(ServiceTest, DeviceRemovedDuringAccept) {
  Lines lines;
  const std::string url = "quil2://share.SSSS.0";
  config::Configuration c;
  SetListen(c, {url});
  c.Devices.push_back(Device(Dev(2)));
  mgr->Register(url, Dev(1));
  Node n(Dev(1), c);
  n.Serve();
  // Installed before the stream is delivered, so no connection can slip past it. Waiting for the
  // removal to be committed matters: when the hook returns, the service must already find the
  // device gone.
  n.model.OnAccept([&](const DeviceID& id) {
    auto w = n.cfg->RemoveDevice(id);
    ASSERT_TRUE(w);
    (*w)->Wait();
  });
  auto far = mgr->Deliver(url, Dev(2).String());
  ASSERT_TRUE(far);
  FarEnd got = Greet(**far, true);
  // The hello is exchanged before the removal takes effect, so the peer sees it and then the
  // close.
  EXPECT_TRUE(got.gotHello);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(lines.WaitCount("Device " + Dev(2).String() + " removed from config during connection attempt at", 1))
      << lines.All();
  EXPECT_EQ(n.model.Added(), 0);
  EXPECT_TRUE(n.Stop());
}

}  // namespace
}  // namespace talvorine::connections

namespace talvorine::connections {
namespace {

// A listener that cannot bind its first `failures` times, then serves
// until stopped; every start is recorded on the service's clock.
class flakyListener final : public genericListener {
 public:
  // Kept outside the listener because the service creates the listener through the factory; the
  // test holds the other reference and can read the starts while the listener runs.
  struct Starts {
    std::mutex mu;
    std::vector<base::TimePoint> at;
    int failures = 3;
    size_t Count() {
      std::lock_guard lk(mu);
      return at.size();
    }
  };
  // Keeps a plain pointer to its factory, which the test's listener table owns. The table is
  // declared before the Node and so outlives the listeners.
  flakyListener(util::URL uri, const listenerFactory* factory, std::shared_ptr<Starts> starts, base::Clock& clock)
      : uri_(std::move(uri)), factory_(factory), starts_(std::move(starts)), clock_(clock) {}
  std::optional<base::Error> Error() const override { return std::nullopt; }
  const listenerFactory* Factory() const override { return factory_; }
  std::vector<util::URL> LANAddresses() const override { return {}; }
  std::vector<util::URL> WANAddresses() const override { return {}; }
  std::string NATType() const override { return "unknown"; }
  void OnAddressesChanged(std::function<void(const ListenerAddresses&)>) override {}
  // Adds the start before comparing, so the count includes the current one: with three failures,
  // starts 1 to 3 return the bind error and the fourth serves. The lock is released before the
  // wait for cancellation, because Count() would otherwise block for as long as the listener runs.
  base::Status Serve(const base::ContextPtr& ctx) override {
    {
      std::lock_guard lk(starts_->mu);
      starts_->at.push_back(clock_.Now());
      if (int(starts_->at.size()) <= starts_->failures) return base::Fail(base::Error("bind: address already in use"));
    }
    ctx->Done().Wait();
    return base::Ok();
  }
  std::string String() const override { return uri_.String(); }
  util::URL URI() const override { return uri_; }

 private:
  util::URL uri_;
  const listenerFactory* factory_;
  std::shared_ptr<Starts> starts_;
  base::Clock& clock_;
};

class flakyListenerFactory final : public listenerFactory {
 public:
  flakyListenerFactory(std::shared_ptr<flakyListener::Starts> starts, base::Clock& clock)
      : starts_(std::move(starts)), clock_(clock) {}
  genericListenerPtr New(const util::URL& uri, config::WrapperPtr, TLSConfig, IncomingQueue*,
                         nat::Service*) const override {
    return std::make_shared<flakyListener>(uri, this, starts_, clock_);
  }
  base::Status Valid(const config::Configuration&) const override { return base::Ok(); }

 private:
  std::shared_ptr<flakyListener::Starts> starts_;
  base::Clock& clock_;
};

// A listener that fails is restarted at once twice; the third failure puts
// it in a 60-second back-off, after which it starts again.
TEST_F(ServiceTest, FailingListenerBacksOffSixtySeconds) {
  Lines lines;
  base::ManualClock clock;
  base::ManualClock natClock;
  auto starts = std::make_shared<flakyListener::Starts>();
  dialerFactoryTable dialers;
  listenerFactoryTable listeners{{"flaky", std::make_shared<flakyListenerFactory>(starts, clock)}};
  config::Configuration c;
  SetListen(c, {"flaky://127.0.0.1:1"});
  ServiceOptions opts;
  opts.clock = &clock;
  // Keeps the NAT service off the clock that this test advances.
  opts.nat.clock = &natClock;
  opts.dialers = &dialers;
  opts.listeners = &listeners;
  Node n(Dev(1), c, opts);
  const base::TimePoint start = clock.Now();
  n.Serve();

  const std::string sup = "listenerSupervisor@flaky://127.0.0.1:1";
  ASSERT_TRUE(lines.WaitCount(sup + ": too many service failures - entering the backoff state.", 1, 20s))
      << lines.All();
  EXPECT_EQ(starts->Count(), 3u) << "two failures restart at once, the third backs off";
  EXPECT_EQ(lines.Count("created by flaky://127.0.0.1:1 failed: bind: address already in use"), 3);

  // Not a moment early: nothing starts while the clock stands below 60 s.
  clock.Advance(59s);
  // Expects the wait to fail: 200 ms of real time pass with the manual clock at 59 s and no exit
  // line appears. The next second brings it to exactly 60.
  EXPECT_FALSE(lines.WaitCount(sup + ": exiting the backoff state.", 1, 200ms)) << "left the back-off before 60 s";
  EXPECT_EQ(starts->Count(), 3u);
  clock.Advance(1s);
  ASSERT_TRUE(lines.WaitCount(sup + ": exiting the backoff state.", 1, 20s)) << lines.All();
  // The supervisor's line can come before the listener has recorded its fourth start, so poll for
  // the start itself.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (starts->Count() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(starts->Count(), 4u) << "the listener was not restarted after the back-off";
  {
    std::lock_guard lk(starts->mu);
    // The clock did not move during the first three starts, so equal times show that the restarts
    // involved no delay on the service's clock.
    for (int i = 0; i < 3; i++) EXPECT_EQ(starts->at[i], start) << "start " << i;
    EXPECT_EQ(starts->at[3], start + 60s);
  }
  EXPECT_TRUE(n.Stop()) << "a listener serving after its back-off stops with the service";
}

}  // namespace
}  // namespace talvorine::connections
