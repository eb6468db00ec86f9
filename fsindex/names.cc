/*
 * Turns paths, names and times into the texts that index layers store and compare, and matches
 * names against a search pattern. The stem functions build on fsPathName and return views into the
 * caller's path, while reversing and lower-casing walk the text by code points and return or
 * extend a string. Names may hold bytes that are not UTF-8: reversing replaces them, lower-casing
 * keeps them. modTimeToString is the text form of timeKey, whose limits guarantee that 11 digits
 * are enough.
 */
#include "fsindex/names.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "fsindex/log.h"
#include "lib/base/utf8.h"

namespace quillora::fsindex {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// The code point at s[i] and its length; (U+FFFD, 0) for a byte that is not
// UTF-8.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  char32_t r = 0;
  size_t n = base::DecodeRune(s.substr(i), &r);
  if (n == 0) return {kRuneError, 0};
  return {r, n};
}

}  // namespace

std::string_view fsPathName(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  auto i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string fsExt(std::string_view path) {
  // The "/" marks a directory, so a "." in a directory's name is not taken for an extension.
  if (path.ends_with('/')) return "dir";
  auto i = path.rfind('.');
  return i == std::string_view::npos ? std::string() : std::string(path.substr(i + 1));
}

std::string_view splitFileName(std::string_view path) {
  // Has to be read from the path, because fsPathName removes the "/" that tells a directory.
  const bool dir = path.ends_with('/');
  std::string_view name = fsPathName(path);
  if (dir) return name;
  auto i = name.rfind('.');
  if (i == std::string_view::npos || i == 0) return name;
  return name.substr(0, i);
}

std::string reverseRunes(std::string_view s) {
  // Plain ASCII, most names: each byte is its own code point.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s.rbegin(), s.rend());
  }
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    runes.push_back(r);
    // An undecodable byte has length 0; stepping by 1 skips just that byte and keeps the loop from
    // standing still.
    i += n == 0 ? 1 : n;
  }
  std::string out;
  out.reserve(s.size() + 8);
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) base::AppendRune(out, *it);
  return out;
}

std::string fileNameOnly(std::string_view path, bool keepOrder) {
  std::string_view stem = splitFileName(path);
  return keepOrder ? std::string(stem) : reverseRunes(stem);
}

std::string reverseFileName(std::string_view name) {
  // The "/" is set aside and put back at the end; reversed with the rest, it would come first.
  if (name.ends_with('/')) return reverseRunes(name.substr(0, name.size() - 1)) + "/";
  auto i = name.rfind('.');
  if (i == std::string_view::npos || i == 0) return reverseRunes(name);
  return reverseRunes(name.substr(0, i)) + std::string(name.substr(i));
}

int64_t timeKey(int64_t t) {
  if (t == 0) t = 1;
  // Keeps the result at 1 or more, so the conversion to unsigned in modTimeToString cannot wrap.
  if (t >= MaxIndexTime) t = MaxIndexTime - 1;
  // Subtracting a very early time would overflow or need a 12th digit.
  if (t < MaxIndexTime - kMaxTimeKey) return kMaxTimeKey;
  return MaxIndexTime - t;
}

std::string modTimeToString(int64_t t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(11, '0');
  uint64_t v = static_cast<uint64_t>(timeKey(t));
  // Fills from the last digit backwards. The leading zeros stay, so comparing the texts gives the
  // same order as comparing the numbers: key 1 becomes "00000000001".
  for (int i = 10; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[v & 15];
    v >>= 4;
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  appendLower(out, s);
  return out;
}

void appendLower(std::string& out, std::string_view s) {
  // Only a fresh string is sized here; one that already has text grows as needed. s must not point
  // into out, as appending may move its buffer.
  if (out.empty()) out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (n == 0) {
      out += s[i];  // not UTF-8: kept
      ++i;
      continue;
    }
    // The mapped code point can take fewer bytes than the original: U+0130 has two and becomes the
    // single byte "i".
    base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += n;
  }
}

NameMatcher::NameMatcher(std::string_view pattern) : empty_(pattern.empty()) {
  if (empty_) return;
  RE2::Options o;
  // Keeps RE2 from logging a bad pattern itself; Match reports it instead.
  o.set_log_errors(false);
  re_ = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
NameMatcher::~NameMatcher() = default;

bool NameMatcher::Match(std::string_view lowerStem) {
  // Must come first: for an empty pattern re_ was not created and is null.
  if (empty_) return true;
  if (!re_->ok()) {
    if (!logged_) {
      logged_ = true;
      IndexerLog().Warnln("match regex err=", re_->error());
    }
    return false;
  }
  return RE2::PartialMatch(re2::StringPiece(lowerStem.data(), lowerStem.size()), *re_);
}

}  // namespace quillora::fsindex
