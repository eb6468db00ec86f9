/*
 * Copies and moves files, links and folder trees, each end given as an open parent folder plus a
 * name. A copy is built under a temporary name in the target's folder and installed under its real
 * name only when complete, so a failed copy does not leave a half-filled target. A move tries a
 * rename first and falls back to copying and then removing the source when the two ends are on
 * different volumes. The path forms clean both paths, refuse a folder going into itself, open both
 * parents and hand over to the entry forms. TreeCopier walks a folder by member and folder calling
 * each other.
 */
#include "lib/listdrive/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "lib/base/path.h"

namespace quillora::listdrive {

namespace {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Status;

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Owns one descriptor and closes it on destruction; a negative number means none. It can't be
// copied, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for callers that must see the close's result.
  int close() {
    int r = ::close(fd_);
    // Forgotten even when the close failed: the number may soon belong to another file, which the
    // destructor would then close.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Status syncFile(int fd, const std::string& label) {
  if (!fs::InstallSync()) return Ok();
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Fail(ErrnoError("fsync " + label, errno));
  }
  fs::NoteDurable(fs::DurableStep::kSyncFile, label);
  return Ok();
}

// Copies from the current position of in to its end. On failure out keeps what was written so far;
// the callers drop it with the rest of the unfinished copy.
Status copyBytes(int in, const std::string& inLabel, int out, const std::string& outLabel) {
  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + inLabel, errno));
    }
    if (n == 0) return Ok();
    // A write may take less than it was given: of 100 bytes it can take 60, and the next round
    // sends the other 40.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write " + outLabel, errno));
      }
      off += w;
    }
  }
}

// Opens a regular file for reading without waiting on whatever it may have
// become since it was looked at; anything but a regular file is skipped.
base::Result<int> openSource(int dir, const std::string& name, const std::string& label, struct stat* st) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is now a pipe, O_NOFOLLOW
  // refuses a link put in its place, and O_NOCTTY keeps a terminal from becoming the process's
  // own.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + label, errno));
  // Asks the open descriptor, not the name, so st describes the very file that will be read.
  if (::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + label, e));
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return Fail(base::Error(label + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped()));
  }
  // Reads wait for the disk again.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

