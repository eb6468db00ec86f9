// One remote file inside the file cache: its chunks, the ranged readers
// over them, and the verification of chunks that became complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "app/api/errors.h"
#include "app/log.h"
#include "app/netfilecache.h"

namespace quillora::app {

// Reads a range of a verified chunk from its file; once marked invalid (the
// item closed) it continues from the device at the exact next byte.
class FileCacheReader final : public netfs::ReadCloser {
 public:
  // The offsets start and end lie inside the chunk, not the whole file, and end is exclusive. The
  // reader owns fd from here on and closes it in Close.
  FileCacheReader(std::shared_ptr<FileCacheItem> item, FileRangeOpenerPtr opener, int i, int64_t start,
                  int64_t end, int fd)
      : mu_(sync::NewMutex()), start_(start), end_(end), chunkIdx_(i), left_(end - start), fd_(fd),
        item_(std::move(item)), opener_(std::move(opener)) {}
  ~FileCacheReader() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return size_t{0};
    std::lock_guard<sync::Mutex> l(*mu_);
    if (closed_) return base::Fail(ErrItemClosed());
    // Progress is kept only in left_, so the position is derived from it: for the range 100 to 300
    // with 50 bytes delivered, left_ is 150 and pos is 150.
    const int64_t pos = end_ - left_;
    // The switch is made on the first Read after MarkInvalid; later calls find remote_ set and go
    // on with it. A failed open leaves remote_ empty, so the next Read tries again from the same
    // position.
    if (invalid_ && !remote_) {
      auto r = opener_->OpenRangeRemote(base::Background(), int64_t{chunkIdx_} * kCacheChunkSize + pos, left_);
      if (!r) return base::Fail(r.error());
      remote_ = std::move(*r);
    }
    if (buf.size() > static_cast<uint64_t>(left_)) buf = buf.first(static_cast<size_t>(left_));
    if (remote_) {
      auto got = remote_->Read(buf);
      if (got) left_ -= static_cast<int64_t>(*got);
      return got;
    }
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail("read cache file failed");
      // The range still has bytes to come, so the file is shorter than expected. An error is
      // returned because a zero count would look like the normal end of the range.
      if (n == 0) return base::Fail(base::ErrUnexpectedEOF());
      left_ -= n;
      return static_cast<size_t>(n);
    }
  }

  base::Status Close() override {
    {
      std::lock_guard<sync::Mutex> l(*mu_);
      if (closed_) return {};
      closed_ = true;
      if (remote_) (void)remote_->Close();
      remote_.reset();
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    // Called after mu_ is released: the item calls MarkInvalid while it holds its own mutex, so
    // taking that mutex under mu_ would reverse the lock order and could deadlock.
    item_->removeCacheReader(this);
    return {};
  }

  // Only sets the flag; the descriptor stays open until Close and the next Read makes the switch.
  // The lock makes this call wait for a Read in progress.
  void MarkInvalid() {
    std::lock_guard<sync::Mutex> l(*mu_);
    invalid_ = true;
  }
  int chunk() const { return chunkIdx_; }

 private:
  std::unique_ptr<sync::Mutex> mu_;
  const int64_t start_;
  const int64_t end_;
  const int chunkIdx_;
  int64_t left_;
  int fd_;
  netfs::ReadCloserPtr remote_;  // guarded by mu_
  bool invalid_ = false;         // guarded by mu_
  bool closed_ = false;
  std::shared_ptr<FileCacheItem> item_;
  FileRangeOpenerPtr opener_;
};

namespace filecacheitem_impl {

// Reads an unverified chunk's range from the device and writes it into the
// chunk file as it passes; a complete range is reported at Close.
class FileCacheWriter final : public netfs::ReadCloser {
 public:
  FileCacheWriter(std::shared_ptr<FileCacheItem> item, std::shared_ptr<NetFileCache> cache, int i, int64_t start,
                  int64_t end, int fd, netfs::ReadCloserPtr remote)
      : start_(start), end_(end), chunkIdx_(i), left_(end - start), fd_(fd), remote_(std::move(remote)),
        item_(std::move(item)), cache_(std::move(cache)) {}
  ~FileCacheWriter() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return size_t{0};
    if (buf.size() > static_cast<uint64_t>(left_)) buf = buf.first(static_cast<size_t>(left_));
    auto got = remote_->Read(buf);
    if (!got) return got;
    if (*got > 0 && end_ > 0) {
      // Bytes land in the chunk file at their offset within the chunk: for the range 100 to 300
      // with left_ at 150, writing goes on at 150.
      int64_t pos = start_ + (end_ - start_ - left_);
      std::string_view b(buf.data(), *got);
      while (!b.empty()) {
        ssize_t n = ::pwrite(fd_, b.data(), b.size(), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          end_ = -1;  // stops writing and the completion
          break;
        }
        b.remove_prefix(static_cast<size_t>(n));
        pos += n;
      }
    }
    // Counted even when the file write failed, so the caller still gets the whole range from the
    // device and only the caching is given up.
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

