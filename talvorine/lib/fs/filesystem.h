// The engine's file-system layer: the Filesystem interface every component
// uses to reach a folder's contents (folder-relative names, "/" separator),
// with its companion types. Folder filesystems are stacks of layers built by
// NewFilesystem over a basic (or in-memory, or error) filesystem.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/base/queue.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::fs {

namespace base = quillora::base;

// The engine's mode word, in the platform's layout.
using FileMode = uint32_t;
inline constexpr FileMode ModePerm = 0777;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeIrregular = 1u << 19;
inline constexpr FileMode ModeType = 0x8f280000;
// Type letter then nine permission letters, as in a directory listing.
std::string FileModeString(FileMode m);
// The engine's mode word of a platform st_mode.
FileMode FromStatMode(uint32_t st_mode);

class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual int Group() const = 0;
  virtual bool IsDir() const = 0;
  virtual bool IsRegular() const = 0;
  virtual bool IsSymlink() const = 0;
  virtual base::TimePoint ModTime() const = 0;
  virtual FileMode Mode() const = 0;
  virtual std::string Name() const = 0;
  virtual int Owner() const = 0;
  virtual int64_t Size() const = 0;
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;

class File {
 public:
  virtual ~File() = default;
  virtual base::Status Close() = 0;
  virtual std::string Name() const = 0;
  // At least one byte, or 0 at the end of the file.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Fills buf from offset; fewer bytes only at the end (with ErrEOF).
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<FileInfoPtr> Stat() = 0;
  virtual base::Status Sync() = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  virtual base::Result<size_t> WriteAt(std::string_view data, int64_t offset) = 0;
  // The operating-system descriptor behind the file, or -1 (in-memory
  // files); the kernel copy methods need it.
  virtual int Fd() const { return -1; }
};
using FilePtr = std::shared_ptr<File>;

// What Watch is given: the folder's ignore rules.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool ShouldIgnore(std::string_view name) const = 0;
  virtual bool SkipIgnoredDirs() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

enum FilesystemType : int32_t { FilesystemTypeBasic = 0, FilesystemTypeFake = 1 };
std::string FilesystemTypeString(FilesystemType t);
FilesystemType FilesystemTypeFromText(std::string_view s);

enum EventType : int { NonRemove = 1, Remove = 2, Mixed = 3 };
inline EventType Merge(EventType a, EventType b) { return EventType(int(a) | int(b)); }
std::string EventTypeString(EventType t);

struct Event {
  std::string Name;
  EventType Type = NonRemove;
  bool operator==(const Event&) const = default;
};
using EventQueue = std::shared_ptr<base::Queue<Event>>;
using ErrorQueue = std::shared_ptr<base::Queue<base::Error>>;
struct WatchQueues {
  EventQueue events;
  ErrorQueue errors;
};

struct Usage {
  uint64_t Free = 0;
  uint64_t Total = 0;
};

// Kinds of layer.
enum WrapperType : int {
  WrapperNone = 0,
  WrapperMtime = 1,
  WrapperCase = 2,
  WrapperError = 3,
  WrapperWalk = 4,
  WrapperLog = 5,
};

class Filesystem;
using FilesystemPtr = std::shared_ptr<Filesystem>;

class BasicFilesystem;
class Option {
 public:
  virtual ~Option() = default;
  virtual std::string String() const = 0;
  virtual void Apply(Filesystem& fs) const = 0;
};
using OptionPtr = std::shared_ptr<const Option>;
// Junctions walked as directories; turns on loop detection in the walk.
OptionPtr OptionJunctionsAsDirs();

// (path, info or null, error or null) -> error; ErrSkipDir skips.
using WalkFunc = std::function<base::Status(const std::string& path, const FileInfoPtr& info,
                                            const base::Error* err)>;

