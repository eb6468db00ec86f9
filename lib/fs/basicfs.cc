/*
 * Carries out the filesystem layer's operations on the local disk through POSIX calls. A name
 * given by the caller is first turned into a path below the root by rooted(), and a name it
 * rejects fails before the disk is touched. Opened files become basicFile objects that own their
 * descriptor, while file details travel as basicFileInfo around a struct stat. Mode words are
 * translated in both directions, by SysMode on the way to the system and FileModeFromStat on the
 * way back. Failures carry the operation, the path on disk and the errno of the call that failed.
 */
#include "lib/fs/basicfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/fs/glob.h"
#include "lib/fs/install.h"

namespace quillora::fs {

namespace {

using base::Fail;
using base::Ok;

// Takes the error number as a value, so that building the text here cannot disturb errno before it
// is used.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string what(op);
  what += ' ';
  what += path;
  return base::ErrnoError(what, err);
}

// As PathError, for calls with two paths: a failed rename reads "rename /a /b" before the system's
// reason.
Error LinkError(std::string_view op, std::string_view oldp, std::string_view newp, int err) {
  std::string what(op);
  what += ' ';
  what += oldp;
  what += ' ';
  what += newp;
  return base::ErrnoError(what, err);
}

// The platform's permission word for a layer mode.
mode_t SysMode(FileMode m) {
  mode_t s = m.Bits() & ModePerm;
  if (m & ModeSetuid) s |= S_ISUID;
  if (m & ModeSetgid) s |= S_ISGID;
  if (m & ModeSticky) s |= S_ISVTX;
  return s;
}

// The system wants tv_nsec between 0 and 999999999, but division rounds towards zero and leaves a
// negative remainder for times before 1970. For -1.5 s the division gives -1 and -500000000; the
// correction turns that into -2 and 500000000, the same instant.
struct timespec ToTimespec(base::TimePoint t) {
  auto ns = t.time_since_epoch().count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// The basic open file: a descriptor plus the name as the caller gave it.
class basicFile final : public File {
 public:
  // Takes ownership of fd.
  basicFile(int fd, std::string name, std::string path) : fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  // Closes a file that was not closed explicitly. An error is lost here, so a caller who needs to
  // know calls Close.
  ~basicFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Close() override {
    if (fd_ < 0) return Fail(Error("close " + path_ + ": file already closed"));
    int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor can close a
    // number the system has since given to another file.
    fd_ = -1;
    // EINTR counts as closed: Linux has released the descriptor by then, and a retry could hit a
    // different file.
    if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", path_, errno));
    return Ok();
  }
  std::string Name() const override { return name_; }

  // Makes one successful read at the current position, which may return less than buf holds; 0 for
  // a non-empty buf means end of file.
  Result<size_t> Read(std::span<char> buf) override {
    if (auto e = CheckOpen("read")) return Fail(*e);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
  }

  // Reads at an offset without moving the file position, and goes on until buf is full or the file
  // ends. With a 10-byte file, offset 6 and room for 8, the first pread gives 4, the next gives 0,
  // and the result is 4; a short count therefore means end of file.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (auto e = CheckOpen("read")) return Fail(*e);
    if (off < 0) return Fail(Error("readat " + path_ + ": negative offset"));
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path_, errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<int64_t> Seek(int64_t off, int whence) override {
    if (auto e = CheckOpen("seek")) return Fail(*e);
    off_t r = ::lseek(fd_, off, whence);
    if (r < 0) return Fail(PathError("seek", path_, errno));
    return static_cast<int64_t>(r);
  }

  // Asks the descriptor, not the path, so the answer still describes this file after it was
  // renamed or removed.
  Result<FileInfoPtr> Stat() override {
    if (auto e = CheckOpen("stat")) return Fail(*e);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
    return FileInfoPtr(std::make_shared<basicFileInfo>(BasePath(name_), st));
  }

  Status Sync() override {
    if (auto e = CheckOpen("sync")) return Fail(*e);
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return Fail(PathError("sync", path_, errno));
    }
    return Ok();
  }