  base::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    (void)remote_->Close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Reports only a range that arrived in full and was written in full. A caller that stops early
    // leaves left_ above zero, and its bytes are then not recorded for the chunk.
    if (left_ == 0 && end_ > 0) item_->addFinished(*cache_, chunkIdx_, start_, end_);
    return {};
  }

 private:
  const int64_t start_;
  // Doubles as the writer's state: once it is not positive, nothing more is written or reported.
  int64_t end_;
  const int chunkIdx_;
  int64_t left_;
  int fd_;
  netfs::ReadCloserPtr remote_;
  std::shared_ptr<FileCacheItem> item_;
  std::shared_ptr<NetFileCache> cache_;
  bool closed_ = false;
};

// The answer of a ranged read: its readers in order.
class FileCacheRange final : public netfs::ReadCloser {
 public:
  explicit FileCacheRange(std::vector<netfs::ReadCloserPtr> readers) : readers_(std::move(readers)) {}
  ~FileCacheRange() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    while (cur_ < readers_.size()) {
      auto got = readers_[cur_]->Read(buf);
      if (!got) return got;
      // A zero count for a non-empty buffer means this reader is done and the next one takes over.
      // An empty buffer says nothing about the end, so it must not advance cur_.
      if (*got > 0 || buf.empty()) return got;
      ++cur_;
    }
    return size_t{0};
  }
  // Closes the remaining readers even when one fails and returns the first error. The reset lets a
  // second call, such as the destructor's, find nothing to close.
  base::Status Close() override {
    base::Status first;
    for (auto& r : readers_) {
      if (!r) continue;
      auto s = r->Close();
      if (!s && first) first = s;
      r.reset();
    }
    return first;
  }

 private:
  std::vector<netfs::ReadCloserPtr> readers_;
  size_t cur_ = 0;
};

// Rounds up and counts only the part below kCacheMaxSize. Within that limit, a file one byte
// longer than two chunks gives 3, and an empty file gives 0.
int64_t chunkCount(int64_t size) {
  int64_t cached = std::min(size, kCacheMaxSize);
  return (cached + kCacheChunkSize - 1) / kCacheChunkSize;
}

// Expects i below chunkCount(size); past that the result is zero or negative. For a file of two
// and a half chunks, chunk 1 has the full length and chunk 2 half of it.
int64_t chunkLength(int64_t size, int i) {
  return std::min<int64_t>(kCacheChunkSize, std::min(size, kCacheMaxSize) - int64_t{i} * kCacheChunkSize);
}

bool fileMatches(int fd, int64_t mtime) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // Both sides are compared in nanoseconds: 2 s and 5 ns become 2000000005. A rewrite within the
  // same second can therefore still be noticed.
  const int64_t m = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return st.st_size == kCacheChunkSize && m == mtime;
}

}  // namespace filecacheitem_impl
using namespace filecacheitem_impl;

FileCacheItem::FileCacheItem(std::string path, FileRangeOpenerPtr opener)
    : mu_(sync::NewMutex()), path_(std::move(path)), opener_(std::move(opener)) {}

