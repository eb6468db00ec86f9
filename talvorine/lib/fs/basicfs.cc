/*
 * Maps folder-relative names onto absolute paths below a root, makes the system call there and
 * turns a failure into an error built from errno. Opened files own their descriptor and keep the
 * caller's name for later errors. For watching, an inotify thread puts platform events into a
 * bounded queue, and a second thread makes them root-relative, asks the matcher and offers them to
 * the caller. When the context ends, the loop stops the inotify thread and files itself as
 * finished; a later Watch or JoinAll joins it. An installed hook replaces this whole built-in
 * path.
 */
#include "talvorine/lib/fs/basicfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "talvorine/lib/fs/names.h"

namespace talvorine::fs {

namespace {

std::mutex hook_mu;
WatchHook hook;  // guarded by hook_mu

base::TimePoint FromTimespec(const timespec& ts) {
  return base::TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// A snapshot of one stat result: nothing is read from disk again, so it goes stale when the file
// changes. The raw device and inode stay available for SameFile.
class BasicFileInfo final : public FileInfo {
 public:
  BasicFileInfo(struct stat st, std::string name) : st_(st), name_(std::move(name)) {}
  int Group() const override { return int(st_.st_gid); }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  // Judged by the type bits of the converted mode, so a directory or a symlink is not regular.
  bool IsRegular() const override { return (Mode() & ModeType) == 0; }
  bool IsSymlink() const override { return (Mode() & ModeSymlink) != 0; }
  base::TimePoint ModTime() const override { return FromTimespec(st_.st_mtim); }
  FileMode Mode() const override { return FromStatMode(st_.st_mode); }
  std::string Name() const override { return name_; }
  int Owner() const override { return int(st_.st_uid); }
  int64_t Size() const override { return st_.st_size; }
  const struct stat& Sys() const { return st_; }

 private:
  struct stat st_;
  std::string name_;
};

// Drops trailing slashes, then keeps what follows the last one: "/a/b/" becomes "/a/b" and gives
// "b". A lone "/" is returned as it is, and so is text without a slash.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos || p.size() == 1 ? p : p.substr(i + 1));
}

// Sole owner of the descriptor; -1 marks a closed file. The calls that can be interrupted by a
// signal while moving data are repeated on EINTR.
class BasicFile final : public File {
 public:
  BasicFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~BasicFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Close() override {
    if (fd_ < 0) return base::Fail(PathError("close", name_, EBADF));
    // The descriptor is given up before the close, even one that fails. A second Close then
    // reports EBADF, and the destructor cannot close a number the system has since handed to
    // another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Fail(PathError("close", name_, errno));
    return base::Ok();
  }
  std::string Name() const override { return name_; }
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A short read is returned as it is, and the end of the file is a count of 0, not an error
      // as in ReadAt.
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return base::Fail(PathError("read", name_, errno));
    }
  }
  // Fills the whole buffer or fails, and leaves the file position alone because pread takes its
  // own offset.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + int64_t(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(PathError("read", name_, errno));
      }
      // The file ended before the buffer was full. With 6 bytes left and a buffer of 10, the first
      // pass reads 6, the next reads 0, and the caller gets the EOF error without a count.
      if (n == 0) return base::Fail(base::ErrEOF());
      done += size_t(n);
    }
    return done;
  }
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    off_t r = ::lseek(fd_, off, whence);
    if (r < 0) return base::Fail(PathError("seek", name_, errno));
    return int64_t(r);
  }
  base::Result<FileInfoPtr> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::Fail(PathError("stat", name_, errno));
    return FileInfoPtr(std::make_shared<BasicFileInfo>(st, BaseName(name_)));
  }
  base::Status Sync() override {
    if (::fsync(fd_) != 0) return base::Fail(PathError("sync", name_, errno));
    return base::Ok();
  }
  base::Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return base::Fail(PathError("truncate", name_, errno));
    return base::Ok();
  }
  // Loops over short writes, so success means that all of the data was accepted. After an error,
  // some leading bytes may already be in the file.
  base::Result<size_t> Write(std::string_view d) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::write(fd_, d.data() + done, d.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(PathError("write", name_, errno));
      }
      done += size_t(n);
    }
    return done;
  }
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::pwrite(fd_, d.data() + done, d.size() - done, off + int64_t(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(PathError("write", name_, errno));
      }
      done += size_t(n);
    }
    return done;
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Reads errno, so the system call must be the last thing done before this that could change it.
base::Status Check(int rc, std::string_view op, const std::string& path) {
  if (rc != 0) return base::Fail(PathError(op, path, errno));
  return base::Ok();
}

}  // namespace

