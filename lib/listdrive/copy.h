// Copies of whole trees and a rename that also works across volumes, for
// moves between roots that lie on different disks.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::listdrive {

// Creates p and its missing parents with mode (before the process mask).
base::Status MkdirAll(const std::string& p, unsigned mode);

// Copies a file, a symbolic link (a new link with the same target text) or
// a directory tree (directories and files take the source's permission
// bits) to target. The first failure is the result; what was copied before
// it stays. The same path for both fails with "cannot copy the file to
// itself". The target must not lie inside the source tree.
base::Status CopyAny(const std::string& source, const std::string& target);

// Renames; when the system refuses because the paths lie on different
// volumes, copies with CopyAny and then removes the source tree (a failed
// copy leaves the source; a failed removal is not reported).
base::Status OsRename(const std::string& oldPath, const std::string& newPath);

}  // namespace quillora::listdrive