// Rebuilds the chunk table from files already on disk, adopting a file only when its digest equals
// the device's. The item must already be held by a shared_ptr, since it enters the cache through
// shared_from_this. On an error it is not pushed into the cache.
base::Status FileCacheItem::init(const base::ContextPtr& ctx, NetFileCache& cache) {
  const base::TimePoint now = cache.clock().Now();
  auto first = opener_->GetRangeInfo(ctx, 0, kCacheChunkSize);
  if (!first) return base::Fail(first.error());
  int64_t size = first->size;
  base::TimePoint mtime = first->modTime;
  const int64_t count = chunkCount(size);
  std::vector<FileCacheChunk> chunks;
  int64_t adopted = 0;
  for (int i = 0; i < count; ++i) {
    FileCacheChunk c;
    const int64_t n = chunkLength(size, i);
    auto local = cache.checkCacheFile(now, path_, i, n);
    if (local) {
      std::string remote = first->digest;
      // Chunk 0 uses the digest from the first request. Later chunks cost a request to the device
      // only when a local file exists to compare.
      if (i > 0) {
        auto info = opener_->GetRangeInfo(ctx, int64_t{i} * kCacheChunkSize, n);
        if (!info) return base::Fail(info.error());
        mtime = info->modTime;
        size = info->size;
        remote = info->digest;
      }
      if (local->sha256 == remote) {
        c.sha256 = local->sha256;
        c.mtime = local->mtime;
        adopted += n;
      }
    }
    // A chunk without a matching file is added too, with an empty sha256, so that the vector index
    // stays equal to the chunk number.
    chunks.push_back(std::move(c));
  }
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    // The item may have been closed while the device was being asked. It then returns before its
    // bytes are counted or the cache learns of it.
    const bool wasClosed = closed_;
    inited_ = true;
    remoteModTime_ = mtime;
    remoteSize_ = size;
    chunks_ = std::move(chunks);
    if (wasClosed) return base::Fail(ErrItemClosed());
  }
  cachedSize_ += adopted;
  // accessTime_ and the heap position belong to the cache's lock, not to mu_; OpenRange changes
  // them under the same lock.
  std::lock_guard<sync::Mutex> l(*cache.mu_);
  accessTime_ = now;
  cache.pushLocked(shared_from_this());
  cache.cachedSize_ += adopted;
  return {};
}

bool FileCacheItem::isValid() {
  std::lock_guard<sync::Mutex> l(*mu_);
  return inited_ && !closed_;
}

int64_t FileCacheItem::chunkLenLocked(int i) const { return chunkLength(remoteSize_, i); }

std::string FileCacheItem::chunkDigest(int i) {
  std::lock_guard<sync::Mutex> l(*mu_);
  return i >= 0 && static_cast<size_t>(i) < chunks_.size() ? chunks_[i].sha256 : "";
}

// Answers from the cache where it can and otherwise passes the range to the device unchanged, so
// an evicted item or an uncached part of the file still gets a reply.
base::Result<netfs::ReadCloserPtr> FileCacheItem::OpenRange(const base::ContextPtr& ctx, NetFileCache& cache,
                                                            const FileRangeOpenerPtr& opener, int64_t offset,
                                                            int64_t length) {
  // This limit means a range touches at most two chunks, which the split below relies on.
  if (length > kCacheChunkSize) return base::Fail(ErrRangeBiggerThanChunk());
  if (offset >= kCacheMaxSize) return opener->OpenRangeRemote(ctx, offset, length);
  const base::TimePoint now = cache.clock().Now();
  bool evicted = false;
  {
    std::lock_guard<sync::Mutex> l(*cache.mu_);
    // A negative heapIdx_ means the item is not in the cache's heap, so there is no entry to move
    // and nothing is cached through it.
    evicted = heapIdx_ < 0;
    if (!evicted) {
      accessTime_ = now;
      cache.fixLocked(static_cast<size_t>(heapIdx_));
    }
  }
  if (evicted) return opener->OpenRangeRemote(ctx, offset, length);
  int64_t remoteSize = 0;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    remoteSize = remoteSize_;
  }
  // A start beyond the recorded size does not fit what the item knows of the file, so the item is
  // closed. With del false and newSize 0 its chunk files stay on disk.
  if (remoteSize < offset) {
    (void)CloseItem(cache, false, 0);
    return opener->OpenRangeRemote(ctx, offset, length);
  }
  // A range reaching past the file's recorded end or the cached part goes to the device as a
  // whole, so the chunk indexes used below are always within the table's limits.
  if (offset + length > std::min(remoteSize, kCacheMaxSize)) return opener->OpenRangeRemote(ctx, offset, length);
  const int i = static_cast<int>(offset / kCacheChunkSize);
  const int64_t c = offset % kCacheChunkSize;
  std::vector<netfs::ReadCloserPtr> readers;
  // With S as the chunk size, offset S - 10 and length 30 give c = S - 10: the first reader covers
  // S - 10 to S of chunk 0, the second 0 to 20 of chunk 1.
  if (c + length <= kCacheChunkSize) {
    auto r = getCacheRangeReader(ctx, cache, i, c, c + length, now, opener);
    if (!r) return base::Fail(r.error());
    readers.push_back(std::move(*r));
  } else {
    auto r1 = getCacheRangeReader(ctx, cache, i, c, kCacheChunkSize, now, opener);
    if (!r1) return base::Fail(r1.error());
    auto r2 = getCacheRangeReader(ctx, cache, i + 1, 0, c + length - kCacheChunkSize, now, opener);
    if (!r2) {
      (void)(*r1)->Close();
      return base::Fail(r2.error());
    }
    readers.push_back(std::move(*r1));
    readers.push_back(std::move(*r2));
  }
  return netfs::ReadCloserPtr(new FileCacheRange(std::move(readers)));
}

