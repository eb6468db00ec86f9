#include "lib/fs/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace quillora::fs {
namespace {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Status;

std::atomic<int> syncSetting{-1};  // -1: not decided yet

// A pending file's written bytes are handed to the disk in steps of this
// size while it is written (when installs sync).
constexpr uint64_t kWritebackStep = 8 << 20;

struct Observer {
  std::mutex mu;
  DurableObserver fn;  // guarded by mu
  std::atomic<bool> set{false};
};
Observer& TheObserver() {
  static auto* o = new Observer();  // never destroyed: installs may run at exit
  return *o;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

Status SyncFd(int fd, std::string_view label) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Fail(ErrnoError("fsync " + std::string(label), errno));
  }
  return Ok();
}

std::string RandomNumber() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000);
}

// The rename of from (in fromDir) onto to (in toDir) by the rule of
// replace; *swapped tells that from now names the old content.
int RenameIn(int fromDir, std::string_view fromName, int toDir, std::string_view toName, Replace replace,
             bool* swapped) {
  const std::string from(fromName), to(toName);
  if (replace == Replace::kNo) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails on an existing name.
    struct stat st;
    if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
      if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
      return 0;
    }
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return errno;
    (void)::unlinkat(fromDir, from.c_str(), 0);
    return 0;
  }
  if (replace == Replace::kSwap) {
    // A plain rename replaces a file or an empty folder in one step; only
    // what it cannot replace (a full folder, another kind) is exchanged.
    if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
    int err = errno;
    if (err != EEXIST && err != ENOTEMPTY && err != EISDIR && err != ENOTDIR) return err;
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) != 0) return errno;
    *swapped = true;
    return 0;
  }
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
  int err = errno;
  if (err != EISDIR && err != EEXIST && err != ENOTEMPTY) return err;
  // An empty folder at the target gives way to the file; a full one stays.
  if (::unlinkat(toDir, to.c_str(), AT_REMOVEDIR) != 0) return err;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

int RemoveTreeAt(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  const int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) return unlinkErr;
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // Not a folder after all: the unlink failure is the one to report.
    return errno == ENOTDIR || errno == ELOOP ? unlinkErr : errno;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int first = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0 && first == 0) first = errno;
      break;
    }
    std::string_view nm = ent->d_name;
    if (nm == "." || nm == "..") continue;
    int e = RemoveTreeAt(::dirfd(d), ent->d_name);
    if (e != 0 && first == 0) first = e;
  }
  ::closedir(d);
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return first != 0 ? first : errno;
}

const base::Error& ErrSkipped() {
  static const auto* e = new base::Error("not a regular file, folder or link");
  return *e;
}

const base::Error& ErrSourceStayed() {
  static const auto* e = new base::Error("source not removed");
  return *e;
}

const base::Error& ErrOtherVolume() {
  static const auto* e = new base::Error("invalid cross-device link");
  return *e;
}

void SetInstallSync(bool on) { syncSetting.store(on ? 1 : 0); }

bool InstallSync() {
  int v = syncSetting.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* e = std::getenv("QUILLORA_NO_FSYNC");
    v = e != nullptr && std::string_view(e) == "1" ? 0 : 1;
    int expected = -1;
    if (!syncSetting.compare_exchange_strong(expected, v)) v = expected;
  }
  return v == 1;
}

void SetDurableObserver(DurableObserver observer) {
  auto& o = TheObserver();
  std::lock_guard lk(o.mu);
  o.set.store(static_cast<bool>(observer));
  o.fn = std::move(observer);
}

