// The browsable file systems: every place whose files can be listed, copied,
// indexed or served (local roots, the merged roots of a user, drives and
// remote devices) is reached through NetFileSystem, its open files and its
// entries. Also the plain entry records, the hash kinds, the sorted walk
// with its end entry and the path order that the walk and every merge of
// two walks rely on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <optional>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/base/queue.h"

namespace quillora::netfs {

using base::Result;
using base::Status;

// Mode bits: the nine permission bits low, the directory bit 31, the link
// bit 27; the type bits together are kModeType.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 0x80000000u;
inline constexpr FileMode kModeSymlink = 0x08000000u;
inline constexpr FileMode kModeType = 0x8F280000u;
inline constexpr FileMode kModePerm = 0777u;

// A digest being computed; HexSum gives lower-case hexadecimal.
class Hasher : public base::Writer {
 public:
  virtual std::string HexSum() = 0;
};

// A hash kind: "md5", "sha1" or "sha256".
class HashType {
 public:
  HashType() = default;
  HashType(std::string name) : name_(std::move(name)) {}  // NOLINT: a kind is its text
  HashType(const char* name) : name_(name) {}              // NOLINT
  const std::string& String() const { return name_; }
  // A fresh hasher of this kind; nullptr for any other text (exact case).
  std::unique_ptr<Hasher> New() const;
  bool operator==(const HashType& o) const = default;

 private:
  std::string name_;
};
inline const HashType kHashMD5{"md5"};
inline const HashType kHashSHA1{"sha1"};
inline const HashType kHashSHA256{"sha256"};

// The error of HashNetFile for a kind the file system cannot compute.
const base::Error& ErrHashNotSupported();  // "hash type not supported"

// One entry of a file system.
class NetFileInfo {
 public:
  virtual ~NetFileInfo() = default;
  // The digest of kind t when known or computable, else "".
  virtual std::string Hash(const HashType& t) const = 0;
  virtual bool IsDir() const = 0;
  virtual bool IsSymlink() const = 0;
  virtual std::string Link() const = 0;
  virtual base::TimePoint ModTime() const = 0;
  virtual FileMode Mode() const = 0;
  virtual std::string Name() const = 0;
  // The entry's path within its file system as listings give it.
  virtual std::string Path() const = 0;
  virtual bool Readonly() const = 0;
  // -1 when no size is available.
  virtual int64_t Size() const = 0;
};
using NetFileInfoPtr = std::shared_ptr<NetFileInfo>;
using NetFileInfos = std::vector<NetFileInfoPtr>;

// An open file or directory, used by one task at a time.
class NetFile : public base::ReadSeeker {
 public:
  virtual Status Close() = 0;
  // At most n entries when n > 0, all when n <= 0.
  virtual Result<NetFileInfos> Readdir(int n) = 0;
  virtual Result<NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) = 0;
  virtual Result<NetFileInfoPtr> Stat() = 0;
  virtual Result<NetFileInfoPtr> StatCtx(const base::ContextPtr& ctx) = 0;
};
using NetFilePtr = std::unique_ptr<NetFile>;

class WebDavFile : public NetFile, public base::Writer {};
using WebDavFilePtr = std::unique_ptr<WebDavFile>;

class NetFileSystem;

// What a file system can do.
using ServerFileFn = std::function<Status(const base::ContextPtr& ctx, NetFileSystem& fs, const std::string& source,
                                          const std::string& dest)>;
struct NetFileFeature {
  bool IsLocal = false;
  bool IsReadonly = false;
  // A file system of the multi-backend cloud-storage layer.
  bool IsCloudStorage = false;
  bool RenameSupported = false;
  // The kinds HashNetFile can compute; empty when none.
  std::vector<HashType> Hashes;
  std::function<std::string(const base::ContextPtr& ctx, NetFileSystem& fs, const std::string& path)> MimeTypeFn;
  // Optional copies and moves done by the file system itself.
  ServerFileFn ServerFileCopyFn;
  ServerFileFn ServerFileMoveFn;
  ServerFileFn ServerDirMoveFn;
};
using NetFileFeaturePtr = std::shared_ptr<const NetFileFeature>;

// The first kind present in both sets, or none.
std::optional<HashType> CommonHash(const NetFileFeature& a, const NetFileFeature& b);

