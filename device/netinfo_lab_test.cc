// The network facts end to end in the network lab: a test device whose
// shared port listens on its LAN address behind a masquerading gateway that
// runs miniupnpd, the fake cloud (registration, the address check with its
// back-probe, the IPv4 echo, the obfuscated STUN service) on the public
// side. After one discovery the cloud has reached the device through the
// mapped port, and the facts say so.
#include <gtest/gtest.h>

#include "device/testing_util_test.h"
#include "lib/upnp/igd.h"
#include "peer/config.h"
#include "sdkbase/message/relaykeys.h"
#include "tests/netlab/miniupnpd.h"
#include "tests/netlab/netlab.h"
#include "utils/addr.h"
#include "utils/natmapping.h"

namespace quillora::device {
namespace {

using namespace testing;
namespace netlab = tests::netlab;

TEST(NetFactsLab, DiscoveryBehindAMappingGateway) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = netlab::Miniupnpd::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  netlab::Lab lab("NetFactsLab.DiscoveryBehindAMappingGateway");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  // Home routers drop datagrams sent to themselves that nothing asked for.
  gw.Iptables({"-A", "INPUT", "-i", netlab::Gateway::kWanDevice, "-p", "udp", "-m", "conntrack", "--ctstate", "NEW",
               "-j", "DROP"});
  auto& pc = lab.AddHost(gw, "pc");
  auto& pub = lab.AddPublicHost("cloud");
  std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto upnpd = netlab::Miniupnpd::Start(lab, gw, {.upnp = true, .natpmp = false});

  UseIdentity(SharedIdentity());
  const std::string ip = pub.Address();
  auto started = fc::FakeCloud::Start({.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
                                       .identity = SharedIdentity(),
                                       .seed = DefaultSeed(),
                                       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-stun-ip1", ip, "-stun-ip2",
                                                second, "-stun-port1", "3478"}});
  ASSERT_TRUE(started) << started.error().Text();
  auto& cloud = *started;

  // The outbound probe aims at the public side; the IPv4 echo is the
  // cloud's, which answers with the address it sees.
  utils::AddressSettings saved = utils::GetAddressSettings();
  utils::AddressSettings s = saved;
  s.dns_resolver = ip;
  s.ipv4_echo_url = cloud->Addrs().ApiUrl();
  utils::SetAddressSettings(s);
  struct Restore {
    utils::AddressSettings s;
    ~Restore() { utils::SetAddressSettings(s); }
  } restore{saved};

  // The device and its mapping holder live in the LAN host's namespace.
  sync::RWMutex holder_mu;
  std::unique_ptr<utils::NatMapping> holder;
  std::unique_ptr<Device> d;
  pc.Thread().Run([&] {
    nat::Service::Options o;
    o.discoverers = std::vector<nat::DiscoverFunc>{&upnp::Discover};
    o.discover_timeout = std::chrono::seconds(2);
    holder = std::make_unique<utils::NatMapping>(holder_mu, kStorage, o);
    d = NewDevice(cloud.get(), {.listen = pc.Address() + ":0", .interface = ""});
  });
  ASSERT_TRUE(d);
  struct Stop {
    std::unique_ptr<Device>& d;
    std::unique_ptr<utils::NatMapping>& h;
    ~Stop() {
      if (d && d->service) (void)d->service->Close();
      if (h) h->Stop();
    }
  } stop{d, holder};
  utils::NatMapping* mapping = holder.get();
  d->app->hooks.OnMapping = [mapping](std::string_view protocol, const nat::IP& local, int port,
                                      api::MappingCallback cb) {
    mapping->OnMapping(std::string(protocol), local, port, std::move(cb));
  };
  std::string stun = cloud->Addrs().stun;
  d->app->hooks.PeerConfig = [stun] {
    auto c = std::make_shared<peer::Config>();
    c->StunServer = stun;
    return c;
  };
  const int local_port = std::stoi(base::SplitHostPort(d->app->ApiAddr())->second);

  auto discovered = pc.Thread().Run([&]() -> base::Status {
    auto sp = d->link->GetServerPeer(10);
    if (!sp) return base::Fail(sp.error());
    d->service->RefreshNetInfo();
    return d->service->NetworkDiscovery();
  });
  ASSERT_TRUE(discovered) << discovered.error().Text();

  // The cloud reached the device through the port miniupnpd forwards.
  int mapped = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        auto leases = upnpd->Leases();
        if (leases.empty()) return false;
        mapped = leases[0].external_port;
        return true;
      },
      30s))
      << upnpd->Output();
  const std::string target = gw.WanAddress() + ":" + std::to_string(mapped);
  auto check = cloud->WaitRecord(
      "checkAddr", [&](const json& r) { return r["request"].value("newAddr", "") == target && r["result"] == "OK"; },
      30s);
  ASSERT_TRUE(check) << check.error().Text();

  // And the facts say what a peer needs; the NAT type takes two silent
  // transactions of 9.5 s.
  msg::NetInfo i;
  ASSERT_TRUE(Eventually(
      [&] {
        i = msg::NetInfo();
        (void)d->service->GetLocalNetInfo(i);
        return i.ExternalIpv4Port == mapped && i.UdpNatType != 0;
      },
      60s))
      << "port " << i.ExternalIpv4Port << " type " << i.UdpNatType;
  EXPECT_EQ(i.LocalIpv4, pc.Address());
  EXPECT_EQ(i.LocalPort, local_port);
  EXPECT_EQ(i.ExternalIpv4, gw.WanAddress());
  EXPECT_EQ(i.ExternalIpv4Port, mapped);
  EXPECT_EQ(sdkbase::message::NatTypeText(i.UdpNatType), "Port restricted NAT");
  EXPECT_EQ(i.UdpIp, gw.WanAddress());
  EXPECT_EQ(i.UdpPort, local_port);
  EXPECT_EQ(i.Version, "1.7.5");
}

}  // namespace
}  // namespace quillora::device