void NoteDurable(DurableStep step, std::string_view path, std::string_view to) {
  auto& o = TheObserver();
  if (!o.set.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(o.mu);
  if (o.fn) o.fn(step, path, to);
}

namespace {

// One fsync of the open folder dir.
Status SyncDirOnce(int dir, std::string_view label) {
  int r;
  while ((r = ::fsync(dir)) != 0 && errno == EINTR) {
  }
  if (r != 0 && errno == EBADF) {
    // A folder opened only as a place (O_PATH) is opened once more to sync.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + std::string(label), errno));
    auto s = SyncFd(fd, label);
    ::close(fd);
    if (!s) return s;
  } else if (r != 0) {
    return Fail(ErrnoError("fsync " + std::string(label), errno));
  }
  return Ok();
}

// Folder syncs asked at the same time share one fsync: a caller waits for
// a sync of the folder that started after it asked (its rename is then
// durable) and runs one itself when none is running. Many files installed
// side by side in one folder cost a few folder syncs instead of one each.
struct FolderSync {
  uint64_t asked = 0;     // tickets handed out
  uint64_t synced = 0;    // every ticket up to this one is durable
  uint64_t failedTo = 0;  // the sync that covered tickets up to this one failed
  std::optional<base::Error> failure;
  bool running = false;
  int users = 0;
  std::condition_variable cv;
};
struct FolderSyncs {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<FolderSync>> dirs;  // guarded by mu
};
FolderSyncs& TheFolderSyncs() {
  static auto* f = new FolderSyncs();  // never destroyed: installs may run at exit
  return *f;
}

Status SyncDirShared(int dir, std::string_view label) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return SyncDirOnce(dir, label);
  auto& all = TheFolderSyncs();
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  std::unique_lock lk(all.mu);
  auto& slot = all.dirs[key];
  if (!slot) slot = std::make_unique<FolderSync>();
  FolderSync& f = *slot;
  f.users++;
  const uint64_t me = ++f.asked;
  Status out = Ok();
  for (;;) {
    // A failed sync that covered the rename fails it, whatever came after.
    if (f.failedTo >= me) {
      out = Fail(*f.failure);
      break;
    }
    if (f.synced >= me) break;
    if (f.running) {
      f.cv.wait(lk);
      continue;
    }
    // Everyone who asked so far renamed before this sync starts.
    f.running = true;
    const uint64_t upTo = f.asked;
    lk.unlock();
    auto s = SyncDirOnce(dir, label);
    lk.lock();
    f.running = false;
    if (s) {
      f.synced = std::max(f.synced, upTo);
    } else {
      f.failedTo = std::max(f.failedTo, upTo);
      f.failure = s.error();
    }
    f.cv.notify_all();
  }
  if (--f.users == 0) all.dirs.erase(key);
  return out;
}

}  // namespace

Status SyncDir(int dir, std::string_view label) {
  if (!InstallSync()) return Ok();
  if (auto s = SyncDirShared(dir, label); !s) return s;
  NoteDurable(DurableStep::kSyncDir, label);
  return Ok();
}

Status InstallAt(int dir, std::string_view dirLabel, int fd, std::string_view tmp, std::string_view target,
                 Replace replace, bool keepOnFailure) {
  const std::string tmpName(tmp);
  const std::string tmpPath = Join(dirLabel, tmp);
  auto drop = [&] { (void)::unlinkat(dir, tmpName.c_str(), 0); };
  if (fd == kSyncedElsewhere) {
    fd = -1;
  } else if (InstallSync()) {
    int own = -1;
    if (fd < 0) {
      own = ::openat(dir, tmpName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (own < 0) return Fail(ErrnoError("open " + tmpPath, errno));
      fd = own;
    }
    if (auto s = SyncFd(fd, tmpPath); !s) {
      ::close(fd);
      if (!keepOnFailure) drop();
      return s;
    }
    NoteDurable(DurableStep::kSyncFile, tmpPath);
  }
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    if (!keepOnFailure) drop();
    return Fail(ErrnoError("close " + tmpPath, e));
  }
  bool swapped = false;
  if (int e = RenameIn(dir, tmp, dir, target, replace, &swapped); e != 0) {
    if (!keepOnFailure) drop();
    return Fail(ErrnoError("rename " + tmpPath + " " + Join(dirLabel, target), e));
  }
  NoteDurable(DurableStep::kRename, tmpPath, Join(dirLabel, target));
  auto synced = SyncDir(dir, dirLabel);
  // The old content, now under the temporary name, goes once the new one
  // is durable; a leftover ends in ".syn" like any interrupted write.
  if (swapped) (void)RemoveTreeAt(dir, tmpName.c_str());
  return synced;
}

Status RenameAt(int fromDir, std::string_view fromLabel, std::string_view from, int toDir, std::string_view toLabel,
                std::string_view to, Replace replace) {
  bool swapped = false;
  const std::string fromPath = Join(fromLabel, from), toPath = Join(toLabel, to);
  if (int e = RenameIn(fromDir, from, toDir, to, replace, &swapped); e != 0) {
    auto err = ErrnoError("rename " + fromPath + " " + toPath, e);
    if (e == EXDEV) return Fail(base::Error(err.Text(), ErrOtherVolume()));
    return Fail(std::move(err));
  }
  NoteDurable(DurableStep::kRename, fromPath, toPath);
  auto synced = SyncDir(toDir, toLabel);
  if (synced && fromLabel != toLabel) synced = SyncDir(fromDir, fromLabel);
  if (swapped) {
    // The old content now sits at the source's name; it goes once the move
    // is durable.
    const std::string old(from);
    if (int e = RemoveTreeAt(fromDir, old.c_str()); e != 0 && synced) {
      return Fail(base::Error(ErrnoError("remove " + fromPath, e).Text() + " (the replaced content stayed there)"));
    }
  }
  return synced;
}