class NetFileSystem {
 public:
  virtual ~NetFileSystem() = default;
  virtual Status Close() = 0;
  virtual Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path, const std::string& target) = 0;
  virtual Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path, const HashType& t) = 0;
  virtual Result<NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  // Creates the directory (the local file system with all missing parents)
  // and sets its times.
  virtual Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, FileMode mode,
                            base::TimePoint t) = 0;
  virtual NetFileFeaturePtr NetFileFeature() = 0;
  // OpenNetFile without cancellation, for the web file server.
  virtual Result<NetFilePtr> Open(const std::string& name) = 0;
  virtual Result<NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  virtual Result<WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                               FileMode perm) = 0;
  // Removes a file, or a directory with all it holds.
  virtual Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  virtual Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) = 0;
  virtual std::string RootPath() = 0;
  virtual Result<NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  // The absolute path on this computer of a local file system's entry.
  virtual Result<std::string> ToAbs(const std::vector<std::string>& parts) = 0;
  // Writes a new file at path from r. srcInfo's size (unless -1) is the
  // expected length and its non-zero time the new file's time; hasParent
  // asks that a missing parent directory be created first.
  virtual Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                               NetFileSystem* srcFs, const NetFileInfoPtr& srcInfo, base::Reader& r) = 0;
};
using NetFileSystemPtr = std::shared_ptr<NetFileSystem>;

// A plain entry record (times in Unix milliseconds).
class SourceFile final : public NetFileInfo {
 public:
  std::string FilePath;
  int64_t FileSize = 0;
  int64_t FileTime = 0;
  uint32_t FileMode = 0;

  std::string Hash(const HashType&) const override { return ""; }
  bool IsDir() const override { return (FileMode & kModeDir) != 0; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
  base::TimePoint ModTime() const override;
  netfs::FileMode Mode() const override { return FileMode; }
  // The last element of FilePath; "root" when it is empty.
  std::string Name() const override;
  std::string Path() const override { return FilePath; }
  bool Readonly() const override { return true; }
  int64_t Size() const override { return FileSize; }
};

// Mode, time and size alone; a regular file without name or path.
class SourceFileInfo : public NetFileInfo {
 public:
  SourceFileInfo(netfs::FileMode mode, base::TimePoint modTime, int64_t size)
      : mode_(mode), modTime_(modTime), size_(size) {}
  std::string Hash(const HashType&) const override { return ""; }
  bool IsDir() const override { return false; }
  bool IsRegular() const { return true; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
  base::TimePoint ModTime() const override { return modTime_; }
  netfs::FileMode Mode() const override { return mode_; }
  std::string Name() const override { return ""; }
  int64_t Owner() const { return 0; }
  int64_t Group() const { return 0; }
  std::string Path() const override { return ""; }
  bool Readonly() const override { return true; }
  int64_t Size() const override { return size_; }

 private:
  netfs::FileMode mode_;
  base::TimePoint modTime_;
  int64_t size_;
};

// The source info of uploads from a plain stream: mode 0755, no time, size -1.
const NetFileInfoPtr& UnknownFileInfo();

// The entry that closes a complete sorted walk; path "////////////END".
inline constexpr std::string_view kEndPath = "////////////END";
const NetFileInfoPtr& EndFileInfo();
// The END entry itself, or an entry with its path.
bool IsEnd(const NetFileInfoPtr& e);

// Non-directories first, then directories, each by name bytes.
bool NetFileNameLess(const NetFileInfo& a, const NetFileInfo& b);

// The order of the sorted walk: a trailing "/" marks a directory; at each
// level files come before directories and everything of a level before
// anything deeper. -1, 0 or 1.
int PathCompareV2(std::string_view a, std::string_view b);

// The sorted walk of everything below top (not top itself), on a task of
// its own, ended by EndFileInfo after a complete walk. Leaves out files
// ending ".ops" or "syn" and directories named ".quillora_data" or
// ".quillora_recycle" or beginning ".", "@" or "$" with their contents. A
// missing directory counts as empty; any other listing error ends the walk
// without END (warning "file walk failed"). The queue (1,000 places) is
// always closed at the end; the task stops when ctx ends. The walk owns its
// task: destroying it ends the walk and joins the task.
using NetFileInfoQueue = base::Queue<NetFileInfoPtr>;
inline constexpr size_t kSortWalkQueueSize = 1000;
class SortWalk {
 public:
  SortWalk(const base::ContextPtr& ctx, NetFileSystemPtr fs, std::string top);
  ~SortWalk();
  SortWalk(const SortWalk&) = delete;
  SortWalk& operator=(const SortWalk&) = delete;
  const std::shared_ptr<NetFileInfoQueue>& Queue() const { return q_; }

 private:
  void run(NetFileSystemPtr fs, std::string top);
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<NetFileInfoQueue> q_;
  std::thread task_;
};
std::unique_ptr<SortWalk> GetSortNetFiles(const base::ContextPtr& ctx, NetFileSystemPtr fs, const std::string& top);

// A directory path joined with a name ("" + n gives n).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace quillora::netfs
