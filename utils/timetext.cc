/*
 * Turns time points into texts and counters, and millisecond texts back into time points. Date and
 * millisecond texts go through Split, which floors to whole seconds so that times before 1970 keep
 * a non-negative fraction. Calendar fields then come from the process's local zone or from a given
 * fixed offset. Relative texts and reference counters take the current time from the clock passed
 * in, so a manual clock makes them repeatable.
 */
#include "utils/timetext.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace quillora::utils {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Indexed by tm_wday, which counts from 0 for Sunday, so the order matters.
constexpr std::string_view kWeekdays[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};

// Whole seconds and nanoseconds of t, the nanoseconds in [0, 1e9).
std::pair<int64_t, int64_t> Split(base::TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000, rem = ns % 1000000000;
  // Integer division truncates toward zero, so a negative time borrows a second: -1 ns gives s = 0
  // and rem = -1, which become -1 and 999999999.
  if (rem < 0) {
    rem += 1000000000;
    s -= 1;
  }
  return {s, rem};
}

std::tm Local(base::TimePoint t) {
  std::time_t s = static_cast<std::time_t>(Split(t).first);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// Adds the offset to the seconds and reads the sum as UTC, so the process's own zone has no part
// in the result.
std::tm InZone(base::TimePoint t, const Zone& z) {
  std::time_t s = static_cast<std::time_t>(Split(t).first + z.offset_seconds);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return tm;
}

}  // namespace

const Zone& DisplayZone() {
  static const Zone z{"UTC+8", 8 * 3600};
  return z;
}

base::TimePoint RefTimeOrigin() { return base::TimePoint(seconds(1536457600)); }

std::string TimeToString(base::TimePoint t) {
  auto [s, ns] = Split(t);
  // The floored seconds make the sum round down: -1 ns gives -1 * 1000 + 999 = -1.
  return std::to_string(s * 1000 + ns / 1000000);
}

base::Result<base::TimePoint> StringToTime(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so a leading plus is taken off here.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = text;  // "+-5" is no number
  }
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // The whole text must be used up: "12a" stops at the "a" and is refused. The empty check covers
  // both "" and a lone "+".
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return base::Fail(fmt::format("invalid millisecond time \"{}\": {}", text,
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return base::TimePoint(milliseconds(ms));
}

base::TimePoint NormalizeTime(base::TimePoint t) {
  auto [s, ns] = Split(t);
  // 123456789 ns becomes 123000000. Times before the epoch also go down, which matches the
  // rounding of TimeToString.
  return base::TimePoint(seconds(s) + nanoseconds(ns / 1000000 * 1000000));
}

std::string TimeToLocalString(base::TimePoint t, const Zone& zone) {
  std::tm tm = InZone(t, zone);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string TimeToWeekString(base::TimePoint t, base::Clock& clock) {
  std::tm tm = Local(t);
  std::tm now = Local(clock.Now());
  if (tm.tm_year == now.tm_year) {
    return fmt::format("{:02d}月{:02d}日 {}", tm.tm_mon + 1, tm.tm_mday, kWeekdays[tm.tm_wday]);
  }
  return fmt::format("{}年{:02d}月{:02d}日 {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, kWeekdays[tm.tm_wday]);
}

std::string TimeToDayString(base::TimePoint t, base::Clock& clock) {
  // The zero time point stands for "no time".
  if (t == base::TimePoint{}) return "";
  base::TimePoint now_t = clock.Now();
  std::tm tm = Local(t);
  std::tm now = Local(now_t);
  std::tm yesterday = Local(now_t - std::chrono::hours(24));
  if (now.tm_year != tm.tm_year) {
    return fmt::format("{}年{:02d}月{:02d}日", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  // Keeps the fraction until the casts below cut it: 59.9 seconds reads as 59.
  double d = std::chrono::duration<double>(now_t - t).count();
  if (d < 60) return fmt::format("{}秒前", static_cast<int64_t>(d));
  if (d < 3600) return fmt::format("{}分前", static_cast<int64_t>(d / 60));
  // Within 24 hours an equal day of the month means the same date. At 14:03, a time 20 hours back
  // was 18:03 on the day before and falls through to the next test.
  if (d < 24 * 3600 && now.tm_mday == tm.tm_mday) return fmt::format("今天{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
  // The hour limit alone would not do: at 14:03, 47 hours back is 15:03 two dates earlier, which
  // gets the plain date.
  if (d < 48 * 3600 && tm.tm_mday == yesterday.tm_mday) {
    return fmt::format("昨天{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
  }
  return fmt::format("{:02d}月{:02d}日", tm.tm_mon + 1, tm.tm_mday);
}

std::string RefTimeTick(base::Clock& clock) {
  return std::to_string(duration_cast<seconds>(clock.Now() - RefTimeOrigin()).count());
}

int64_t RefTimeDay(base::Clock& clock) {
  double hours = std::chrono::duration<double, std::ratio<3600>>(clock.Now() - RefTimeOrigin()).count();
  // Cut to whole hours, then to days: 86399 seconds hold 23 hours and 23 / 24 is 0, while 86400
  // seconds give 24 / 24 = 1.
  return static_cast<int64_t>(hours) / 24;
}

}  // namespace quillora::utils
