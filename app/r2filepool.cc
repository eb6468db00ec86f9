/*
 * Keeps a bounded set of fixed-size temporary files on disk and lends them out as handles. NewFile
 * hands out an idle file or makes one, and closing or destroying a handle gives its descriptor and
 * path back through release. Each open handle holds the pool by shared pointer, so the pool
 * outlives it. The slots, the count of lent files, the closed flag and the timer share one mutex,
 * which is let go while a file is created. Once the pool is closed, returned files are deleted
 * instead of kept.
 */
#include "app/r2filepool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/log.h"
#include "chunkrelay/range_transfer/seal.h"

namespace quillora::app {

namespace {

constexpr int kCreateAttempts = 5;

// The first four key bytes form a big-endian number, so 00 00 01 02 becomes 258. Without the
// unsigned cast a byte above 127 would spread its sign over the upper bits. n must not be zero.
uint32_t randomBelow(uint32_t n) {
  std::string r = chunkrelay::range_transfer::NewRelayKey();
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(r[i]);
  return v % n;
}

// The pool's folder, the user's alone (an existing one is narrowed), and
// the folders above it: the pool may start before its cache folder exists.
void makeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  (void)::mkdir(dir.c_str(), 0700);
  (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

// --- fixSizeFile

fixSizeFile::~fixSizeFile() { (void)Close(); }

// The descriptor is cleared before the pool is called, so a second Close, or the destructor after
// it, returns Ok and cannot give the same file back twice.
base::Status fixSizeFile::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  auto pool = std::move(pool_);
  if (pool && pool->release(fd, path_)) return base::Ok();
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", errno));
  return base::Ok();
}

base::Result<size_t> fixSizeFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return base::Fail(base::ErrClosed());
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    // End of file is an error only when nothing was read: in a file of 4194304 bytes, 100 bytes
    // asked at 4194300 give 4, and at 4194304 give ErrEOF.
    if (n == 0) {
      if (done == 0) return base::Fail(base::ErrEOF());
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<size_t> fixSizeFile::WriteAt(std::string_view data, int64_t offset) {
  if (fd_ < 0) return base::Fail(base::ErrClosed());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// --- R2FilePool

std::shared_ptr<R2FilePool> R2FilePool::New(size_t n, std::string dir, base::Clock& clock, Numbers numbers) {
  makeFolder(dir);
  // Leftovers of an earlier run; folders stay.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 4 || !name.ends_with(".syn")) continue;
      // A link is judged itself, not by its target, so one that points at a folder is still
      // unlinked.
      struct stat st{};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        (void)::unlinkat(::dirfd(d), name.c_str(), 0);
      }
    }
    ::closedir(d);
  }
  return std::shared_ptr<R2FilePool>(new R2FilePool(n, std::move(dir), clock, std::move(numbers)));
}

R2FilePool::~R2FilePool() { (void)Close(); }

// O_EXCL refuses a name that exists, so a clash costs one attempt and another number is asked for.
// This runs without mu_, so numbers_ may be called from several threads at once.
base::Result<std::pair<int, std::string>> R2FilePool::createFile() {
  base::Error last("create file failed");
  for (int i = 0; i < kCreateAttempts; ++i) {
    const uint32_t number = numbers_ ? numbers_() : randomBelow(100000000);
    std::string path = dir_ + "/" + std::to_string(number) + ".syn";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      last = base::ErrnoError("open", errno);
      // The folder went (a cleaned cache): made again, the next try uses it.
      if (errno == ENOENT) makeFolder(dir_);
      continue;
    }
    // A file that cannot be sized is used as it is.
    (void)::ftruncate(fd, kPoolFileSize);
    return std::pair(fd, path);
  }
  return base::Fail(last);
}

base::Result<std::unique_ptr<fixSizeFile>> R2FilePool::NewFile() {
  std::unique_lock g(mu_);
  if (closed_) return base::Fail("already closed");
  // The most recently returned idle file.
  slot* best = nullptr;
  for (auto& s : slots_) {
    if (s.fd >= 0 && (!best || s.useTime >= best->useTime)) best = &s;
  }
  if (best) {
    auto f = std::make_unique<fixSizeFile>(best->fd, best->path, shared_from_this());
    *best = slot{};
    ++handedOut_;
    return f;
  }
  g.unlock();
  auto made = createFile();
  g.lock();
  if (!made) {
    Log().Debugln("createFile err=", made.error().Text());
    return base::Fail("create file failed");
  }
  // Close may have run while the lock was off, and its sweep could not see this file, so it is
  // removed here.
  if (closed_) {
    ::close(made->first);
    (void)::unlink(made->second.c_str());
    return base::Fail("already closed");
  }
  ++handedOut_;
  return std::make_unique<fixSizeFile>(made->first, made->second, shared_from_this());
}

// True means the descriptor is no longer the caller's, even when it was closed here for lack of a
// slot; false leaves closing it to fixSizeFile::Close.
bool R2FilePool::release(int fd, const std::string& path) {
  std::lock_guard g(mu_);
  if (closed_) {
    (void)::unlink(path.c_str());
    return false;
  }
  if (handedOut_ > 0) --handedOut_;
  const base::TimePoint now = clock_.Now();
  slot* target = nullptr;
  for (auto& s : slots_) {
    if (s.fd < 0) {
      target = &s;
      break;
    }
  }
  if (!target && !slots_.empty()) {
    // Every slot taken: the oldest idle file goes.
    target = &slots_.front();
    for (auto& s : slots_) {
      if (s.useTime < target->useTime) target = &s;
    }
    ::close(target->fd);
    (void)::unlink(target->path.c_str());
  }
  if (!target) {
    ::close(fd);
    (void)::unlink(path.c_str());
  } else {
    *target = slot{fd, path, now};
  }
  if (handedOut_ == 0) {
    if (idle_) {
      idle_->Reset(kPoolIdle);
    } else {
      // A strong pointer here would let a waiting timer keep the pool alive.
      std::weak_ptr<R2FilePool> self = weak_from_this();
      idle_ = clock_.AfterFunc(kPoolIdle, [self] {
        if (auto p = self.lock()) p->idleFired();
      });
    }
  }
  return true;
}

void R2FilePool::idleFired() {
  std::lock_guard g(mu_);
  // Lending a file does not stop the timer, so the count is checked when it fires; the return of
  // the last lent file sets it again.
  if (handedOut_ == 0) releaseAllLocked();
}

void R2FilePool::releaseAllLocked() {
  for (auto& s : slots_) {
    if (s.fd < 0) continue;
    ::close(s.fd);
    (void)::unlink(s.path.c_str());
    s = slot{};
  }
}

base::Status R2FilePool::Close() {
  std::unique_ptr<base::Timer> t;
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    releaseAllLocked();
    // Taken out under the lock but stopped after it, because idleFired needs mu_ and a Stop that
    // waited for it would hang.
    t = std::move(idle_);
  }
  if (t) t->Stop();
  return base::Ok();
}

size_t R2FilePool::HandedOut() {
  std::lock_guard g(mu_);
  return handedOut_;
}

size_t R2FilePool::Idle() {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& s : slots_) n += s.fd >= 0 ? 1 : 0;
  return n;
}

}  // namespace quillora::app
