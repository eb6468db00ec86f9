// The error file system: what NewFilesystem gives for a type that no
// implementation serves, so a wrong type shows up as failing operations
// instead of a failed construction.
#pragma once

#include <string>

#include "lib/fs/filesystem.h"

namespace quillora::fs {

// Answers the operations that can report failure with the one error given at construction, without
// looking at their arguments. The queries with no room for an error give fixed answers instead:
// false where a bool is asked for, and the constructor's own values for the type and the URI. The
// members are const and set once, so no call changes the object, none depends on an earlier one,
// and the order of calls does not matter.
class errorFilesystem final : public Filesystem {
 public:
  errorFilesystem(Error err, FilesystemType fsType, std::string uri)
      : err_(std::move(err)), fsType_(fsType), uri_(std::move(uri)) {}

  Status Chmod(std::string_view, FileMode) override { return base::Fail(err_); }
  Status Chtimes(std::string_view, base::TimePoint, base::TimePoint) override { return base::Fail(err_); }
  Result<FilePtr> Create(std::string_view) override { return base::Fail(err_); }
  Status CreateSymlink(std::string_view, std::string_view) override { return base::Fail(err_); }
  Result<std::vector<std::string>> DirNames(std::string_view) override { return base::Fail(err_); }
  Result<std::vector<std::string>> Glob(std::string_view) override { return base::Fail(err_); }
  Status Hide(std::string_view) override { return base::Fail(err_); }
  Status Lchown(std::string_view, int64_t, int64_t) override { return base::Fail(err_); }
  Result<FileInfoPtr> Lstat(std::string_view) override { return base::Fail(err_); }
  Status Mkdir(std::string_view, FileMode) override { return base::Fail(err_); }
  Status MkdirAll(std::string_view, FileMode) override { return base::Fail(err_); }
  Result<FilePtr> Open(std::string_view) override { return base::Fail(err_); }
  Result<FilePtr> OpenFile(std::string_view, int, FileMode) override { return base::Fail(err_); }
  Result<std::string> ReadSymlink(std::string_view) override { return base::Fail(err_); }
  Status Remove(std::string_view) override { return base::Fail(err_); }
  Status RemoveAll(std::string_view) override { return base::Fail(err_); }
  Status Rename(std::string_view, std::string_view) override { return base::Fail(err_); }
  Result<std::vector<std::string>> Roots() override { return base::Fail(err_); }
  // A bool cannot carry err_, so two infos count as different files even when both are the same
  // object.
  bool SameFile(const FileInfo&, const FileInfo&) override { return false; }
  Result<FileInfoPtr> Stat(std::string_view) override { return base::Fail(err_); }
  bool SymlinksSupported() override { return false; }
  // Type and URI still succeed, so a caller holding this object can report what was asked for next
  // to the error.
  FilesystemType Type() override { return fsType_; }
  std::string URI() override { return uri_; }
  Status Unhide(std::string_view) override { return base::Fail(err_); }
  // The callback is not run, not even for the root; the error comes back from Walk itself.
  Status Walk(std::string_view, const WalkFunc&) override { return base::Fail(err_); }
  // No queues are made on this path, so a caller must check the result before it waits on one.
  Result<WatchQueues> Watch(std::string_view, std::shared_ptr<const Matcher>, base::ContextPtr, bool) override {
    return base::Fail(err_);
  }

  // Outside the interface.
  Result<Usage> GetUsage(std::string_view) { return base::Fail(err_); }
  Status SyncDir(std::string_view) { return base::Fail(err_); }

 private:
  const Error err_;
  const FilesystemType fsType_;
  const std::string uri_;
};

// "filesystem with type unknown does not exist."
const Error& ErrUnknownFilesystem();

}  // namespace quillora::fs
