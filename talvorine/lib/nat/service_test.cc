/*
 * Tests the NAT service with a gateway that records its requests and a manual clock, so renewals
 * minutes away are checked without waiting for them. The harness serves the service on a thread of
 * its own. A test moves the clock with Step, which returns once the service is idle, and then
 * looks at what the gateway, the providers or the log capture collected. Stop cancels the context
 * and joins the thread, after which the result of the run can be read.
 */
#include "talvorine/lib/nat/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "talvorine/lib/events/events.h"

namespace talvorine::nat {
namespace {

using namespace std::chrono_literals;
using quillora::nat::Device;
using quillora::nat::DevicePtr;

// Builds an ID whose first eight bytes count up from the argument and whose other bytes are zero:
// Dev(1) begins with 01 02 and reaches 08.
protocol::DeviceID Dev(uint8_t first) {
  std::array<uint8_t, protocol::DeviceID::kLen> a{};
  for (size_t i = 0; i < 8; i++) a[i] = static_cast<uint8_t>(first + i);
  return protocol::DeviceID(a);
}

// A gateway that grants every port asked for and records the requests.
class fakeGateway final : public Device {
 public:
  struct Call {
    int internal, external;
    std::string description;
    base::Duration lease;
  };
  base::Result<int> AddPortMapping(const quillora::nat::Protocol& p, int internal, int external,
                                   const std::string& description, base::Duration lease) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(p, "TCP");
    calls.push_back({internal, external, description, lease});
    return external;
  }
  base::Result<IP> GetExternalIPAddress() override { return *IP::Parse("203.0.113.9"); }
  IP GetLocalIPAddress() override { return *IP::Parse("192.168.1.20"); }
  std::string ID() override { return "gw-1"; }
  // Copies under the lock, so the result stays valid while later requests are appended to the
  // list.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

// Debug lines of the "nat" facility included.
class LogCapture {
 public:
  LogCapture() {
    // The handler is added once per process and stays; each further capture only points the shared
    // sink at its own lines.
    static bool added = false;
    if (!added) {
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& m) {
        std::lock_guard lk(Mu());
        if (Sink()) Sink()->push_back(m);
      });
      added = true;
    }
    Log();
    logger::Default().SetDebug("nat", true);
    std::lock_guard lk(Mu());
    Sink() = &lines_;
  }
  // The handler outlives the capture, so the sink is cleared to keep it from writing into
  // destroyed lines.
  ~LogCapture() {
    std::lock_guard lk(Mu());
    Sink() = nullptr;
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(Mu());
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  int Count(const std::string& prefix) {
    std::lock_guard lk(Mu());
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); }));
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  // Returns a reference to the pointer itself, so the constructor and destructor can redirect it;
  // while it is null, lines are dropped.
  static std::vector<std::string>*& Sink() {
    static std::vector<std::string>* s = nullptr;
    return s;
  }
  std::vector<std::string> lines_;
};

// Lease 60 minutes, renewal 5 minutes, discovery timeout 7 seconds: the clock steps and expected
// values in the tests depend on these.
config::Configuration Cfg(bool enabled) {
  config::Configuration c;
  c.Options.NATEnabled = enabled;
  c.Options.NATLeaseM = 60;
  c.Options.NATRenewalM = 5;
  c.Options.NATTimeoutS = 7;
  return c;
}

struct Harness {
  explicit Harness(bool enabled, std::vector<DiscoverFunc> providers, protocol::DeviceID id = Dev(1))
      : cfg(config::Wrap("/nonexistent/config.xml", Cfg(enabled), id, events::NewLogger())) {
    ServiceOptions o;
    o.clock = &clock;
    // Set even when the list is empty, so the service uses exactly these providers and not the
    // registered ones.
    o.providers = std::move(providers);
    svc = std::make_unique<Service>(id, cfg, o);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    task = std::thread([this] { result = svc->Serve(ctx); });
  }
  ~Harness() { Stop(); }
  // Can be called twice: a test may stop early to read the result, and the destructor then finds
  // nothing to join.
  void Stop() {
    if (!task.joinable()) return;
    cancel();
    task.join();
  }
  // Moves the clock and lets the loop finish what fell due.
  void Step(base::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(svc->WaitIdle(10s)) << "the service did not settle";
  }

  // Declared before svc, so it is destroyed after the service that points to it.
  base::ManualClock clock;
  config::WrapperPtr cfg;
  std::unique_ptr<Service> svc;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread task;
  base::Status result;
};

