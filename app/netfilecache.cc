/*
 * Keeps chunks of remote files on disk and decides for a range read whether a cached item or the
 * remote side serves it. OpenRange finds or creates the item of a path and hands it the read if it
 * is valid; Override returns a writer that fills the same chunk files. Chunk files live in a
 * directory per period, and using one from the previous period moves it to the current one. mu_
 * guards the path map, the access-time heap and the total size, vmu_ the queue of the checking
 * thread. Items are called with neither held, as they work on the cache themselves.
 */
#include "app/netfilecache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/api/errors.h"
#include "app/log.h"
#include "lib/base/path.h"

namespace quillora::app {
namespace filecache_impl {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
#if defined(__linux__)
// The chunk checker's scheduling niceness (the lowest priority).
constexpr int kVerifyNice = 19;
#endif

std::string hexOf(const unsigned char* md, unsigned n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return hexOf(md, n);
}

base::Error errnoError(std::string_view what, int e) {
  return base::Error(std::string(what) + ": " + std::strerror(e));
}

// Creates dir and its missing parents, each 0700.
base::Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail("not a directory: " + dir);
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the calls go back to "/a", then make
  // "/a/b" and "/a/b/c". The test for slash > 0 ends the recursion below the root.
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash)); !s) return s;
  }
  // Another thread may have made the directory since the stat, so EEXIST is no error.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return base::Fail(errnoError("mkdir " + dir, errno));
  return {};
}

