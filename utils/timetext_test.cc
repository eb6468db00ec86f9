/*
 * Compares texts and counters for chosen instants with exact expected values. The instants are
 * built in UTC and the fixture sets the process zone to UTC, so local-time texts do not depend on
 * the machine. Manual clocks fix the current time for relative texts and counters.
 */
#include "utils/timetext.h"

#include <gtest/gtest.h>

namespace quillora::utils {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Takes calendar values as written and shifts them to what tm expects: years from 1900, months
// from 0. timegm reads the fields as UTC whatever TZ says.
base::TimePoint Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return base::TimePoint(seconds(timegm(&tm)));
}

class TimeText : public ::testing::Test {
 protected:
  // Local time is UTC here, so texts are fixed.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so tzset applies the new value.
    tzset();
  }
};

TEST_F(TimeText, MillisecondTexts) {
  EXPECT_EQ(TimeToString(base::TimePoint(999ms)), "999");
  EXPECT_EQ(TimeToString(base::TimePoint(-1ms)), "-1");
  // One nanosecond before the epoch rounds down to -1, not toward zero.
  EXPECT_EQ(TimeToString(base::TimePoint(-1ns)), "-1");
  EXPECT_EQ(TimeToString(base::TimePoint(1536457600123456789ns)), "1536457600123");
  EXPECT_EQ(StringToTime("-1").value(), base::TimePoint(-1ms));
  EXPECT_EQ(StringToTime("+1500").value(), base::TimePoint(1500ms));
  EXPECT_EQ(StringToTime("-1500").value(), base::TimePoint(-1500ms));
  EXPECT_FALSE(StringToTime("12a"));
  EXPECT_FALSE(StringToTime(""));
  EXPECT_FALSE(StringToTime("+-5"));
  EXPECT_FALSE(StringToTime("-"));
  EXPECT_FALSE(StringToTime("99999999999999999999"));
  auto t = base::TimePoint(1715608987123456789ns);
  // The text carries whole milliseconds only, so the round trip gives the cut time and not t
  // itself.
  EXPECT_EQ(StringToTime(TimeToString(t)).value(), NormalizeTime(t));
  EXPECT_EQ(NormalizeTime(Utc(2024, 5, 13, 12, 0, 0) + 123456789ns), Utc(2024, 5, 13, 12, 0, 0) + 123ms);
}

TEST_F(TimeText, LocalStringUsesTheGivenZone) {
  EXPECT_EQ(DisplayZone().name, "UTC+8");
  EXPECT_EQ(TimeToLocalString(Utc(2020, 1, 2, 3, 4, 5), DisplayZone()), "2020-01-02 11:04:05");
  // Eight hours after 20:00 is past midnight, so the date moves as well.
  EXPECT_EQ(TimeToLocalString(Utc(2020, 1, 2, 20, 0, 0), DisplayZone()), "2020-01-03 04:00:00");
}

TEST_F(TimeText, WeekString) {
  base::ManualClock clock(Utc(2024, 5, 13, 14, 3, 7));
  EXPECT_EQ(TimeToWeekString(Utc(2024, 5, 12, 10, 0, 0), clock), "05月12日 周日");
  EXPECT_EQ(TimeToWeekString(Utc(2023, 12, 30, 10, 0, 0), clock), "2023年12月30日 周六");
}

TEST_F(TimeText, DayStringForAFixedNow) {
  const auto now = Utc(2024, 5, 13, 14, 3, 7);
  base::ManualClock clock(now);
  struct Case {
    base::TimePoint t;
    const char* want;
  };
  // 59.9 seconds is cut to 59, 25 hours back falls on 12 May, and 72 hours is past the two-day
  // window. Times after now give a negative difference and stay in the seconds form, where -0.5 is
  // cut to 0.
  const Case cases[] = {
      {now - 59900ms, "59秒前"},
      {now - 61s, "1分前"},
      {now - 3h, "今天11:03"},
      {now - 25h, "昨天13:03"},
      {now - 72h, "05月10日"},
      {Utc(2023, 12, 31, 23, 0, 0), "2023年12月31日"},
      {now + 3s, "-3秒前"},
      {now + 500ms, "0秒前"},
      {base::TimePoint{}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(TimeToDayString(c.t, clock), c.want) << TimeToString(c.t);
}

TEST_F(TimeText, ReferenceCounters) {
  base::ManualClock clock(RefTimeOrigin());
  EXPECT_EQ(RefTimeTick(clock), "0");
  EXPECT_EQ(RefTimeDay(clock), 0);
  // One second short of a day, so the day count must still be 0; the next step completes it.
  clock.Advance(24h - 1s);
  EXPECT_EQ(RefTimeDay(clock), 0);
  clock.Advance(1s);
  EXPECT_EQ(RefTimeTick(clock), "86400");
  EXPECT_EQ(RefTimeDay(clock), 1);
  EXPECT_EQ(RefTimeOrigin(), base::TimePoint(seconds(1536457600)));
}

}  // namespace
}  // namespace quillora::utils
