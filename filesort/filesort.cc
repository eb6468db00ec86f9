/*
 * Supplies the comparison and text parsing that the sort orders in the header are built on. The
 * name order compares leading numbers and falls back to bytes, and decimal texts become integers
 * that saturate instead of wrapping. Extensions are folded to lower case by decoding UTF-8,
 * mapping each code point and encoding it again. The functions share no state, so a result depends
 * on the arguments alone.
 */
#include "filesort/filesort.h"

#include <charconv>
#include <limits>

#include "utils/firstnumber.h"

namespace quillora::filesort {

bool CompareName(std::string_view a, std::string_view b) {
  const auto [na, da] = utils::GetFirstNumberFromName(a);
  const auto [nb, db] = utils::GetFirstNumberFromName(b);
  if (na == -1 || nb == -1) return a < b;
  // Equal numbers leave the text after the digits to decide: '7.txt' and '007.txt' both leave
  // '.txt', so neither is less and SortAndPage has to break the tie.
  if (na != nb) return na < nb;
  // The digit count is taken from the start of the name, blanks included.
  return a.substr(static_cast<size_t>(da)) < b.substr(static_cast<size_t>(db));
}

int64_t ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  // Checking every character before accumulating makes an overlong text with a stray letter give
  // 0, not a bound.
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  for (char c : s) {
    const int d = c - '0';
    if (neg) {
      // Negative values accumulate below zero because the minimum has no positive counterpart.
      // With v at -922337203685477580, a digit 8 lands exactly on the minimum and a 9 saturates.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::numeric_limits<int64_t>::min();
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    }
  }
  return v;
}

namespace {

// Lower case of one code point for the scripts that file names commonly use.
char32_t ToLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // The excluded code points don't fit the pairing below; 0x149, for instance, would turn into
  // 0x14A.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: even upper in 0x100-0x137 and 0x14A-0x177,
    // odd upper in 0x139-0x148 and 0x179-0x17E.
    const bool evenUpper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    if (evenUpper ? (c % 2 == 0) : (c % 2 == 1)) return c + 1;
    if (c == 0x178) return 0xFF;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The length test runs first, so a sequence cut off at the end never reads past s.
    bool ok = len > 0 && i + len <= s.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {  // keep bytes that are not UTF-8 as they are
      // Advancing a single byte lets a valid character right after a broken one still be decoded.
      out += s[i++];
      continue;
    }
    AppendUtf8(out, ToLower(c));
    i += len;
  }
  return out;
}

}  // namespace

std::string Kind(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // 'a.tar.GZ' gives '.gz'.
  return Lower(name.substr(dot));
}

bool AscendingFromOrderBy(std::string_view orderBy, std::string_view sortKey) {
  if (orderBy == "desc") return false;
  if (orderBy == "asc") return true;
  // Matching is exact, so 'DESC' also lands here.
  return !(sortKey == "date" || sortKey == "size");
}

}  // namespace quillora::filesort
