// Where a virtual path's root and rest land on a drive's file system: the
// folder named after the root, and below it whatever the rest names, its
// ".." elements stopping at that folder. Copies between drives reach the
// drive only through this, so no path of theirs climbs out of its root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora::app {

// "/" + root + the cleaned rest; root "/" is the drive's top. None for a
// root that names no folder ("", ".", "..", or one holding a separator).
std::optional<std::string> drivePath(std::string_view root, std::string_view rest);

}  // namespace quillora::app
