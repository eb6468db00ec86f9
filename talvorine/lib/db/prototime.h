// The point-in-time field of the pending-device and pending-folder records:
// held as the engine's time value, coded as the standard Timestamp record
// (field 1 seconds, field 2 nanoseconds, each left out when zero) and shown
// in JSON as RFC 3339 text. A Timestamp holds the years 1 to 9999 only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/config/timestamp.h"

namespace talvorine::db {

namespace base = quillora::base;

// Seconds of 0001-01-01T00:00:00Z and of 9999-12-31T23:59:59Z.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

// Fails when t lies outside what a Timestamp can hold.
base::Status CheckTimestamp(const config::Time& t);

// Codec hooks of the generated records.
size_t QpbSize(const config::Time& t);
char* QpbEncodeBack(char* p, const config::Time& t);
// Decodes a Timestamp; the time is in UTC.
base::Status QpbDecode(config::Time& t, const char* d, size_t l);
std::string QpbBytes(const config::Time& t);
inline std::string QpbText(const config::Time& t) { return t.MarshalText(); }
inline base::Status QpbParseText(config::Time& t, std::string_view text) { return t.UnmarshalText(text); }

}  // namespace talvorine::db
