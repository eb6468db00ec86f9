// Device paths as the explorer reads them: cleaned lexically before they
// are split into device, root and rest, so that a resolved path never
// leaves its root.
#pragma once

#include <string>
#include <string_view>

#include "app/api/path.h"

namespace quillora::device {

// A device path cleaned lexically: repeated "/" collapsed, "." removed,
// ".." resolved without climbing above "/", a trailing "/" dropped. An
// empty or relative path stays as it is (the split refuses it).
std::string CleanVirtualPath(std::string_view path);

// CleanVirtualPath then SplitDeviceRoot; a path that splits but holds a NUL
// byte is refused with ErrForbidden.
base::Result<app::api::DeviceRootPath> SplitCleanPath(std::string_view path);

}  // namespace quillora::device