TEST(NATService, DisabledAtFirstThenEnabledByACommit) {
  LogCapture logs;
  auto gw = std::make_shared<fakeGateway>();
  std::atomic<int> discoveries{0};
  std::vector<std::pair<base::Duration, base::Duration>> args;
  DiscoverFunc provider = [&](base::Duration renewal, base::Duration timeout) {
    discoveries++;
    args.emplace_back(renewal, timeout);
    return std::vector<DevicePtr>{gw};
  };
  Harness h(false, {provider});
  auto m = h.svc->NewMapping("TCP", *IP::Parse("0.0.0.0"), 22000);
  std::vector<std::string> told;
  m->OnChanged([&](const MappingPtr&, const std::vector<Address>& added, const std::vector<Address>& removed) {
    for (const auto& a : added) told.push_back("+" + a.String());
    for (const auto& a : removed) told.push_back("-" + a.String());
  });
  h.Step(2s);
  EXPECT_EQ(discoveries.load(), 0) << "a disabled service runs no pass";

  h.svc->CommitConfiguration(Cfg(false), Cfg(true));
  EXPECT_TRUE(logs.Has("Starting NAT service"));
  // The zero step lets the loop settle after the commit before time moves; the pass is expected
  // once the following second has gone by.
  h.Step(0s);
  h.Step(1s);
  ASSERT_EQ(discoveries.load(), 1);
  EXPECT_EQ(args[0], std::make_pair(base::Duration(5min), base::Duration(7s)));
  auto calls = gw->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].internal, 22000);
  EXPECT_EQ(calls[0].description, "talvorine-" + std::to_string(calls[0].external));
  EXPECT_EQ(calls[0].lease, 60min);
  EXPECT_GE(calls[0].external, 1024);
  EXPECT_LE(calls[0].external, 65534);
  EXPECT_TRUE(logs.Has("Detected 1 NAT service"));
  std::string ext = "203.0.113.9:" + std::to_string(calls[0].external);
  EXPECT_EQ(told, std::vector<std::string>{"+" + ext});

  // Renewed after NATRenewalM minutes, asking for the same port.
  h.Step(5min);
  calls = gw->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].external, calls[0].external);
  EXPECT_EQ(logs.Count("Detected"), 1) << "once per run";

  // Switched off: no more passes.
  h.svc->CommitConfiguration(Cfg(true), Cfg(false));
  EXPECT_TRUE(logs.Has("Stopping NAT service"));
  // Three renewal intervals of 5 minutes go by without a further request.
  h.Step(15min);
  EXPECT_EQ(gw->Calls().size(), 2u);

  // The end of Serve clears the mapping and tells the subscribers.
  h.Stop();
  // A run ended by cancellation returns the context's error, so a success value would be wrong
  // here.
  ASSERT_FALSE(h.result);
  EXPECT_TRUE(h.result.error().Is(base::ErrCanceled()));
  EXPECT_EQ(told, (std::vector<std::string>{"+" + ext, "-" + ext}));
  EXPECT_TRUE(m->ExternalAddresses().empty());
}

TEST(NATService, NoMappingsNoPassAndNoProvidersNoGateways) {
  LogCapture logs;
  std::atomic<int> discoveries{0};
  DiscoverFunc provider = [&](base::Duration, base::Duration) {
    discoveries++;
    return std::vector<DevicePtr>{};
  };
  {
    Harness h(true, {provider});
    h.Step(0s);
    // 31 minutes cover six renewal intervals of 5, yet without a mapping no provider is asked.
    h.Step(31min);
    EXPECT_EQ(discoveries.load(), 0);
    EXPECT_EQ(logs.Count("Detected"), 0);
  }
  // The engine's own provider list is empty: a mapping finds no gateway.
  EXPECT_TRUE(Providers().empty());
  Harness h(true, Providers());
  auto m = h.svc->NewMapping("TCP", *IP::Parse("0.0.0.0"), 22000);
  h.Step(0s);
  h.Step(1s);
  // The line shows that a pass did run; a count of zero takes the plural.
  EXPECT_TRUE(logs.Has("Detected 0 NAT services"));
  EXPECT_TRUE(m->ExternalAddresses().empty());
}

TEST(NATService, PortSequenceFollowsTheDeviceID) {
  // Runs a fresh service with the given ID and returns the external port it asked for first, or 0
  // if no request came.
  auto firstPort = [](protocol::DeviceID id) {
    auto gw = std::make_shared<fakeGateway>();
    DiscoverFunc provider = [gw](base::Duration, base::Duration) { return std::vector<DevicePtr>{gw}; };
    Harness h(true, {provider}, id);
    h.svc->NewMapping("TCP", *IP::Parse("0.0.0.0"), 22000);
    h.Step(0s);
    h.Step(1s);
    auto calls = gw->Calls();
    return calls.empty() ? 0 : calls[0].external;
  };
  EXPECT_EQ(seedFor(Dev(1)), 0x0102030405060708u);
  int a = firstPort(Dev(1));
  EXPECT_NE(a, 0);
  EXPECT_EQ(firstPort(Dev(1)), a);
  EXPECT_NE(firstPort(Dev(9)), a);
}

TEST(NATService, Name) {
  auto cfg = config::Wrap("/nonexistent/config.xml", Cfg(false), Dev(1), events::NewLogger());
  // The null clock selects the real one; Serve is not called, since only the name is checked.
  Service s(Dev(1), cfg, ServiceOptions{nullptr, std::vector<DiscoverFunc>{}});
  EXPECT_TRUE(s.String().starts_with("nat.Service@0x")) << s.String();
}

}  // namespace
}  // namespace talvorine::nat
