// The walk wrapper put around every file system: all operations pass
// through except Walk, a depth-first walk over Lstat and DirNames in the
// order the file system lists each directory.
#pragma once

#include "lib/fs/passthroughfs.h"

namespace quillora::fs {

class walkFilesystem final : public PassthroughFilesystem {
 public:
  using PassthroughFilesystem::PassthroughFilesystem;

  // Visits root, then each entry followed by its subtree. Paths given to fn
  // are canonical (no leading "/"). Symbolic links are reported, never
  // followed. An Lstat failure of an entry goes to fn and the walk goes on
  // when fn returns none or SkipDirectory().
  Status Walk(std::string_view root, const WalkFunc& fn) override;

 private:
  Status walk(std::string_view path, const FileInfoPtr& info, const WalkFunc& fn);
};

FilesystemPtr NewWalkFilesystem(FilesystemPtr fs);

}  // namespace quillora::fs
