/*
 * Joins a path to a root by text alone, resolving it again when the join climbs out, and detects
 * ".." elements.
 */
#include "utils/realpath.h"

#include "lib/base/path.h"

namespace quillora::utils {
namespace {

bool Within(std::string_view path, std::string_view root) {
  // "/" and "." need tests of their own: the general one below wants the root followed by a slash,
  // which "/etc" under "/" and "a/b" under "." do not show.
  if (root == "/") return !path.empty() && path.front() == '/';
  if (root == ".") return path != ".." && !path.starts_with("../") && (path.empty() || path.front() != '/');
  // The slash check keeps "/rest" from counting as below "/r".
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string RealPathNormalize(std::string_view root, std::string_view rel) {
  std::string clean_root = base::CleanPath(root);
  std::string joined = base::CleanPath(clean_root + "/" + base::CleanPath(rel));
  if (Within(joined, clean_root)) return joined;
  // Resolve rel as if the root were "/", so its ".." stop there.
  return base::CleanPath(clean_root + base::CleanPath("/" + std::string(rel)));
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSlash(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSlash(path[i])) ++i;
    // Whole elements only: "a..b" and "..." do not match, "a\..\b" does.
    if (path.substr(start, i - start) == "..") return true;
  }
  return false;
}

}  // namespace quillora::utils
