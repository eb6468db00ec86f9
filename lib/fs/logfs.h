// The logging wrapper: each operation of the wrapped file system leaves one
// debug line on the "fs" facility with its caller, arguments and results.
#pragma once

#include "lib/fs/passthroughfs.h"

namespace quillora::fs {

// Sits on top of the passthrough base and overrides the operations that should leave a line.
// Lchown, SameFile, Type and URI are not overridden, so they reach the wrapped file system
// silently. An operation added to the base stays unlogged until it gets an override here too.
class logFilesystem final : public PassthroughFilesystem {
 public:
  using PassthroughFilesystem::PassthroughFilesystem;

  Status Chmod(std::string_view name, FileMode mode) override;
  Status Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) override;
  Result<FilePtr> Create(std::string_view name) override;
  Status CreateSymlink(std::string_view target, std::string_view name) override;
  Result<std::vector<std::string>> DirNames(std::string_view name) override;
  Result<std::vector<std::string>> Glob(std::string_view pattern) override;
  Status Hide(std::string_view name) override;
  Result<FileInfoPtr> Lstat(std::string_view name) override;
  Status Mkdir(std::string_view name, FileMode perm) override;
  Status MkdirAll(std::string_view name, FileMode perm) override;
  Result<FilePtr> Open(std::string_view name) override;
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override;
  Result<std::string> ReadSymlink(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Status RemoveAll(std::string_view name) override;
  Status Rename(std::string_view oldname, std::string_view newname) override;
  Result<std::vector<std::string>> Roots() override;
  Result<FileInfoPtr> Stat(std::string_view name) override;
  // Has no error to report, so its line ends with true or false.
  bool SymlinksSupported() override;
  Status Unhide(std::string_view name) override;
  // Covers the walk as a single operation; to see its steps, this wrapper has to sit beneath the
  // walking one.
  Status Walk(std::string_view root, const WalkFunc& fn) override;
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher, base::ContextPtr ctx,
                            bool ignorePerms) override;

 private:
  // Defined in the source file, which works because only the members there instantiate it.
  template <typename... Items>
  void Log(std::string_view word, const Items&... items);
};

}  // namespace quillora::fs