// Affects later Watch calls only; Watch copies the hook under the same mutex.
void SetWatchHook(WatchHook h) {
  std::lock_guard lk(hook_mu);
  hook = std::move(h);
}
void ClearWatchHookForTest() { SetWatchHook(nullptr); }

// The root is checked before the name. Below "/r", "/../a" gives "/r/a" while "../a" is refused.
base::Result<std::string> Rooted(std::string_view name, std::string_view root) {
  if (root.empty()) return base::Fail(ErrEmptyRoot());
  auto c = Canonicalize(name);
  if (!c) return base::Fail(c.error());
  return Join(root, *c);
}

// The path is what gets opened and what an open error shows; the name is what the file reports
// afterwards. The mode is cut to the permission, setuid, setgid and sticky bits, and matters only
// when the flags create a file.
base::Result<FilePtr> OpenOSFile(const std::string& path, const std::string& name, int flags, FileMode perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm & 07777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return FilePtr(std::make_shared<BasicFile>(fd, name));
}

// The steps build on each other: an empty root becomes ".", the text is cleaned, a tilde is
// expanded, and only a root that is still relative is put below the current directory. So
// "/tmp/x/" ends as "/tmp/x" and "rel" as the current directory plus "/rel".
std::shared_ptr<BasicFilesystem> NewBasicFilesystem(std::string root, std::vector<OptionPtr> options) {
  if (root.empty()) root = ".";
  // Appending "/" and taking the directory drops a trailing separator.
  root = Clean(root + "/");
  if (auto e = ExpandTilde(root)) root = *e;
  if (root.empty() || root[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // If the current directory cannot be found, the root stays relative.
    if (!ec) root = Clean(cwd.string() + "/" + root);
  }
  auto fs = std::make_shared<BasicFilesystem>(root, options);
  // Options act on the finished object, so they run after construction.
  for (auto& o : options) o->Apply(*fs);
  return fs;
}

BasicFilesystem::BasicFilesystem(std::string root, std::vector<OptionPtr> options)
    : root_(std::move(root)), options_(std::move(options)) {}

// Declares var as the rooted path, or returns the error from the enclosing method. It expands to
// several statements, so it cannot be the body of an if without braces, and each use in one scope
// needs its own var.
#define ROOT_OR_FAIL(var, name)            \
  auto var##_r = rooted(name);             \
  if (!var##_r) return base::Fail(var##_r.error()); \
  const std::string& var = *var##_r

base::Status BasicFilesystem::Chmod(const std::string& name, FileMode mode) {
  ROOT_OR_FAIL(p, name);
  return Check(::chmod(p.c_str(), mode & 07777), "chmod", p);
}

base::Status BasicFilesystem::Chtimes(const std::string& name, base::TimePoint atime, base::TimePoint mtime) {
  ROOT_OR_FAIL(p, name);
  // Splits a nanosecond count into seconds and a remainder. Division truncates toward zero, so
  // times before 1970 need a correction: -1 ns gives 0 s and -1 ns, which becomes -1 s and
  // 999999999 ns. utimensat refuses a negative nanosecond field.
  auto ts = [](base::TimePoint t) {
    auto ns = t.time_since_epoch().count();
    timespec s{time_t(ns / 1000000000), long(ns % 1000000000)};
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1000000000;
      s.tv_sec--;
    }
    return s;
  };
  timespec times[2] = {ts(atime), ts(mtime)};
  return Check(::utimensat(AT_FDCWD, p.c_str(), times, 0), "chtimes", p);
}

// An existing file is emptied. A new one gets 0666 less the process umask, such as 0644 under 022.
base::Result<FilePtr> BasicFilesystem::Create(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  return OpenOSFile(p, name, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

// Only the link's own name is rooted. The target is stored as the text given, so it may be
// relative or point at nothing.
base::Status BasicFilesystem::CreateSymlink(const std::string& target, const std::string& name) {
  ROOT_OR_FAIL(p, name);
  int rc;
  do {
    rc = ::symlink(target.c_str(), p.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("symlink {} {}", target, p), errno));
  return base::Ok();
}

namespace {
// The names of an open directory but "." and "..".
base::Result<std::vector<std::string>> ReadNames(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the work in between may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // A failure midway discards the names already collected, so a partial listing is never taken for
  // a whole one.
  if (errno != 0) return base::Fail(PathError("readdirent", path, errno));
  return names;
}

// Lets a unique_ptr close the directory on early returns too.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

base::Result<std::vector<std::string>> BasicFilesystem::DirNames(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  std::unique_ptr<DIR, DirCloser> d(::opendir(p.c_str()));
  if (!d) return base::Fail(PathError("open", p, errno));
  return ReadNames(d.get(), p);
}

// Fails as a whole only if the directory cannot be opened or read. An entry that cannot be looked
// up, for instance because it was deleted after the names were read, stays in the list with its
// own error.
base::Result<std::vector<DirEntry>> BasicFilesystem::DirEntries(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  std::unique_ptr<DIR, DirCloser> d(::opendir(p.c_str()));
  if (!d) return base::Fail(PathError("open", p, errno));
  auto names = ReadNames(d.get(), p);
  if (!names) return base::Fail(names.error());
  // Each entry is looked up in the open directory: the path above it is
  // not walked again for every name.
  const int dfd = ::dirfd(d.get());
  std::vector<DirEntry> out;
  out.reserve(names->size());
  for (auto& n : *names) {
    struct stat st;
    // The link itself is described, not its target, to agree with Lstat.
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Built before the name is moved into the entry, since the text needs it.
      auto err = PathError("lstat", Join(p, n), errno);
      out.push_back({std::move(n), base::Fail(std::move(err))});
      continue;
    }
    auto info = FileInfoPtr(std::make_shared<BasicFileInfo>(st, n));
    out.push_back({std::move(n), std::move(info)});
  }
  return out;
}

// "x [1]" becomes "x \[1]". The closing bracket can stay bare, because without an open one it has
// no special meaning.
std::string EscapeGlob(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::vector<std::string>> BasicFilesystem::Glob(const std::string& pattern) {
  // The root is a name, not a pattern: a root such as "x [1]" or "r*" must
  // neither miss its own files nor match a neighbour's.
  if (root_.empty()) return base::Fail(ErrEmptyRoot());
  auto c = Canonicalize(pattern);
  if (!c) return base::Fail(c.error());
  // Only the root is escaped; the caller's part keeps its wildcards.
  const std::string p = Join(EscapeGlob(root_), *c);
  glob_t g{};
  int rc = ::glob(p.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string_view m = g.gl_pathv[i];
      // glob returns real paths without escapes, so the plain root is what gets cut off: with root
      // "/r", "/r/x.txt" becomes "/x.txt" and then "x.txt".
      if (m.starts_with(root_)) m.remove_prefix(root_.size());
      if (m.starts_with('/')) m.remove_prefix(1);
      out.emplace_back(m);
    }
  }
  ::globfree(&g);
  // A pattern without matches is not an error and gives an empty list.
  if (rc == GLOB_NOSPACE || rc == GLOB_ABORTED) return base::Fail("syntax error in pattern");
  return out;
}

// Does no more than check the name: nothing on disk changes, but a name the root refuses still
// fails.
base::Status BasicFilesystem::Hide(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  (void)p;
  return base::Ok();
}
base::Status BasicFilesystem::Unhide(const std::string& name) { return Hide(name); }

// Changes a symlink itself, not its target. An id of -1 leaves that owner or group as it is.
base::Status BasicFilesystem::Lchown(const std::string& name, int uid, int gid) {
  ROOT_OR_FAIL(p, name);
  int rc;
  do {
    rc = ::lchown(p.c_str(), uid_t(uid), gid_t(gid));
  } while (rc != 0 && errno == EINTR);
  return Check(rc, "lchown", p);
}

base::Result<FileInfoPtr> BasicFilesystem::Lstat(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(PathError("lstat", p, errno));
  return FileInfoPtr(std::make_shared<BasicFileInfo>(st, BaseName(p)));
}

// Follows symlinks, unlike Lstat, yet the reported name comes from the path asked for: a link "l"
// to "dir" is described as a directory named "l".
base::Result<FileInfoPtr> BasicFilesystem::Stat(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return base::Fail(PathError("stat", p, errno));
  return FileInfoPtr(std::make_shared<BasicFileInfo>(st, BaseName(p)));
}

base::Status BasicFilesystem::Mkdir(const std::string& name, FileMode perm) {
  ROOT_OR_FAIL(p, name);
  return Check(::mkdir(p.c_str(), perm & 07777), "mkdir", p);
}

// Walks the absolute path prefix by prefix, so a missing root is created too. For "/r/a" the
// prefixes are "" (skipped), "/r" and "/r/a".
base::Status BasicFilesystem::MkdirAll(const std::string& name, FileMode perm) {
  ROOT_OR_FAIL(p, name);
  std::string cur;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    cur = p.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    struct stat st;
    // stat follows links, so a symlink to a directory serves as a parent.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(PathError("mkdir", cur, ENOTDIR));
      continue;
    }
    // EEXIST is accepted because someone else may create the directory between the stat and this
    // call.
    if (::mkdir(cur.c_str(), perm & 07777) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", cur, errno));
  }
  return base::Ok();
}

base::Result<FilePtr> BasicFilesystem::Open(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  return OpenOSFile(p, name, O_RDONLY, 0);
}

base::Result<FilePtr> BasicFilesystem::OpenFile(const std::string& name, int flags, FileMode perm) {
  ROOT_OR_FAIL(p, name);
  return OpenOSFile(p, name, flags, perm);
}

base::Result<std::string> BasicFilesystem::ReadSymlink(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0) return base::Fail(PathError("readlink", p, errno));
  // readlink adds no terminating zero, so the length must come from its result.
  return std::string(buf, size_t(n));
}

// Tries the name as a file, then as a directory, which saves a stat. For a directory that is not
// empty, unlink gives EISDIR and rmdir ENOTEMPTY, and the latter is reported; for a missing name
// it is the ENOENT of unlink.
base::Status BasicFilesystem::Remove(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  if (::unlink(p.c_str()) == 0) return base::Ok();
  int e1 = errno;
  if (::rmdir(p.c_str()) == 0) return base::Ok();
  int e2 = errno;
  // unlink of a directory reports EISDIR; the rmdir error then tells more.
  return base::Fail(PathError("remove", p, e1 == EISDIR || e1 == EPERM ? e2 : e1));
}

// A missing name counts as success. Symlinks are removed, not followed, and a failure may leave
// part of the tree deleted.
base::Status BasicFilesystem::RemoveAll(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return base::Fail(PathError("unlinkat", p, ec.value()));
  return base::Ok();
}

// Both names are checked before anything moves. An existing file at the new name is replaced.
base::Status BasicFilesystem::Rename(const std::string& oldname, const std::string& newname) {
  ROOT_OR_FAIL(o, oldname);
  ROOT_OR_FAIL(n, newname);
  if (::rename(o.c_str(), n.c_str()) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("rename {} {}", o, n), errno));
  }
  return base::Ok();
}