base::Result<std::string> readLink(int dir, const std::string& name, const std::string& label, off_t size) {
  // One byte more than the expected length, because a full buffer can't be told from a cut-off
  // target. For size 10 the buffer is 11; if the link has grown to 30 bytes since, it goes to 22
  // and then 44, where 30 fits. A size of 0 says nothing, so it starts at 4096.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) + 1 : 4096);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink " + label, errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Builds copies of trees inside a new folder that nobody sees yet.
struct TreeCopier {
  dev_t topDev = 0;
  ino_t topIno = 0;  // the folder being built: never copied into itself
  // Holds the first skipped entry only. Skipping doesn't stop the walk; CopyAt reports it after
  // the rest of the tree is in place.
  std::optional<base::Error> skipped;

  void skip(const std::string& label) {
    if (!skipped) skipped = base::Error(label + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped());
  }

  // Copies the entry name of sdir into the new entry name of ddir.
  Status member(int sdir, const std::string& name, const std::string& slabel, int ddir, const std::string& dlabel) {
    const std::string from = join(slabel, name), to = join(dlabel, name);
    struct stat st;
    if (::fstatat(sdir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ok();  // gone meanwhile
      return Fail(ErrnoError("lstat " + from, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      auto t = readLink(sdir, name, from, st.st_size);
      if (!t) return Fail(t.error());
      if (::symlinkat(t->c_str(), ddir, name.c_str()) != 0) return Fail(ErrnoError("symlink " + to, errno));
      return Ok();
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev == topDev && st.st_ino == topIno) return Ok();
      // Made with 0700 so that it can be filled even when the source is read-only, say 0555;
      // folder sets the final bits last.
      if (::mkdirat(ddir, name.c_str(), 0700) != 0) return Fail(ErrnoError("mkdir " + to, errno));
      Fd out(::openat(ddir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (out.get() < 0) return Fail(ErrnoError("open " + to, errno));
      return folder(sdir, name, from, out.get(), to, st.st_mode);
    }
    if (!S_ISREG(st.st_mode)) {
      skip(from);
      return Ok();
    }
    struct stat ost;
    auto in = openSource(sdir, name, from, &ost);
    if (!in) {
      if (in.error().Is(fs::ErrSkipped())) {
        skip(from);
        return Ok();
      }
      return Fail(in.error());
    }
    Fd src(*in);
    // O_EXCL insists on a new file. The process mask may narrow the mode given here, so fchmod
    // sets it again after the bytes are written; 0777 leaves out the set-user, set-group and
    // sticky bits.
    Fd out(::openat(ddir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ost.st_mode & 0777));
    if (out.get() < 0) return Fail(ErrnoError("open " + to, errno));
    if (auto s = copyBytes(src.get(), from, out.get(), to); !s) return s;
    if (::fchmod(out.get(), ost.st_mode & 0777) != 0) return Fail(ErrnoError("chmod " + to, errno));
    if (auto s = syncFile(out.get(), to); !s) return s;
    // A close can report a write error that came late, so its result counts here, while the
    // destructor would lose it.
    if (out.close() != 0 && errno != EINTR) return Fail(ErrnoError("close " + to, errno));
    return Ok();
  }

  // Fills the new folder out (open) with the members of sdir's folder name,
  // then gives it the source's permission bits and syncs it.
  Status folder(int sdir, const std::string& name, const std::string& slabel, int out, const std::string& dlabel,
                mode_t mode) {
    // The labels already name the folder itself, while sdir is its parent. Each level of nesting
    // keeps two descriptors open, this one and out, until its members are done.
    int in = ::openat(sdir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Fail(ErrnoError("open " + slabel, errno));
    DIR* d = ::fdopendir(in);
    if (d == nullptr) {
      int e = errno;
      ::close(in);
      return Fail(ErrnoError("open " + slabel, e));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
      errno = 0;
    }
    int e = errno;
    if (e != 0) {
      ::closedir(d);
      return Fail(ErrnoError("readdirent " + slabel, e));
    }
    std::sort(names.begin(), names.end());
    Status r = Ok();
    for (const auto& n : names) {
      if (r = member(::dirfd(d), n, slabel, out, dlabel); !r) break;
    }
    ::closedir(d);
    if (!r) return r;
    // Comes after the members, since bits without write permission could stop them from being
    // created. Unlike files, folders keep the sticky bit (01777).
    if (::fchmod(out, mode & 01777) != 0) return Fail(ErrnoError("chmod " + dlabel, errno));
    return fs::SyncDir(out, dlabel);
  }
};

// Compares device and inode without following links, so two hard links to one file count as the
// same entry. If either is missing, as a new target is, the answer is false.
bool sameEntry(const Entry& a, const Entry& b) {
  struct stat sa, sb;
  return ::fstatat(a.dir, a.name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(b.dir, b.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

constexpr const char* kIntoItself = "cannot copy a folder into itself";

// Whether the opened folder dir is the folder (dev, ino) or lies below it,
// found by following its parent links up to the root (links and mount
// points on the way are already resolved by the opening).
base::Result<bool> insideFolder(int dir, dev_t dev, ino_t ino, const std::string& label) {
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return Fail(ErrnoError("open " + label, errno));
  for (;;) {
    struct stat st;
    if (::fstat(cur.get(), &st) != 0) return Fail(ErrnoError("stat " + label, errno));
    // Tested from dir itself upwards: for dir /a/b/c and the folder /a it compares c, b, then a
    // and answers true. For a folder elsewhere it ends at the root, whose parent is itself.
    if (st.st_dev == dev && st.st_ino == ino) return true;
    int up = ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return Fail(ErrnoError("open " + label + "/..", errno));
    struct stat ust;
    if (::fstat(up, &ust) != 0) {
      int e = errno;
      ::close(up);
      return Fail(ErrnoError("stat " + label + "/..", e));
    }
    cur.reset(up);
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // the root
  }
}

// Refuses a folder src whose destination folder lies inside it.
Status notIntoItself(const struct stat& st, int dstDir, const std::string& dstLabel) {
  if (!S_ISDIR(st.st_mode)) return Ok();
  auto in = insideFolder(dstDir, st.st_dev, st.st_ino, dstLabel);
  if (!in) return Fail(in.error());
  if (*in) return Fail(kIntoItself);
  return Ok();
}

// A name must be one plain component: a slash would lead out of the opened folder, "." and ".."
// mean folders rather than entries in it, and a zero byte would cut the name short in the system
// calls.
Status badName(const Entry& e) {
  if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
      e.name.find('\0') != std::string::npos) {
    return Fail(ErrnoError("open " + e.Path(), EINVAL));
  }
  return Ok();
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; the path must not end in a slash.
std::string dirOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// Refuses a folder at source whose target lies inside it, judged from the
// deepest folder of the target's path that exists, before anything is made.
Status pathNotIntoItself(const std::string& source, const std::string& target) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  std::string parent = dirOf(target);
  Fd existing(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With only /a existing and the target /a/x/y/z, this tries /a/x/y, then /a/x, and settles on
  // /a, so copying /a there is refused.
  while (existing.get() < 0 && errno == ENOENT && parent != "/" && parent != ".") {
    parent = dirOf(parent);
    // errno from this open survives for the loop test, because reset has no old descriptor to
    // close while existing is still negative.
    existing.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (existing.get() < 0) return Ok();  // the copy or move reports it
  return notIntoItself(st, existing.get(), parent);
}

// Both folders of a path operation, opened.
struct Ends {
  Fd srcDir, dstDir;
  Entry src, dst;
};

base::Result<std::unique_ptr<Ends>> openEnds(const std::string& source, const std::string& target) {
  // On the heap because Fd can be neither copied nor moved. The entries hold the bare numbers of
  // srcDir and dstDir, so they are usable only while this object lives.
  auto e = std::make_unique<Ends>();
  std::string last;
  auto sd = fs::OpenParentDir(source, &last);
  if (!sd) return Fail(sd.error());
  e->srcDir.reset(*sd);
  e->src = Entry{*sd, last, dirOf(source)};
  auto dd = fs::OpenParentDir(target, &last);
  if (!dd) return Fail(dd.error());
  e->dstDir.reset(*dd);
  e->dst = Entry{*dd, last, dirOf(target)};
  return e;
}

}  // namespace

std::string Entry::Path() const { return join(label, name); }

// Makes missing parents first, down from the topmost one. A link to a folder counts as a folder,
// and one that appears between the check and mkdir is accepted through EEXIST.
Status MkdirAll(const std::string& p, unsigned mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir " + p, ENOTDIR));
  }
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(p.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + p, errno));
  return Ok();
}

Status CopyAt(const Entry& src, const Entry& dst, fs::Replace replace) {
  if (auto s = badName(src); !s) return s;
  if (auto s = badName(dst); !s) return s;
  const std::string from = src.Path();
  struct stat st;
  if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat " + from, errno));
  }
  if (sameEntry(src, dst)) return Fail("cannot copy the file to itself");
  if (S_ISREG(st.st_mode)) {
    struct stat ost;
    auto in = openSource(src.dir, src.name, from, &ost);
    if (!in) return Fail(in.error());
    Fd fd(*in);
    auto out = fs::PendingFile::Create(dst.dir, dst.label, dst.name, ost.st_mode & 0777);
    if (!out) return Fail(out.error());
    if (auto s = copyBytes(fd.get(), from, out->Fd(), out->TmpPath()); !s) return s;
    // The process mask does not narrow a copy's permission bits.
    if (::fchmod(out->Fd(), ost.st_mode & 0777) != 0) return Fail(ErrnoError("chmod " + out->TmpPath(), errno));
    return out->Install(replace);
  }
  // The temporary name lies in the target's own folder, so installing it never crosses a volume.
  const std::string tmp = fs::TempNameFor(dst.name);
  const std::string tmpPath = join(dst.label, tmp);
  if (S_ISLNK(st.st_mode)) {
    auto t = readLink(src.dir, src.name, from, st.st_size);
    if (!t) return Fail(t.error());
    if (::symlinkat(t->c_str(), dst.dir, tmp.c_str()) != 0) return Fail(ErrnoError("symlink " + tmpPath, errno));
    return fs::InstallAt(dst.dir, dst.label, fs::kSyncedElsewhere, tmp, dst.name, replace);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(base::Error(from + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped()));
  if (auto s = notIntoItself(st, dst.dir, dst.label); !s) return s;
  if (::mkdirat(dst.dir, tmp.c_str(), 0700) != 0) return Fail(ErrnoError("mkdir " + tmpPath, errno));
  TreeCopier c;
  Status r = Ok();
  {
    // The inner block closes the new folder before it is installed or removed.
    Fd out(::openat(dst.dir, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ts;
    if (out.get() < 0 || ::fstat(out.get(), &ts) != 0) {
      r = Fail(ErrnoError("open " + tmpPath, errno));
    } else {
      c.topDev = ts.st_dev;
      c.topIno = ts.st_ino;
      r = c.folder(src.dir, src.name, from, out.get(), tmpPath, st.st_mode);
    }
  }
  if (!r) {
    (void)fs::RemoveTreeAt(dst.dir, tmp.c_str());
    return r;
  }
  if (auto s = fs::InstallAt(dst.dir, dst.label, fs::kSyncedElsewhere, tmp, dst.name, replace); !s) {
    (void)fs::RemoveTreeAt(dst.dir, tmp.c_str());
    return s;
  }
  // The tree is installed by now: this error says that the copy lacks something, not that there is
  // no copy.
  if (c.skipped) return Fail(*c.skipped);
  return Ok();
}

Status MoveAt(const Entry& src, const Entry& dst, fs::Replace replace) {
  if (auto s = badName(src); !s) return s;
  if (auto s = badName(dst); !s) return s;
  struct stat st;
  if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto s = notIntoItself(st, dst.dir, dst.label); !s) return s;
  }
  auto renamed = fs::RenameAt(src.dir, src.label, src.name, dst.dir, dst.label, dst.name, replace);
  // Success and every failure other than a volume border are final; copying is no second try for,
  // say, a refused permission.
  if (renamed || !renamed.error().Is(fs::ErrOtherVolume())) return renamed;
  // A copy that skipped an entry also returns here, so the source is not removed while it holds
  // something the copy lacks.
  if (auto s = CopyAt(src, dst, replace); !s) return s;
  const std::string from = src.Path();
  fs::NoteDurable(fs::DurableStep::kRemoveSource, from);
  // The copy is complete at this point. If removal fails, ErrSourceStayed lets a caller tell this
  // from a move that never reached the target.
  if (int e = fs::RemoveTreeAt(src.dir, src.name.c_str()); e != 0) {
    return Fail(base::Error(ErrnoError("remove " + from, e).Text() + ": " + fs::ErrSourceStayed().Text(),
                            fs::ErrSourceStayed()));
  }
  if (auto s = fs::SyncDir(src.dir, src.label); !s) return s;
  return Ok();
}

Status CopyAny(const std::string& sourcePath, const std::string& targetPath) {
  const std::string source = base::CleanPath(sourcePath), target = base::CleanPath(targetPath);
  if (source == target) return Fail("cannot copy the file to itself");
  // Has to come before MkdirAll, which would otherwise create the target's missing folders inside
  // the source.
  if (auto s = pathNotIntoItself(source, target); !s) return s;
  auto slash = target.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(target.substr(0, slash), 0777); !s) return s;
  }
  auto e = openEnds(source, target);
  if (!e) return Fail(e.error());
  return CopyAt((*e)->src, (*e)->dst, fs::Replace::kYes);
}

// Unlike CopyAny, it creates no missing parents of the target.
Status OsRename(const std::string& oldPath, const std::string& newPath) {
  const std::string source = base::CleanPath(oldPath), target = base::CleanPath(newPath);
  if (auto s = pathNotIntoItself(source, target); !s) return s;
  auto e = openEnds(source, target);
  if (!e) return Fail(e.error());
  return MoveAt((*e)->src, (*e)->dst, fs::Replace::kYes);
}

}  // namespace quillora::listdrive
