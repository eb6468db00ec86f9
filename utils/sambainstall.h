// Installing the downloaded SMB server package (a zip) into the folder the
// application runs the server from.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quillora::utils {

// The processor architecture whose folder the package holds.
#if defined(__aarch64__)
inline constexpr const char* kSambaArch = "arm64";
#else
inline constexpr const char* kSambaArch = "amd64";
#endif

// Extracts "<arch>.zip" from source next to target and puts its
// "<arch>/bin" folder at target, which must end in "/bin": the new files
// are synced, then the new folder takes the name in one step (the name
// holds the old or the new server at every moment, a crash included), and
// the old one is removed last.
base::Status InstallSambaBinary(const base::ContextPtr& ctx, const std::string& source, const std::string& target);

}  // namespace quillora::utils