// Chooses the source for a range inside one chunk: the file when the chunk is verified and
// unchanged, otherwise the device with a writer that fills the file. Trouble with the cache file
// costs only the caching, not the read.
base::Result<netfs::ReadCloserPtr> FileCacheItem::getCacheRangeReader(const base::ContextPtr& ctx,
                                                                      NetFileCache& cache, int i, int64_t start,
                                                                      int64_t end, base::TimePoint t,
                                                                      const FileRangeOpenerPtr& opener) {
  const int64_t remoteOffset = int64_t{i} * kCacheChunkSize + start;
  auto fd = cache.openCacheFile(t, path_, i);
  if (!fd) {
    Log().Warnln("open cache file failed, err=", fd.error().Text());
    return opener->OpenRangeRemote(ctx, remoteOffset, end - start);
  }
  std::unique_ptr<FileCacheReader> reader;
  {
    // The closed_ check and the registration of the reader share one lock, so a close either is
    // seen here or finds the reader in the list and marks it invalid.
    std::lock_guard<sync::Mutex> l(*mu_);
    if (closed_) {
      ::close(*fd);
      Log().Warnln("get chunk reader failed, err=", ErrItemClosed().Text());
      return opener->OpenRangeRemote(ctx, remoteOffset, end - start);
    }
    if (static_cast<size_t>(i) < chunks_.size() && !chunks_[i].sha256.empty()) {
      FileCacheChunk& ch = chunks_[i];
      if (fileMatches(*fd, ch.mtime)) {
        reader = std::make_unique<FileCacheReader>(shared_from_this(), opener, i, start, end, *fd);
        // The list holds plain pointers without ownership; the reader takes itself out in Close,
        // which its destructor also calls.
        ch.readers.push_back(reader.get());
      } else {
        // The file was deleted, cut or rewritten since it was verified: the
        // chunk is fetched again rather than served.
        ch.sha256.clear();
        // Old intervals must go with the digest, or new writes could complete the chunk on the
        // strength of bytes no longer in the file.
        ch.writedOffsets.clear();
        const int64_t n = chunkLenLocked(i);
        cachedSize_ -= n;
        cache.addCachedSize(-n);
      }
    }
  }
  if (reader) return netfs::ReadCloserPtr(std::move(reader));
  // The device is asked without holding mu_, so a slow answer does not block the item's other
  // readers.
  auto remote = opener->OpenRangeRemote(ctx, remoteOffset, end - start);
  if (!remote) {
    ::close(*fd);
    return base::Fail(remote.error());
  }
  return netfs::ReadCloserPtr(new FileCacheWriter(shared_from_this(), cache.shared_from_this(), i, start, end, *fd,
                                                  std::move(*remote)));
}

void FileCacheItem::removeCacheReader(FileCacheReader* r) {
  std::lock_guard<sync::Mutex> l(*mu_);
  const int i = r->chunk();
  if (i < 0 || static_cast<size_t>(i) >= chunks_.size()) return;
  auto& rs = chunks_[i].readers;
  auto it = std::find(rs.begin(), rs.end(), r);
  // The order of the list carries no meaning, so the last entry fills the gap instead of shifting
  // the rest.
  if (it == rs.end()) return;
  *it = rs.back();
  rs.pop_back();
}

// Keeps the written intervals sorted and disjoint. With 0-100 and 200-300 present, adding 100-200
// extends the first to 200 and then merges the second into 0-300; for a chunk of 300 bytes the
// result is true and 300.
std::pair<bool, int64_t> FileCacheItem::addFinishedOffset(int i, int64_t start, int64_t end) {
  std::lock_guard<sync::Mutex> l(*mu_);
  if (i < 0 || static_cast<size_t>(i) >= chunks_.size()) return {false, 0};
  auto& offs = chunks_[i].writedOffsets;
  // The last interval whose start is at most start.
  size_t pos = 0;
  while (pos < offs.size() && offs[pos].start <= start) ++pos;
  size_t cur;
  if (pos == 0 || offs[pos - 1].end < start) {
    offs.insert(offs.begin() + static_cast<std::ptrdiff_t>(pos), FileCacheOffset{start, end});
    cur = pos;
  } else {
    cur = pos - 1;
    // A range already covered returns false, so repeated reads of a full chunk do not queue it
    // again.
    if (offs[cur].end >= end) return {false, 0};
    offs[cur].end = end;
  }
  // The grown interval may reach several followers. The maximum is needed because a follower can
  // end before or after it.
  while (cur + 1 < offs.size() && offs[cur + 1].start <= offs[cur].end) {
    offs[cur].end = std::max(offs[cur].end, offs[cur + 1].end);
    offs.erase(offs.begin() + static_cast<std::ptrdiff_t>(cur + 1));
  }
  const int64_t n = chunkLenLocked(i);
  if (offs.size() == 1 && offs[0].start == 0 && offs[0].end == n) return {true, n};
  return {false, 0};
}

