// UPnP port mapping against miniupnpd on a lab gateway: the service maps a
// port that really forwards, with the lease and description the gateway
// records.
#include <gtest/gtest.h>

#include <ctime>

#include "lib/base/conn.h"
#include "lib/nat/service.h"
#include "lib/upnp/igd.h"
#include "tests/netlab/miniupnpd.h"
#include "tests/netlab/netlab.h"

namespace quillora::upnp {
namespace {

namespace netlab = tests::netlab;
using std::chrono::seconds;

constexpr base::Duration kSearch = seconds(2);

// The service's loop on a task, stopped and joined however the test ends.
struct Loop {
  nat::Service& svc;
  std::thread task;
  ~Loop() {
    svc.Stop();
    if (task.joinable()) task.join();
  }
};

TEST(IgdLabTest, MapsAPortOnMiniupnpd) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = netlab::Miniupnpd::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  netlab::Lab lab("IgdLabTest.MapsAPortOnMiniupnpd");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& peer = lab.AddPublicHost("peer");
  auto upnpd = netlab::Miniupnpd::Start(lab, gw, {.upnp = true, .natpmp = false});

  // Both searches (version 1 and 2) find the one gateway: listed once.
  auto found = pc.Thread().Run([] { return Discover(nat::kRenewal, kSearch); });
  ASSERT_EQ(found.size(), 1u) << upnpd->Output();
  EXPECT_EQ(found[0]->GetLocalIPAddress().String(), pc.Address());

  auto listener = pc.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:8896"); });
  ASSERT_TRUE(listener) << listener.error().Text();

  // The service runs inside the LAN host, as the application would.
  nat::Service::Options o;
  o.discoverers = std::vector<nat::DiscoverFunc>{&Discover};
  o.discover_timeout = kSearch;
  auto svc = pc.Thread().Run([&] { return std::make_unique<nat::Service>("1A2B3C4D", o); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nat::Address> added;
  Loop loop{*svc, {}};
  auto m = pc.Thread().Run([&] {
    loop.task = std::thread([&] { svc->Serve(); });
    return svc->NewMapping("TCP", nat::IP(), 8896);
  });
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
  EXPECT_GE(ext.port, 1024);

  // The lease as miniupnpd keeps it: an hour, our description.
  auto leases = upnpd->Leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].protocol, "TCP");
  EXPECT_EQ(leases[0].external_port, ext.port);
  EXPECT_EQ(leases[0].client, pc.Address());
  EXPECT_EQ(leases[0].internal_port, 8896);
  EXPECT_EQ(leases[0].description, "quillora-" + std::to_string(ext.port));
  int64_t left = leases[0].expires - static_cast<int64_t>(std::time(nullptr));
  EXPECT_GT(left, 3500);
  EXPECT_LE(left, 3600);

  // The mapping forwards for real: the peer reaches the LAN listener.
  auto c = peer.Thread().Run([&] { return base::Dial("tcp", ext.String(), seconds(5)); });
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("through the gateway"));
  auto in = (*listener)->Accept();
  ASSERT_TRUE(in);
  (*in)->SetReadDeadline(base::RealClock().Now() + seconds(5));
  char buf[64];
  auto n = (*in)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "through the gateway");
  EXPECT_EQ((*in)->RemoteAddr().address.substr(0, peer.Address().size()), peer.Address());

  svc->Stop();
  loop.task.join();

  // Without the gateway, the search finds nothing within its time-out.
  upnpd->Stop();
  auto start = std::chrono::steady_clock::now();
  auto none = pc.Thread().Run([] { return Discover(nat::kRenewal, kSearch); });
  EXPECT_TRUE(none.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSearch + seconds(3));
}

TEST(IgdLabTest, SearchesEveryInterface) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = netlab::Miniupnpd::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  netlab::Lab lab("IgdLabTest.SearchesEveryInterface");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto upnpd = netlab::Miniupnpd::Start(lab, gw, {.upnp = true, .natpmp = false});
  // An interface that is down is not searched; one that is up is.
  pc.Exec({"ip", "link", "set", "eth0", "down"});
  EXPECT_TRUE(pc.Thread().Run([] { return Discover(nat::kRenewal, std::chrono::seconds(1)); }).empty());
  pc.Exec({"ip", "link", "set", "eth0", "up"});
  pc.Exec({"ip", "route", "replace", "default", "via", gw.LanAddress()});
  EXPECT_EQ(pc.Thread().Run([] { return Discover(nat::kRenewal, std::chrono::seconds(2)); }).size(), 1u);
}

}  // namespace
}  // namespace quillora::upnp
