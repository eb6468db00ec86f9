// Semantic versions as devices report them ("1.7.5", "v1.3.2",
// "2.0.0-beta.1+build7"): parsing and ordering, for the gates that switch
// features on for peers of a given version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::utils {

struct SemVersion {
  // Major, minor and patch; a missing minor or patch counts as 0.
  uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated pre-release identifiers ("beta", "1"); empty for a release.
  std::vector<std::string> pre;
  // Build metadata after "+": kept, ignored by the order.
  std::string build;
};

// "invalid version": the text does not parse.
const base::Error& ErrInvalidVersion();

// Accepts an optional leading "v", one to three dot-separated decimal
// numbers, then optionally "-" and a pre-release of dot-separated
// identifiers of [0-9A-Za-z-], then optionally "+" and build metadata of
// the same characters. Numbers past 2^64-1, empty parts and any other
// character fail with "invalid version".
base::Result<SemVersion> ParseSemVersion(std::string_view text);

// Precedence order: negative, 0 or positive. Numbers compare numerically; a
// pre-release ranks below its release; pre-release identifiers compare one
// by one (numeric ones numerically and below alphanumeric ones, others as
// text), a shorter list first when all its identifiers are equal. Build
// metadata is ignored.
int CompareSemVersion(const SemVersion& a, const SemVersion& b);

}  // namespace quillora::utils
