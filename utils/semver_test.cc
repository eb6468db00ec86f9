/*
 * Checks parsing and ordering through tables of version texts. Accepted texts are compared field
 * by field, refused ones must carry ErrInvalidVersion, and one ascending list is compared pair by
 * pair in both directions. A last table holds differently written versions that must rank equal.
 * Results are asserted to hold a value before they are dereferenced, so an unexpected parse
 * failure ends the test there.
 */
#include "utils/semver.h"

#include <gtest/gtest.h>

namespace quillora::utils {
namespace {

TEST(SemVersion, ParsesWhatDevicesReport) {
  struct Case {
    std::string_view text;
    uint64_t major, minor, patch;
    std::vector<std::string> pre;
    std::string build;
  };
  // Parts missing from a text are expected as 0 or empty. 18446744073709551615 is 2^64-1, the
  // largest number that parses.
  const Case cases[] = {
      {"1.7.5", 1, 7, 5, {}, ""},
      {"v1.3.2", 1, 3, 2, {}, ""},
      {"0.2.62", 0, 2, 62, {}, ""},
      {"2", 2, 0, 0, {}, ""},
      {"1.3", 1, 3, 0, {}, ""},
      {"1.3.2-beta.1", 1, 3, 2, {"beta", "1"}, ""},
      {"1.3.2-rc-1+build.7", 1, 3, 2, {"rc-1"}, "build.7"},
      {"1.3.2+exp.sha.5114f85", 1, 3, 2, {}, "exp.sha.5114f85"},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseSemVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(SemVersion, RefusesMalformedTexts) {
  // Some texts fail in less plain ways. "-1.2.3" leaves nothing before the dash to read as a
  // number, and "1.-2.3" leaves "1." with an empty second number. "1.2.3+a+b" is cut at the first
  // plus, and the second is no identifier character. 18446744073709551616 is one past the 64-bit
  // range.
  for (std::string_view text : {"", "v", "abc", "1.", ".1", "1..2", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3-a..b",
                                "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "V1.2.3", "-1.2.3", "1.-2.3",
                                "18446744073709551616.0.0", "1.2.3-beta+", "1.2.3+a+b"}) {
    auto v = ParseSemVersion(text);
    ASSERT_FALSE(v.has_value()) << "\"" << text << "\" parsed";
    EXPECT_TRUE(v.error().Is(ErrInvalidVersion())) << text;
  }
}

TEST(SemVersion, OrdersByPrecedence) {
  // Each version ranks strictly below the next.
  const std::string_view ascending[] = {"0.2.62",        "1.0.0-1",     "1.0.0-2",        "1.0.0-10",
                                        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                        "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",
                                        "1.2.1",         "1.3.1",       "1.3.2",          "1.3.3",
                                        "1.3.10",        "1.7.5",       "2.0.0",          "10.0.0"};
  for (size_t i = 0; i < std::size(ascending); ++i) {
    auto a = ParseSemVersion(ascending[i]);
    ASSERT_TRUE(a.has_value()) << ascending[i];
    EXPECT_EQ(CompareSemVersion(*a, *a), 0) << ascending[i];
    // Tries all later versions, not just the next one: 20 texts make 190 pairs, so an order that
    // holds only between neighbours is caught.
    for (size_t j = i + 1; j < std::size(ascending); ++j) {
      auto b = ParseSemVersion(ascending[j]);
      ASSERT_TRUE(b.has_value()) << ascending[j];
      EXPECT_LT(CompareSemVersion(*a, *b), 0) << ascending[i] << " < " << ascending[j];
      // The swapped call must give the opposite sign, as sorting relies on it.
      EXPECT_GT(CompareSemVersion(*b, *a), 0) << ascending[j] << " > " << ascending[i];
    }
  }
}

TEST(SemVersion, EqualForms) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"1.3.2", "v1.3.2"}, {"1.3", "1.3.0"}, {"1", "1.0.0"}, {"1.3.2+a", "1.3.2+b"}, {"01.3.2", "1.3.2"},
      {"1.0.0-beta.01", "1.0.0-beta.1"}, {"1.0.0-99999999999999999999999", "1.0.0-099999999999999999999999"}};
  // The pairs differ by the optional "v", by left-out numbers, by build metadata or by leading
  // zeros. The numbers of the last pair do not fit in 64 bits, so their equality rests on
  // stripping the zero from the text.
  for (const auto& [x, y] : same) {
    auto a = ParseSemVersion(x), b = ParseSemVersion(y);
    ASSERT_TRUE(a && b) << x << " " << y;
    EXPECT_EQ(CompareSemVersion(*a, *b), 0) << x << " == " << y;
  }
  // Long numeric pre-release identifiers still order by value.
  auto big = ParseSemVersion("1.0.0-100000000000000000000000");
  auto small = ParseSemVersion("1.0.0-99999999999999999999999");
  ASSERT_TRUE(big && small);
  // big has more digits but a smaller first digit, so plain text order would put it below small.
  EXPECT_GT(CompareSemVersion(*big, *small), 0);
}

}  // namespace
}  // namespace quillora::utils