  // Cuts the file or extends it with zeros; the file position stays where it was.
  Status Truncate(int64_t size) override {
    if (auto e = CheckOpen("truncate")) return Fail(*e);
    while (::ftruncate(fd_, size) != 0) {
      if (errno != EINTR) return Fail(PathError("truncate", path_, errno));
    }
    return Ok();
  }

  // Continues after short writes, so success means all of data was taken. An error returns no
  // count, though earlier bytes may already be in the file.
  Result<size_t> Write(std::string_view data) override {
    if (auto e = CheckOpen("write")) return Fail(*e);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // Writes at off + done on each pass and leaves the file position alone; otherwise it finishes
  // short writes as Write does.
  Result<size_t> WriteAt(std::string_view data, int64_t off) override {
    if (auto e = CheckOpen("write")) return Fail(*e);
    if (off < 0) return Fail(Error("writeat " + path_ + ": negative offset"));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  // Run first by the operations on an open file, so that use after Close gives a clear error
  // instead of a system call on -1.
  std::optional<Error> CheckOpen(std::string_view op) const {
    if (fd_ >= 0) return std::nullopt;
    return Error(std::string(op) + " " + path_ + ": file already closed");
  }

  // Owned; -1 once closed.
  int fd_;
  const std::string name_;  // as passed to Open
  const std::string path_;  // on disk, for error texts
};

// With follow a symlink leads to its target, without it the link itself is described. The name in
// the result is the last part of path in both cases, so a followed link keeps its own name.
Result<FileInfoPtr> StatPath(const std::string& path, bool follow) {
  struct stat st;
  int r;
  do {
    r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fail(PathError(follow ? "stat" : "lstat", path, errno));
  return FileInfoPtr(std::make_shared<basicFileInfo>(BasePath(path), st));
}


}  // namespace

// The type is a number within the S_IFMT bits, not a set of flags, so it is masked and compared
// whole: a socket (0140000) also contains the bit of a regular file (0100000). A symlink of
// 0120777 becomes ModeSymlink with 0777.
FileMode FileModeFromStat(mode_t m) {
  uint32_t mode = m & 0777;
  switch (m & S_IFMT) {
    case S_IFBLK: mode |= ModeDevice; break;
    case S_IFCHR: mode |= ModeDevice | ModeCharDevice; break;
    case S_IFDIR: mode |= ModeDir; break;
    case S_IFIFO: mode |= ModeNamedPipe; break;
    case S_IFLNK: mode |= ModeSymlink; break;
    // Sets no type bit: a mode without one means a regular file, and the default branch is left
    // for unknown types.
    case S_IFREG: break;
    case S_IFSOCK: mode |= ModeSocket; break;
    default: mode |= ModeIrregular; break;
  }
  if (m & S_ISUID) mode |= ModeSetuid;
  if (m & S_ISGID) mode |= ModeSetgid;
  if (m & S_ISVTX) mode |= ModeSticky;
  return mode;
}

base::TimePoint basicFileInfo::ModTime() const {
  return base::TimePoint(std::chrono::seconds(st_.st_mtim.tv_sec) + std::chrono::nanoseconds(st_.st_mtim.tv_nsec));
}

FileMode basicFileInfo::Mode() const { return FileModeFromStat(st_.st_mode); }

std::string NormalizeBasicRoot(std::string_view uri) {
  // The added slash makes DirPath keep the last component: "/srv/data/" gives "/srv/data", where
  // "/srv/data" alone would give "/srv".
  std::string root = DirPath(std::string(uri) + "/");
  if (auto home = ExpandTilde(root)) root = *home;
  // A relative root is tied to the working directory of this moment, so a later chdir does not
  // move it. If getcwd fails the root stays relative.
  if (!root.starts_with("/")) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) root = JoinPath(buf, root);
  }
  return root;
}

BasicFilesystem::BasicFilesystem(std::string_view uri) : root_(NormalizeBasicRoot(uri)) {}

// Acts on the target when name is a symlink, and passes on the setuid, setgid and sticky bits too.
Status BasicFilesystem::Chmod(std::string_view name, FileMode mode) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  if (::chmod(p->c_str(), SysMode(mode)) != 0) return Fail(PathError("chmod", *p, errno));
  return Ok();
}

