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

// Extracts "<arch>.zip" from source next to target and moves its
// "<arch>/bin" folder to target, which must end in "/bin". The old target
// stays in place until the new one is there: a failed move puts it back.
base::Status InstallSambaBinary(const base::ContextPtr& ctx, const std::string& source, const std::string& target);

}  // namespace quillora::utils
