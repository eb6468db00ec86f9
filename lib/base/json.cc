/*
 * Builds JSON text by appending to one string, and formats floats and times for it. The writer's
 * value methods first go through BeforeValue, which adds a comma where one is due, and then append
 * their own text; Key does the same and notes that its value comes next. Nesting is not checked,
 * so callers must pair every Begin with its End and follow every key with one value.
 */
#include "lib/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quillora::base {

// ASCII bytes go through the switch; anything else is decoded as UTF-8 and, if valid, copied
// unchanged rather than escaped.
void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Multi-byte sequence: copy when valid, U+FFFD otherwise.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test comes before the loop, so a sequence cut off at the end of s is never read
    // past it.
    bool ok = n != 0 && i + n <= s.size();
    char32_t r = 0;
    if (ok) {
      r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < n && ok; k++) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        ok = (cc & 0xC0) == 0x80;
        r = (r << 6) | (cc & 0x3F);
      }
      // Smallest code point allowed for each sequence length, indexed by n. It refuses overlong
      // forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach. Surrogates are
      // refused as well.
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && r >= kMin[n] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the very next one. A lone E2 82 at the
      // end gives two replacement characters.
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JsonFloat(double v) {
  // JSON has no NaN or infinity; readers take null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = v < 0 ? -v : v;
  std::to_chars_result res;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // "1e-07" -> "1e-7"
    size_t e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    return s;
  }
  // Plain notation fits buf because the branch above took the extreme magnitudes; 1e300 would need
  // 301 digits here.
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// For {"a":1,"b":2}, Key("a") clears the container's first flag, the value 1 only resets
// after_key_, and Key("b") then finds the flag false and writes the comma. At top level the stack
// is empty and no comma is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Needs a matching Begin, since popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  out_ += JsonFloat(v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // The text goes in unchecked, so it must be exactly one complete JSON value.
  out_ += json;
  return *this;
}
JsonWriter& JsonWriter::Time(TimePoint t, std::chrono::seconds offset) {
  return String(FormatRFC3339Nano(t, offset));
}

namespace {

std::string FormatRFC(TimePoint t, std::chrono::seconds offset, bool nanos) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 are moved down to keep the fraction
  // positive: -1 ns becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  // Shifting the seconds first lets gmtime_r yield the wall clock of the wanted offset without
  // using the process's time zone.
  time_t local = static_cast<time_t>(secs + offset.count());
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos && frac != 0) {
    // A fraction of 120000000 is printed as .120000000 and trimmed to .12. The trimming stops at a
    // nonzero digit because frac is not 0.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  int64_t off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that it is printed once: -19800 becomes -05:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                  static_cast<long long>((off / 60) % 60));
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds offset) { return FormatRFC(t, offset, true); }
std::string FormatRFC3339(TimePoint t, std::chrono::seconds offset) { return FormatRFC(t, offset, false); }

std::chrono::seconds LocalOffset(TimePoint t) {
  time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is in seconds east of UTC and includes daylight saving time in force at t.
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace quillora::base
