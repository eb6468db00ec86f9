/*
 * Orders two version texts. partsOf cuts each into release numbers and pre-release pieces, and
 * CompareVersions walks the lists side by side until the first difference decides; a list's length
 * counts only when the shared part is equal. Text pieces are views into the caller's text, and
 * none is kept after CompareVersions returns.
 */
#include "talvorine/lib/upgrade/upgrade.h"

#include <charconv>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvorine::upgrade {

namespace {

// The whole text must be a number that fits int64_t: "12" gives 12, while "", "1x" and a value out
// of range give nullopt.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Returns at least one piece, and empty pieces stay: "" gives one empty piece, "1..2" gives "1",
// "" and "2".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

using piece = std::variant<int64_t, std::string_view>;

struct versionParts {
  std::vector<int64_t> release;
  bool hasPre = false;
  std::vector<piece> pre;
};

versionParts partsOf(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  // Build metadata goes before the dash is looked for, so 1.2.3+a-b has no pre-release part.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  versionParts out;
  std::string_view rel = v, pre;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    rel = v.substr(0, dash);
    pre = v.substr(dash + 1);
    out.hasPre = true;
  }
  for (auto p : split(rel, '.')) out.release.push_back(number(p).value_or(0));
  if (out.hasPre) {
    for (auto p : split(pre, '.')) {
      if (auto n = number(p)) {
        out.pre.emplace_back(*n);
      } else {
        out.pre.emplace_back(p);
      }
    }
  }
  return out;
}

}  // namespace

Relation CompareVersions(std::string_view a, std::string_view b) {
  const versionParts pa = partsOf(a), pb = partsOf(b);
  const size_t n = std::min(pa.release.size(), pb.release.size());
  for (size_t i = 0; i < n; i++) {
    const int64_t x = pa.release[i], y = pb.release[i];
    if (x == y) continue;
    // 0.14.0 against 1.0.0 goes on to the plain Older below, while 1.2.3 against 2.0.0 ends here
    // as MajorOlder.
    if (i == 0 && !((x == 0 && y == 1) || (x == 1 && y == 0))) return x < y ? MajorOlder : MajorNewer;
    return x < y ? Older : Newer;
  }
  if (pa.release.size() != pb.release.size()) return pa.release.size() < pb.release.size() ? Older : Newer;
  if (pa.hasPre != pb.hasPre) return pa.hasPre ? Older : Newer;
  const size_t m = std::min(pa.pre.size(), pb.pre.size());
  for (size_t i = 0; i < m; i++) {
    const piece &x = pa.pre[i], &y = pb.pre[i];
    const bool xn = std::holds_alternative<int64_t>(x), yn = std::holds_alternative<int64_t>(y);
    if (xn && yn) {
      const int64_t u = std::get<int64_t>(x), v = std::get<int64_t>(y);
      if (u != v) return u < v ? Older : Newer;
    } else if (xn != yn) {
      return xn ? Older : Newer;  // a number is older than a text
    } else {
      const auto u = std::get<std::string_view>(x), v = std::get<std::string_view>(y);
      if (u != v) return u < v ? Older : Newer;
    }
  }
  if (pa.pre.size() != pb.pre.size()) return pa.pre.size() < pb.pre.size() ? Older : Newer;
  return Equal;
}

}  // namespace talvorine::upgrade
