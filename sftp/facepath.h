// The explorer face's path checks for the SMB and SFTP drives: an explorer
// path ('/<device>/<root>/<rest>') to the drive path ('<root>/<rest>') the
// drive maps below its top, or a refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::sftp {

// The drive path of an explorer path once cleaned; the device part is not
// compared. A path that names no root is not supported.
base::Result<std::string> FaceCheckedPath(std::string_view path);

// The drive path of an explorer path of the device device_id: another
// device fails with ErrDeviceNotMatched, a path without a root is not
// supported.
base::Result<std::string> FaceDrivePath(std::string_view device_id, std::string_view path);

// The drive paths of several explorer paths, each below a root (a root
// alone is not supported); the first refusal ends it.
base::Result<std::vector<std::string>> FaceDrivePaths(std::string_view device_id,
                                                      const std::vector<std::string>& paths);

}  // namespace quillora::sftp
