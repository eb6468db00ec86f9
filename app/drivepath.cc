#include "app/drivepath.h"

#include "lib/fs/path.h"

namespace quillora::app {

std::optional<std::string> drivePath(std::string_view root, std::string_view rest) {
  // Cleaned as an absolute path first, so ".." cannot climb above it.
  const std::string below = fs::CleanPath("/" + std::string(rest));
  if (root == "/") return below;
  if (root.empty() || root == "." || root == ".." || root.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  if (below == "/") return "/" + std::string(root);
  return "/" + std::string(root) + below;
}

}  // namespace quillora::app