std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The file's size and modification time; nullopt when it cannot be read.
bool statFile(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The period directory's name: %x and %d take the period number.
std::string formatPeriod(const std::string& fmt, int64_t n) {
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // With n = 26, "p%x" gives "p1a" and "p%d" gives "p26". "%%" gives one "%", and a "%" before
    // another letter or at the end is copied as it stands.
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      char c = fmt[i + 1];
      char buf[32];
      if (c == 'x') {
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
        out += buf;
        ++i;
        continue;
      }
      if (c == 'd') {
        out += std::to_string(n);
        ++i;
        continue;
      }
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

std::string lastElem(const std::string& p) {
  std::string_view v = p;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

// A writer that keeps nothing.
class nopOverride final : public FileCacheOverride {
 public:
  nopOverride(std::shared_ptr<NetFileCache> cache, std::string path) : cache_(std::move(cache)), path_(std::move(path)) {}
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
  base::Status Close() override {
    // This writer stores nothing, so a chunk 0 left in the current period could hold older content
    // and is removed. Resetting cache_ makes a second Close do nothing.
    if (cache_) {
      ::unlink(cache_->getFilePath(cache_->clock().Now(), path_, 0, 0).c_str());
      cache_.reset();
    }
    return {};
  }

 private:
  std::shared_ptr<NetFileCache> cache_;
  std::string path_;
};

class chunkOverride final : public FileCacheOverride {
 public:
  chunkOverride(std::shared_ptr<NetFileCache> cache, std::string path, int fd)
      : cache_(std::move(cache)), path_(std::move(path)), fd_(fd) {}
  ~chunkOverride() override { (void)Close(); }

  // Reports the whole length even after a failure, so trouble with the cache does not look like a
  // failed write; from then on nothing more is stored.
  base::Result<size_t> Write(std::string_view b) override {
    const size_t all = b.size();
    if (failed_ || fd_ < 0) return all;
    // With 10 bytes left and 25 to write, 10 fill this chunk, the next one is opened and 15 go
    // there. A write that fits exactly leaves left_ at 0, and the next file is opened only when
    // more bytes come.
    while (static_cast<int64_t>(b.size()) > left_) {
      if (!writeAll(b.substr(0, static_cast<size_t>(left_)))) return all;
      b.remove_prefix(static_cast<size_t>(left_));
      ::close(fd_);
      fd_ = -1;
      if (chunkIdx_ + 1 >= kCacheMaxChunks) {
        failed_ = true;  // 64 chunks are full: the rest is not cached
        return all;
      }
      ++chunkIdx_;
      auto f = cache_->openCacheFile(cache_->clock().Now(), path_, chunkIdx_);
      if (!f) {
        failed_ = true;
        return all;
      }
      fd_ = *f;
      left_ = kCacheChunkSize;
    }
    if (!writeAll(b)) return all;
    left_ -= static_cast<int64_t>(b.size());
    return all;
  }

  // The destructor calls this again; closed_ keeps that call from removing a chunk file made
  // since.
  base::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A chunk 0 that was not filled is dropped: chunk files have their full size from the start,
    // so the size would not show the gap.
    if (chunkIdx_ == 0 && left_ > 0) ::unlink(cache_->getFilePath(cache_->clock().Now(), path_, 0, 0).c_str());
    return {};
  }

 private:
  bool writeAll(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 counts as a failure too, or the loop could go on without end.
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::shared_ptr<NetFileCache> cache_;
  std::string path_;
  int fd_;
  int64_t left_ = kCacheChunkSize;
  int chunkIdx_ = 0;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace filecache_impl
using namespace filecache_impl;

const base::Error& ErrItemClosed() {
  static const base::Error e("already closed");
  return e;
}

const base::Error& ErrRangeBiggerThanChunk() {
  static const base::Error e("range bigger than chunk");
  return e;
}

// --- the cache

base::Result<std::shared_ptr<NetFileCache>> NetFileCache::New(std::string rootPath, std::string pathFmt,
                                                               std::string pathPrefix, int64_t cacheTimeoutSeconds,
                                                               base::Clock& clock) {
  // getFilePath divides by the period, so 0 must not get through.
  if (cacheTimeoutSeconds <= 0) return base::Fail("cache period must be above 0");
  return std::shared_ptr<NetFileCache>(
      new NetFileCache(std::move(rootPath), std::move(pathFmt), std::move(pathPrefix), cacheTimeoutSeconds, clock));
}

NetFileCache::NetFileCache(std::string rootPath, std::string pathFmt, std::string pathPrefix, int64_t cacheTimeout,
                           base::Clock& clock)
    : rootPath_(std::move(rootPath)), pathFmt_(std::move(pathFmt)), pathPrefix_(std::move(pathPrefix)),
      cacheTimeout_(cacheTimeout), clock_(clock), mu_(sync::NewMutex()) {}

// Jobs still queued are dropped; a check already running is finished first. The thread is joined
// without vmu_, which verifyLoop needs to see vstop_ and leave.
NetFileCache::~NetFileCache() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(vmu_);
    vstop_ = true;
    vcv_.notify_all();
    t = std::move(verifier_);
  }
  if (t.joinable()) t.join();
}

// Starts the checking thread with the first job. Once vstop_ is set nothing is queued, so no new
// thread starts after the destructor has taken the old one.
void NetFileCache::queueVerify(std::shared_ptr<FileCacheItem> item, int i) {
  std::vector<std::shared_ptr<FileCacheItem>> drop;
  {
    std::lock_guard<std::mutex> l(vmu_);
    if (vstop_) return;
    drop.swap(retired_);
    vqueue_.push_back(verifyJob{std::move(item), i});
    if (!verifier_.joinable()) verifier_ = std::thread([this] { verifyLoop(); });
    vcv_.notify_all();
  }
}

void NetFileCache::verifyLoop() {
  // Checking chunks is background work: on a busy machine the reads that
  // fill the chunks come first, and the checks catch up when reads pause.
#if defined(__linux__)
  // A thread id names the one thread on Linux; elsewhere the same call
  // would name a process, so the checker keeps the ordinary priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kVerifyNice);
#endif
  std::unique_lock<std::mutex> l(vmu_);
  for (;;) {
    vcv_.wait(l, [&] { return vstop_ || !vqueue_.empty(); });
    if (vstop_) return;
    verifyJob job = std::move(vqueue_.front());
    vqueue_.pop_front();
    // The queue may be empty while the last chunk is still being checked; this flag lets
    // WaitVerified tell.
    vbusy_ = true;
    l.unlock();
    job.item->verifyChunk(*this, job.chunk);
    l.lock();
    // Kept for a later queueVerify, which lets it go after unlocking, so the item is not destroyed
    // here while vmu_ is held.
    retired_.push_back(std::move(job.item));
    vbusy_ = false;
    vcv_.notify_all();
  }
}

bool NetFileCache::WaitVerified(base::Duration timeout) {
  std::unique_lock<std::mutex> l(vmu_);
  return vcv_.wait_for(l, timeout, [&] { return vqueue_.empty() && !vbusy_; });
}

std::string NetFileCache::getFilePath(base::TimePoint t, const std::string& path, int chunk, int d) const {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // With a period of 100 seconds, second 1234 falls in period 12, and d = -1 names period 11.
  const int64_t period = secs / cacheTimeout_ + d;
  const std::string h = md5Hex(path);
  // The hash covers the whole path, so files with the same last name in different folders stay
  // apart. Its 32 digits are split into 3, 3 and 26. A negative chunk gives the folder that holds
  // the file's chunks.
  std::string p = rootPath_ + "/" + formatPeriod(pathFmt_, period) + "/" + pathPrefix_ + "/" + h.substr(0, 3) + "/" +
                  h.substr(3, 3) + "/" + h.substr(6) + "/" + lastElem(path);
  if (chunk >= 0) p += "/" + std::to_string(chunk) + ".syn";
  return base::CleanPath(p);
}

// Looks in the current period, then in the previous one, and makes a new file last; a file of the
// wrong size is not reused. A reused file keeps its bytes. The descriptor stands at offset 0 and
// is the caller's to close.
base::Result<int> NetFileCache::openCacheFile(base::TimePoint t, const std::string& path, int chunk) {
  const std::string c = getFilePath(t, path, chunk, 0);
  const std::string v = getFilePath(t, path, chunk, -1);
  if (auto s = mkdirAll(dirOf(c)); !s) return base::Fail(s.error());
  struct stat st{};
  if (::stat(c.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size == kCacheChunkSize) {
      int fd = ::open(c.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return fd;
    }
  } else if (errno != ENOENT) {
    return base::Fail(errnoError("stat " + c, errno));
  }
  if (::stat(v.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kCacheChunkSize) {
    if (::rename(v.c_str(), c.c_str()) == 0) {
      int fd = ::open(c.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }
  int fd = ::open(c.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Fail(errnoError("open " + c, errno));
  // The umask may have cut the mode, and an existing file keeps its old one, so it is set here.
  // The full size is set at once, so the size does not tell how much of the chunk is filled.
  if (::fchmod(fd, kFileMode) != 0 || ::ftruncate(fd, kCacheChunkSize) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(errnoError("truncate " + c, e));
  }
  return fd;
}

// Hashes the first n bytes of a chunk, moving its file from the previous period if needed. The
// caller has to give n, because the file is a full chunk long even when the remote file ends
// inside it.
base::Result<NetFileCache::ChunkDigest> NetFileCache::checkCacheFile(base::TimePoint t, const std::string& path,
                                                                     int chunk, int64_t n) {
  const std::string c = getFilePath(t, path, chunk, 0);
  const std::string v = getFilePath(t, path, chunk, -1);
  struct stat st{};
  if (!statFile(c, st) || !S_ISREG(st.st_mode) || st.st_size != kCacheChunkSize) {
    struct stat vs{};
    if (!statFile(v, vs) || !S_ISREG(vs.st_mode) || vs.st_size != kCacheChunkSize) {
      return base::Fail("cache file missing or of the wrong size");
    }
    if (auto s = mkdirAll(dirOf(c)); !s) return base::Fail(s.error());
    if (::rename(v.c_str(), c.c_str()) != 0) return base::Fail(errnoError("rename " + v, errno));
  }
  int fd = ::open(c.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoError("open " + c, errno));
  fdCloser closer(fd);
  // The time is read before the data, so a write during the hashing can show as a later time than
  // the one returned.
  if (::fstat(fd, &st) != 0) return base::Fail(errnoError("stat " + c, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return base::Fail("sha256 unavailable");
  }
  std::vector<char> buf(1 << 20);
  int64_t left = n;
  int64_t off = 0;
  while (left > 0) {
    ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())), off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int e = errno;
      EVP_MD_CTX_free(ctx);
      return base::Fail(errnoError("read " + c, e));
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(got));
    left -= got;
    off += got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return ChunkDigest{hexOf(md, len), mtimeNs(st)};
}

// Orders the heap by last access, the oldest at index 0. A queued item whose accessTime_ changes
// needs fixLocked to restore the order.
bool NetFileCache::lessAt(size_t i, size_t j) const {
  return cachedQueue_[i]->accessTime_ < cachedQueue_[j]->accessTime_;
}
// Items carry their own index so that removeCacheItem needs no search; a move that left heapIdx_
// behind would make it take out the wrong item.
void NetFileCache::swapAt(size_t i, size_t j) {
  std::swap(cachedQueue_[i], cachedQueue_[j]);
  cachedQueue_[i]->heapIdx_ = static_cast<int>(i);
  cachedQueue_[j]->heapIdx_ = static_cast<int>(j);
}
void NetFileCache::up(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!lessAt(i, p)) break;
    swapAt(i, p);
    i = p;
  }
}
// Returns whether the item moved, which tells fixLocked if it still has to try upwards. The
// children of index 1 are 3 and 4; the older of the two is the one to swap with.
bool NetFileCache::down(size_t i0) {
  size_t i = i0, n = cachedQueue_.size();
  for (;;) {
    size_t l = 2 * i + 1;
    if (l >= n) break;
    size_t m = l;
    if (l + 1 < n && lessAt(l + 1, l)) m = l + 1;
    if (!lessAt(m, i)) break;
    swapAt(i, m);
    i = m;
  }
  return i > i0;
}
void NetFileCache::pushLocked(const std::shared_ptr<FileCacheItem>& it) {
  it->heapIdx_ = static_cast<int>(cachedQueue_.size());
  cachedQueue_.push_back(it);
  up(cachedQueue_.size() - 1);
}
// The queue must not be empty. Swapping the oldest to the end lets it go without shifting the
// others; heapIdx_ -1 marks it as not queued.
std::shared_ptr<FileCacheItem> NetFileCache::popLocked() {
  size_t last = cachedQueue_.size() - 1;
  swapAt(0, last);
  auto it = cachedQueue_.back();
  cachedQueue_.pop_back();
  it->heapIdx_ = -1;
  if (!cachedQueue_.empty()) down(0);
  return it;
}
void NetFileCache::removeAtLocked(size_t i) {
  size_t last = cachedQueue_.size() - 1;
  if (i != last) swapAt(i, last);
  auto it = cachedQueue_.back();
  cachedQueue_.pop_back();
  it->heapIdx_ = -1;
  // The item moved into the gap may belong higher or lower. If i was the last index, there is no
  // such item.
  if (i < cachedQueue_.size()) fixLocked(i);
}
void NetFileCache::fixLocked(size_t i) {
  if (!down(i)) up(i);
}

void NetFileCache::addCachedSize(int64_t n) {
  std::lock_guard<sync::Mutex> l(*mu_);
  cachedSize_ += n;
}

int64_t NetFileCache::GetCacheSize() {
  std::lock_guard<sync::Mutex> l(*mu_);
  return cachedSize_;
}

size_t NetFileCache::ItemCount() {
  std::lock_guard<sync::Mutex> l(*mu_);
  return cachedFiles_.size();
}

void NetFileCache::removeCacheItem(FileCacheItem* item, int64_t bytes) {
  std::lock_guard<sync::Mutex> l(*mu_);
  auto it = cachedFiles_.find(item->path_);
  // The path may hold a newer item, or RemoveCache may have taken this one out already; its bytes
  // must not be subtracted again.
  if (it == cachedFiles_.end() || it->second.get() != item) return;
  cachedFiles_.erase(it);
  if (item->heapIdx_ >= 0) removeAtLocked(static_cast<size_t>(item->heapIdx_));
  cachedSize_ -= bytes;
}

base::Result<netfs::ReadCloserPtr> NetFileCache::OpenRange(const base::ContextPtr& ctx, FileRangeOpenerPtr opener,
                                                           const std::string& path, int64_t offset, int64_t length) {
  std::shared_ptr<FileCacheItem> item;
  bool created = false;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    auto it = cachedFiles_.find(path);
    if (it == cachedFiles_.end()) {
      item = std::make_shared<FileCacheItem>(path, opener);
      // Put in the map before init, so callers arriving meanwhile find this item, and only its
      // creator runs init, without mu_.
      cachedFiles_[path] = item;
      created = true;
    } else {
      item = it->second;
    }
  }
  if (created) {
    auto s = item->init(ctx, *this);
    if (!s) {
      if (s.error().Is(ErrItemClosed())) return opener->OpenRangeRemote(ctx, offset, length);
      {
        // The failed item is taken out so that the next call tries again, but only if the path
        // still holds this one.
        std::lock_guard<sync::Mutex> l(*mu_);
        auto it = cachedFiles_.find(path);
        if (it != cachedFiles_.end() && it->second == item) cachedFiles_.erase(it);
      }
      if (s.error().Is(api::ErrNotSupported())) return opener->OpenRangeRemote(ctx, offset, length);
      return base::Fail(s.error());
    }
  }
  if (item->isValid()) return item->OpenRange(ctx, *this, opener, offset, length);
  return opener->OpenRangeRemote(ctx, offset, length);
}

base::Result<std::unique_ptr<FileCacheOverride>> NetFileCache::Override(const std::string& path, int64_t size) {
  if (size < kCacheChunkSize) return std::unique_ptr<FileCacheOverride>(new nopOverride(shared_from_this(), path));
  auto fd = openCacheFile(clock_.Now(), path, 0);
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<FileCacheOverride>(new chunkOverride(shared_from_this(), path, *fd));
}

// Compares the cached item with the file's new size and time. An equal pair changes nothing,
// another size closes the item, and with only a new time the item stays if each chunk with a
// digest still hashes to it on disk.
base::Status NetFileCache::ReloadPath(const std::string& path, int64_t size, base::TimePoint modTime) {
  std::shared_ptr<FileCacheItem> item;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    auto it = cachedFiles_.find(path);
    if (it == cachedFiles_.end()) return {};
    item = it->second;
  }
  std::vector<std::pair<int, std::string>> verified;
  int64_t remoteSize = 0;
  {
    std::lock_guard<sync::Mutex> l(*item->mu_);
    if (!item->inited_ || item->closed_) return {};
    if (size == item->remoteSize_ && modTime == item->remoteModTime_) return {};
    remoteSize = item->remoteSize_;
    for (size_t i = 0; i < item->chunks_.size(); ++i) {
      if (!item->chunks_[i].sha256.empty()) verified.emplace_back(static_cast<int>(i), item->chunks_[i].sha256);
    }
  }
  if (size != remoteSize) return item->CloseItem(*this, false, size);
  const base::TimePoint now = clock_.Now();
  for (const auto& [i, digest] : verified) {
    // The bytes of chunk i: for a size of two and a half chunks, below kCacheMaxSize, chunks 0 and
    // 1 give a full chunk and chunk 2 half of one.
    int64_t n = std::min<int64_t>(kCacheChunkSize, std::min(size, kCacheMaxSize) - int64_t{i} * kCacheChunkSize);
    auto got = checkCacheFile(now, path, i, n);
    if (!got || got->sha256 != digest) return item->CloseItem(*this, false, size);
  }
  std::lock_guard<sync::Mutex> l(*item->mu_);
  item->remoteModTime_ = modTime;
  return {};
}

void NetFileCache::moveFolder(const std::string& oldPath, const std::string& newPath) {
  const base::TimePoint now = clock_.Now();
  const std::string from = getFilePath(now, oldPath, -1, 0);
  const std::string to = getFilePath(now, newPath, -1, 0);
  (void)mkdirAll(dirOf(to));
  // A move that fails leaves the chunks behind; they are only a cache.
  ::rename(from.c_str(), to.c_str());
}

base::Status NetFileCache::Rename(const std::string& oldPath, const std::string& newPath) {
  std::shared_ptr<FileCacheItem> item;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    auto it = cachedFiles_.find(oldPath);
    if (it != cachedFiles_.end()) item = it->second;
  }
  if (item) return item->renameTo(*this, newPath);
  // Chunks can lie on disk without an item, for example those written through Override.
  moveFolder(oldPath, newPath);
  return {};
}

base::Status NetFileCache::RemovePath(const std::string& path) {
  std::shared_ptr<FileCacheItem> item;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    auto it = cachedFiles_.find(path);
    if (it != cachedFiles_.end()) item = it->second;
  }
  if (!item) return {};
  return item->CloseItem(*this, true, 0);
}

// Gives up at least n bytes, oldest access first, or all that is queued. With items of 30, 50 and
// 40 bytes and n = 60, the first two go, 80 bytes in all. The sum is tested after a pop, so n = 0
// still removes one.
void NetFileCache::RemoveCache(int64_t n) {
  std::vector<std::shared_ptr<FileCacheItem>> popped;
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    int64_t sum = 0;
    while (!cachedQueue_.empty()) {
      auto it = popLocked();
      auto f = cachedFiles_.find(it->path_);
      if (f != cachedFiles_.end() && f->second == it) cachedFiles_.erase(f);
      const int64_t bytes = it->cachedSize_.load();
      cachedSize_ -= bytes;
      sum += bytes;
      popped.push_back(std::move(it));
      if (sum >= n) break;
    }
  }
  // Closed after mu_ is released, since CloseItem gets the cache, whose methods such as
  // removeCacheItem take mu_. popped keeps the items alive until then.
  for (auto& it : popped) (void)it->CloseItem(*this, true, 0);
}

}  // namespace quillora::app