void FileCacheItem::addFinished(NetFileCache& cache, int i, int64_t start, int64_t end) {
  if (addFinishedOffset(i, start, end).first) cache.queueVerify(shared_from_this(), i);
}

// Works in three steps: take the length under mu_, hash the file and ask the device without it,
// then lock again to publish. The state is checked anew because it may have changed in between.
void FileCacheItem::verifyChunk(NetFileCache& cache, int i) {
  int64_t n = 0;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    if (static_cast<size_t>(i) >= chunks_.size()) return;
    // Closed meanwhile: the chunk serves nobody, and the device is not asked.
    if (closed_) {
      chunks_[i].writedOffsets.clear();
      return;
    }
    n = chunkLenLocked(i);
  }
  bool verified = false;
  auto local = cache.checkCacheFile(cache.clock().Now(), path_, i, n);
  if (local) {
    auto remote = opener_->GetRangeInfo(base::Background(), int64_t{i} * kCacheChunkSize, n);
    verified = remote && remote->digest == local->sha256;
  }
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    if (static_cast<size_t>(i) >= chunks_.size()) return;
    // Cleared whatever the outcome, so a chunk that failed the comparison can be collected and
    // verified again.
    chunks_[i].writedOffsets.clear();
    // A close meanwhile already took the item's bytes out of the cache's
    // count; a late digest would count them again.
    if (!verified || closed_ || !chunks_[i].sha256.empty()) return;
    // Digest and mtime are set together: a non-empty sha256 marks the chunk as servable, and the
    // mtime lets getCacheRangeReader notice a later change of the file.
    chunks_[i].sha256 = local->sha256;
    chunks_[i].mtime = local->mtime;
  }
  cachedSize_ += n;
  cache.addCachedSize(n);
}

// The caller holds mu_. A reader needs that mutex to leave the list before it is destroyed, so the
// pointers stay valid during the loop.
void FileCacheItem::markAllInvalidLocked() {
  for (auto& c : chunks_) {
    for (FileCacheReader* r : c.readers) r->MarkInvalid();
  }
}

// The first call wins; later ones get the closed error and touch no files. Setting closed_ before
// files are removed stops new cache readers and sends existing ones to the device.
base::Status FileCacheItem::CloseItem(NetFileCache& cache, bool del, int64_t newSize) {
  const base::TimePoint now = cache.clock().Now();
  size_t count = 0;
  int64_t remoteSize = 0;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    if (closed_) return base::Fail(ErrItemClosed());
    closed_ = true;
    count = chunks_.size();
    remoteSize = remoteSize_;
    markAllInvalidLocked();
  }
  const int64_t bytes = cachedSize_.load();
  if (del) {
    // Removes the chunk files first, because rmdir succeeds only on an empty folder.
    for (size_t i = 0; i < count; ++i) ::unlink(cache.getFilePath(now, path_, static_cast<int>(i), 0).c_str());
    ::rmdir(cache.getFilePath(now, path_, -1, 0).c_str());
  } else if (newSize > 0 && newSize < remoteSize) {
    // Rounding up keeps the chunk that contains the new end: at one and a half chunks, from is 2,
    // so chunks 0 and 1 stay.
    const int64_t from = (newSize + kCacheChunkSize - 1) / kCacheChunkSize;
    const int64_t last = chunkCount(remoteSize);
    for (int64_t i = from; i < last; ++i) {
      ::unlink(cache.getFilePath(now, path_, static_cast<int>(i), 0).c_str());
    }
  }
  cache.removeCacheItem(this, bytes);
  return {};
}

// Ends this item instead of changing its path_, then moves the files. Closing first keeps new
// cache readers from starting on the old path during the move.
base::Status FileCacheItem::renameTo(NetFileCache& cache, const std::string& newPath) {
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    if (closed_) return base::Fail(ErrItemClosed());
    closed_ = true;
    markAllInvalidLocked();
  }
  const int64_t bytes = cachedSize_.load();
  cache.moveFolder(path_, newPath);
  cache.removeCacheItem(this, bytes);
  return {};
}

}  // namespace quillora::app