Status BasicFilesystem::Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  // utimensat expects access time first, then modification time.
  struct timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  if (::utimensat(AT_FDCWD, p->c_str(), ts, 0) != 0) return Fail(PathError("chtimes", *p, errno));
  return Ok();
}

// Empties a file that already exists. The mode matters only for a new file, where the process's
// umask reduces it.
Result<FilePtr> BasicFilesystem::Create(std::string_view name) {
  return OpenFile(name, OpenReadWrite | OpenCreate | OpenTruncate, 0666);
}

// Only name is placed below the root. The target is stored exactly as given, so a relative one is
// resolved from the link's own folder.
Status BasicFilesystem::CreateSymlink(std::string_view target, std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  std::string t(target);
  while (::symlink(t.c_str(), p->c_str()) != 0) {
    if (errno != EINTR) return Fail(LinkError("symlink", t, *p, errno));
  }
  return Ok();
}

// Names come in the order the system returns them, unsorted and without "." and "..".
Result<std::vector<std::string>> BasicFilesystem::DirNames(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  int fd;
  do {
    fd = ::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", *p, errno));
  // On success the DIR owns fd and closedir releases both; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("fdopendir", *p, e));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return Fail(PathError("readdirent", *p, e));
      }
      break;
    }
    std::string_view nm = ent->d_name;
    if (nm == "." || nm == "..") continue;
    names.emplace_back(nm);
  }
  ::closedir(d);
  return names;
}

// Matches come back as full paths, and unrooted turns them into names as the caller knows them.
Result<std::vector<std::string>> BasicFilesystem::Glob(std::string_view pattern) {
  auto c = Canonicalize(pattern);
  if (!c) return Fail(c.error());
  if (root_.empty()) return Fail(ErrFilenameInvalid());
  // The root is taken literally: only the name given may hold patterns.
  auto matches = GlobBelow(root_, *c);
  if (!matches) return Fail(matches.error());
  std::vector<std::string> out;
  out.reserve(matches->size());
  for (const auto& m : *matches) out.push_back(unrooted(m));
  return out;
}

// Only validates the name; nothing on disk changes, and a path that does not exist succeeds as
// well.
Status BasicFilesystem::Hide(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  return Ok();
}

Status BasicFilesystem::Unhide(std::string_view name) { return Hide(name); }

// Changes a symlink itself, not its target. An id of -1 leaves that owner or group as it is.
Status BasicFilesystem::Lchown(std::string_view name, int64_t uid, int64_t gid) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  while (::lchown(p->c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    if (errno != EINTR) return Fail(PathError("lchown", *p, errno));
  }
  return Ok();
}

Result<FileInfoPtr> BasicFilesystem::Lstat(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  return StatPath(*p, false);
}

Result<FileInfoPtr> BasicFilesystem::Stat(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  return StatPath(*p, true);
}

// Makes one level only: a missing parent or an existing name is an error, unlike in MkdirAll.
Status BasicFilesystem::Mkdir(std::string_view name, FileMode perm) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  if (::mkdir(p->c_str(), SysMode(perm)) != 0) return Fail(PathError("mkdir", *p, errno));
  return Ok();
}

namespace {
// Creates the missing parents first. For "/a/b/c" with only "/a" present, it recurses to "/a/b",
// finds "/a" there, makes "/a/b" and then "/a/b/c". Folders made before a failure remain.
Status MkdirAllPath(const std::string& path, mode_t mode) {
  struct stat st;
  // Follows symlinks, so a link to a directory is accepted as one.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirPath(path);
  // Ends the recursion at the top, including a path that is its own parent.
  if (parent != path && parent != "/" && parent != ".") {
    if (auto s = MkdirAllPath(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have made the directory since the first check, which is no failure. The
    // error is saved because lstat can overwrite errno.
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, e));
  }
  return Ok();
}
}  // namespace

