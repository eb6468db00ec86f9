// Layers of the stack: the walk layer (depth-first walk with loop
// detection), the modification-time layer (virtual times kept in the
// database) and the error layer (stands in for a filesystem that could not
// be made).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::fs {

class WalkFilesystem final : public WrappingFilesystem {
 public:
  explicit WalkFilesystem(FilesystemPtr next);
  base::Status Walk(const std::string& root, const WalkFunc& fn) override;
  WrapperType GetWrapperType() override { return WrapperWalk; }
  bool ChecksRecursion() const { return check_recursion_; }

 private:
  struct Ancestors;
  base::Status walk(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn, Ancestors* anc);
  bool check_recursion_;
};
FilesystemPtr NewWalkFilesystem(FilesystemPtr fs);

// A point in time with the zone it is shown in (offset east of UTC in
// seconds; utc marks UTC itself).
struct ZonedTime {
  base::TimePoint t{};
  int offset = 0;
  bool utc = false;
  bool operator==(const ZonedTime&) const = default;
};
// The time in the local zone at that instant.
ZonedTime LocalTime(base::TimePoint t);
// The database's binary form of a time: version 1 (or 2 with offset
// seconds), seconds since year 1, nanoseconds, offset minutes (-1 for UTC).
std::string MarshalTime(const ZonedTime& t);
base::Result<ZonedTime> UnmarshalTime(std::string_view b);
// Seconds between 0001-01-01 and 1970-01-01.
inline constexpr int64_t kUnixToInternal = 62135596800;

// The store of modification-time mappings (a key-value view of the
// engine database; keys are folder-relative names as given).
class MtimeDatabase {
 public:
  virtual ~MtimeDatabase() = default;
  // nullopt when not stored.
  virtual base::Result<std::optional<std::string>> Bytes(const std::string& key) = 0;
  virtual base::Status Delete(const std::string& key) = 0;
  virtual base::Status PutBytes(const std::string& key, std::string_view value) = 0;
  // The stored values of the names directly inside dir ("." for the top),
  // in key order, from one read; nullopt when this store reads only by
  // name.
  using KeyValues = std::vector<std::pair<std::string, std::string>>;
  virtual base::Result<std::optional<KeyValues>> DirBytes(const std::string& dir) {
    (void)dir;
    return std::optional<KeyValues>();
  }
};
using MtimeDatabasePtr = std::shared_ptr<MtimeDatabase>;

struct MtimeMapping {
  ZonedTime Real;
  ZonedTime Virtual;
};
std::string EncodeMtimeMapping(const MtimeMapping& m);
base::Result<MtimeMapping> DecodeMtimeMapping(std::string_view b);

class MtimeFS final : public WrappingFilesystem, public std::enable_shared_from_this<MtimeFS> {
 public:
  MtimeFS(FilesystemPtr next, MtimeDatabasePtr db);
  base::Status Chtimes(const std::string& name, base::TimePoint atime, base::TimePoint mtime) override;
  base::Result<FileInfoPtr> Stat(const std::string& name) override;
  base::Result<FileInfoPtr> Lstat(const std::string& name) override;
  base::Status Walk(const std::string& root, const WalkFunc& fn) override;
  base::Result<FilePtr> Create(const std::string& name) override;
  base::Result<FilePtr> Open(const std::string& name) override;
  base::Result<FilePtr> OpenFile(const std::string& name, int flags, FileMode perm) override;
  WrapperType GetWrapperType() override { return WrapperMtime; }

  // Two zero times and success when nothing is stored.
  base::Result<MtimeMapping> Load(const std::string& name);
  // The info with the virtual time when the stored real time matches.
  base::Result<FileInfoPtr> Apply(const std::string& name, FileInfoPtr info);

 private:
  // Apply with the stored bytes of the name already read.
  base::Result<FileInfoPtr> applyBytes(const std::optional<std::string>& stored, FileInfoPtr info);
  void save(const std::string& name, const ZonedTime& real, const ZonedTime& virt);
  MtimeDatabasePtr db_;
};
// Adds the layer below any logging layer.
FilesystemPtr NewMtimeFS(FilesystemPtr fs, MtimeDatabasePtr db);
base::Result<MtimeMapping> GetMtimeMapping(FilesystemPtr fs, const std::string& name);

class ErrorFilesystem final : public Filesystem {
 public:
  ErrorFilesystem(base::Error err, FilesystemType type, std::string uri)
      : err_(std::move(err)), type_(type), uri_(std::move(uri)) {}
  base::Status Chmod(const std::string&, FileMode) override { return base::Fail(err_); }
  base::Status Chtimes(const std::string&, base::TimePoint, base::TimePoint) override { return base::Fail(err_); }
  base::Result<FilePtr> Create(const std::string&) override { return base::Fail(err_); }
  base::Status CreateSymlink(const std::string&, const std::string&) override { return base::Fail(err_); }
  base::Result<std::vector<std::string>> DirNames(const std::string&) override { return base::Fail(err_); }
  base::Result<std::vector<std::string>> Glob(const std::string&) override { return base::Fail(err_); }
  base::Status Hide(const std::string&) override { return base::Fail(err_); }
  base::Status Lchown(const std::string&, int, int) override { return base::Fail(err_); }
  base::Result<FileInfoPtr> Lstat(const std::string&) override { return base::Fail(err_); }
  base::Status Mkdir(const std::string&, FileMode) override { return base::Fail(err_); }
  base::Status MkdirAll(const std::string&, FileMode) override { return base::Fail(err_); }
  base::Result<FilePtr> Open(const std::string&) override { return base::Fail(err_); }
  base::Result<FilePtr> OpenFile(const std::string&, int, FileMode) override { return base::Fail(err_); }
  std::vector<OptionPtr> Options() override { return {}; }
  base::Result<std::string> ReadSymlink(const std::string&) override { return base::Fail(err_); }
  base::Status Remove(const std::string&) override { return base::Fail(err_); }
  base::Status RemoveAll(const std::string&) override { return base::Fail(err_); }
  base::Status Rename(const std::string&, const std::string&) override { return base::Fail(err_); }
  base::Result<std::vector<std::string>> Roots() override { return base::Fail(err_); }
  bool SameFile(const FileInfoPtr&, const FileInfoPtr&) override { return false; }
  base::Result<FileInfoPtr> Stat(const std::string&) override { return base::Fail(err_); }
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return type_; }
  std::string URI() override { return uri_; }
  base::Status Unhide(const std::string&) override { return base::Fail(err_); }
  base::Result<Usage> GetUsage(const std::string&) override { return base::Fail(err_); }
  base::Status Walk(const std::string&, const WalkFunc&) override { return base::Fail(err_); }
  base::Result<WatchQueues> Watch(const std::string&, MatcherPtr, const base::ContextPtr&, bool) override {
    return base::Fail(err_);
  }
  FilesystemPtr Underlying() override { return nullptr; }
  WrapperType GetWrapperType() override { return WrapperError; }
  base::Status SyncDir(const std::string&) { return base::Fail(err_); }

 private:
  base::Error err_;
  FilesystemType type_;
  std::string uri_;
};

}  // namespace talvorine::fs
