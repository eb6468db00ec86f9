// Points in time as the configuration keeps them (when a device or folder
// was seen): seconds and nanoseconds since 1970 for any year from 1 to 9999,
// with the zone offset they are written in. The zero value is the start of
// year 1 and stands for "never set"; the text form is RFC 3339 with up to
// nine fractional digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace talvorine::config {

namespace base = quillora::base;

class Time {
 public:
  // 0001-01-01T00:00:00Z, as seconds since 1970.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;
  static Time Unix(int64_t sec, int32_t nsec = 0, std::chrono::seconds offset = std::chrono::seconds(0));
  static Time FromTimePoint(base::TimePoint t, std::chrono::seconds offset = std::chrono::seconds(0));
  // The clock's time in the local zone.
  static Time Now(const base::Clock& clock = base::RealClock());

  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  std::chrono::seconds Offset() const { return std::chrono::seconds(offset_); }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // The same instant on the system clock (outside about 1678-2262 the
  // nearest representable time).
  base::TimePoint ToTimePoint() const;
  // Compares instants, whatever the offsets.
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }

  // "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing
  // zeros, "Z" for a zero offset.
  std::string MarshalText() const;
  // Reads that form; fails with `parsing time "<text>": <reason>`.
  base::Status UnmarshalText(std::string_view text);

  // Same instant and same offset.
  bool operator==(const Time&) const = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC
};

// The protobuf Timestamp form of a time (seconds since 1970 as field 1,
// nanoseconds as field 2, each left out when 0); the offset does not
// travel. Decoding replaces the time as a whole; it fails on nanoseconds
// outside [0, 1e9) and on times outside the years 1 to 9999, with the
// texts of the engine database's timestamps.
size_t TimestampSize(const Time& t);
char* PutTimestampBack(char* end, const Time& t);
base::Status DecodeTimestamp(Time& t, const char* d, size_t l);

}  // namespace talvorine::config
