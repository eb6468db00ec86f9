// Folder configuration as the watch aggregation sees a watched root.
#pragma once

#include <cstdint>
#include <string>

#include "lib/fs/filesystem.h"

namespace quillora::config {

struct FolderConfiguration {
  std::string Path;
  fs::FilesystemType FilesystemType = fs::FilesystemTypeBasic;  // carried along
  int64_t FSWatcherDelayS = 0;                                  // notification delay, seconds

  // "aggregator:" followed by the path.
  std::string Description() const;
  FolderConfiguration Copy() const { return *this; }
  bool operator==(const FolderConfiguration&) const = default;
};

}  // namespace quillora::config
