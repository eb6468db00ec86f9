// The configuration's times: the RFC 3339 text form both ways, the zero
// time of year 1, zone offsets kept as read, and refused texts.
#include "talvorine/lib/config/timestamp.h"

#include <gtest/gtest.h>

namespace talvorine::config {
namespace {

// Reads each text and writes it back, so every case must already be in the written form: no
// trailing zeros in the fraction, and "Z" rather than "+00:00".
TEST(Time, TextForms) {
  struct Case {
    std::string_view text;
    int64_t sec;
    int32_t nsec;
    int offset;
  };
  // The seconds count in UTC, whatever the offset: 00:13:20+02:00 is 22:13:20 the day before,
  // hence 1700000000. With -00:30, 23:59:59 on the last day of 1969 is 00:29:59 UTC in 1970, hence
  // 1799.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000, 0},
      {"2023-11-15T00:13:20.000000001+02:00", 1700000000, 1, 7200},
      {"1969-12-31T23:59:59.999999999-00:30", 1800 - 1, 999999999, -1800},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
  };
  for (const Case& c : cases) {
    Time t;
    ASSERT_TRUE(t.UnmarshalText(c.text).has_value()) << c.text;
    EXPECT_EQ(t.UnixSec(), c.sec) << c.text;
    EXPECT_EQ(t.Nanos(), c.nsec) << c.text;
    EXPECT_EQ(t.Offset().count(), c.offset) << c.text;
    EXPECT_EQ(t.MarshalText(), c.text);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().MarshalText(), "0001-01-01T00:00:00Z");
}

TEST(Time, ReadsLongFractionsAndPlusZero) {
  Time t;
  // Ten fraction digits are accepted, but the tenth does not reach the nanoseconds.
  ASSERT_TRUE(t.UnmarshalText("2023-11-14T22:13:20.1234567891+00:00").has_value());
  EXPECT_EQ(t.Nanos(), 123456789);
  EXPECT_EQ(t.MarshalText(), "2023-11-14T22:13:20.123456789Z");
}

TEST(Time, Refused) {
  for (std::string_view bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                               "2023-02-29T00:00:00Z", "2023-01-01T24:00:00Z", "2023-01-01T00:00:60Z",
                               "2023-01-01T00:00:00", "2023-01-01T00:00:00.Z", "2023-01-01T00:00:00+0200",
                               "2023-01-01T00:00:00Zx", "x023-01-01T00:00:00Z"}) {
    // A nonzero start shows that a refused text leaves the time as it was.
    Time t = Time::Unix(5);
    auto st = t.UnmarshalText(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().Text().starts_with("parsing time \"")) << st.error().Text();
    EXPECT_EQ(t, Time::Unix(5)) << bad;
  }
}

TEST(Time, OrderAndTimePoints) {
  Time a = Time::Unix(100, 5, std::chrono::hours(2));
  Time b = Time::Unix(100, 6);
  EXPECT_TRUE(a.Before(b));
  EXPECT_FALSE(b.Before(a));
  EXPECT_FALSE(a.Before(a));
  EXPECT_NE(Time::Unix(100), Time::Unix(100, 0, std::chrono::hours(1)));  // same instant, other zone
  // One nanosecond before 1970 is second -1 plus 999999999, as nanoseconds count forward even for
  // negative times.
  base::TimePoint tp(std::chrono::nanoseconds(-1));
  Time t = Time::FromTimePoint(tp);
  EXPECT_EQ(t.UnixSec(), -1);
  EXPECT_EQ(t.Nanos(), 999999999);
  EXPECT_EQ(t.ToTimePoint(), tp);
  // Year 1 is below the clock's range, so it becomes the earliest time point.
  EXPECT_EQ(Time().ToTimePoint(), base::TimePoint::min());
}

}  // namespace
}  // namespace talvorine::config
