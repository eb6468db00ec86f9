// Root-relative paths: every file operation turns a root and a path below it
// into an absolute path here, and the file server refuses paths with ".."
// elements.
#pragma once

#include <string>
#include <string_view>

namespace quillora::utils {

// The cleaned join of root and rel: "/Users/a/" + "/Documents//x/" gives
// "/Users/a/Documents/x". The result never leaves the root: ".." elements
// that would climb above it stop at the root ("/r" + "../etc" gives
// "/r/etc"). No file-system access.
std::string RealPathNormalize(std::string_view root, std::string_view rel);

// True when an element of path, split at "/" and "\", is exactly "..".
bool ContainsDotDot(std::string_view path);

}  // namespace quillora::utils
