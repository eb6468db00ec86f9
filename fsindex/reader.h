// The read side of one complete snapshot: the lower layer of a root's index.
// It finds paths by binary search over sampled paths and then over items,
// iterates entries under a path prefix, answers the time and name searches
// from the index files, and takes writes only as the deleted bit of an
// existing entry, set or cleared in place. With a checker, every entry it
// hands out is confirmed against the file system, and vanished ones are
// marked deleted in batches. Nothing read from disk is trusted: records that
// point outside their files, chains that loop, and overlong names are
// ErrSnapshotDamaged, never a read past a buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsindex/diskfile.h"
#include "fsindex/fileio.h"
#include "fsindex/layer.h"
#include "fsindex/lru.h"
#include "lib/sync/sync.h"
#include "utils/bufreaderat.h"

namespace quillora::fsindex {

// At most this many sampled paths (and samples of each index file).
inline constexpr int64_t kMaxSamples = 16384;
// Entries cached per LRU, and vanished entries gathered before a flush.
inline constexpr size_t kLruSize = 16384;
inline constexpr size_t kDeletingFlush = 16384;
// Block size of the shared item and name caches.
inline constexpr size_t kBlockSize = 16384;
// Blocks of the name and item files kept in memory (4 MiB each at most,
// made as they are read): a scan in time order jumps all over both files.
inline constexpr size_t kCachedBlocks = 256;
// The longest name record a reader takes: name and zero byte.
inline constexpr int64_t kNameBuffer = 4096;
// The most parent links a path may have.
inline constexpr int kMaxChain = 4096;
// A directory search walks the item file instead of an index file for
// snapshots (and directories) of more entries than this.
inline constexpr int64_t kDirScanItems = 60000;

// A decoded name record.
struct DiskPathInfo {
  std::string Path;  // the full path; "" when only the record is known
  std::string Name;
  int64_t ParentIdx = -1;  // parent's name offset
  int64_t ItemIdx = 0;
};

// An item found by path.
struct foundItem {
  int64_t index = 0;
  std::string path;
  DiskSnapshotItem item;
};

class timeIndexReader;
class nameIndexReader;

class DiskIndexer final : public FsIndexer {
 public:
  ~DiskIndexer() override;

  base::Status Close() override;
  base::Status Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) override;
  base::Status IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) override;
  FsIteratorPtr Iterator(const base::ContextPtr& ctx, const std::string& prefix, bool ignoreChecker) override;
  base::Status QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  void SetReadonly(bool readonly) override;
  // A deleted entry is not there: the not-exist error.
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path) override;
  int32_t WriteCount() override { return 0; }

  int64_t TotalItem() const { return totalItem; }
  int64_t IterCount() const { return iterCount; }
  size_t Samples() const { return offs.size(); }

  // Lookups that take the lock for one step.
  // The first item at or after path in item order within [lo, hi).
  base::Result<foundItem> FindItemLock(std::string_view path, int64_t lo, int64_t hi);
  base::Result<DiskSnapshotItem> GetItemLock(int64_t index);
  base::Result<std::string> GetPathLock(int64_t nameOffset);
  base::Result<DiskPathInfo> ReadPathItemLock(int64_t nameOffset);

  // The folder last met by a walk in item order, whose children follow it.
  struct walkParent {
    int64_t offset = -2;  // its name offset (-1: the top); none yet
    std::string path;
    DiskPathInfo rec;  // the last name record read, its buffers reused
  };
  // The path of the item at nameOffset met by a walk in item order: the
  // parent's path is resolved once per folder, not once per item, and the
  // item's own record does not go through the path cache. out is assigned.
  base::Status WalkPathLock(int64_t nameOffset, walkParent& parent, std::string& out);

  // Marks the entry of exactly this key path deleted (a directory's
  // entries stay); nothing when it is not held.
  base::Status hidePath(std::string_view keyPath);

  // The entries waiting to be marked deleted, taken.
  std::vector<int64_t> deletings();
  // Marks the waiting entries deleted on disk.
  void flushDeleting();

 private:
  friend base::Result<std::shared_ptr<DiskIndexer>> NewDiskIndexer(const std::string& dir, FsCheckerPtr checker);
  friend class diskdbIterator;
  friend class timeIndexReader;
  friend class nameIndexReader;
  DiskIndexer();

  base::Status open(const std::string& dir);
  bool getReadonly();

  // Without the lock.
  base::Result<DiskSnapshotItem> getItem(int64_t index);
  base::Status writeItem(int64_t index, const DiskSnapshotItem& item);
  base::Status readPathItem(int64_t offset, DiskPathInfo& info);
  base::Result<std::string> getPath(int64_t nameOffset);
  base::Status walkPath(int64_t nameOffset, walkParent& parent, std::string& out);
  std::pair<int64_t, int64_t> searchInOffs(std::string_view path) const;
  base::Result<foundItem> findItem(std::string_view path, int64_t lo, int64_t hi);
  base::Result<foundItem> stat(std::string_view path);

  // The checker's answer for an entry about to be handed out; a vanished
  // one is queued to be marked deleted.
  base::Result<netfs::NetFileInfoPtr> checkNetFile(int64_t index, const std::string& path);
  // Sets the deleted bit of an item that does not have it; whether it did.
  bool markDeleted(int64_t index);

  // The searches (query.cc).
  base::Status queryByDir(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from, FsQueryResult& res,
                          bool& answered);
  base::Status queryByNameReader(nameIndexReader& r, const FsQueryInfo& q, FsFrom& from, FsQueryResult& res);
  // Appends an accepted entry (checked when there is a checker).
  void appendEntry(int64_t index, const DiskSnapshotItem& item, const std::string& path, int64_t sizeFrom,
                   FsQueryResult& res);

  sync::Mutex rw;  // guards the block caches, lruPaths, readonly, deleting and the index readers' caches
  int64_t totalItem = 0;
  int64_t nameSize = 0;  // bytes of name records
  lruCache<int64_t, DiskPathInfo> lruPaths{kLruSize};
  std::vector<std::string> offs;
  int64_t iterCount = 1;
  osFile nameFile, itemFile;
  std::unique_ptr<fileSection> nameSection, itemSection;
  std::unique_ptr<utils::BufReaderAt> nameBufReader, itemBufReader;
  std::unique_ptr<timeIndexReader> tsReader;
  std::unique_ptr<nameIndexReader> ascReader, descReader;
  bool readonly = false;
  std::vector<int64_t> deleting;
  FsCheckerPtr fsChecker;
};

// Opens and validates the snapshot in dir; ErrFileNotReady for one that is
// not complete.
base::Result<std::shared_ptr<DiskIndexer>> NewDiskIndexer(const std::string& dir, FsCheckerPtr checker);

}  // namespace quillora::fsindex
