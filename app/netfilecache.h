// The contents of large files of one remote device on the local disk: the
// first 256 MiB of every file of at least 4 MiB in chunk files of 4 MiB,
// each of which counts only once its SHA-256 digest matched the digest the
// device computes for the same range. Chunk files live in a folder per
// period (a week for the WebDAV views); a chunk of the previous period is
// carried over when used again. FileCacheItem is the state of one file:
// which chunks are verified, which intervals of the others were written,
// and who reads which chunk file now.
//
// Layout: root/<pathFmt of the period>/<prefix>/<md5 1-3>/<md5 4-6>/
// <md5 7-32>/<file name>/<chunk>.syn; folders 0700, chunk files 0600.
// A verified chunk is served only while its file is still 4 MiB long with
// the modification time it had when it was verified; otherwise the chunk
// is unverified again and its ranges come from the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/netfs/remotefile.h"
#include "lib/sync/sync.h"

namespace quillora::app {

inline constexpr int64_t kCacheChunkSize = 4 << 20;
inline constexpr int64_t kCacheMaxSize = 256 << 20;
inline constexpr int kCacheMaxChunks = 64;

// "already closed" of a cache item.
const base::Error& ErrItemClosed();
// "range bigger than chunk".
const base::Error& ErrRangeBiggerThanChunk();

// How a cached file reaches the device.
class FileRangeOpener {
 public:
  virtual ~FileRangeOpener() = default;
  struct RangeInfo {
    base::TimePoint modTime{};
    int64_t size = 0;
    std::string digest;  // lower-case hexadecimal SHA-256 of the range
  };
  // api::ErrNotSupported() when the device reports a size of 0.
  virtual base::Result<RangeInfo> GetRangeInfo(const base::ContextPtr& ctx, int64_t offset, int64_t length) = 0;
  virtual base::Result<netfs::ReadCloserPtr> OpenRangeRemote(const base::ContextPtr& ctx, int64_t offset,
                                                             int64_t length) = 0;
};
using FileRangeOpenerPtr = std::shared_ptr<FileRangeOpener>;

// An upload's copy into the chunk files; writes never fail.
class FileCacheOverride : public base::Writer {
 public:
  virtual base::Status Close() = 0;
};

class FileCacheItem;
class FileCacheReader;

class NetFileCache : public std::enable_shared_from_this<NetFileCache> {
 public:
  // cacheTimeoutSeconds must be above 0 (a period of 0 cannot be numbered).
  static base::Result<std::shared_ptr<NetFileCache>> New(std::string rootPath, std::string pathFmt,
                                                         std::string pathPrefix, int64_t cacheTimeoutSeconds,
                                                         base::Clock& clock = base::RealClock());
  ~NetFileCache();

  // The range, from chunk files where they are verified, else from the
  // device (and written into the chunk files on the way).
  base::Result<netfs::ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, FileRangeOpenerPtr opener,
                                               const std::string& path, int64_t offset, int64_t length);
  // A writer whose bytes also fill the chunk files of path (size: the
  // file's size before the upload).
  base::Result<std::unique_ptr<FileCacheOverride>> Override(const std::string& path, int64_t size);
  // What a stat or listing says of the file now.
  base::Status ReloadPath(const std::string& path, int64_t size, base::TimePoint modTime);
  base::Status Rename(const std::string& oldPath, const std::string& newPath);
  base::Status RemovePath(const std::string& path);
  int64_t GetCacheSize();
  // Evicts least recently used items until n bytes of verified chunks are
  // freed (at least one item when there is one).
  void RemoveCache(int64_t n);

  // Items held (tests).
  size_t ItemCount();
  // Waits until every chunk completed so far has been checked against the
  // device (false when that takes longer than timeout). Tests and
  // benchmarks; readers never wait for it.
  bool WaitVerified(base::Duration timeout);

  // The path of chunk i (-1: the file's folder) of path at t, period offset
  // d (0 current, -1 previous).
  std::string getFilePath(base::TimePoint t, const std::string& path, int chunk, int d) const;
  // Chunk i open for reading and writing, 4 MiB long (carried over from the
  // previous period or created); a file descriptor.
  base::Result<int> openCacheFile(base::TimePoint t, const std::string& path, int chunk);
  // The digest of the first n bytes of chunk i, and the file's modification
  // time in nanoseconds.
  struct ChunkDigest {
    std::string sha256;
    int64_t mtime = 0;
  };
  base::Result<ChunkDigest> checkCacheFile(base::TimePoint t, const std::string& path, int chunk, int64_t n);
  void removeCacheItem(FileCacheItem* item, int64_t bytes);
  // Checks chunk i of item against the device on the cache's verifier task.
  void queueVerify(std::shared_ptr<FileCacheItem> item, int i);
  base::Clock& clock() const { return clock_; }
  void addCachedSize(int64_t n);
  // Moves the item's folder of the current period to newPath's.
  void moveFolder(const std::string& oldPath, const std::string& newPath);

