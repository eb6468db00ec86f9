// A rename that replaces an existing target, an empty directory included.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::utils {

// Renames from to to. When the target exists as a directory (or the system
// says it exists), removes it (a file or an empty directory) and renames
// once more; that second rename's error is the result.
base::Status ForceRename(const std::string& from, const std::string& to);

}  // namespace quillora::utils