std::string TempNameFor(std::string_view target) {
  return std::string(target.substr(0, 200)) + "." + RandomNumber() + ".syn";
}

base::Result<int> OpenParentDir(const std::string& path, std::string* last) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last->empty() || *last == "." || *last == "..") return Fail(ErrnoError("open " + path, EINVAL));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + dir, errno));
  return fd;
}

base::Result<PendingFile> PendingFile::Create(int dir, std::string dirLabel, std::string target, unsigned mode,
                                              std::string tmpName) {
  int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(ErrnoError("dup " + dirLabel, errno));
  return CreateAdopting(own, std::move(dirLabel), std::move(target), mode, std::move(tmpName));
}

base::Result<PendingFile> PendingFile::CreateAdopting(int dir, std::string dirLabel, std::string target,
                                                      unsigned mode, std::string tmpName) {
  PendingFile p;
  p.dir_ = dir;  // closed by p in every case from here on
  if (p.dir_ < 0) return Fail(ErrnoError("open " + dirLabel, EBADF));
  p.dirLabel_ = std::move(dirLabel);
  p.target_ = std::move(target);
  const bool chosen = !tmpName.empty();
  // The temporary name must fit wherever the name itself fits.
  std::string stem = p.target_.substr(0, 200);
  for (int tries = 0;; ++tries) {
    p.tmp_ = chosen ? tmpName : stem + "." + RandomNumber() + ".syn";
    p.fd_ = ::openat(p.dir_, p.tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (p.fd_ >= 0) break;
    if (errno != EEXIST || chosen || tries >= 100) {
      int e = errno;
      p.tmp_.clear();
      return Fail(ErrnoError("open " + Join(p.dirLabel_, chosen ? tmpName : stem + ".syn"), e));
    }
  }
  return p;
}

base::Result<PendingFile> PendingFile::CreateBeside(const std::string& target, unsigned mode, std::string tmpName) {
  std::string last;
  auto dir = OpenParentDir(target, &last);
  if (!dir) return Fail(dir.error());
  auto slash = target.find_last_of('/');
  std::string label = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  auto p = Create(*dir, std::move(label), std::move(last), mode, std::move(tmpName));
  ::close(*dir);
  return p;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_(o.dir_), fd_(o.fd_), dirLabel_(std::move(o.dirLabel_)), target_(std::move(o.target_)),
      tmp_(std::move(o.tmp_)), written_(o.written_), started_(o.started_) {
  o.dir_ = o.fd_ = -1;
  o.tmp_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    Discard();
    if (dir_ >= 0) ::close(dir_);
    dir_ = o.dir_;
    fd_ = o.fd_;
    dirLabel_ = std::move(o.dirLabel_);
    target_ = std::move(o.target_);
    tmp_ = std::move(o.tmp_);
    written_ = o.written_;
    started_ = o.started_;
    o.dir_ = o.fd_ = -1;
    o.tmp_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() {
  Discard();
  if (dir_ >= 0) ::close(dir_);
}

std::string PendingFile::TmpPath() const { return Join(dirLabel_, tmp_); }
std::string PendingFile::TargetPath() const { return Join(dirLabel_, target_); }

base::Result<size_t> PendingFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(ErrnoError("write " + TmpPath(), EBADF));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + TmpPath(), errno));
    }
    done += static_cast<size_t>(n);
  }
  written_ += done;
  if (started_ <= written_ && written_ - started_ >= kWritebackStep && InstallSync()) {
    // Only a head start for the install's fsync, which waits for these
    // pages and reports their errors: a file system without the call just
    // leaves all the writing to the fsync.
    if (::sync_file_range(fd_, static_cast<off64_t>(started_), static_cast<off64_t>(written_ - started_),
                          SYNC_FILE_RANGE_WRITE) != 0) {
      started_ = UINT64_MAX;
    } else {
      started_ = written_;
    }
  }
  return done;
}

Status PendingFile::Install(Replace replace) {
  if (fd_ < 0 || tmp_.empty()) return Fail(ErrnoError("install " + TargetPath(), EBADF));
  int fd = fd_;
  fd_ = -1;
  std::string tmp = std::move(tmp_);
  tmp_.clear();
  return InstallAt(dir_, dirLabel_, fd, tmp, target_, replace);
}

void PendingFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tmp_.empty() && dir_ >= 0) (void)::unlinkat(dir_, tmp_.c_str(), 0);
  tmp_.clear();
}

}  // namespace quillora::fs
