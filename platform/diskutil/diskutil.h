// The disk tool of this platform: answers "list -plist" and
// "info -plist <identifier>" with property-list XML, the way the drive
// listing expects to read it. The disks come from /sys/block and the
// mount table; a file system that lies on no block device (a tmpfs, a
// network share) is shown as a disk of its own holding one volume, and a
// file system made on a whole disk as a volume of that disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quillora::platform::diskutil {

struct FsStat {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;
};

// Where the facts are read; tests point them at fixtures.
struct Sources {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sys_block = "/sys/block";
  // Sizes of a mounted file system; none: statvfs.
  std::function<base::Result<FsStat>(const std::string& mount_point)> statfs;
};

// Runs the tool: args "list", "-plist" or "info", "-plist", identifier.
// Other arguments and unknown identifiers fail, as the tool would.
base::Result<std::string> Run(const std::vector<std::string>& args, const Sources& src = {});

// One line of the mount table.
struct Mount {
  int major = 0, minor = 0;
  std::string root;         // the part of the file system mounted
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;
  bool read_only = false;
};
// The mount table's lines in order; malformed lines are passed over.
std::vector<Mount> ParseMountInfo(const std::string& text);

}  // namespace quillora::platform::diskutil
