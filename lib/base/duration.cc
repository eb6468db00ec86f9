/*
 * Converts durations to and from text, counting in nanoseconds. FormatDuration builds its text
 * from the right, putting each larger unit in front of what is there. ParseDuration reads number
 * and unit pairs from the left and adds them up. Both work on an unsigned magnitude and handle the
 * sign apart, because the most negative int64_t has no positive counterpart.
 */
#include "lib/base/duration.h"

#include <cstdint>

#include "lib/base/quote.h"

namespace quillora::base {
namespace {

// Writes v / 10^prec's fraction before w, leaving out trailing zeros and the
// point when the fraction is zero; returns v / 10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first nonzero one: 1500 with prec 3
    // puts ".5" before the unit and returns 1.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating after the cast to unsigned is defined even for INT64_MIN, where -n would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    // For 3723500000000 ns this leaves "" + ".5s" and u = 3723; then 3723 % 60 gives 3 seconds, 62
    // % 60 gives 2 minutes and 1 hour remains: "1h2m3.5s".
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration::zero();
  if (s.empty()) return bad();
  // 2^63, one more than INT64_MAX: the magnitude of the smallest duration.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part, then the fraction as digits over a power of ten.
    uint64_t v = 0, frac = 0, scale = 1;
    bool digits = false, overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Up to this bound v * 10 + 9 still fits in kMax. Past it the flag is set and the number is
      // refused below, so a wrapped v is not used.
      if (v > (kMax - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        digits = true;
        // Digits after the eighteenth are read but dropped, which keeps frac and scale within 64
        // bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits || overflow) return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60000000000ULL;
    else if (unit == "h") mult = 3600000000000ULL;
    else if (unit.empty()) return Fail("time: missing unit in duration " + Quote(orig));
    else return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Checked by division before multiplying, since the product itself could wrap.
    if (v > kMax / mult) return bad();
    v *= mult;
    if (frac > 0) {
      // frac/scale of a unit, rounded down like the integer part.
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) / static_cast<long double>(scale);
      v += static_cast<uint64_t>(f);
      if (v > kMax) return bad();
    }
    total += v;
    if (total > kMax) return bad();
  }
  // A magnitude of 2^63 fits only with a minus sign, and is then returned as INT64_MIN without
  // being negated.
  if (total == kMax && !neg) return bad();
  int64_t n = total == kMax ? INT64_MIN : static_cast<int64_t>(total);
  return Duration(neg ? (n == INT64_MIN ? n : -n) : n);
}

}  // namespace quillora::base
