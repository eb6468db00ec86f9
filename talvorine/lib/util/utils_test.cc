// Trimmed lists, address order and the rounded duration texts.
#include "talvorine/lib/util/utils.h"

#include <gtest/gtest.h>

namespace talvorine::util {
namespace {

using namespace std::chrono_literals;

TEST(Utils, UniqueTrimmedStrings) {
  // The two "x" texts match only after trimming, and the empty text is a value of its own, kept
  // once.
  EXPECT_EQ(UniqueTrimmedStrings({" x", "x ", "y", "", ""}), (std::vector<std::string>{"x", "y", ""}));
  EXPECT_EQ(UniqueTrimmedStrings({"\tx", "x"}), (std::vector<std::string>{"\tx", "x"}));  // spaces only
}

TEST(Utils, Address) { EXPECT_EQ(Address("tcp", "192.0.2.1:22000"), "tcp://192.0.2.1:22000"); }

TEST(Utils, AddressUnspecifiedLess) {
  NetAddr zero{"tcp", "0.0.0.0:22000"}, empty{"tcp", ":22000"}, v6{"tcp", "[::]:22000"},
      specific{"tcp", "192.0.2.1:22000"}, name{"tcp", "example.net:22000"}, noport{"tcp", "0.0.0.0"};
  EXPECT_TRUE(AddressUnspecifiedLess(zero, specific));
  EXPECT_TRUE(AddressUnspecifiedLess(empty, specific));
  EXPECT_TRUE(AddressUnspecifiedLess(v6, name));
  EXPECT_FALSE(AddressUnspecifiedLess(specific, zero));
  EXPECT_TRUE(AddressUnspecifiedLess(zero, noport));  // no port: counts as specified
  // Both are unspecified, so the lengths of the network names decide: 3 against 4.
  EXPECT_TRUE(AddressUnspecifiedLess({"tcp", ":1"}, {"tcp4", ":1"}));
  EXPECT_FALSE(AddressUnspecifiedLess({"tcp4", ":1"}, {"tcp", ":1"}));
}

// The first two cases sit on either side of a half: 29 minutes past 25h falls back, 30 rises to
// 26h. 90min40s rounds up because twice 40s is not under 60s: 5440s becomes 5460s, or 1h31m.
// 999500ns and -5ms exceed none of the limits, so both stay unrounded.
TEST(Utils, NiceDurationString) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {25h + 29min, "25h0m0s"},
      {25h + 30min, "26h0m0s"},
      {24h, "24h0m0s"},
      {90min + 40s, "1h31m0s"},
      {2h + 30min + 59s, "2h31m0s"},
      {5min + 4s + 400ms, "5m4s"},
      {3s + 456700us, "3.457s"},
      {5ms + 234567ns, "5.235ms"},
      {999500ns, "999.5µs"},
      {0ns, "0s"},
      {-5ms, "-5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(NiceDurationString(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace talvorine::util
