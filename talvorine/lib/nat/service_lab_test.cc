// The engine's NAT service with a provider of the test's own (the
// application's UPnP client) against miniupnpd on a lab gateway: the
// mapping is acquired with the engine's description, renewed with the
// configured lease, and cleared when the service stops; switched off, the
// service asks nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "lib/upnp/igd.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/nat/service.h"
#include "tests/netlab/miniupnpd.h"
#include "tests/netlab/netlab.h"

namespace talvorine::nat {
namespace {

namespace netlab = quillora::tests::netlab;
using namespace std::chrono_literals;

config::Configuration Cfg(bool enabled, int64_t leaseM) {
  config::Configuration c;
  c.Options.NATEnabled = enabled;
  c.Options.NATLeaseM = leaseM;
  c.Options.NATRenewalM = 10;
  c.Options.NATTimeoutS = 2;
  return c;
}

protocol::DeviceID Me() {
  std::array<uint8_t, protocol::DeviceID::kLen> a{};
  a[0] = 0x42;
  return protocol::DeviceID(a);
}

TEST(NATServiceLab, AcquiresRenewsAndClearsOnMiniupnpd) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = netlab::Miniupnpd::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  netlab::Lab lab("NATServiceLab.Engine");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto upnpd = netlab::Miniupnpd::Start(lab, gw, {.upnp = true, .natpmp = false});

  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "switched off");
    base::ManualClock clock;
    auto cfg = config::Wrap("/nonexistent/config.xml", Cfg(enabled, 60), Me(), events::NewLogger());
    ServiceOptions o;
    o.clock = &clock;
    o.providers = std::vector<DiscoverFunc>{&quillora::upnp::Discover};  // the test's provider
    Service svc(Me(), cfg, o);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread task;
    pc.Thread().Run([&] { task = std::thread([&] { (void)svc.Serve(ctx); }); });
    struct Join {
      std::thread& t;
      base::CancelFunc& c;
      ~Join() {
        c();
        if (t.joinable()) t.join();
      }
    } join{task, cancel};

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Address> added, removed;
    auto m = svc.NewMapping("TCP", IP(), 8896);
    m->OnChanged([&](const MappingPtr&, const std::vector<Address>& a, const std::vector<Address>& r) {
      std::lock_guard lk(mu);
      added.insert(added.end(), a.begin(), a.end());
      removed.insert(removed.end(), r.begin(), r.end());
      cv.notify_all();
    });
    clock.Advance(1s);
    ASSERT_TRUE(svc.WaitIdle(30s));
    if (!enabled) {
      EXPECT_TRUE(upnpd->Leases().empty()) << "a switched-off service asks no gateway";
      continue;
    }
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !added.empty(); })) << upnpd->Output();
    }
    Address ext = added[0];
    EXPECT_EQ(ext.ip.String(), gw.WanAddress());
    auto leases = upnpd->Leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].description, "talvorine-" + std::to_string(ext.port));
    EXPECT_EQ(leases[0].internal_port, 8896);
    EXPECT_EQ(leases[0].client, pc.Address());
    int64_t left = leases[0].expires - static_cast<int64_t>(std::time(nullptr));
    EXPECT_GT(left, 3500);
    EXPECT_LE(left, 3600);

    // A longer lease configured meanwhile is asked for at the renewal,
    // NATRenewalM minutes later, for the same external port.
    svc.CommitConfiguration(Cfg(true, 60), Cfg(true, 120));
    clock.Advance(10min + 1s);  // due strictly after its renewal time
    ASSERT_TRUE(svc.WaitIdle(30s));
    leases = upnpd->Leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].external_port, ext.port);
    left = leases[0].expires - static_cast<int64_t>(std::time(nullptr));
    EXPECT_GT(left, 7100) << "renewed with the two-hour lease";

    // The end of the service clears the mapping's address.
    cancel();
    task.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_TRUE(m->ExternalAddresses().empty());
  }
}

}  // namespace
}  // namespace talvorine::nat
