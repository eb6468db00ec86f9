// Version numbers in dotted form, as the upgrade check compares them:
// numeric segments from the left (missing ones count as zero), an optional
// pre-release after '-' that sorts before its release, and build metadata
// after '+' that does not count. A leading 'v' is allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvane::runner {

struct Version {
  std::vector<uint64_t> segments;
  std::vector<std::string> pre;  // pre-release identifiers; empty: a release
};

// nullopt for anything that is not a version ("", "1..2", "1.2 x", "abc").
std::optional<Version> ParseVersion(std::string_view text);
// <0, 0 or >0 as a is before, equal to or after b.
int CompareVersions(const Version& a, const Version& b);

}  // namespace parvane::runner
