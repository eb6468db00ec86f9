#include "fsindex/names.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <vector>

#include "fsindex/log.h"

namespace quillora::fsindex {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 sequence at s[i]: the code point and its length, or
// (kRuneError, 1) for a byte that does not start a valid, shortest-form,
// non-surrogate sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string_view fsPathName(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  auto i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string fsExt(std::string_view path) {
  if (path.ends_with('/')) return "dir";
  auto i = path.rfind('.');
  return i == std::string_view::npos ? std::string() : std::string(path.substr(i + 1));
}

std::string_view splitFileName(std::string_view path) {
  const bool dir = path.ends_with('/');
  std::string_view name = fsPathName(path);
  if (dir) return name;
  auto i = name.rfind('.');
  if (i == std::string_view::npos || i == 0) return name;
  return name.substr(0, i);
}

std::string reverseRunes(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    runes.push_back(r);
    i += n;
  }
  std::string out;
  out.reserve(s.size() + 8);
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) appendRune(out, *it);
  return out;
}

std::string fileNameOnly(std::string_view path, bool keepOrder) {
  std::string_view stem = splitFileName(path);
  return keepOrder ? std::string(stem) : reverseRunes(stem);
}

std::string reverseFileName(std::string_view name) {
  if (name.ends_with('/')) return reverseRunes(name.substr(0, name.size() - 1)) + "/";
  auto i = name.rfind('.');
  if (i == std::string_view::npos || i == 0) return reverseRunes(name);
  return reverseRunes(name.substr(0, i)) + std::string(name.substr(i));
}

int64_t timeKey(int64_t t) {
  if (t == 0) t = 1;
  if (t >= MaxIndexTime) t = MaxIndexTime - 1;
  // Subtracting a very early time would overflow or need a 12th digit.
  if (t < MaxIndexTime - kMaxTimeKey) return kMaxTimeKey;
  return MaxIndexTime - t;
}

std::string modTimeToString(int64_t t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(11, '0');
  uint64_t v = static_cast<uint64_t>(timeKey(t));
  for (int i = 10; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[v & 15];
    v >>= 4;
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r == kRuneError && n == 1) {
      out += s[i];  // not UTF-8: kept
    } else {
      appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
  return out;
}

NameMatcher::NameMatcher(std::string_view pattern) : empty_(pattern.empty()) {
  if (empty_) return;
  RE2::Options o;
  o.set_log_errors(false);
  re_ = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

NameMatcher::~NameMatcher() = default;

bool NameMatcher::Match(std::string_view lowerStem) {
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