// Inode numbers are unique only within a device, so both must match; hard links to one file
// therefore count as the same. A null info, or one from another filesystem type, gives false.
bool BasicFilesystem::SameFile(const FileInfoPtr& a, const FileInfoPtr& b) {
  auto* x = dynamic_cast<const BasicFileInfo*>(a.get());
  auto* y = dynamic_cast<const BasicFileInfo*>(b.get());
  if (x == nullptr || y == nullptr) return false;
  return x->Sys().st_dev == y->Sys().st_dev && x->Sys().st_ino == y->Sys().st_ino;
}

base::Result<Usage> BasicFilesystem::GetUsage(const std::string& name) {
  ROOT_OR_FAIL(p, name);
  struct statvfs s;
  if (::statvfs(p.c_str(), &s) != 0) return base::Fail(PathError("statfs", p, errno));
  // Available space leaves out blocks reserved for the superuser. The counts are in units of
  // f_frsize and widened before multiplying: 1000 blocks of 4096 bytes are 4096000 bytes.
  return Usage{uint64_t(s.f_bavail) * s.f_frsize, uint64_t(s.f_blocks) * s.f_frsize};
}

// ---- Watching ----

namespace watch {

base::Result<std::string> UnrootedChecked(const std::string& path, const std::vector<std::string>& roots,
                                          const std::string& fsroot) {
  for (const auto& r : roots) {
    // Each root is brought to exactly one trailing slash, "/r//" to "/r/", so that "/rx/a" does
    // not pass as lying below "/r". The path "/r" itself gives "." and "/r/a/b" gives "a/b".
    std::string root = r;
    while (!root.empty() && root.back() == '/') root.pop_back();
    root += '/';
    if (path + "/" == root) return std::string(".");
    if (path.starts_with(root)) {
      std::string rest = path.substr(root.size());
      if (rest.starts_with('/')) rest.erase(0, 1);
      return rest;
    }
  }
  return base::Fail(fmt::format(
      "Watching for changes encountered an event outside of the filesystem root: f.root=={}, roots==[{}], "
      "path=={}. This should never happen, please report this message to the Quillora support forum.",
      fsroot, fmt::join(roots, " "), path));
}

namespace {
// Offers v until taken or the context ends; false when the context ended.
// Every send of the watch loop goes through here: a receiver that stopped
// reading must never keep the loop (and JoinAll at shutdown) waiting.
template <typename T>
bool Offer(base::Queue<T>& q, T v, const base::ContextPtr& ctx) {
  // Waiting in slices of 100 ms lets the end of the context be noticed soon. If it has already
  // ended, nothing is sent even to a waiting receiver. A closed queue gives false as well.
  while (!ctx->Done().Closed()) {
    if (q.SendFor(v, std::chrono::milliseconds(100))) return true;
    if (q.Closed()) return false;
  }
  return false;
}
}  // namespace

// Blocks its thread until the watch ends. Each way out calls stop_backend exactly once, so the
// event source stops together with its consumer.
void RunLoop(const base::ContextPtr& ctx, const std::string& name, const std::vector<std::string>& roots,
             const std::string& fsroot, const std::string& uri, MatcherPtr ignore, BackendQueue backend,
             EventQueue out, ErrorQueue errs, std::function<void()> stop_backend) {
  auto& log = FsLog();
  const std::string prefix = fmt::format("basic {}", uri);
  auto finish = [&] { stop_backend(); };
  for (;;) {
    // The producer drops events silently when the queue is full, so a full queue is the only sign
    // of loss. It is emptied before the notice is offered: the notice covers the old events, and
    // changes made while it waits find room.
    if (backend->Size() >= kBackendCapacity) {
      while (backend->TryReceive()) {
      }
      // Events were lost: the whole watched name counts as changed.
      if (!Offer(*out, Event{name, NonRemove}, ctx)) {
        finish();
        log.Debugln(prefix, "Watch: Stopped");
        return;
      }
      log.Debugln(prefix, "Watch: Event overflow, send \".\"");
    }
    // Short waits, so that the end of the context is seen.
    auto pe = backend->ReceiveFor(std::chrono::milliseconds(100));
    // A timeout goes back to the top, where the overflow check runs again.
    if (!pe && pe.error().Is(base::ErrTimeout()) && !ctx->Done().Closed()) continue;
    // A closed queue ends the loop like the context does. An event received just as the context
    // ended is dropped.
    if (!pe || ctx->Done().Closed()) {
      finish();
      log.Debugln(prefix, "Watch: Stopped");
      return;
    }
    auto rel = UnrootedChecked(pe->path, roots, fsroot);
    if (!rel) {
      if (Offer(*errs, rel.error(), ctx)) log.Debugln(prefix, "Watch: Sending error", rel.error().Text());
      finish();
      log.Debugln(prefix, "Watch: Stopped due to", rel.error().Text());
      return;
    }
    // Needed even though the inotify side can filter: that filter exists only if the matcher
    // allows skipping ignored directories.
    if (ignore && ignore->ShouldIgnore(*rel)) {
      log.Debugln(prefix, "Watch: Ignoring", *rel);
      continue;
    }
    // Both halves of a rename count as Remove, also the new name.
    EventType t = (pe->removed || pe->renamed) ? Remove : NonRemove;
    if (!Offer(*out, Event{*rel, t}, ctx)) {
      finish();
      log.Debugln(prefix, "Watch: Stopped");
      return;
    }
    log.Debugln(prefix, "Watch: Sending", *rel, EventTypeString(t));
  }
}

struct InotifyWatch::Impl {
  // Inotify instance, and an eventfd whose only use is to wake the poll in Run. -1 means not
  // opened, which the destructor checks.
  int ifd = -1, efd = -1;
  BackendQueue backend;
  // True means skip the path.
  std::function<bool(const std::string&)> filter;
  std::map<int, std::string> dirs;  // watch descriptor -> absolute dir; loop thread only after start
  std::thread thread;
  std::atomic<bool> stopped{false};

