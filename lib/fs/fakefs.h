// The fake file system: an in-memory tree whose files have sizes but no
// stored bytes. Reading yields pseudo-random bytes that depend only on the
// file's base name and the offset. One instance per uri path lives for the
// rest of the process; the uri may ask for a generated tree of random files
// ("files", "maxsize" in MiB, "sizeavg" in bytes, "seed").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/fs/filesystem.h"

namespace quillora::fs {

enum class fakeEntryType { File = 0, Dir = 1, Symlink = 2 };

struct fakeEntry {
  std::string name;  // base name; "/" for the root
  fakeEntryType entryType = fakeEntryType::File;
  std::string dest;  // a link's target
  int64_t size = 0;
  FileMode mode;  // exactly as last set
  int64_t uid = 0;
  int64_t gid = 0;
  base::TimePoint mtime{};
  std::map<std::string, std::shared_ptr<fakeEntry>> children;
};

class fakefs final : public Filesystem {
 public:
  fakefs();

  Status Chmod(std::string_view name, FileMode mode) override;
  Status Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) override;
  Result<FilePtr> Create(std::string_view name) override;
  Status CreateSymlink(std::string_view target, std::string_view name) override;
  Result<std::vector<std::string>> DirNames(std::string_view name) override;
  Result<std::vector<std::string>> Glob(std::string_view pattern) override;
  Status Hide(std::string_view) override { return base::Ok(); }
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
  Result<std::vector<std::string>> Roots() override { return std::vector<std::string>{"/"}; }
  bool SameFile(const FileInfo& a, const FileInfo& b) override { return a.Name() == b.Name(); }
  Result<FileInfoPtr> Stat(std::string_view name) override;
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return FilesystemTypeFake; }
  std::string URI() override;
  Status Unhide(std::string_view) override { return base::Ok(); }
  Status Walk(std::string_view root, const WalkFunc& fn) override;
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher, base::ContextPtr ctx,
                            bool ignorePerms) override;

  // Outside the interface.
  Result<Usage> GetUsage(std::string_view name);

 private:
  Result<FilePtr> createLocked(std::string_view name);
  Result<FilePtr> openFile(std::string_view name, int flags, FileMode perm);

  // Guards the whole tree, and the entries' fields that open files change.
  std::shared_ptr<std::mutex> mut_;
  std::shared_ptr<fakeEntry> root_;
};

// The instance for uri, made (and its tree generated) on first use.
std::shared_ptr<fakefs> NewFakeFilesystem(std::string_view uri);

// The per-file seed: 64-bit FNV-1 of the base name (multiply, then XOR).
uint64_t FakeNameHash(std::string_view name);

}  // namespace quillora::fs
