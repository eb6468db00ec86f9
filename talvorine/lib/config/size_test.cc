// Free-space requirements: parsing, base values, the check against a
// volume's usage and the decimal byte counts in its messages.
#include "talvorine/lib/config/size.h"

#include <gtest/gtest.h>

#include <cmath>

namespace talvorine::config {
namespace {

TEST(Size, ParseSize) {
  struct Case {
    std::string_view in;
    double value;
    std::string_view unit;
    double base;
  };
  const Case cases[] = {
      {"1 %", 1, "%", 1},
      {"10GB", 10, "GB", 10e9},
      {"5", 5, "", 5},
      {".5 k", 0.5, "k", 500},
      {"  2.5 Tb  ", 2.5, "Tb", 2.5e12},
      {"", 0, "", 0},
      {"   ", 0, "", 0},
      {"3 MiB", 3, "MiB", 3e6},  // powers of 1000 only
      {"7 m", 7, "m", 7e6},      // a lower-case m is mega
      {"4 B", 4, "B", 4},
      {"4 bytes", 4, "bytes", 4},
      {"2 \t x", 2, "\t x", 2},  // only blanks are skipped before the unit
  };
  for (const Case& c : cases) {
    auto s = ParseSize(c.in);
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().Text();
    EXPECT_EQ(s->Value, c.value) << c.in;
    EXPECT_EQ(s->Unit, c.unit) << c.in;
    EXPECT_EQ(s->BaseValue(), c.base) << c.in;
  }
  for (std::string_view bad : {"%", "1,5 G", "1.2.3", "-1 %", "x"}) {
    auto s = ParseSize(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_NE(s.error().Text().find("invalid syntax"), std::string::npos) << s.error().Text();
  }
}

TEST(Size, ParseDefaultAndString) {
  Size s{9, "x"};
  EXPECT_TRUE(s.ParseDefault("1 %").has_value());
  EXPECT_EQ(s, (Size{1, "%"}));
  EXPECT_TRUE(s.Percentage());
  EXPECT_EQ(s.String(), "1 %");
  EXPECT_FALSE(s.ParseDefault("1,0 %").has_value());
  EXPECT_EQ(s, Size{});  // a failed parse leaves nothing half set
  EXPECT_EQ((Size{1e6, "k"}).String(), "1e+06 k");
  EXPECT_EQ((Size{0.5, ""}).String(), "0.5 ");
  EXPECT_TRUE((Size{1, "k%"}).Percentage());
}

TEST(Size, CheckFreeSpace) {
  struct Case {
    Size req;
    uint64_t free, total;
    std::string_view err;  // "" when met
  };
  const Case cases[] = {
      {{1, "%"}, 5, 1000, "0.5 % < 1 %"},
      {{1, "%"}, 10, 1000, ""},  // 1.0 is not below 1
      {{1, "%"}, 8, 1000, "0.8 % < 1 %"},
      {{1, "G"}, 999999999, 0, "1000.0 MB < 1 G"},
      {{1, "G"}, 1000000000, 0, ""},
      {{1, "G"}, 512000000, 0, "512.0 MB < 1 G"},
      {{0, ""}, 0, 0, ""},       // no requirement
      {{-5, "%"}, 0, 100, ""},  // a negative value is no requirement
      {{1, "%"}, 0, 0, ""},     // an unknown volume size never fails a share
      {{1, "%"}, 1, 0, ""},
      {{2, "k"}, 999, 0, "999 B < 2 k"},
  };
  for (const Case& c : cases) {
    auto st = CheckFreeSpace(c.req, fs::Usage{c.free, c.total});
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.req.String() << " free " << c.free << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.req.String() << " free " << c.free;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(Size, FormatSI) {
  struct Case {
    uint64_t in;
    std::string_view out;
  };
  const Case cases[] = {
      {0, "0 "},
      {999, "999 "},
      {1000, "1.0 K"},
      {999949, "999.9 K"},
      {999999, "1000.0 K"},
      {1000000, "1.0 M"},
      {999999999999ull, "1000.0 G"},
      {1000000000000ull, "1.0 T"},
      {18446744073709551615ull, "18446744.1 T"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSI(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talvorine::config
