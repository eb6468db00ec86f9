/*
 * Parses version text into numeric segments and pre-release identifiers, and orders two parsed
 * versions. ParseVersion peels the text from the back, first the build metadata, then the
 * pre-release, then the segments, and rejects the whole text if one part is malformed.
 * CompareVersions relies on that checking and cannot fail.
 */
#include "parvane/runner/version.h"

#include <algorithm>
#include <cctype>

namespace parvane::runner {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool Identifier(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Yields one part more than there are separators, so "" gives one empty part and "1..2" an empty
// middle one; both callers' checks reject these.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Metadata goes first because it may hold a dash: in "1.0+a-b" nothing is a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : Split(text.substr(plus + 1), '.')) {
      if (!Identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : Split(text.substr(dash + 1), '.')) {
      if (!Identifier(part)) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  for (auto part : Split(text, '.')) {
    // Eighteen digits fit in 64 bits, so stoull cannot throw.
    if (!AllDigits(part) || part.size() > 18) return std::nullopt;
    v.segments.push_back(std::stoull(std::string(part)));
  }
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal segments the release is the larger: 1.0-rc comes before 1.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Numeric identifiers by value: the longer one is larger.
      std::string_view xs = x, ys = y;
      while (xs.size() > 1 && xs[0] == '0') xs.remove_prefix(1);
      while (ys.size() > 1 && ys[0] == '0') ys.remove_prefix(1);
      // Leading zeros are gone, so 9 against 10 is settled by length without any conversion that
      // could overflow.
      if (xs.size() != ys.size()) return xs.size() < ys.size() ? -1 : 1;
      if (int c = xs.compare(ys); c != 0) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal: 1.0-rc comes before 1.0-rc.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace parvane::runner
