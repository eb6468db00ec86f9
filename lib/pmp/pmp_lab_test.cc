// NAT-PMP port mapping against miniupnpd on a lab gateway.
#include <gtest/gtest.h>

#include <ctime>

#include "lib/base/conn.h"
#include "lib/nat/service.h"
#include "lib/pmp/gateway.h"
#include "lib/pmp/pmp.h"
#include "tests/netlab/miniupnpd.h"
#include "tests/netlab/netlab.h"

namespace quillora::pmp {
namespace {

namespace netlab = tests::netlab;
using std::chrono::seconds;

constexpr base::Duration kTimeout = seconds(2);

// The service's loop on a task, stopped and joined however the test ends.
struct Loop {
  nat::Service& svc;
  std::thread task;
  ~Loop() {
    svc.Stop();
    if (task.joinable()) task.join();
  }
};

TEST(PmpLabTest, MapsAPortOnMiniupnpd) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = netlab::Miniupnpd::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  netlab::Lab lab("PmpLabTest.MapsAPortOnMiniupnpd");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& peer = lab.AddPublicHost("peer");
  auto upnpd = netlab::Miniupnpd::Start(lab, gw, {.upnp = false, .natpmp = true});

  EXPECT_EQ(pc.Thread().Run([] { return DefaultGateway(); })->String(), gw.LanAddress());
  auto found = pc.Thread().Run([] { return Discover(nat::kRenewal, kTimeout); });
  ASSERT_EQ(found.size(), 1u) << upnpd->Output();
  EXPECT_EQ(found[0]->ID(), "NAT-PMP@" + gw.LanAddress());
  EXPECT_EQ(found[0]->GetLocalIPAddress().String(), pc.Address());

  auto listener = pc.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:8896"); });
  ASSERT_TRUE(listener) << listener.error().Text();
  nat::Service::Options o;
  o.discoverers = std::vector<nat::DiscoverFunc>{&Discover};
  o.discover_timeout = kTimeout;
  nat::Service svc("1A2B3C4D", o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nat::Address> added;
  Loop loop{svc, {}};
  pc.Thread().Run([&] { loop.task = std::thread([&] { svc.Serve(); }); });
  auto m = svc.NewMapping("TCP", nat::IP(), 8896);
  m->OnChanged([&](const nat::MappingPtr&, const std::vector<nat::Address>& a, const std::vector<nat::Address>&) {
    std::lock_guard lk(mu);
    added.insert(added.end(), a.begin(), a.end());
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&] { return !added.empty(); })) << upnpd->Output();
  }
  nat::Address ext = added[0];
  EXPECT_EQ(ext.ip.String(), gw.WanAddress()) << "the external IP is the gateway's";

  auto leases = upnpd->Leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].protocol, "TCP");
  EXPECT_EQ(leases[0].external_port, ext.port);
  EXPECT_EQ(leases[0].client, pc.Address());
  EXPECT_EQ(leases[0].internal_port, 8896);
  int64_t left = leases[0].expires - static_cast<int64_t>(std::time(nullptr));
  EXPECT_GT(left, 3500);
  EXPECT_LE(left, 3600);

  auto c = peer.Thread().Run([&] { return base::Dial("tcp", ext.String(), seconds(5)); });
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("over NAT-PMP"));
  auto in = (*listener)->Accept();
  ASSERT_TRUE(in);
  (*in)->SetReadDeadline(base::RealClock().Now() + seconds(5));
  char buf[64];
  auto n = (*in)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "over NAT-PMP");

  svc.Stop();
  loop.task.join();

  // Without miniupnpd the gateway refuses NAT-PMP: nothing, at once.
  upnpd->Stop();
  EXPECT_TRUE(pc.Thread().Run([] { return Discover(nat::kRenewal, kTimeout); }).empty());
  // A gateway that does not answer NAT-PMP (its firewall drops the
  // requests): nothing, within the time-out.
  gw.Iptables({"-I", "INPUT", "-p", "udp", "--dport", "5351", "-j", "DROP"});
  auto start = std::chrono::steady_clock::now();
  auto none = pc.Thread().Run([] { return Discover(nat::kRenewal, kTimeout); });
  EXPECT_TRUE(none.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout + seconds(3));
}

}  // namespace
}  // namespace quillora::pmp
