#include "netchange/netchange.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "tests/netlab/netlab.h"

namespace quillora::netchange {
namespace {

using namespace std::chrono_literals;

// The debounce on the manual clock (no socket).
class Debounce : public ::testing::Test {
 protected:
  void SetUp() override {
    NetChange::Options o;
    o.clock = &clock;
    o.watch = false;
    nc = NetChange::New(o);
  }
  // A signal within a few seconds of real time.
  bool Got() { return nc->GetSignal().ReceiveFor(5s).has_value(); }
  // No signal offered in a short while (the debounce task answers at once
  // when its timer has fired).
  bool Quiet() { return !nc->GetSignal().ReceiveFor(100ms).has_value(); }

  base::ManualClock clock;
  std::unique_ptr<NetChange> nc;
};

TEST_F(Debounce, BurstGivesOneSignalAfterTheLastChange) {
  nc->signalChange();
  for (int i = 0; i < 3; ++i) {  // changes at 0, 4, 8 and 12 s
    clock.Advance(4s);
    EXPECT_TRUE(Quiet()) << "at " << (i + 1) * 4 << " s";
    nc->signalChange();
  }
  clock.Advance(4999ms);
  EXPECT_TRUE(Quiet()) << "4.999 s after the last change";
  clock.Advance(1ms);
  EXPECT_TRUE(Got()) << "5 s after the last change";
  EXPECT_TRUE(Quiet()) << "one signal only";
}

TEST_F(Debounce, ChangeWhileTheSignalWaitsIsDropped) {
  nc->signalChange();
  clock.Advance(5s);
  // The signal now waits for its consumer; a change meanwhile adds none.
  nc->signalChange();
  clock.Advance(10s);
  EXPECT_TRUE(Got());
  EXPECT_TRUE(Quiet()) << "the change during the hand-off gave no second signal";
  // A change after the consumer took it starts a new wait.
  nc->signalChange();
  clock.Advance(4s);
  EXPECT_TRUE(Quiet());
  clock.Advance(1s);
  EXPECT_TRUE(Got());
}

TEST_F(Debounce, CloseEndsAWaitingSignal) {
  nc->signalChange();
  clock.Advance(5s);
  nc->Close();  // joins the debounce task that waits for its consumer
  EXPECT_FALSE(nc->GetSignal().ReceiveFor(100ms).has_value());
}

std::string Msg(uint16_t type, size_t len = sizeof(nlmsghdr)) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(len);
  h.nlmsg_type = type;
  std::string b(NLMSG_ALIGN(len), '\0');
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

TEST(ParseMsgs, Table) {
  auto two = ParseMsgs(Msg(RTM_NEWROUTE, 20) + Msg(RTM_DELADDR));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, (std::vector<uint16_t>{RTM_NEWROUTE, RTM_DELADDR}));
  EXPECT_FALSE(IsAddressChange(RTM_NEWROUTE));
  EXPECT_FALSE(IsAddressChange(RTM_NEWLINK));
  EXPECT_TRUE(IsAddressChange(RTM_NEWADDR));
  EXPECT_TRUE(IsAddressChange(RTM_DELADDR));
  for (std::string bad : {std::string("abc"), Msg(RTM_NEWADDR, 8), Msg(RTM_NEWADDR, 64).substr(0, 32)}) {
    auto r = ParseMsgs(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("parse: ")) << r.error().Text();
  }
  EXPECT_TRUE(ParseMsgs(std::string())->empty());
}

// Real notices in a namespace of the test's own: an address change signals,
// a route change does not.
TEST(NetChangeNamespace, AddressesSignalRoutesDoNot) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  tests::netlab::Lab lab("NetChange.Addresses");
  auto& host = lab.AddPublicHost("h");
  NetChange::Options o;
  o.quiet = 200ms;
  auto nc = host.Thread().Run([&] { return NetChange::New(o); });
  // IPv6 off, so that no link-local address finishing its duplicate check
  // announces itself during the test; what the set-up still announces is
  // waited out.
  for (const char* k : {"all", "default", "eth0", "lo"}) {
    host.Exec({"sysctl", "-qw", std::string("net.ipv6.conf.") + k + ".disable_ipv6=1"});
  }
  while (nc->GetSignal().ReceiveFor(2s)) {
  }
  host.Exec({"ip", "route", "add", "203.0.113.0/24", "dev", "eth0"});
  EXPECT_FALSE(nc->GetSignal().ReceiveFor(1s)) << "a route change signalled";
  host.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "eth0"});
  EXPECT_TRUE(nc->GetSignal().ReceiveFor(10s)) << "an added address gave no signal";
  host.Exec({"ip", "addr", "del", "10.77.0.1/24", "dev", "eth0"});
  EXPECT_TRUE(nc->GetSignal().ReceiveFor(10s)) << "a removed address gave no signal";
  nc->Close();
}

}  // namespace
}  // namespace quillora::netchange
