// Remote LAN routes: the posted networks as keys (no root), and the
// reconciliation in a network namespace of the test with a veth network
// and the tunnel device, checked with ip.
#include "parvane/runner/route.h"

#include <gtest/gtest.h>

#include "parvane/common/netns_testing.h"
#include "platform/netconf/netconf.h"

namespace parvane::runner {
namespace {

TEST(WantedNetworks, KeysAndRefusals) {
  std::vector<std::string> in = {
      "192.168.1.7/24", "192.168.1.0/24",  "", "bogus", "10.0.0.1", "10.1.2.3/33", "2001:db8::1/32",
      "0.0.0.0/0",      "::/0",            "127.0.0.1/32", "96.0.0.0/3",  "224.0.0.251/32", "192.0.0.0/2",
      "169.254.9.0/24", "169.0.0.0/8",     "::1/128",  "ff02::/16",   "fe80::/64",      "172.16.5.4/12",
      "198.51.100.0/24", "10.0.0.0/8 ",    "10.0.0.0/+8",
  };
  EXPECT_EQ(WantedNetworks(in), (std::vector<std::string>{"192.168.1.0/24", "2001:db8::/32", "172.16.0.0/12",
                                                          "198.51.100.0/24"}));
}

class RouteLab {
 public:
  RouteLab() : ns_("route") {
    // A LAN on veth0 with a network behind a gateway, and the tunnel.
    ns_.Ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    ns_.Ip({"addr", "add", "192.168.7.1/24", "dev", "veth0"});
    ns_.Ip({"link", "set", "veth0", "up"});
    ns_.Ip({"link", "set", "veth1", "up"});
    ns_.Ip({"route", "add", "10.20.0.0/16", "via", "192.168.7.2", "dev", "veth0", "onlink"});
    ns_.Ip({"tuntap", "add", "dev", "utun335", "mode", "tun"});
    ns_.Ip({"addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun335"});
    ns_.Ip({"link", "set", "utun335", "up"});
    ns_.Ip({"route", "add", "10.255.0.0/16", "dev", "utun335"});
  }
  std::string Routes() { return ns_.Ip({"-4", "route", "show", "dev", "utun335"}); }
  quillora::base::Status Update(std::vector<std::string> lans) {
    return ns_.Thread().Run([&] { return UpdateRoute(lans); });
  }
  parvane::testing::Netns& ns() { return ns_; }

 private:
  parvane::testing::Netns ns_;
};

bool Has(const std::string& routes, const std::string& line) {
  return ("\n" + routes).find("\n" + line + " ") != std::string::npos;
}

TEST(UpdateRoute, ReconcilesTunnelRoutes) {
  PARVANE_SKIP_WITHOUT_ROOT();
  RouteLab lab;
  // Left by an earlier process: a stale LAN, a host route and the
  // multicast route on the tunnel.
  lab.ns().Ip({"route", "add", "172.16.0.0/12", "dev", "utun335"});
  lab.ns().Ip({"route", "add", "10.9.9.9/32", "dev", "utun335"});
  lab.ns().Ip({"route", "add", "224.0.0.0/4", "dev", "utun335"});

  ASSERT_TRUE(lab.Update({"192.168.7.0/24", "192.168.0.0/16", "198.51.100.7/24", "10.20.0.0/16", "", "bogus", "0.0.0.0/0",
                          "127.0.0.0/8", "169.254.1.0/24", "128.0.0.0/1", "2001:db8::/32"}));
  std::string r = lab.Routes();
  EXPECT_TRUE(Has(r, "192.168.0.0/16")) << "overlapping the LAN on veth0 is not equal to it:\n" << r;
  EXPECT_TRUE(Has(r, "198.51.100.0/24")) << r;
  EXPECT_FALSE(Has(r, "192.168.7.0/24")) << "routed through veth0 already:\n" << r;
  EXPECT_FALSE(Has(r, "10.20.0.0/16")) << "routed through veth0 already:\n" << r;
  EXPECT_FALSE(Has(r, "172.16.0.0/12")) << "stale:\n" << r;
  EXPECT_TRUE(Has(r, "10.255.0.0/16")) << r;
  EXPECT_TRUE(Has(r, "10.9.9.9")) << "host routes stay:\n" << r;
  EXPECT_TRUE(Has(r, "224.0.0.0/4")) << "the multicast route stays:\n" << r;
  for (std::string refused : {"default", "127.0.0.0/8", "169.254.1.0/24", "128.0.0.0/1"}) {
    EXPECT_FALSE(Has(r, refused)) << refused << ":\n" << r;
  }
  EXPECT_EQ(lab.ns().Ip({"-6", "route", "show", "dev", "utun335"}).find("2001:db8::"), std::string::npos);
  std::string veth = lab.ns().Ip({"-4", "route", "show", "dev", "veth0"});
  EXPECT_TRUE(Has(veth, "192.168.7.0/24")) << veth;
  EXPECT_TRUE(Has(veth, "10.20.0.0/16")) << veth;

  // Dropping a LAN deletes its route at the next update; the tunnel's own
  // route is attempted again (it exists: only logged).
  ASSERT_TRUE(lab.Update({"198.51.100.0/24"}));
  r = lab.Routes();
  EXPECT_FALSE(Has(r, "192.168.0.0/16")) << r;
  EXPECT_TRUE(Has(r, "198.51.100.0/24")) << r;
  EXPECT_TRUE(Has(r, "10.255.0.0/16")) << r;

  ASSERT_TRUE(lab.Update({}));
  r = lab.Routes();
  EXPECT_FALSE(Has(r, "198.51.100.0/24")) << r;
  EXPECT_TRUE(Has(r, "10.255.0.0/16")) << r;
  EXPECT_TRUE(Has(r, "10.9.9.9")) << r;
  EXPECT_TRUE(Has(r, "224.0.0.0/4")) << r;
}

// A tunnel route that was deleted by hand comes back; the tunnel address
// and index are read from the device.
TEST(UpdateRoute, TunnelRouteRestoredAndLocalAddress) {
  PARVANE_SKIP_WITHOUT_ROOT();
  RouteLab lab;
  lab.ns().Ip({"route", "del", "10.255.0.0/16", "dev", "utun335"});
  ASSERT_TRUE(lab.Update({"203.0.113.0/24"}));
  std::string r = lab.Routes();
  EXPECT_TRUE(Has(r, "10.255.0.0/16")) << r;
  EXPECT_TRUE(Has(r, "203.0.113.0/24")) << r;
  auto local = lab.ns().Thread().Run([] { return getLocalIP(); });
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->second, "10.255.0.1");
  // Without a tunnel address nothing can be added.
  routeContext bare;
  auto s = lab.ns().Thread().Run([&] { return bare.routeAdd("203.0.114.0/24"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "route add -net 203.0.114.0/24: no tunnel address");
}

}  // namespace
}  // namespace parvane::runner
