// The basic file system: the local disk below a root directory. Names are
// canonicalised and joined to the root; a name that climbs out of the root is
// refused before anything touches the disk.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/filesystem.h"
#include "lib/fs/path.h"

namespace quillora::fs {

// File information of the basic file system: the platform's stat record.
class basicFileInfo final : public FileInfo {
 public:
  basicFileInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}
  int64_t Group() const override { return st_.st_gid; }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  bool IsRegular() const override { return Mode().IsRegular(); }
  bool IsSymlink() const override { return (Mode() & ModeSymlink) != 0; }
  base::TimePoint ModTime() const override;
  FileMode Mode() const override;
  std::string Name() const override { return name_; }
  int64_t Owner() const override { return st_.st_uid; }
  int64_t Size() const override { return st_.st_size; }
  const struct stat& Sys() const { return st_; }

 private:
  std::string name_;
  struct stat st_;
};

// The platform's st_mode in the layer's FileMode layout.
FileMode FileModeFromStat(mode_t m);

// The open descriptor fd (taken) as a File named path, as OpenFile gives.
FilePtr FileFromFd(int fd, std::string path);

class BasicFilesystem final : public Filesystem {
 public:
  // The root is uri normalised: cleaned, a leading tilde expanded, made
  // absolute against the working directory. It need not exist.
  explicit BasicFilesystem(std::string_view uri);

  Status Chmod(std::string_view name, FileMode mode) override;
  Status Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) override;
  Result<FilePtr> Create(std::string_view name) override;
  Status CreateSymlink(std::string_view target, std::string_view name) override;
  Result<std::vector<std::string>> DirNames(std::string_view name) override;
  Result<std::vector<std::string>> Glob(std::string_view pattern) override;
  Status Hide(std::string_view name) override;
  Status Lchown(std::string_view name, int64_t uid, int64_t gid) override;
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
  bool SameFile(const FileInfo& a, const FileInfo& b) override;
  Result<FileInfoPtr> Stat(std::string_view name) override;
  bool SymlinksSupported() override { return true; }
  FilesystemType Type() override { return FilesystemTypeBasic; }
  std::string URI() override;
  Status Unhide(std::string_view name) override;
  // Not implemented here: the walk wrapper supplies walks.
  Status Walk(std::string_view root, const WalkFunc& fn) override;
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher, base::ContextPtr ctx,
                            bool ignorePerms) override;

  const std::string& root() const { return root_; }

 private:
  Result<std::string> rooted(std::string_view name) const { return Rooted(name, root_); }
  std::string unrooted(std::string_view path) const { return Unrooted(path, root_); }

  const std::string root_;
};

// The root a BasicFilesystem made for uri would have.
std::string NormalizeBasicRoot(std::string_view uri);

}  // namespace quillora::fs