  // inotify does not cover subdirectories, so each directory gets its own watch. The watch is set
  // before the listing: a subdirectory created in between then shows up as an event, in the
  // listing or in both, and adding it twice does no harm.
  void AddTree(const std::string& dir) {
    if (filter && filter(dir)) return;
    int wd = inotify_add_watch(ifd, dir.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    // Watching the same directory again returns the same descriptor, so one renamed inside the
    // tree has its old path replaced here.
    dirs[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // A symlink to a directory has another type and is not followed.
      if (e->d_type == DT_DIR) subs.push_back(Join(dir, n));
    }
    ::closedir(d);
    // Recursing after the close keeps one directory handle open at a time, however deep the tree.
    for (auto& s : subs) AddTree(s);
  }

  void Push(PlatformEvent e) {
    if (filter && filter(e.path)) return;
    backend->TrySend(std::move(e));  // a full queue drops; the loop reports the overflow
  }

  void Run() {
    // The buffer is read through inotify_event pointers, so it needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd, POLLIN, 0}, {efd, POLLIN, 0}};
    while (!stopped.load()) {
      // No timeout: without an event, only the eventfd ends the wait.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(ifd, buf, sizeof buf);
      // The descriptor does not block, so an empty or interrupted read just returns to the poll.
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Advanced before the event is handled, so that each continue below moves on. The length
        // field counts the name with its padding.
        p += sizeof(inotify_event) + ev->len;
        // Must come before the lookup: an overflow event carries descriptor -1, which the lookup
        // would discard.
        if (ev->mask & IN_Q_OVERFLOW) {
          // The kernel lost events: fill the queue so the loop reports an overflow.
          auto root = dirs.empty() ? std::string() : dirs.begin()->second;
          // The loop may take some of these as ordinary events before it sees a full queue, so
          // they carry the path of a watched directory and count as NonRemove.
          while (backend->TrySend(PlatformEvent{root, false, false, false, true})) {
          }
          continue;
        }
        auto it = dirs.find(ev->wd);
        if (it == dirs.end()) continue;
        // The kernel has dropped this watch, for example after its directory was deleted.
        if (ev->mask & IN_IGNORED) {
          dirs.erase(it);
          continue;
        }
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) continue;  // reported by the parent
        // Events about the directory itself carry no name.
        std::string path = ev->len ? Join(it->second, ev->name) : it->second;
        PlatformEvent pe{path};
        pe.created = ev->mask & IN_CREATE;
        pe.removed = ev->mask & IN_DELETE;
        pe.renamed = ev->mask & (IN_MOVED_FROM | IN_MOVED_TO);
        pe.modified = ev->mask & IN_MODIFY;
        bool new_dir = (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO));
        Push(std::move(pe));
        // AddTree queues nothing for what it finds, so the event of the new directory stands for
        // contents made before its watch.
        if (new_dir) AddTree(path);
      }
    }
  }
};

