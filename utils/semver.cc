/*
 * Takes a version text apart from its ends inwards and orders the results field by field. Parsing
 * removes a leading "v", then the build part, then the pre-release, and reads what remains as one
 * to three numbers. A stage that meets bad input returns ErrInvalidVersion, so no partly filled
 * version gets out. Comparing looks at the numbers first and turns to the pre-release identifiers
 * only when those are equal.
 */
#include "utils/semver.h"

#include <algorithm>

namespace quillora::utils {

// One shared error object, built on first use, that callers can match a failure against.
const base::Error& ErrInvalidVersion() {
  static const base::Error e("invalid version");
  return e;
}

namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-].
bool SplitIdents(std::string_view s, std::vector<std::string>* out) {
  for (;;) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // Refusing an empty part covers empty text, a leading or trailing dot and "a..b". Parts
    // appended earlier stay in out on failure.
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
    if (out) out->emplace_back(part);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool ParseNumber(std::string_view s, uint64_t& v) {
  if (!IsDigits(s)) return false;
  v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a next digit 5
    // just fits, while 6 lowers the bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// "007" becomes "7"; a text of zeros alone becomes "0", not empty.
std::string_view StripZeros(std::string_view s) {
  size_t i = s.find_first_not_of('0');
  return i == std::string_view::npos ? std::string_view("0") : s.substr(i);
}

int CompareIdent(std::string_view a, std::string_view b) {
  bool na = IsDigits(a), nb = IsDigits(b);
  if (na && nb) {
    // Any length: longer (without leading zeros) is larger.
    a = StripZeros(a);
    b = StripZeros(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length, text order is numeric order. Nothing is converted, so no number of digits
    // can overflow.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

base::Result<SemVersion> ParseSemVersion(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  SemVersion v;
  // The build goes first because it may contain "-": in "1.3.2+a-b" the dash starts no
  // pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    if (!SplitIdents(build, nullptr)) return base::Fail(ErrInvalidVersion());
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  // Only the first dash separates, so "1.3.2-rc-1" gives the single identifier "rc-1".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (!SplitIdents(s.substr(dash + 1), &v.pre)) return base::Fail(ErrInvalidVersion());
    s = s.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if (!ParseNumber(s.substr(0, dot), *parts[i])) return base::Fail(ErrInvalidVersion());
    // Numbers not reached keep their 0. After a final dot, as in "1.", the next round gets empty
    // text and fails.
    if (dot == std::string_view::npos) return v;
    s.remove_prefix(dot + 1);
  }
  // A fourth number, or a dot after the patch.
  return base::Fail(ErrInvalidVersion());
}

int CompareSemVersion(const SemVersion& a, const SemVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdent(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // The shared identifiers are all equal, so length decides: "alpha" comes before "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace quillora::utils
