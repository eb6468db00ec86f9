/*
 * Checks the split of routes and addresses around the TUN, first with canned tables, addresses and
 * a hand-moved clock, then with real interfaces in lab network namespaces. The fixture counts
 * route reads, which shows whether an answer came from the cache: a served answer leaves the count
 * as it was. Sources are global to the process, so each test that installs some puts the system's
 * back.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/netlab/netlab.h"

namespace quillora::router {
namespace {

using namespace std::chrono_literals;
namespace netlab = tests::netlab;

constexpr std::string_view kTable =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0\n"
    "127                127.0.0.1          UCS                   lo0\n"
    "10.255/16          10.255.0.10        UGSc              utun335\n"
    "192.168.1          link#4             UCS                   en0      !\n"
    "\n"
    "Internet6:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "fd00:1::/64        link#4             UCS               utun335\n";

std::vector<std::string> Texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

std::vector<std::string> Texts(const AddrList& list) {
  std::vector<std::string> out;
  for (const auto& ip : *list) out.push_back(ip.String());
  return out;
}

// The text must be a valid address, as the parse result is used unchecked. Passing false for mask
// imitates an interface address that the system lists without a netmask.
InterfaceAddr Addr(const char* ip, bool mask = true) { return InterfaceAddr{*nat::IP::Parse(ip), mask}; }

// Sources for one test, restored to the system's when it ends.
class RouterTest : public ::testing::Test {
 protected:
  // The installed sources hold pointers into this fixture, so they must be gone before it is
  // destroyed.
  void TearDown() override { SetSourcesForTest({}); }

  // Installing sources also empties the cache, so each test starts with a fresh computation. The
  // lambdas read the members when called, so a test can change addrs_ or the fail flags later
  // without calling this again.
  void Use(std::string_view table, std::vector<InterfaceAddr> addrs) {
    table_ = std::string(table);
    addrs_ = std::move(addrs);
    Sources s;
    s.routes = [this]() -> base::Result<std::vector<sysrouter::SysRouter>> {
      // Counted before the failure check, so failed reads count too.
      reads_++;
      if (routes_fail_) return base::Fail("netstat: exit status 1");
      return sysrouter::routersFromTable(table_);
    };
    s.interface_addrs = [this]() -> base::Result<std::vector<InterfaceAddr>> {
      if (addrs_fail_) return base::Fail("route ip+net: no such network interface");
      return addrs_;
    };
    s.clock = &clock_;
    SetSourcesForTest(std::move(s));
  }

  base::ManualClock clock_;
  std::string table_;
  std::vector<InterfaceAddr> addrs_;
  std::atomic<int> reads_ = 0;
  bool routes_fail_ = false;
  bool addrs_fail_ = false;
};

TEST_F(RouterTest, NetworksOutsideAndInsideTheTun) {
  Use(kTable, {});
  EXPECT_EQ(Texts(GetSysRouters()), (std::vector<std::string>{"127.0.0.0/8", "192.168.1.0/24"}));
  auto in = getIpNets();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(Texts(*in), (std::vector<std::string>{"10.255.0.0/16"}));
}

TEST_F(RouterTest, UnreadableTable) {
  Use(kTable, {Addr("10.255.0.5"), Addr("192.168.1.20")});
  routes_fail_ = true;
  EXPECT_TRUE(GetSysRouters().empty());
  auto in = getIpNets();
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().Text(), "netstat: exit status 1");
  // Nothing is filtered out then.
  auto addrs = FilterInterfaceAddrs();
  ASSERT_TRUE(addrs.has_value());
  EXPECT_EQ(Texts(*addrs), (std::vector<std::string>{"10.255.0.5", "192.168.1.20"}));
}

TEST_F(RouterTest, FiltersAddresses) {
  Use(kTable, {Addr("127.0.0.1"), Addr("::1"), Addr("192.168.1.20"), Addr("169.254.3.3"), Addr("fe80::1"),
               Addr("10.255.0.5"), Addr("10.254.0.5"), Addr("224.0.0.251"), Addr("255.255.255.255"),
               Addr("0.0.0.0"), Addr("203.0.113.9", false), Addr("2001:db8::20"), Addr("fd00:1::5"),
               Addr("203.0.113.7")});
  auto addrs = FilterInterfaceAddrs();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  // The IPv6 table never contributes: fd00:1::5 stays.
  EXPECT_EQ(Texts(*addrs),
            (std::vector<std::string>{"192.168.1.20", "10.254.0.5", "2001:db8::20", "fd00:1::5", "203.0.113.7"}));
}

TEST_F(RouterTest, CacheServesANonEmptyAnswerForEightSeconds) {
  Use(kTable, {Addr("192.168.1.20")});
  auto first = FilterInterfaceAddrs();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reads_, 1);
  clock_.Advance(7s);
  // Changes what the system would answer, so a fresh computation could not be mistaken for the
  // cached list.
  addrs_ = {Addr("192.168.1.21")};
  auto second = FilterInterfaceAddrs();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(second->get(), first->get());  // the very list, shared
  clock_.Advance(1s);                      // 8 s after the first call: stale
  auto third = FilterInterfaceAddrs();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(Texts(*third), (std::vector<std::string>{"192.168.1.21"}));
}

TEST_F(RouterTest, EmptyAnswersAndFailuresAreNotServedAgain) {
  Use(kTable, {Addr("127.0.0.1")});
  ASSERT_TRUE(FilterInterfaceAddrs().has_value());
  ASSERT_TRUE(FilterInterfaceAddrs().has_value());
  // Two calls at the same clock time read twice: the loopback address is filtered out, and an
  // empty list is not reused.
  EXPECT_EQ(reads_, 2);

  addrs_ = {Addr("192.168.1.20")};
  auto good = FilterInterfaceAddrs();
  ASSERT_TRUE(good.has_value());
  // Past the 8 seconds; otherwise the good answer would be served and the failing source not
  // reached.
  clock_.Advance(10s);
  addrs_fail_ = true;
  auto failed = FilterInterfaceAddrs();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "route ip+net: no such network interface");
  // The failure left the cache as it was (stale now, so computed again).
  addrs_fail_ = false;
  addrs_ = {Addr("192.168.1.22")};
  auto again = FilterInterfaceAddrs();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Texts(*again), (std::vector<std::string>{"192.168.1.22"}));
}

// A namespace with the TUN device and a network routed on it.
TEST(RouterLab, TunNetworksInANamespace) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("RouterLab.TunNetworksInANamespace");
  auto& h = lab.AddPublicHost("h");
  h.Exec({"ip", "tuntap", "add", "dev", std::string(kTunInterface), "mode", "tun"});
  h.Exec({"ip", "link", "set", std::string(kTunInterface), "up"});
  h.Exec({"ip", "addr", "add", "10.255.0.5/16", "dev", std::string(kTunInterface)});
  // Link-local, so it must be missing from the filtered addresses, though its network does appear
  // among the routes.
  h.Exec({"ip", "addr", "add", "169.254.3.3/16", "dev", "eth0"});

  base::ManualClock clock;
  std::atomic<int> reads = 0;
  Sources s;
  s.routes = [&reads] {
    reads++;
    return sysrouter::getDarwinRouters();
  };
  s.clock = &clock;
  SetSourcesForTest(s);
  // Declared after clock and reads, so it is destroyed before them, also when an assertion ends
  // the test early. The installed sources refer to both.
  struct Restore {
    ~Restore() { SetSourcesForTest({}); }
  } restore;

  h.Thread().Run([&] {
    EXPECT_EQ(Texts(GetSysRouters()), (std::vector<std::string>{"169.254.0.0/16", "198.20.0.0/24"}));
    auto in = getIpNets();
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    EXPECT_EQ(Texts(*in), (std::vector<std::string>{"10.255.0.0/16"}));

    // The two calls above read the table as well; counting starts anew for the cache check.
    reads = 0;
    auto addrs = FilterInterfaceAddrs();
    ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
    EXPECT_EQ(Texts(*addrs), (std::vector<std::string>{"198.20.0.101"}));
    clock.Advance(5s);
    ASSERT_TRUE(FilterInterfaceAddrs().has_value());
    EXPECT_EQ(reads, 1) << "two calls within 8 s read the table once";
  });

  // A task of another namespace is not served this one's answer.
  auto& other = lab.AddPublicHost("other");
  // The clock has not moved since h's answer was last served, so only the differing namespace
  // keeps that answer from being used here.
  other.Thread().Run([&] {
    auto addrs = FilterInterfaceAddrs();
    ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
    EXPECT_EQ(Texts(*addrs), (std::vector<std::string>{"198.20.0.102"}));
  });

  h.Exec({"ip", "route", "del", "10.255.0.0/16", "dev", std::string(kTunInterface)});
  // The clock is now 9 s past h's first answer. The cache also has room for one entry only, which
  // the other host's call has replaced, so h's list is computed again.
  clock.Advance(4s);
  h.Thread().Run([&] {
    reads = 0;
    auto addrs = FilterInterfaceAddrs();
    ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
    EXPECT_EQ(Texts(*addrs), (std::vector<std::string>{"198.20.0.101", "10.255.0.5"}));
    EXPECT_EQ(reads, 1);
  });
}

}  // namespace
}  // namespace quillora::router
