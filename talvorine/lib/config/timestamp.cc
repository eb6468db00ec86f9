/*
 * Converts a point in time between UTC seconds with nanoseconds, RFC 3339 text and the protobuf
 * Timestamp encoding. Time::Unix normalizes the parts, and FromTimePoint, UnmarshalText and
 * DecodeTimestamp build their result through it. The zone offset shapes the text form but not the
 * stored seconds, and the protobuf form leaves it out. TimestampSize and PutTimestampBack must
 * agree byte for byte. Both parsers assign their target after the last check, so a failure leaves
 * it as it was.
 */
#include "talvorine/lib/config/timestamp.h"

#include <fmt/format.h>

#include <limits>

#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "sdkbase/protowire/wire.h"

namespace talvorine::config {

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so a leap day is the last day of its year, and January and February
  // belong to the year before. For 1970-01-01 that gives year 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 is 719468, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 becomes 719468, then era 4, yoe 369, doy 306 and mp 10, which is
// January, so the year goes up from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where plain division rounds towards zero: FloorDiv(-1, 86400) is -1, so the second
// before the epoch falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Time Time::Unix(int64_t sec, int32_t nsec, std::chrono::seconds offset) {
  Time t;
  // Whole seconds in nsec move to sec, then a negative rest borrows one, leaving nsec_ within 0 to
  // 999999999: 0 s and -1500000000 ns become -2 s and 500000000 ns.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = static_cast<int32_t>(offset.count());
  return t;
}

Time Time::FromTimePoint(base::TimePoint tp, std::chrono::seconds offset) {
  int64_t ns = tp.time_since_epoch().count();
  return Unix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000), offset);
}

Time Time::Now(const base::Clock& clock) {
  base::TimePoint now = clock.Now();
  return FromTimePoint(now, base::LocalOffset(now));
}

base::TimePoint Time::ToTimePoint() const {
  // One second less than the 64-bit nanosecond range holds, so adding nsec_ cannot overflow; times
  // beyond it saturate to the nearest end.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (sec_ > kMax) return base::TimePoint::max();
  if (sec_ < -kMax) return base::TimePoint::min();
  return base::TimePoint(std::chrono::nanoseconds(sec_ * 1000000000 + nsec_));
}

std::string Time::MarshalText() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (nsec_ != 0) {
    // Padding to nine digits keeps the leading zeros, and trailing ones are cut: 120000000 ns
    // prints as ".12".
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

base::Status Time::UnmarshalText(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("parsing time {}: {}", base::Quote(s), why));
  };
  int y, mo, d, h, mi, se;
  // The length test stands ahead of the direct indexing, so s[4] to s[16] exist when read; 20 is
  // the length of the shortest form, "1970-01-01T00:00:00Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return fail("not an RFC 3339 time");
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || d > kDays[mo - 1] + (mo == 2 && IsLeap(y))) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (se > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded; shorter fractions are padded
      // below, so ".5" ends as 500000000.
      if (n < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        n++;
      }
      pos++;
    }
    if (pos == start) return fail("no digits after the decimal point");
    for (; n < 9; n++) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != s.size()) return fail("extra text after the time");
  // The fields are local time, so the offset is subtracted: 12:00:00+02:00 is stored as 10:00 UTC
  // with an offset of 7200.
  int64_t local = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  *this = Unix(local - offset, static_cast<int32_t>(nsec), std::chrono::seconds(offset));
  return base::Ok();
}

namespace {

namespace pw = quillora::sdkbase::protowire;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinTimestampSeconds = Time::kZeroUnix;
constexpr int64_t kMaxTimestampSeconds = 253402300799;

}  // namespace

size_t TimestampSize(const Time& t) {
  size_t n = 0;
  // Negative seconds take a ten-byte varint as a 64-bit value; a zero part is left out altogether,
  // so the epoch has size 0.
  if (t.UnixSec() != 0) n += 1 + pw::VarintSize(static_cast<uint64_t>(t.UnixSec()));
  if (t.Nanos() != 0) n += 1 + pw::VarintSize(static_cast<uint64_t>(static_cast<int64_t>(t.Nanos())));
  return n;
}

char* PutTimestampBack(char* p, const Time& t) {
  // Writing runs from the end towards the front, nanoseconds before seconds and each value before
  // its tag, so the bytes read forwards as field 1, then field 2. The caller must leave
  // TimestampSize(t) bytes ahead of p; the result is the new start.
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

base::Status DecodeTimestamp(Time& t, const char* d, size_t l) {
  int64_t sec = 0;
  int64_t nsec = 0;
  size_t i = 0;
  while (i < l) {
    size_t start = i;
    uint64_t key;
    if (int r = pw::ReadVarint(d, l, i, key)) return pw::CodeError(r);
    uint32_t wt = static_cast<uint32_t>(key & 7);
    int32_t fn = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (wt == pw::kEndGroup) return base::Fail(pw::ErrEndGroup("Timestamp"));
    if (fn <= 0) return base::Fail(pw::ErrIllegalTag("Timestamp", fn, wt));
    if (fn == 1 || fn == 2) {
      if (wt != pw::kVarint) return base::Fail(pw::ErrWrongWireType(wt, fn == 1 ? "Seconds" : "Nanos"));
      uint64_t v;
      if (int r = pw::ReadVarint(d, l, i, v)) return pw::CodeError(r);
      // A repeated field overwrites the earlier one and an absent one stays 0, so the ranges are
      // tested after the loop, on the final values.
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
  if (sec < kMinTimestampSeconds) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{} before 0001-01-01", sec, nsec));
  }
  if (sec > kMaxTimestampSeconds) {
    return base::Fail(fmt::format("timestamp: seconds:{} nanos:{} after 10000-01-01", sec, nsec));
  }
  t = Time::Unix(sec, static_cast<int32_t>(nsec));
  return base::Ok();
}

}  // namespace talvorine::config
