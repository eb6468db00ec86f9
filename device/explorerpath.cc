#include "device/explorerpath.h"

#include "lib/base/path.h"

namespace quillora::device {

std::string CleanVirtualPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return base::CleanPath(path);
}

base::Result<app::api::DeviceRootPath> SplitCleanPath(std::string_view path) {
  return app::api::SplitDeviceRoot(CleanVirtualPath(path));
}

}  // namespace quillora::device
