// The application's file-system interface: a tree of files addressed by
// "/"-separated names relative to a root, with open files, file information,
// walks and watching.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/fs/event.h"
#include "lib/fs/filemode.h"

namespace quillora::fs {

using base::Error;
using base::Result;
using base::Status;

// Which implementation a file system is: 0 basic (the local disk), 1 fake;
// any other value has the text "unknown".
using FilesystemType = int64_t;
inline constexpr FilesystemType FilesystemTypeBasic = 0;
inline constexpr FilesystemType FilesystemTypeFake = 1;

std::string FilesystemTypeString(FilesystemType t);
// Same text as FilesystemTypeString; never fails.
std::string MarshalText(FilesystemType t);
// "fake" gives 1; every other text (the empty one too) gives 0.
FilesystemType UnmarshalFilesystemType(std::string_view text);

// Open flags are the platform's own, passed through unchanged.
inline constexpr int OpenReadOnly = O_RDONLY;
inline constexpr int OpenWriteOnly = O_WRONLY;
inline constexpr int OpenReadWrite = O_RDWR;
inline constexpr int OpenAppend = O_APPEND;
inline constexpr int OpenCreate = O_CREAT;
inline constexpr int OpenTruncate = O_TRUNC;
inline constexpr int OpenExclusive = O_EXCL;

// Whence values of File::Seek.
inline constexpr int SeekStart = 0;
inline constexpr int SeekCurrent = 1;
inline constexpr int SeekEnd = 2;

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual int64_t Group() const = 0;  // -1 when unknown
  virtual bool IsDir() const = 0;
  virtual bool IsRegular() const = 0;
  virtual bool IsSymlink() const = 0;
  virtual base::TimePoint ModTime() const = 0;
  virtual FileMode Mode() const = 0;
  virtual std::string Name() const = 0;  // base name
  virtual int64_t Owner() const = 0;     // -1 when unknown
  virtual int64_t Size() const = 0;
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

// An open file, used by one task at a time.
class File {
 public:
  virtual ~File() = default;
  virtual Status Close() = 0;
  // The name as the caller passed it when opening.
  virtual std::string Name() const = 0;
  // Reads at the current position; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Reads at off until buf is full or the file ends (a short count at the
  // end, no error); the position stays.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual Result<int64_t> Seek(int64_t off, int whence) = 0;
  virtual Result<FileInfoPtr> Stat() = 0;
  virtual Status Sync() = 0;
  virtual Status Truncate(int64_t size) = 0;
  // Writes all of data at the current position.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Result<size_t> WriteAt(std::string_view data, int64_t off) = 0;
};
using FilePtr = std::unique_ptr<File>;

// Given to Watch; called from the watch task and the watcher's own task.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool ShouldIgnore(std::string_view name) const = 0;
  virtual bool SkipIgnoredDirs() const = 0;
};

// Visit function of a walk: (path, information or null, error or none).
// Returning SkipDirectory() for a directory keeps the walk out of it.
using WalkFunc =
    std::function<Status(const std::string& path, const FileInfoPtr& info, const std::optional<Error>& err)>;

class WalkPath {
 public:
  virtual ~WalkPath() = default;
  virtual Status Walk(std::string_view root, const WalkFunc& fn) = 0;
};

// The skip-directory sentinel; the same value as base::ErrSkipDir(), text
// "skip this directory". Walks compare against it by identity.
const Error& SkipDirectory();

// Errors of the layer itself.
const Error& ErrFilenameInvalid();  // "filename is invalid": empty root
const Error& ErrNotRelative();      // "not a relative path": a name climbs out
const Error& ErrNotImplemented();   // "not implemented"

// Tests for the platform's failures, which wrap the matching sentinel.
inline bool IsNotExist(const Error& e) { return e.Is(base::ErrNotExist()); }
inline bool IsExist(const Error& e) { return e.Is(base::ErrExist()); }
inline bool IsPermission(const Error& e) { return e.Is(base::ErrPermission()); }

struct Usage {
  int64_t Free = 0;
  int64_t Total = 0;
};

// The two unbuffered queues of a running watch. Neither is ever closed; the
// reader learns of the end through its context or a received error.
struct WatchQueues {
  std::shared_ptr<base::Queue<Event>> events;
  std::shared_ptr<base::Queue<Error>> errors;
  // Closed once the watch task has ended and stopped its platform watch.
  std::shared_ptr<base::StopSignal> done;
};

class Filesystem : public WalkPath {
 public:
  ~Filesystem() override = default;
  virtual Status Chmod(std::string_view name, FileMode mode) = 0;
  virtual Status Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) = 0;
  virtual Result<FilePtr> Create(std::string_view name) = 0;
  virtual Status CreateSymlink(std::string_view target, std::string_view name) = 0;
  virtual Result<std::vector<std::string>> DirNames(std::string_view name) = 0;
  virtual Result<std::vector<std::string>> Glob(std::string_view pattern) = 0;
  virtual Status Hide(std::string_view name) = 0;
  virtual Status Lchown(std::string_view name, int64_t uid, int64_t gid) = 0;
  virtual Result<FileInfoPtr> Lstat(std::string_view name) = 0;
  virtual Status Mkdir(std::string_view name, FileMode perm) = 0;
  virtual Status MkdirAll(std::string_view name, FileMode perm) = 0;
  virtual Result<FilePtr> Open(std::string_view name) = 0;
  virtual Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode perm) = 0;
  virtual Result<std::string> ReadSymlink(std::string_view name) = 0;
  virtual Status Remove(std::string_view name) = 0;
  virtual Status RemoveAll(std::string_view name) = 0;
  virtual Status Rename(std::string_view oldname, std::string_view newname) = 0;
  virtual Result<std::vector<std::string>> Roots() = 0;
  virtual bool SameFile(const FileInfo& a, const FileInfo& b) = 0;
  virtual Result<FileInfoPtr> Stat(std::string_view name) = 0;
  virtual bool SymlinksSupported() = 0;
  virtual FilesystemType Type() = 0;
  virtual std::string URI() = 0;
  virtual Status Unhide(std::string_view name) = 0;
  Status Walk(std::string_view root, const WalkFunc& fn) override = 0;
  virtual Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                                    base::ContextPtr ctx, bool ignorePerms) = 0;
};
using FilesystemPtr = std::shared_ptr<Filesystem>;

// The file system of the given type for uri, always wrapped in the walk
// wrapper (and the logging wrapper while "fs" or "walkfs" debug is on).
// Never fails: an unknown type gives a file system whose every operation
// fails with "filesystem with type unknown does not exist.".
FilesystemPtr NewFilesystem(FilesystemType fsType, std::string_view uri);

}  // namespace quillora::fs
