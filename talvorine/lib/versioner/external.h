// Settings of the "external" versioner, which hands each file to a command
// of the user's (run without a shell, in its own process group) instead of
// keeping versions itself.
#pragma once

#include <string_view>

#include "lib/base/clock.h"

namespace talvorine::versioner {

namespace base = quillora::base;

// How long one run of the command may take before its process group gets
// SIGTERM (and SIGKILL kKillGrace later); the archive then fails with
// "external versioner timed out after <limit>" and the file stays.
inline constexpr base::Duration kDefaultExternalTimeLimit = std::chrono::minutes(10);
inline constexpr base::Duration kKillGrace = std::chrono::seconds(10);
// Process-wide; set once at start.
void SetExternalTimeLimit(base::Duration d);
base::Duration ExternalTimeLimit();

// Environment entries the command never sees (credentials of the REST
// interface and of archives).
inline constexpr std::string_view kScrubbedEnvironment[] = {"TVGUIAUTH=", "TVGUIAPIKEY=", "ARCHIVE_PASSWORD="};

}  // namespace talvorine::versioner
