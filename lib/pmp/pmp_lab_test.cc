// NAT-PMP on a lab gateway: the default gateway of the host's namespace,
// and a gateway whose firewall drops NAT-PMP requests.
#include <gtest/gtest.h>

#include "lib/nat/service.h"
#include "lib/pmp/gateway.h"
#include "lib/pmp/pmp.h"
#include "tests/netlab/netlab.h"

namespace quillora::pmp {
namespace {

namespace netlab = tests::netlab;
using std::chrono::seconds;

TEST(PmpLabTest, SilentGatewayOfTheNamespace) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("PmpLabTest.SilentGatewayOfTheNamespace");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  // The task's namespace decides, not the process's.
  EXPECT_EQ(pc.Thread().Run([] { return DefaultGateway(); })->String(), gw.LanAddress());
  gw.Iptables({"-I", "INPUT", "-p", "udp", "--dport", "5351", "-j", "DROP"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pc.Thread().Run([] { return Discover(nat::kRenewal, seconds(1)); }).empty());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "gave up before the time-out";
  EXPECT_LT(took, seconds(4));
}

}  // namespace
}  // namespace quillora::pmp
