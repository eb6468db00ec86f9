// A file system that hands every operation to the one it wraps; wrappers
// derive from it and override what they change.
#pragma once

#include <memory>
#include <utility>

#include "lib/fs/filesystem.h"

namespace quillora::fs {

// Calls go straight to the wrapped object and do not come back through the wrapper. Overriding
// Lstat, for example, does not change what the wrapped file system's own Walk sees. The pointer is
// used without a check, so it must not be null.
class PassthroughFilesystem : public Filesystem {
 public:
  // Shares ownership, so the wrapped file system lives at least as long as the wrapper.
  explicit PassthroughFilesystem(FilesystemPtr fs) : fs_(std::move(fs)) {}

  // Returns a reference to the member; copy it to keep the file system beyond the wrapper's life.
  const FilesystemPtr& Wrapped() const { return fs_; }

  Status Chmod(std::string_view name, FileMode mode) override { return fs_->Chmod(name, mode); }
  Status Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) override {
    return fs_->Chtimes(name, atime, mtime);
  }
  Result<FilePtr> Create(std::string_view name) override { return fs_->Create(name); }
  Status CreateSymlink(std::string_view target, std::string_view name) override {
    return fs_->CreateSymlink(target, name);
  }
  Result<std::vector<std::string>> DirNames(std::string_view name) override { return fs_->DirNames(name); }
  Result<std::vector<std::string>> Glob(std::string_view pattern) override { return fs_->Glob(pattern); }
  Status Hide(std::string_view name) override { return fs_->Hide(name); }
  Status Lchown(std::string_view name, int64_t uid, int64_t gid) override { return fs_->Lchown(name, uid, gid); }
  Result<FileInfoPtr> Lstat(std::string_view name) override { return fs_->Lstat(name); }
  Status Mkdir(std::string_view name, FileMode perm) override { return fs_->Mkdir(name, perm); }
  Status MkdirAll(std::string_view name, FileMode perm) override { return fs_->MkdirAll(name, perm); }
  Result<FilePtr> Open(std::string_view name) override { return fs_->Open(name); }
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) override {
    return fs_->OpenFile(name, flags, perm);
  }
  Result<std::string> ReadSymlink(std::string_view name) override { return fs_->ReadSymlink(name); }
  Status Remove(std::string_view name) override { return fs_->Remove(name); }
  Status RemoveAll(std::string_view name) override { return fs_->RemoveAll(name); }
  Status Rename(std::string_view oldname, std::string_view newname) override {
    return fs_->Rename(oldname, newname);
  }
  Result<std::vector<std::string>> Roots() override { return fs_->Roots(); }
  // Left to the wrapped file system, since it is the one that produced the infos being compared.
  bool SameFile(const FileInfo& a, const FileInfo& b) override { return fs_->SameFile(a, b); }
  Result<FileInfoPtr> Stat(std::string_view name) override { return fs_->Stat(name); }
  bool SymlinksSupported() override { return fs_->SymlinksSupported(); }
  // Type and URI come from the wrapped file system, so a stack of such wrappers reports those of
  // the innermost one.
  FilesystemType Type() override { return fs_->Type(); }
  std::string URI() override { return fs_->URI(); }
  Status Unhide(std::string_view name) override { return fs_->Unhide(name); }
  // The callback is handed on as it is, so it receives the paths and errors just as the wrapped
  // walk gives them.
  Status Walk(std::string_view root, const WalkFunc& fn) override { return fs_->Walk(root, fn); }
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher, base::ContextPtr ctx,
                            bool ignorePerms) override {
    // Both pointers arrive by value and are moved on, so neither may be used in this function
    // after the call.
    return fs_->Watch(name, std::move(matcher), std::move(ctx), ignorePerms);
  }

 protected:
  // Open to derived classes, so that an override can reach the wrapped operation directly.
  FilesystemPtr fs_;
};

}  // namespace quillora::fs
