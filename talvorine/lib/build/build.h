// The engine's version, release flags, build date and the long version text
// shown in logs, the REST API and usage reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"

namespace talvorine::build {

namespace base = quillora::base;

inline constexpr std::string_view BuildVersion = "v1.17.0";
inline constexpr std::string_view BuildCodename = "Quiet Heron";
inline constexpr std::string_view BuildStamp = "0";  // seconds since 1970
inline constexpr std::string_view BuildUser = "unknown";
inline constexpr std::string_view BuildHost = "unknown";
inline constexpr std::string_view BuildTags = "";  // comma-separated compiled-in tags

// Environment variables that add a tag while they are set, in this order.
inline constexpr std::string_view kEnvTags[] = {"TVGUIASSETS", "TVHASHING", "TVNORESTART", "TVNOUPGRADE"};

// The values derived at start (the version is checked first; an invalid one
// stops the program).
struct Info {
  base::TimePoint date;  // BuildStamp as a point in time
  bool is_release;
  bool is_candidate;
  bool is_beta;
  std::string long_version;  // LongVersionFor("talvorine") at start
};
const Info& Get();

// The checks behind the flags, for any version text.
bool ValidVersion(std::string_view v);
bool IsRelease(std::string_view v);
bool IsCandidate(std::string_view v);
bool IsBeta(std::string_view v);

// "talvorine v1.17.0 "Quiet Heron" (g++ 12.2.0 darwin-arm64) unknown@unknown
// 1970-01-01 00:00:00 UTC [hashing, noupgrade]"; the tags as of this call.
std::string LongVersionFor(std::string_view program);
// The compiled-in tags and the set environment tags in lower case, sorted.
std::vector<std::string> TagsList();

}  // namespace talvorine::build
