/*
 * Checks how a routing table printed as text becomes route records, one step at a time. The same
 * sample output goes first to the row parser and then to the full conversion, so a row can be
 * followed from its text to its network, gateway and interface. The helpers that widen short
 * destinations and read CIDR text are also tested alone, with input they must refuse. The last
 * test reads a live table inside a lab host and compares it in the same printed form.
 */
#include "sysrouter/sysrouter.h"

#include <gtest/gtest.h>

#include "tests/netlab/netlab.h"

namespace quillora::sysrouter {
namespace {

namespace netlab = tests::netlab;

// The tool's output: a header block, the IPv4 table, an empty line, then the
// IPv6 table.
constexpr std::string_view kNetstat =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "10.255/16          10.255.0.10        UGSc              utun335       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "stray line\n"
    "169.254            link#4             UCS                   en0      !\n"
    "192.168.1          link#4             UCS                   en0      !\n"
    "192.168.1.1        0:11:22:33:44:55   UHLWIir               en0   1185\n"
    "192.168.1.128/25   link#4             UCS                   en0      !\n"
    "224.0.0/4          link#4             UmCS                  en0      !\n"
    "\n"
    "Internet6:\n"
    "Destination                             Gateway                  Flags     Netif Expire\n"
    "default                                 fe80::%utun0             UGcIg     utun0\n"
    "fd00:1::/64                             link#4                   UCS       en0\n";

// A gateway is held in 16 bytes, with an IPv4 address in the last four, so bytes 12 to 15 give the
// dotted form. An unset gateway prints as "none", which keeps it apart from 0.0.0.0.
std::string Gw(const SysRouter& r) {
  if (!r.Gateway) return "none";
  const IP16& g = *r.Gateway;
  return std::to_string(g[12]) + "." + std::to_string(g[13]) + "." + std::to_string(g[14]) + "." +
         std::to_string(g[15]);
}

// Without a slash each dotted part counts for 8 bits, so "192.168.1" has three parts and becomes
// /24. With a slash the length is kept and only zero parts are added: "224.0.0/4" keeps one part
// and gets three zeros.
TEST(SysRouter, FixMacCIDR) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127", "127.0.0.0/8"},
      {"169.254", "169.254.0.0/16"},
      {"192.168.1", "192.168.1.0/24"},
      {"10.255.0.10", "10.255.0.10/32"},
      {"192.168.1.128/25", "192.168.1.128/25"},
      {"224.0.0/4", "224.0.0.0/4"},
      {"default", "default.0.0.0/8"},
      {"10.255/16", "10.255.0.0/16"},
      {"10/8", "10.0.0.0/8"},
      {"172.16.5/20", "172.16.5.0/20"},
      {"10.1.2.3/x", ".0.0.0/0"},  // a prefix that is no number counts as 0, keeping no part
  };
  for (const auto& c : cases) EXPECT_EQ(fixMacCIDR(c.in), c.want) << c.in;
}

// Rows start after the column header and end at the next empty line. "stray line" has two fields
// and is dropped, and the Expire values "!" and "1185" are never read.
TEST(SysRouter, ParsesTheFirstTableOnly) {
  auto rows = parseToDarwinRouters(kNetstat);
  std::vector<darwinRouteStruct> want = {
      {"default", "192.168.1.1", "UGScg", "en0"},
      {"10.255/16", "10.255.0.10", "UGSc", "utun335"},
      {"127", "127.0.0.1", "UCS", "lo0"},
      {"169.254", "link#4", "UCS", "en0"},
      {"192.168.1", "link#4", "UCS", "en0"},
      {"192.168.1.1", "0:11:22:33:44:55", "UHLWIir", "en0"},
      {"192.168.1.128/25", "link#4", "UCS", "en0"},
      {"224.0.0/4", "link#4", "UmCS", "en0"},
  };
  // The comparison covers order and length, so a row leaking in from the IPv6 table would fail it.
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(parseToDarwinRouters("").empty());
  EXPECT_TRUE(parseToDarwinRouters("default 1.2.3.4 UG en0\n").empty());  // no header
}

TEST(SysRouter, RecordsFromTheTable) {
  auto routers = routersFromTable(kNetstat);
  std::vector<std::string> got;
  for (const auto& r : routers) got.push_back(r.DestString() + " " + Gw(r) + " " + r.Interface);
  // "default" is no network and is left out; link and hardware gateways
  // give no gateway.
  std::vector<std::string> want = {
      "10.255.0.0/16 10.255.0.10 utun335", "127.0.0.0/8 127.0.0.1 lo0",     "169.254.0.0/16 none en0",
      "192.168.1.0/24 none en0",           "192.168.1.1/32 none en0",       "192.168.1.128/25 none en0",
      "224.0.0.0/4 none en0",
  };
  EXPECT_EQ(got, want);
  // The text names interfaces but gives no index, so the field stays 0.
  for (const auto& r : routers) EXPECT_EQ(r.IfIndex, 0);
}

// The host part is cleared: 77 under a /24 mask becomes 0. Each refused text breaks one rule, such
// as a missing slash, three address parts, a length above 32 or letters after the number.
TEST(SysRouter, CIDRParsing) {
  auto n = ParseIPv4CIDR("192.168.1.77/24");
  // Must stop the test here, since the next lines dereference the result.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->IP, (IPv4{192, 168, 1, 0}));
  EXPECT_EQ(n->Mask, (IPv4{255, 255, 255, 0}));
  for (const char* bad : {"default.0.0.0/8", "10.0.0/8", "10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "::1/128",
                          "10.0.0.0/", "10.0.0.0/8x"}) {
    EXPECT_FALSE(ParseIPv4CIDR(bad).has_value()) << bad;
  }
}

// The main table of a namespace: its link route and the routes the test
// adds, without the default route and without the local table.
TEST(SysRouterLab, ReadsTheMainTable) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("SysRouterLab.ReadsTheMainTable");
  auto& h = lab.AddPublicHost("h");
  h.Exec({"ip", "route", "add", "10.77.0.0/16", "via", "198.20.0.1", "dev", "eth0"});
  h.Exec({"ip", "route", "add", "default", "via", "198.20.0.1", "dev", "eth0"});
  // A blackhole route has neither gateway nor device, so it prints as "none" followed by an empty
  // interface name.
  h.Exec({"ip", "route", "add", "blackhole", "10.88.0.0/24"});
  // On Linux a network namespace belongs to a thread, so the read has to run on the lab host's
  // thread and not on the test's.
  auto routers = h.Thread().Run([] { return getDarwinRouters(); });
  ASSERT_TRUE(routers.has_value()) << routers.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *routers) {
    got.push_back(r.DestString() + " " + Gw(r) + " " + r.Interface);
    // Only a route with a device has an index to check; the blackhole route has none.
    if (r.Interface == "eth0") {
      EXPECT_GT(r.IfIndex, 0);
    }
  }
  std::vector<std::string> want = {"10.77.0.0/16 198.20.0.1 eth0", "10.88.0.0/24 none ",
                                   "198.20.0.0/24 none eth0"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quillora::sysrouter
