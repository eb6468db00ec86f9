/*
 * Validates and classifies version texts and builds the long version line. The patterns are
 * matched by hand: Core reads the leading "v1.2.3" and returns where it ends, then TailA to TailD
 * try the optional groups in order, backtracking where a group could end at several places. Get
 * checks the version once, before it derives anything, and ends the process if it is invalid. Tags
 * are read from the environment at each call, so the text kept in Info has the tags of the first
 * Get.
 */
#include "talvorine/lib/build/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace talvorine::build {

namespace {

// Used only in the error message. The matching is done by Core and the Tail functions, so a change
// to the pattern must be made in both places.
constexpr const char* kAllowedVersion =
    R"(^v\d+\.\d+\.\d+(-[a-z0-9]+)*(\.\d+)*(\+\d+-g[0-9a-f]+)?(-[^\s]+)?$)";

// The whole text must be a number: an empty one or "12x" gives 0, which is the start of 1970.
int64_t ParseStamp(std::string_view s) {
  std::string text(s);
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') return 0;
  return v;
}

}  // namespace

namespace {

// These tests use plain ASCII ranges, so the locale has no influence and negative char values
// simply fail.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the run of characters from pos that satisfy pred.
template <typename Pred>
size_t Run(std::string_view s, size_t pos, Pred pred) {
  // Gives 0 when pos is at or past the end, so callers may pass pos + 1 unchecked.
  size_t n = 0;
  while (pos + n < s.size() && pred(s[pos + n])) n++;
  return n;
}

// "v" digits "." digits "." digits; the position after it, or npos.
size_t Core(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::string_view::npos;
  size_t pos = 1;
  for (int part = 0; part < 3; part++) {
    if (part > 0) {
      if (pos >= v.size() || v[pos] != '.') return std::string_view::npos;
      pos++;
    }
    size_t n = Run(v, pos, Digit);
    if (n == 0) return std::string_view::npos;
    pos += n;
  }
  // For "v1.17.0-rc.2" this is 7, the index of the dash.
  return pos;
}

// The tail of the allowed pattern after the core, group by group:
// (-[a-z0-9]+)* (\.\d+)* (\+\d+-g[0-9a-f]+)? (-[^\s]+)?
bool TailD(std::string_view s, size_t pos) {
  // Last group: either nothing is left, or a dash and at least one character follow with no white
  // space up to the end.
  if (pos == s.size()) return true;
  return s[pos] == '-' && pos + 1 < s.size() && Run(s, pos + 1, [](char c) { return !Space(c); }) == s.size() - pos - 1;
}
bool TailC(std::string_view s, size_t pos) {
  if (TailD(s, pos)) return true;
  if (pos >= s.size() || s[pos] != '+') return false;
  size_t d = Run(s, pos + 1, Digit);
  // Starting at pos + 2 demands at least one digit, and k below at least one hex digit. In
  // "v1.2.3+12-gab1-x" the plus is at 6 and j reaches the dash at 9; k runs from 12 to 14, where
  // TailD accepts "-x".
  for (size_t j = pos + 2; j <= pos + 1 + d; j++) {
    if (j + 1 < s.size() && s[j] == '-' && s[j + 1] == 'g') {
      size_t h = Run(s, j + 2, Hex);
      for (size_t k = j + 3; k <= j + 2 + h; k++) {
        if (TailD(s, k)) return true;
      }
    }
  }
  return false;
}
bool TailB(std::string_view s, size_t pos) {
  if (TailC(s, pos)) return true;
  if (pos >= s.size() || s[pos] != '.') return false;
  size_t d = Run(s, pos + 1, Digit);
  for (size_t j = pos + 2; j <= pos + 1 + d; j++) {
    if (TailB(s, j)) return true;
  }
  return false;
}
bool TailA(std::string_view s, size_t pos) {
  // A plain suffix such as "-rc.2" is already accepted here, through TailD.
  if (TailB(s, pos)) return true;
  if (pos >= s.size() || s[pos] != '-') return false;
  size_t n = Run(s, pos + 1, [](char c) { return Lower(c) || Digit(c); });
  for (size_t j = pos + 2; j <= pos + 1 + n; j++) {
    if (TailA(s, j)) return true;
  }
  return false;
}

}  // namespace

bool ValidVersion(std::string_view v) {
  // The one accepted text outside the pattern; Core would refuse it for lacking the "v" and
  // digits.
  if (v == "unknown-dev") return true;
  size_t pos = Core(v);
  return pos != std::string_view::npos && TailA(v, pos);
}

// ^v\d+\.\d+\.\d+(-[a-z]+[\d\.]+)?$
bool IsRelease(std::string_view v) {
  size_t pos = Core(v);
  if (pos == std::string_view::npos) return false;
  if (pos == v.size()) return true;
  if (v[pos] != '-') return false;
  size_t letters = Run(v, pos + 1, Lower);
  if (letters == 0) return false;
  size_t rest = Run(v, pos + 1 + letters, [](char c) { return Digit(c) || c == '.'; });
  // "v1.17.0-rc.2" has 2 letters and a rest of 2, and 7 + 1 + 2 + 2 is its length 12, so
  // candidates count as releases too. "v1.17.0-rc" does not, having no rest.
  return rest > 0 && pos + 1 + letters + rest == v.size();
}

// The dot is required: "-rc1" is no candidate.
bool IsCandidate(std::string_view v) { return v.find("-rc.") != std::string_view::npos; }
// Any dash is enough, so every candidate is also a beta.
bool IsBeta(std::string_view v) { return v.find('-') != std::string_view::npos; }

const Info& Get() {
  // A local static is initialised once even when threads race for it, and the returned reference
  // stays valid until the program exits.
  static const Info info = [] {
    if (!ValidVersion(BuildVersion)) {
      std::fprintf(stderr, "Invalid version string \"%s\";\n\tdoes not match regexp %s\n",
                   std::string(BuildVersion).c_str(), kAllowedVersion);
      std::exit(1);
    }
    // The flags have no default values, so a newly added one must be assigned here.
    Info i;
    i.is_release = IsRelease(BuildVersion);
    i.is_candidate = IsCandidate(BuildVersion);
    i.is_beta = IsBeta(BuildVersion);
    i.date = base::TimePoint(std::chrono::seconds(ParseStamp(BuildStamp)));
    i.long_version = LongVersionFor("talvorine");
    return i;
  }();
  return info;
}

std::vector<std::string> TagsList() {
  std::vector<std::string> tags;
  std::string_view rest = BuildTags;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a comma the length is npos and the whole rest is taken. "a,,b" yields an empty tag
    // between the two; a trailing comma adds none.
    tags.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (std::string_view name : kEnvTags) {
    const char* v = std::getenv(std::string(name).c_str());
    // A variable set to an empty text counts as unset.
    if (v == nullptr || *v == '\0') continue;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    tags.push_back(std::move(lower));
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::string LongVersionFor(std::string_view program) {
  time_t secs = static_cast<time_t>(ParseStamp(BuildStamp));
  struct tm tm {};
  // The date is in the local time zone: stamp 0 falls on 1969-12-31 west of Greenwich.
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", &tm);
  std::string v = fmt::format("{} {} \"{}\" (g++ {} darwin-arm64) {}@{} {}", program, BuildVersion, BuildCodename,
                              __VERSION__, BuildUser, BuildHost, date);
  auto tags = TagsList();
  // The brackets appear only when there is a tag to list.
  if (!tags.empty()) v += fmt::format(" [{}]", fmt::join(tags, ", "));
  return v;
}

}  // namespace talvorine::build
