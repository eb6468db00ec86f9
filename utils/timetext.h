// Times as the local HTTP API, the file index and the listings carry them:
// decimal milliseconds since the Unix epoch, date-time texts in the fixed
// display zone "UTC+8", Chinese weekday and relative texts, and counters
// from a fixed reference instant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::utils {

// A fixed-offset time zone.
struct Zone {
  std::string name;
  int offset_seconds = 0;
};
// "UTC+8", 28800 seconds east of UTC, no daylight saving.
const Zone& DisplayZone();
// 2018-09-09 01:46:40 UTC (Unix time 1536457600).
base::TimePoint RefTimeOrigin();

// Times without a zone of their own are read in the process's local zone.

// Milliseconds since the epoch, rounded down ("999", "-1").
std::string TimeToString(base::TimePoint t);
// The instant a millisecond text names.
base::Result<base::TimePoint> StringToTime(std::string_view text);
// t cut to whole milliseconds.
base::TimePoint NormalizeTime(base::TimePoint t);
// "2006-01-02 15:04:05" in zone.
std::string TimeToLocalString(base::TimePoint t, const Zone& zone);
// "01月02日 周一" in the current year, else "2006年01月02日 周一".
std::string TimeToWeekString(base::TimePoint t, base::Clock& clock = base::RealClock());
// "59秒前", "1分前", "今天15:04", "昨天15:04", "01月02日" or "2006年01月02日";
// empty for the zero time.
std::string TimeToDayString(base::TimePoint t, base::Clock& clock = base::RealClock());
// Whole seconds since RefTimeOrigin, as decimal text.
std::string RefTimeTick(base::Clock& clock = base::RealClock());
// Whole days since RefTimeOrigin.
int64_t RefTimeDay(base::Clock& clock = base::RealClock());

}  // namespace quillora::utils
