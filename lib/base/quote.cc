/*
 * Turns values into message text. Quote walks its input one character at a time and copies
 * printable ones through, while the rest go to the escape writer that QuoteRune shares, so both
 * follow the same rules. FormatFloat takes the shortest digits from the library and only lays them
 * out again, which keeps the round trip exact.
 */
#include "lib/base/quote.h"

#include <charconv>
#include <cstdio>

#include "lib/base/duration.h"
#include "lib/base/utf8.h"

namespace quillora::base {
namespace {

// Covers just the ranges listed here, such as control, zero-width and private-use characters;
// anything else counts as printable and is copied as it is.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  char buf[16];
  // Only the quote in use is escaped: Quote leaves ' alone and QuoteRune leaves ".
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    // A length of 0 marks a byte that doesn't decode. It is written as \xNN and skipped alone, so
    // decoding resumes at the very next byte.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    if (r != '"' && r != '\\' && IsPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      AppendEscaped(out, r, '"');
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Surrogates and values past the Unicode range can't be encoded, so U+FFFD takes their place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  if (r != '\'' && r != '\\' && IsPrint(r)) {
    AppendRune(out, r);
  } else {
    AppendEscaped(out, r, '\'');
  }
  out += '\'';
  return out;
}

std::string FormatFloat(double v) {
  if (v != v) return "NaN";
  if (v == __builtin_inf()) return "+Inf";
  if (v == -__builtin_inf()) return "-Inf";
  // Shortest round-trip digits in scientific form: d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // 1000000 has exponent 6 and gives 1e+06; 123456 has exponent 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    // 0.0001 has digits "1" and exponent -4: three zeros follow the point.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // ip counts the digits before the point: 1500 is "15" with ip 4, so two zeros are added; 12.5
    // is "125" with ip 2.
    size_t ip = static_cast<size_t>(exp) + 1;
    if (digits.size() <= ip) {
      out += digits + std::string(ip - digits.size(), '0');
    } else {
      out += digits.substr(0, ip) + "." + digits.substr(ip);
    }
  }
  return out;
}

std::string V(Duration d) { return FormatDuration(d); }

}  // namespace quillora::base
