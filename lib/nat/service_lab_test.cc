// The port-mapping service against miniupnpd on a lab gateway, with each
// provider alone: the mapping forwards for real, with the lease the
// gateway records, and the external address is the gateway's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "lib/base/conn.h"
#include "lib/nat/service.h"
#include "lib/pmp/pmp.h"
#include "lib/upnp/igd.h"
#include "tests/netlab/miniupnpd.h"
#include "tests/netlab/netlab.h"

namespace quillora::nat {
namespace {

namespace netlab = tests::netlab;
using std::chrono::seconds;

constexpr base::Duration kSearch = seconds(2);

// The service's loop on a task of the LAN host, stopped and joined however
// the test ends.
struct Loop {
  Service& svc;
  std::thread task;
  ~Loop() {
    svc.Stop();
    if (task.joinable()) task.join();
  }
};

TEST(ServiceLabTest, MapsOnMiniupnpdWithEachProvider) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = netlab::Miniupnpd::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    DiscoverFunc discover;
    netlab::MiniupnpdOptions gateway;
    bool description;  // the gateway keeps our description
  } cases[] = {
      {"UPnP", &upnp::Discover, {.upnp = true, .natpmp = false}, true},
      {"NAT-PMP", &pmp::Discover, {.upnp = false, .natpmp = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netlab::Lab lab(std::string("ServiceLabTest.") + c.name);
    auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
    auto& pc = lab.AddHost(gw, "pc");
    auto& peer = lab.AddPublicHost("peer");
    auto upnpd = netlab::Miniupnpd::Start(lab, gw, c.gateway);

    // The provider finds the one gateway once, and this host's address on it.
    auto found = pc.Thread().Run([&] { return c.discover(kRenewal, kSearch); });
    ASSERT_EQ(found.size(), 1u) << upnpd->Output();
    EXPECT_EQ(found[0]->GetLocalIPAddress().String(), pc.Address());

    auto listener = pc.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:8896"); });
    ASSERT_TRUE(listener) << listener.error().Text();
    Service::Options o;
    o.discoverers = std::vector<DiscoverFunc>{c.discover};
    o.discover_timeout = kSearch;
    Service svc("1A2B3C4D", o);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Address> added;
    Loop loop{svc, {}};
    pc.Thread().Run([&] { loop.task = std::thread([&] { svc.Serve(); }); });
    auto m = svc.NewMapping("TCP", IP(), 8896);
    m->OnChanged([&](const MappingPtr&, const std::vector<Address>& a, const std::vector<Address>&) {
      std::lock_guard lk(mu);
      added.insert(added.end(), a.begin(), a.end());
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&] { return !added.empty(); })) << upnpd->Output();
    }
    Address ext = added[0];
    EXPECT_EQ(ext.ip.String(), gw.WanAddress()) << "the external IP is the gateway's";

    auto leases = upnpd->Leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].protocol, "TCP");
    EXPECT_EQ(leases[0].external_port, ext.port);
    EXPECT_EQ(leases[0].client, pc.Address());
    EXPECT_EQ(leases[0].internal_port, 8896);
    int64_t left = leases[0].expires - static_cast<int64_t>(std::time(nullptr));
    EXPECT_GT(left, 3500) << "a one-hour lease";
    EXPECT_LE(left, 3600);
    if (c.description) {
      EXPECT_EQ(leases[0].description, "quillora-" + std::to_string(ext.port));
    }

    // The mapping forwards for real: the peer reaches the LAN listener.
    auto conn = peer.Thread().Run([&] { return base::Dial("tcp", ext.String(), seconds(5)); });
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->Write("through the gateway"));
    auto in = (*listener)->Accept();
    ASSERT_TRUE(in);
    (*in)->SetReadDeadline(base::RealClock().Now() + seconds(5));
    char buf[64];
    auto n = (*in)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "through the gateway");
    EXPECT_EQ((*in)->RemoteAddr().address.rfind(peer.Address() + ":", 0), 0u);

    // Without miniupnpd the provider finds nothing, within its time-out.
    upnpd->Stop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pc.Thread().Run([&] { return c.discover(kRenewal, kSearch); }).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSearch + seconds(3));
  }
}

}  // namespace
}  // namespace quillora::nat
