#include "device/explorerpath.h"

#include "app/api/errors.h"
#include "lib/base/path.h"

namespace quillora::device {

std::string CleanVirtualPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return base::CleanPath(path);
}

base::Result<app::api::DeviceRootPath> SplitCleanPath(std::string_view path) {
  auto s = app::api::SplitDeviceRoot(CleanVirtualPath(path));
  // The system ends a path at its first NUL: "x/..<NUL>" would name the
  // folder above x once resolved.
  if (s && path.find('\0') != std::string_view::npos) return base::Fail(app::api::ErrForbidden());
  return s;
}

}  // namespace quillora::device
