#include "talvorine/lib/db/prototime.h"

#include <fmt/format.h>

#include "sdkbase/protowire/wire.h"

namespace talvorine::db {

namespace pw = quillora::sdkbase::protowire;

base::Status CheckTimestamp(const config::Time& t) {
  if (t.UnixSec() < kMinTimestampSeconds) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{} before 0001-01-01", t.UnixSec(), t.Nanos()));
  }
  if (t.UnixSec() > kMaxTimestampSeconds) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{} after 10000-01-01", t.UnixSec(), t.Nanos()));
  }
  return base::Ok();
}

size_t QpbSize(const config::Time& t) {
  size_t n = 0;
  if (t.UnixSec() != 0) n += 1 + pw::VarintSize(static_cast<uint64_t>(t.UnixSec()));
  if (t.Nanos() != 0) n += 1 + pw::VarintSize(static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
  return n;
}

char* QpbEncodeBack(char* p, const config::Time& t) {
  if (t.Nanos() != 0) {
    p = pw::PutVarintBack(p, static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
    *--p = '\x10';
  }
  if (t.UnixSec() != 0) {
    p = pw::PutVarintBack(p, static_cast<uint64_t>(t.UnixSec()));
    *--p = '\x08';
  }
  return p;
}

base::Status QpbDecode(config::Time& t, const char* d, size_t l) {
  // Each occurrence of the field replaces the time as a whole.
  int64_t sec = 0;
  int64_t nsec = 0;
  size_t i = 0;
  while (i < l) {
    size_t start = i;
    uint64_t key;
    if (int r = pw::ReadVarint(d, l, i, key)) return pw::CodeError(r);
    uint32_t wt = static_cast<uint32_t>(key & 7);
    int32_t fn = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (wt == 4) return base::Fail(pw::ErrEndGroup("Timestamp"));
    if (fn <= 0) return base::Fail(fmt::format("proto: Timestamp: illegal tag {} (wire type {})", fn, key));
    if (fn == 1 || fn == 2) {
      if (wt != 0) return base::Fail(pw::ErrWrongWireType(wt, fn == 1 ? "Seconds" : "Nanos"));
      uint64_t v;
      if (int r = pw::ReadVarint(d, l, i, v)) return pw::CodeError(r);
      if (fn == 1) sec = static_cast<int64_t>(v);
      else nsec = static_cast<int32_t>(static_cast<uint32_t>(v));
      continue;
    }
    i = start;
    if (auto st = pw::SkipField(d, l, i, l); !st) return st;
  }
  if (nsec < 0 || nsec >= 1000000000) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{}: nanos not in range [0, 1e9)", sec, nsec));
  }
  config::Time out = config::Time::Unix(sec, static_cast<int32_t>(nsec));
  if (auto st = CheckTimestamp(out); !st) return st;
  t = out;
  return base::Ok();
}

std::string QpbBytes(const config::Time& t) {
  std::string b(QpbSize(t), '\0');
  QpbEncodeBack(b.data() + b.size(), t);
  return b;
}

}  // namespace talvorine::db
