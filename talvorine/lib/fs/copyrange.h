// Copying a byte range from one file into another through a selectable
// method: the kernel's copy_file_range, sendfile or clone ioctl, or a
// plain read-write loop; "all" tries them in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::fs {

enum CopyRangeMethod : int32_t {
  CopyRangeMethodStandard = 0,
  CopyRangeMethodIoctl = 1,
  CopyRangeMethodCopyFileRange = 2,
  CopyRangeMethodSendFile = 3,
  CopyRangeMethodDuplicateExtents = 4,
  CopyRangeMethodAllWithFallback = 5,
};
std::string CopyRangeMethodString(CopyRangeMethod m);
// Unknown texts, "" and "standard" give the standard method.
CopyRangeMethod ParseCopyRangeMethod(std::string_view s);

using CopyRangeImpl = std::function<base::Status(File& src, File& dst, int64_t src_off, int64_t dst_off,
                                                 int64_t size)>;
void RegisterCopyRangeImplementation(CopyRangeMethod m, CopyRangeImpl impl);

// Copies size bytes; an unregistered method fails with ENOTSUP.
base::Status CopyRange(CopyRangeMethod m, File& src, File& dst, int64_t src_off, int64_t dst_off, int64_t size);

inline constexpr int64_t kCopyRangeBuffer = 4 << 20;

}  // namespace talvorine::fs
