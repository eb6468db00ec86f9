// The one path order of listings that are merged or diffed, and the walk
// that visits a tree in exactly that order. Both sides of a merge must list
// and compare in this order, byte for byte.
#pragma once

#include <string_view>

#include "lib/fs/passthroughfs.h"

namespace quillora::fs {

// True when path a sorts strictly before b: relative before absolute; at
// each level the entries of that level (by bytes) before anything deeper;
// deeper paths by whole components. 'z' < 'a/b', 'a/x' < 'a-b/x'.
bool PathCompare(std::string_view a, std::string_view b);

// A file system whose Walk visits the root, then all entries of a directory
// in byte order of their names, then the subdirectories' contents one after
// another: after the root, paths ascend strictly by PathCompare.
class sortWalkFilesystem final : public PassthroughFilesystem {
 public:
  using PassthroughFilesystem::PassthroughFilesystem;

  // An Lstat failure of an entry ends the walk with that error (nothing of
  // that directory is visited); a listing failure goes to fn with the
  // directory; SkipDirectory() from fn skips a directory, and for a file
  // ends the walk of the file's directory.
  Status Walk(std::string_view root, const WalkFunc& fn) override;

 private:
  Status walk(const std::string& dir, const FileInfoPtr& info, const WalkFunc& fn);
};

}  // namespace quillora::fs