// One entry of a directory listing with what Lstat gives for it.
struct DirEntry {
  std::string name;
  base::Result<FileInfoPtr> info;
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;
  // The names of DirNames, in its order, each with its Lstat. This one asks
  // DirNames and Lstat of this filesystem, so a layer's view of either
  // holds; a filesystem on disk answers from the open directory instead of
  // looking each path up again.
  virtual base::Result<std::vector<DirEntry>> DirEntries(const std::string& name);
  virtual base::Status Chmod(const std::string& name, FileMode mode) = 0;
  virtual base::Status Chtimes(const std::string& name, base::TimePoint atime, base::TimePoint mtime) = 0;
  virtual base::Result<FilePtr> Create(const std::string& name) = 0;
  virtual base::Status CreateSymlink(const std::string& target, const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> DirNames(const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> Glob(const std::string& pattern) = 0;
  virtual base::Status Hide(const std::string& name) = 0;
  virtual base::Status Lchown(const std::string& name, int uid, int gid) = 0;
  virtual base::Result<FileInfoPtr> Lstat(const std::string& name) = 0;
  virtual base::Status Mkdir(const std::string& name, FileMode perm) = 0;
  virtual base::Status MkdirAll(const std::string& name, FileMode perm) = 0;
  virtual base::Result<FilePtr> Open(const std::string& name) = 0;
  virtual base::Result<FilePtr> OpenFile(const std::string& name, int flags, FileMode perm) = 0;
  virtual std::vector<OptionPtr> Options() = 0;
  virtual base::Result<std::string> ReadSymlink(const std::string& name) = 0;
  virtual base::Status Remove(const std::string& name) = 0;
  virtual base::Status RemoveAll(const std::string& name) = 0;
  virtual base::Status Rename(const std::string& oldname, const std::string& newname) = 0;
  virtual base::Result<std::vector<std::string>> Roots() = 0;
  virtual bool SameFile(const FileInfoPtr& a, const FileInfoPtr& b) = 0;
  virtual base::Result<FileInfoPtr> Stat(const std::string& name) = 0;
  virtual bool SymlinksSupported() = 0;
  virtual FilesystemType Type() = 0;
  virtual std::string URI() = 0;
  virtual base::Status Unhide(const std::string& name) = 0;
  virtual base::Result<Usage> GetUsage(const std::string& name) = 0;
  virtual base::Status Walk(const std::string& root, const WalkFunc& fn) = 0;
  virtual base::Result<WatchQueues> Watch(const std::string& path, MatcherPtr ignore,
                                          const base::ContextPtr& ctx, bool ignore_perms) = 0;
  // The next filesystem down, or null.
  virtual FilesystemPtr Underlying() = 0;
  virtual WrapperType GetWrapperType() = 0;
};

// Error values of the package.
const base::Error& ErrEmptyRoot();          // "name is invalid, must not be empty"
const base::Error& ErrNotRelative();        // "not a relative path"
const base::Error& ErrNotImplemented();     // "not implemented"
const base::Error& ErrWatchNotSupported();  // "watching is not supported"
const base::Error& ErrInfiniteRecursion();  // "infinite filesystem recursion detected"

bool IsNotExist(const base::Error& e);
bool IsExist(const base::Error& e);
// "op path: cause", classified like the platform's errors.
base::Error PathError(std::string_view op, std::string_view path, int err);

// The "fs" and "walkfs" facilities (registered on first use).
logger::Logger& FsLog();
logger::Logger& WalkFsLog();

// Walks down the stack by Underlying to a layer of the kind.
FilesystemPtr UnwrapFilesystem(FilesystemPtr fs, WrapperType kind);

// The forwarding base of layers: every operation goes to the wrapped one.
class WrappingFilesystem : public Filesystem {
 public:
  explicit WrappingFilesystem(FilesystemPtr next) : next_(std::move(next)) {}
  base::Status Chmod(const std::string& n, FileMode m) override { return next_->Chmod(n, m); }
  base::Status Chtimes(const std::string& n, base::TimePoint a, base::TimePoint m) override {
    return next_->Chtimes(n, a, m);
  }
  base::Result<FilePtr> Create(const std::string& n) override { return next_->Create(n); }
  base::Status CreateSymlink(const std::string& t, const std::string& n) override {
    return next_->CreateSymlink(t, n);
  }
  base::Result<std::vector<std::string>> DirNames(const std::string& n) override { return next_->DirNames(n); }
  base::Result<std::vector<std::string>> Glob(const std::string& p) override { return next_->Glob(p); }
  base::Status Hide(const std::string& n) override { return next_->Hide(n); }
  base::Status Lchown(const std::string& n, int u, int g) override { return next_->Lchown(n, u, g); }
  base::Result<FileInfoPtr> Lstat(const std::string& n) override { return next_->Lstat(n); }
  base::Status Mkdir(const std::string& n, FileMode m) override { return next_->Mkdir(n, m); }
  base::Status MkdirAll(const std::string& n, FileMode m) override { return next_->MkdirAll(n, m); }
  base::Result<FilePtr> Open(const std::string& n) override { return next_->Open(n); }
  base::Result<FilePtr> OpenFile(const std::string& n, int f, FileMode m) override {
    return next_->OpenFile(n, f, m);
  }
  std::vector<OptionPtr> Options() override { return next_->Options(); }
  base::Result<std::string> ReadSymlink(const std::string& n) override { return next_->ReadSymlink(n); }
  base::Status Remove(const std::string& n) override { return next_->Remove(n); }
  base::Status RemoveAll(const std::string& n) override { return next_->RemoveAll(n); }
  base::Status Rename(const std::string& o, const std::string& n) override { return next_->Rename(o, n); }
  base::Result<std::vector<std::string>> Roots() override { return next_->Roots(); }
  bool SameFile(const FileInfoPtr& a, const FileInfoPtr& b) override { return next_->SameFile(a, b); }
  base::Result<FileInfoPtr> Stat(const std::string& n) override { return next_->Stat(n); }
  bool SymlinksSupported() override { return next_->SymlinksSupported(); }
  FilesystemType Type() override { return next_->Type(); }
  std::string URI() override { return next_->URI(); }
  base::Status Unhide(const std::string& n) override { return next_->Unhide(n); }
  base::Result<Usage> GetUsage(const std::string& n) override { return next_->GetUsage(n); }
  base::Status Walk(const std::string& r, const WalkFunc& fn) override { return next_->Walk(r, fn); }
  base::Result<WatchQueues> Watch(const std::string& p, MatcherPtr m, const base::ContextPtr& c,
                                  bool ip) override {
    return next_->Watch(p, std::move(m), c, ip);
  }
  FilesystemPtr Underlying() override { return next_; }

 protected:
  FilesystemPtr next_;
};

}  // namespace talvorine::fs