// On an early return the destructor closes whatever was opened so far. The stat comes first
// because AddTree passes over failures without an error.
base::Result<std::unique_ptr<InotifyWatch>> InotifyWatch::Start(const std::string& dir, BackendQueue backend,
                                                                 std::function<bool(const std::string&)> filter) {
  std::unique_ptr<InotifyWatch> w(new InotifyWatch());
  w->impl_ = std::make_unique<Impl>();
  auto& im = *w->impl_;
  im.backend = std::move(backend);
  im.filter = std::move(filter);
  im.ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (im.ifd < 0) return base::Fail(base::ErrnoError("inotify_init1", errno));
  im.efd = eventfd(0, EFD_CLOEXEC);
  if (im.efd < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(PathError("inotify_add_watch", dir, ENOTDIR));
  im.AddTree(dir);
  // Nothing is watched, not even the top directory: the watch failed or the filter skipped it.
  if (im.dirs.empty()) return base::Fail(PathError("inotify_add_watch", dir, errno ? errno : EACCES));
  // The reference stays valid when w is moved, since Impl lives on the heap, and Stop joins the
  // thread before Impl goes away.
  im.thread = std::thread([&im] { im.Run(); });
  return w;
}

// Only the first call wakes and joins the thread; a later one returns at once. The flag alone
// would not do, as the thread sleeps in poll.
void InotifyWatch::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(impl_->efd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

InotifyWatch::~InotifyWatch() {
  if (!impl_) return;
  // The thread must be gone before its descriptors are closed.
  Stop();
  if (impl_->ifd >= 0) ::close(impl_->ifd);
  if (impl_->efd >= 0) ::close(impl_->efd);
}

}  // namespace watch

namespace {
// A built-in watch: the platform watch and the loop task. Watches that ended
// are joined by the next Watch call; the lists live as long as the process.
struct BuiltinWatch {
  std::unique_ptr<watch::InotifyWatch> inotify;
  std::thread loop;
};
std::mutex live_mu;
auto* live = new std::vector<std::shared_ptr<BuiltinWatch>>();      // guarded by live_mu
auto* finished = new std::vector<std::shared_ptr<BuiltinWatch>>();  // guarded by live_mu

// Takes the list under the lock but joins outside it, so other watches are not held up. Joining is
// required before the entries are dropped: destroying a joinable std::thread terminates the
// process.
void JoinFinished() {
  std::vector<std::shared_ptr<BuiltinWatch>> done;
  {
    std::lock_guard lk(live_mu);
    done.swap(*finished);
  }
  for (auto& w : done) {
    if (w->loop.joinable()) w->loop.join();
  }
}
}  // namespace

// Joins without the lock, because a loop needs it to move itself to the finished list; holding it
// here would deadlock. No Watch may start meanwhile, since the final clear expects every entry to
// have been joined.
void watch::JoinAll() {
  std::vector<std::shared_ptr<BuiltinWatch>> all;
  {
    std::lock_guard lk(live_mu);
    all = *live;
    all.insert(all.end(), finished->begin(), finished->end());
  }
  for (auto& w : all) {
    if (w->loop.joinable()) w->loop.join();
  }
  std::lock_guard lk(live_mu);
  finished->clear();
}

base::Result<WatchQueues> BasicFilesystem::Watch(const std::string& name, MatcherPtr ignore,
                                                 const base::ContextPtr& ctx, bool) {
  char buf[PATH_MAX];
  // Event paths are compared with this resolved root, so symlinks leading to the root must be
  // followed first. This also makes a missing root fail here.
  if (::realpath(root_.c_str(), buf) == nullptr) return base::Fail(PathError("lstat", root_, errno));
  std::string resolved = buf;
  auto abs = Rooted(name, resolved);
  if (!abs) return base::Fail(abs.error());
  std::vector<std::string> roots{resolved};
  {
    WatchHook h;
    {
      std::lock_guard lk(hook_mu);
      // Copied so that the hook runs without the lock held.
      h = hook;
    }
    if (h) return h(ctx, Join(*abs, "..."), ignore);
  }
  auto out = std::make_shared<base::Queue<Event>>(0);
  auto backend = std::make_shared<base::Queue<watch::PlatformEvent>>(watch::kBackendCapacity);
  std::function<bool(const std::string&)> filter;
  // Only with the matcher's consent, as an ignored directory may otherwise hold names that are not
  // ignored. The filter copies what it uses because it outlives this call. Once the watch runs,
  // the inotify thread and the loop may ask the matcher at the same time.
  if (ignore && ignore->SkipIgnoredDirs()) {
    filter = [ignore, roots, r = root_](const std::string& p) {
      auto rel = watch::UnrootedChecked(p, roots, r);
      return !rel || ignore->ShouldIgnore(*rel);
    };
  }
  auto w = watch::InotifyWatch::Start(*abs, backend, filter);
  if (!w) {
    backend->Close();
    return base::Fail(w.error());
  }
  JoinFinished();
  auto errs = std::make_shared<base::Queue<base::Error>>(0);
  auto bw = std::make_shared<BuiltinWatch>();
  bw->inotify = std::move(*w);
  // A plain pointer suffices: the lists hold the watch until its thread is joined. A shared one
  // could leave the thread destroying its own std::thread object.
  BuiltinWatch* raw = bw.get();
  std::lock_guard lk(live_mu);  // the loop's end waits until it is filed
  live->push_back(bw);
  // The root is copied, so the thread does not depend on this filesystem object staying alive.
  bw->loop = std::thread([=, uri = root_] {
    watch::RunLoop(ctx, name, roots, uri, uri, ignore, backend, out, errs, [raw] { raw->inotify->Stop(); });
    // A thread cannot join itself, so it moves its entry to the list that others join.
    std::lock_guard lk2(live_mu);
    for (auto it = live->begin(); it != live->end(); ++it) {
      if (it->get() == raw) {
        finished->push_back(std::move(*it));
        live->erase(it);
        break;
      }
    }
  });
  return WatchQueues{out, errs};
}

}  // namespace talvorine::fs
