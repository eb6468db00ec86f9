// The UPnP search on a lab gateway running miniupnpd (the mapping itself is
// tested with the service, in lib/nat).
#include <gtest/gtest.h>

#include "lib/nat/service.h"
#include "lib/upnp/igd.h"
#include "tests/netlab/miniupnpd.h"
#include "tests/netlab/netlab.h"

namespace quillora::upnp {
namespace {

namespace netlab = tests::netlab;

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
