/*
 * Checks that a time fits a Timestamp and gives the records their codec hooks. The hooks forward
 * to the configuration's coding, so both write the same bytes.
 */
#include "talvorine/lib/db/prototime.h"

#include <fmt/format.h>

namespace talvorine::db {

base::Status CheckTimestamp(const config::Time& t) {
  if (t.UnixSec() < kMinTimestampSeconds) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{} before 0001-01-01", t.UnixSec(), t.Nanos()));
  }
  // Comparing seconds is enough: 253402300799 with a fraction is still in the year 9999.
  if (t.UnixSec() > kMaxTimestampSeconds) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{} after 10000-01-01", t.UnixSec(), t.Nanos()));
  }
  return base::Ok();
}

// The configuration's Timestamp coding of the same time value.
size_t QpbSize(const config::Time& t) { return config::TimestampSize(t); }
char* QpbEncodeBack(char* p, const config::Time& t) { return config::PutTimestampBack(p, t); }
base::Status QpbDecode(config::Time& t, const char* d, size_t l) { return config::DecodeTimestamp(t, d, l); }

std::string QpbBytes(const config::Time& t) {
  // The encoder fills the buffer backwards from its end, so the size must be exact.
  std::string b(QpbSize(t), '\0');
  QpbEncodeBack(b.data() + b.size(), t);
  return b;
}

}  // namespace talvorine::db