Status BasicFilesystem::MkdirAll(std::string_view name, FileMode perm) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  return MkdirAllPath(*p, SysMode(perm));
}

FilePtr FileFromFd(int fd, std::string path) {
  // Taken before path is moved into the file object below.
  std::string name(BasePath(path));
  return FilePtr(std::make_unique<basicFile>(fd, std::move(name), std::move(path)));
}

Result<FilePtr> BasicFilesystem::Open(std::string_view name) { return OpenFile(name, OpenReadOnly, 0); }

// Flags go to open unchanged, so the layer's Open values have to be the platform's own. O_CLOEXEC
// keeps the descriptor out of programs this process starts.
Result<FilePtr> BasicFilesystem::OpenFile(std::string_view name, int flags, FileMode perm) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  int fd;
  do {
    fd = ::open(p->c_str(), flags | O_CLOEXEC, SysMode(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", *p, errno));
  // Name() will return the caller's name, while error texts show the path on disk.
  return FilePtr(std::make_unique<basicFile>(fd, std::string(name), *p));
}

Result<std::string> BasicFilesystem::ReadSymlink(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p->c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", *p, errno));
    // readlink cuts a long target without saying so, so a full buffer is not trusted. A target of
    // 256 bytes fills the first buffer, which then doubles to 512, and the second read returns 256
    // with room to spare.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Tries unlink and then rmdir, with no check of the type beforehand. For a directory with entries
// the rmdir error is reported; for a file that may not be deleted, rmdir says ENOTDIR and the
// unlink error is the useful one.
Status BasicFilesystem::Remove(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  if (::unlink(p->c_str()) == 0) return Ok();
  int e = errno;
  if (::rmdir(p->c_str()) == 0) return Ok();
  // Report the rmdir failure unless the path was simply not a directory.
  if (errno != ENOTDIR) e = errno;
  return Fail(PathError("remove", *p, e));
}

Status BasicFilesystem::RemoveAll(std::string_view name) {
  auto p = rooted(name);
  if (!p) return Fail(p.error());
  // The error number is the return value, with 0 for success, so errno is not consulted.
  int e = RemoveTreeAt(AT_FDCWD, p->c_str());
  if (e != 0) return Fail(PathError("unlinkat", *p, e));
  return Ok();
}

// Replaces an existing file at the new name in one step. Between different mounts the call fails;
// there is no fallback to copying.
Status BasicFilesystem::Rename(std::string_view oldname, std::string_view newname) {
  auto from = rooted(oldname);
  if (!from) return Fail(from.error());
  auto to = rooted(newname);
  if (!to) return Fail(to.error());
  if (::rename(from->c_str(), to->c_str()) != 0) return Fail(LinkError("rename", *from, *to, errno));
  return Ok();
}

Result<std::vector<std::string>> BasicFilesystem::Roots() { return std::vector<std::string>{"/"}; }

// Inode numbers repeat across devices, so both values must match. Two hard links to one file are
// the same; an info object of another type never matches.
bool BasicFilesystem::SameFile(const FileInfo& a, const FileInfo& b) {
  auto* x = dynamic_cast<const basicFileInfo*>(&a);
  auto* y = dynamic_cast<const basicFileInfo*>(&b);
  if (x == nullptr || y == nullptr) return false;
  return x->Sys().st_dev == y->Sys().st_dev && x->Sys().st_ino == y->Sys().st_ino;
}

std::string BasicFilesystem::URI() {
  if (root_.starts_with("\\\\?\\")) return root_.substr(4);
  return root_;
}

// Fails at once without calling the function, so a walk has to be provided by another layer.
Status BasicFilesystem::Walk(std::string_view, const WalkFunc&) { return Fail(ErrNotImplemented()); }

}  // namespace quillora::fs