 private:
  NetFileCache(std::string rootPath, std::string pathFmt, std::string pathPrefix, int64_t cacheTimeout,
               base::Clock& clock);
  friend class FileCacheItem;

  // The heap by access time, positions kept in the items.
  bool lessAt(size_t i, size_t j) const;
  void swapAt(size_t i, size_t j);
  void up(size_t i);
  bool down(size_t i);
  void pushLocked(const std::shared_ptr<FileCacheItem>& it);
  std::shared_ptr<FileCacheItem> popLocked();
  void removeAtLocked(size_t i);
  void fixLocked(size_t i);
  void verifyLoop();

  // Completed chunks are hashed and compared with the device's digest on
  // one task of the cache, so that a first read streams at the device's
  // pace instead of stopping for two digests every 4 MiB. Started with the
  // first job, joined by the destructor. The task never lets go of the last
  // reference to an item (which may lead back to this cache through its
  // opener): done jobs are parked in retired and dropped by other callers.
  struct verifyJob {
    std::shared_ptr<FileCacheItem> item;
    int chunk = 0;
  };
  std::mutex vmu_;
  std::condition_variable vcv_;
  std::deque<verifyJob> vqueue_;                       // guarded by vmu_
  std::vector<std::shared_ptr<FileCacheItem>> retired_;  // guarded by vmu_
  bool vbusy_ = false;                                  // guarded by vmu_
  bool vstop_ = false;                                  // guarded by vmu_
  std::thread verifier_;                                // started under vmu_

  const std::string rootPath_;
  const std::string pathFmt_;
  const std::string pathPrefix_;
  const int64_t cacheTimeout_;
  base::Clock& clock_;
  std::unique_ptr<sync::Mutex> mu_;
  int64_t cachedSize_ = 0;                                          // guarded by mu_
  std::vector<std::shared_ptr<FileCacheItem>> cachedQueue_;         // guarded by mu_
  std::map<std::string, std::shared_ptr<FileCacheItem>> cachedFiles_;  // guarded by mu_
};

struct FileCacheOffset {
  int64_t start = 0;
  int64_t end = 0;
};

struct FileCacheChunk {
  std::string sha256;  // empty while not verified
  int64_t mtime = 0;   // the chunk file's modification time at verification
  std::vector<FileCacheOffset> writedOffsets;
  std::vector<FileCacheReader*> readers;
};

class FileCacheItem : public std::enable_shared_from_this<FileCacheItem> {
 public:
  FileCacheItem(std::string path, FileRangeOpenerPtr opener);

  base::Status init(const base::ContextPtr& ctx, NetFileCache& cache);
  bool isValid();
  base::Result<netfs::ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, NetFileCache& cache,
                                               const FileRangeOpenerPtr& opener, int64_t offset, int64_t length);
  base::Status CloseItem(NetFileCache& cache, bool del, int64_t newSize);
  base::Status renameTo(NetFileCache& cache, const std::string& newPath);
  void removeCacheReader(FileCacheReader* r);
  // (complete, chunk length).
  std::pair<bool, int64_t> addFinishedOffset(int i, int64_t start, int64_t end);
  // Merges the interval; a chunk it completes is queued for verification.
  void addFinished(NetFileCache& cache, int i, int64_t start, int64_t end);
  // Compares chunk i's file with the device's digest and records it when
  // they agree (on the cache's verifier task).
  void verifyChunk(NetFileCache& cache, int i);

  // Tests: the digest recorded for chunk i ("" when not verified).
  std::string chunkDigest(int i);
  int64_t cachedSize() const { return cachedSize_.load(); }
  const std::string& path() const { return path_; }

 private:
  friend class NetFileCache;
  base::Result<netfs::ReadCloserPtr> getCacheRangeReader(const base::ContextPtr& ctx, NetFileCache& cache, int i,
                                                         int64_t start, int64_t end, base::TimePoint t,
                                                         const FileRangeOpenerPtr& opener);
  int64_t chunkLenLocked(int i) const;
  void markAllInvalidLocked();

  std::unique_ptr<sync::Mutex> mu_;
  int heapIdx_ = -1;                // guarded by the cache's lock
  base::TimePoint accessTime_{};    // guarded by the cache's lock
  const std::string path_;
  base::TimePoint remoteModTime_{};  // guarded by mu_
  int64_t remoteSize_ = 0;           // guarded by mu_
  FileRangeOpenerPtr opener_;
  std::atomic<int64_t> cachedSize_{0};
  bool inited_ = false;               // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::vector<FileCacheChunk> chunks_;  // guarded by mu_
};

}  // namespace quillora::app
