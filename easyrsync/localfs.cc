/*
 * Gives access to one local directory tree through the netfs interfaces, with small helpers for
 * descriptors and file times. A caller's path first loses the view's root prefix in
 * NormalizeLocal; the relative rest is then opened through the RootDir that the file system holds,
 * and further work goes mostly by directory descriptor and last name. Infos, listings and open
 * files share that RootDir, so they can outlive the file system object. Operations built on
 * parentOf refuse the top itself, and those that move, copy, install, upload or remove post a file
 * event once the change is made.
 */
#include "easyrsync/localfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "easyrsync/mimesniff.h"
#include "easyrsync/receiver.h"
#include "easyrsync/server.h"
#include "easyrsync/wire.h"
#include "file_event/eventpath.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/install.h"
#include "lib/fs/writebehind.h"
#include "lib/listdrive/copy.h"
#include "utils/copy.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

OsFile::~OsFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<OsFile>> OsFile::Open(const std::string& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return std::make_unique<OsFile>(fd, path);
}

// O_NONBLOCK keeps open from hanging on a named pipe whose other end nobody has opened. It is
// taken off again afterwards, so reads and writes wait as usual, unless the caller asked for the
// flag; if that step fails, the owning pointer closes the descriptor.
Result<std::unique_ptr<OsFile>> OsFile::OpenNoWait(const std::string& path, int flags, unsigned mode) {
  auto f = Open(path, flags | O_NONBLOCK, mode);
  if (!f || (flags & O_NONBLOCK)) return f;
  // F_SETFL takes the status flags alone and ignores the rest of what open
  // was given, so the caller's flags are what it sets back.
  if (::fcntl((*f)->Fd(), F_SETFL, flags) != 0) return Fail(ErrnoError("fcntl " + path, errno));
  return f;
}

Result<size_t> OsFile::Read(std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read " + path_, errno));
  }
}

Result<int64_t> OsFile::Seek(int64_t offset, base::Whence whence) {
  off_t r = ::lseek(fd_, offset, static_cast<int>(whence));
  if (r < 0) return Fail(ErrnoError("seek " + path_, errno));
  return static_cast<int64_t>(r);
}

// Goes on after short writes until all of data is out, so success means the whole size. On an
// error the count is lost, though the first bytes may already be in the file.
Result<size_t> OsFile::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Status OsFile::Close() {
  if (fd_ < 0) return Fail(base::Error("close " + path_ + ": file already closed"));
  int r = ::close(fd_);
  // Cleared before the result is looked at: Linux releases the descriptor even when close fails,
  // and a second close from the destructor could hit a number that another thread has since been
  // given.
  fd_ = -1;
  if (r != 0) return Fail(ErrnoError("close " + path_, errno));
  return Ok();
}

// Turns a caller's path into one relative to the top. With rootPath "home", "/home/a/" becomes "a"
// and "/home" becomes the empty string, which stands for the top itself; "/homes/a" fails, because
// the prefix has to end at a slash or at the end of the path. Components such as ".." pass through
// unchanged; resolving them is left to whoever opens the result.
Result<std::string> NormalizeLocal(std::string_view rootPath, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!rootPath.empty()) {
    bool under = path.starts_with(rootPath) && (path.size() == rootPath.size() || path[rootPath.size()] == '/');
    if (!under) return Fail(base::Error("path not under root: " + std::string(path)));
    path.remove_prefix(rootPath.size());
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

namespace {

base::TimePoint mtimeOf(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string baseName(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The hash of rel's content, opened from the root without waiting (a pipe
// without a writer reads as empty); reads wait again as usual.
Result<std::string> hashBeneath(const fs::RootDir& root, const std::string& rel, const netfs::HashType& t) {
  auto h = t.New();
  if (!h) return Fail(netfs::ErrHashNotSupported());
  auto fd = root.Open(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  OsFile f(fd->Release(), root.Label(rel));
  ::fcntl(f.Fd(), F_SETFL, ::fcntl(f.Fd(), F_GETFL) & ~O_NONBLOCK);
  auto n = utils::CopyContext(base::Background(), *h, f, 0, 0);
  if (!n) return Fail(n.error());
  return h->HexSum();
}

// Where a listing's entries live: the opened top, the root path and the
// directory's path below the top, held once for all of them.
struct listPlace {
  std::shared_ptr<const fs::RootDir> top;
  // For an entry of a listing, dir is the directory and the name is kept apart; for a file looked
  // up alone, dir holds the file's whole path below the top. inDir_ tells relPath which of the two
  // it has.
  std::string rootPath, dir;
};

class localNetFileInfo final : public netfs::NetFileInfo {
 public:
  // A file looked up on its own, at relPath below the top.
  localNetFileInfo(const struct stat& st, std::string name, std::shared_ptr<const fs::RootDir> top,
                   std::string rootPath, std::string relPath, std::string link)
      : st_(st),
        name_(std::move(name)),
        link_(std::move(link)),
        place_(std::make_shared<const listPlace>(listPlace{std::move(top), std::move(rootPath), std::move(relPath)})),
        inDir_(false) {}
  // An entry of a listing: name in the directory place->dir.
  localNetFileInfo(const struct stat& st, std::string name, std::shared_ptr<const listPlace> place, std::string link)
      : st_(st), name_(std::move(name)), link_(std::move(link)), place_(std::move(place)), inDir_(true) {}
  std::string Hash(const netfs::HashType& t) const override {
    // From the top like every other access: a link that leads out since
    // the listing is not followed.
    auto h = hashBeneath(*place_->top, relPath(), t);
    // The signature has no room for an error, so a failed open or read and an unsupported hash all
    // come out as the empty string; HashNetFile is the form that reports them.
    return h ? *h : "";
  }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  bool IsSymlink() const override { return S_ISLNK(st_.st_mode); }
  std::string Link() const override { return link_; }
  base::TimePoint ModTime() const override { return mtimeOf(st_); }
  netfs::FileMode Mode() const override { return fs::FileModeFromStat(st_.st_mode); }
  std::string Name() const override { return name_; }
  // Puts back the root prefix that NormalizeLocal took off: root "home", directory "docs" and name
  // "a.txt" give "home/docs/a.txt", which can be handed to the file system again.
  std::string Path() const override {
    std::string rel = relPath();
    const std::string& root = place_->rootPath;
    if (root.empty()) return rel;
    if (rel.empty()) return root;
    return root + "/" + rel;
  }
  bool Readonly() const override { return false; }
  int64_t Size() const override { return st_.st_size; }

 private:
  std::string relPath() const { return inDir_ ? netfs::JoinPath(place_->dir, name_) : place_->dir; }

  struct stat st_;
  std::string name_, link_;
  std::shared_ptr<const listPlace> place_;
  bool inDir_;
};

// An open directory, closed with the object.
class dirStream {
 public:
  explicit dirStream(DIR* d) : d_(d) {}
  ~dirStream() {
    if (d_ != nullptr) ::closedir(d_);
  }
  dirStream(const dirStream&) = delete;
  dirStream& operator=(const dirStream&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// The entries of the directory rel below top; withLinks reads link targets
// and leaves out links whose target cannot be read. The names are read
// whole first, then each is looked up relative to the open directory.
Result<netfs::NetFileInfos> listDir(int fd, const std::shared_ptr<const fs::RootDir>& top,
                                    const std::string& rootPath, const std::string& rel, bool withLinks) {
  std::string dir = top->Label(rel);
  dirStream d(::fdopendir(fd));
  if (d.get() == nullptr) {
    // fdopendir takes over fd only when it succeeds, so here fd is still ours to close; errno is
    // saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("open " + dir, e));
  }
  ::rewinddir(d.get());
  // The names back to back, each ending in a NUL, and where each begins.
  std::string names;
  // Offsets rather than pointers, because names may move its buffer while it grows. The NULs let
  // each piece go to fstatat and readlinkat as a C string without a copy.
  std::vector<size_t> starts;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    starts.push_back(names.size());
    names.append(n, std::strlen(n) + 1);
  }
  if (int err = errno; err != 0) return Fail(ErrnoError("readdirent " + dir, err));
  const int dfd = ::dirfd(d.get());
  auto place = std::make_shared<const listPlace>(listPlace{top, rootPath, rel});
  netfs::NetFileInfos out;
  out.reserve(starts.size());
  for (size_t start : starts) {
    const char* n = names.data() + start;
    struct stat st;
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name that went away since the directory was read (a sidecar moved
      // into place) is no entry; failing the listing with "no such file"
      // would make the sorted walk take the whole directory for missing.
      if (errno == ENOENT) continue;
      return Fail(ErrnoError("lstat " + dir + "/" + n, errno));
    }
    std::string link;
    if (withLinks && S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = ::readlinkat(dfd, n, buf, sizeof buf);
      if (k < 0) {
        const int err = errno;
        Log().Warnln("read link faile, path=", dir + "/" + n, ErrnoError("readlink", err).Text());
        continue;
      }
      link.assign(buf, static_cast<size_t>(k));
    }
    out.push_back(std::make_shared<localNetFileInfo>(st, std::string(n), place, std::move(link)));
  }
  return out;
}

class localNetFile final : public netfs::WebDavFile {
 public:
  localNetFile(std::unique_ptr<OsFile> f, std::shared_ptr<const fs::RootDir> top, std::string rootPath,
               std::string relPath)
      : f_(std::move(f)), top_(std::move(top)), rootPath_(std::move(rootPath)), relPath_(std::move(relPath)) {}
  Status Close() override {
    // The write-behind was given this descriptor's number, so it has to end before the number is
    // given back and perhaps reused.
    if (wb_) wb_->Stop();
    return f_->Close();
  }
  Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_->Seek(off, w); }
  Result<size_t> Write(std::string_view d) override {
    auto n = f_->Write(d);
    if (n && *n > 0) {
      // A large upload is durably installed once complete: its pages go to
      // the disk while it arrives rather than all in the install's fsync.
      if (!wb_) wb_ = std::make_unique<fs::WriteBehind>(f_->Fd());
      wb_->Wrote(*n);
    }
    return n;
  }
  // Lists the directory from the start on each call and cuts the result to the first n entries; an
  // n of 0 or less returns them all.
  Result<netfs::NetFileInfos> Readdir(int n) override {
    auto all = ReaddirCtx(base::Background());
    if (all && n > 0 && all->size() > static_cast<size_t>(n)) all->resize(n);
    return all;
  }
  Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr&) override {
    // The folder this file was opened as, whatever its path names now.
    int fd = ::openat(f_->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + f_->Path(), errno));
    // listDir takes over the new descriptor and closes it, which is why f_'s own is not passed:
    // the file stays open and can be listed again.
    return listDir(fd, top_, rootPath_, relPath_, true);
  }
  Result<netfs::NetFileInfoPtr> Stat() override { return StatCtx(base::Background()); }
  Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override {
    struct stat st;
    if (::fstat(f_->Fd(), &st) != 0) return Fail(ErrnoError("stat " + f_->Path(), errno));
    return netfs::NetFileInfoPtr(
        std::make_shared<localNetFileInfo>(st, baseName(f_->Path()), top_, rootPath_, relPath_, ""));
  }

 private:
  std::unique_ptr<OsFile> f_;
  std::shared_ptr<const fs::RootDir> top_;
  std::string rootPath_, relPath_;
  std::unique_ptr<fs::WriteBehind> wb_;  // after f_: stopped before the file closes
};

}  // namespace

namespace {

// Fills access and modification time with the same moment. C++ division rounds toward zero, but
// tv_nsec must not be negative: -1.5 s first gives -1 s and -500000000 ns, which the correction
// turns into -2 s and +500000000 ns.
void toTimespecs(base::TimePoint t, struct timespec ts[2]) {
  auto ns = t.time_since_epoch().count();
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
}

}  // namespace

Status SetFileTimes(const std::string& p, base::TimePoint t) {
  struct timespec ts[2];
  toTimespecs(t, ts);
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoError("chtimes " + p, errno));
  return Ok();
}

Status SetFdTimes(int fd, base::TimePoint t) {
  struct timespec ts[2];
  toTimespecs(t, ts);
  if (::futimens(fd, ts) == 0) return Ok();
  // futimens answers EBADF for a descriptor opened with O_PATH, so only that error goes on to the
  // second way; a descriptor that is not open at all then fails there as well.
  if (errno != EBADF) return Fail(ErrnoError("chtimes", errno));
  // Opened with O_PATH: the file itself through its descriptor's name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Flags 0 makes the call follow the /proc link to the open file; AT_SYMLINK_NOFOLLOW would aim
  // at the link itself.
  if (::utimensat(AT_FDCWD, self.c_str(), ts, 0) != 0) return Fail(ErrnoError("chtimes", errno));
  return Ok();
}

const netfs::NetFileFeaturePtr& LocalNetFileFeature() {
  static const netfs::NetFileFeaturePtr f = [] {
    auto r = std::make_shared<netfs::NetFileFeature>();
    r->IsLocal = true;
    r->RenameSupported = true;
    r->Hashes = {netfs::kHashMD5, netfs::kHashSHA1, netfs::kHashSHA256};
    r->MimeTypeFn = localNetFileMime;
    return r;
  }();
  return f;
}

std::shared_ptr<localNetFileSystem> NewLocalNetFileSystem(std::string top, std::string rootPath,
                                                          std::vector<std::string> linkRoots) {
  return std::make_shared<localNetFileSystem>(std::move(top), std::move(rootPath), std::move(linkRoots));
}

localNetFileSystem::localNetFileSystem(std::string top, std::string rootPath, std::vector<std::string> linkRoots)
    : top_(std::move(top)),
      rootPath_(std::move(rootPath)),
      linkRoots_(std::move(linkRoots)),
      root_(std::make_shared<const fs::RootDir>(top_)) {}

// The way in for operations that add, replace or remove a name. They get the opened parent
// directory and the last component, so a parent renamed meanwhile does not lead them elsewhere.
// rel, if wanted, receives the path below the top for messages and events. An empty rest means the
// top, which has no parent here and is refused.
Result<fs::BeneathDir> localNetFileSystem::parentOf(const std::string& path, std::string* last,
                                                    std::string* rel) const {
  auto r = NormalizeLocal(rootPath_, path);
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail("root path is readonly");
  if (rel != nullptr) *rel = *r;
  return root_->OpenParent(*r, last);
}

Result<std::pair<std::string, std::string>> localNetFileSystem::abs(const std::string& path) const {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  return std::make_pair(utils::RealPathNormalize(top_, *rel), *rel);
}

Status localNetFileSystem::CreateNetSymlink(const base::ContextPtr&, const std::string& path,
                                            const std::string& target) {
  std::string last, rel;
  auto d = parentOf(path, &last, &rel);
  if (!d) return Fail(d.error());
  // A link leads only to places inside the top, as the explorer's do, or
  // into one of the owner's other roots when they are known.
  auto slash = rel.find_last_of('/');
  // A relative target counts from the link's own directory, so that directory goes into the check:
  // for "a/b/link" it is "a/b", for "link" the empty string.
  if (auto ok = root_->CheckLinkTarget(slash == std::string::npos ? "" : rel.substr(0, slash), target); !ok) {
    // The other roots are asked only when the target was refused for leaving the top; a check that
    // failed for another reason stays a failure. Without link roots the first refusal is final.
    const bool elsewhere = ok.error().Is(fs::ErrOutsideRoot()) && !linkRoots_.empty() &&
                           CheckLinkAllowed(RsyncUser{"", linkRoots_}, root_->Label(rel), target).has_value();
    if (!elsewhere) return Fail(base::Error("symlink " + root_->Label(rel) + ": " + ok.error().Text(), ok.error()));
  }
  if (::symlinkat(target.c_str(), d->fd.Get(), last.c_str()) != 0) {
    return Fail(ErrnoError("symlink " + root_->Label(rel), errno));
  }
  return Ok();
}

Result<std::string> localNetFileSystem::HashNetFile(const base::ContextPtr&, const std::string& path,
                                                    const netfs::HashType& t) {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  auto h = t.New();
  if (!h) return Fail(netfs::ErrHashNotSupported());
  auto fd = root_->Open(*rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  OsFile f(fd->Release(), root_->Label(*rel));
  // Opened without waiting (a pipe without a writer reads as empty); reads
  // wait again as usual.
  ::fcntl(f.Fd(), F_SETFL, ::fcntl(f.Fd(), F_GETFL) & ~O_NONBLOCK);
  auto n = utils::CopyContext(base::Background(), *h, f, 0, 0);
  if (!n) return Fail(n.error());
  return h->HexSum();
}

Result<netfs::NetFileInfos> localNetFileSystem::ListNetFile(const base::ContextPtr&, const std::string& path) {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  auto d = root_->Open(*rel, O_RDONLY | O_DIRECTORY);
  if (!d) return Fail(d.error());
  // Link targets are not read here, so links appear with an empty Link() and one whose target
  // cannot be read stays in the list; ReaddirCtx on an open directory does read them.
  return listDir(d->Release(), root_, rootPath_, *rel, false);
}

Status localNetFileSystem::MakeNetDir(const base::ContextPtr&, const std::string& path, netfs::FileMode mode,
                                      base::TimePoint t) {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  if (auto s = root_->MkdirAll(*rel, mode & netfs::kModePerm); !s) return s;
  auto d = root_->Open(*rel, O_RDONLY | O_DIRECTORY);
  if (!d) return Fail(d.error());
  auto ns = t.time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::futimens(d->Get(), ts) != 0) return Fail(ErrnoError("chtimes " + root_->Label(*rel), errno));
  return Ok();
}

Result<netfs::NetFilePtr> localNetFileSystem::Open(const std::string& name) {
  return OpenNetFile(base::Background(), name);
}

Result<netfs::NetFilePtr> localNetFileSystem::OpenNetFile(const base::ContextPtr& ctx, const std::string& path) {
  auto f = OpenWebDavFile(ctx, path, O_RDONLY, 0);
  if (!f) return Fail(f.error());
  return netfs::NetFilePtr(std::move(*f));
}

Result<netfs::WebDavFilePtr> localNetFileSystem::OpenWebDavFile(const base::ContextPtr&, const std::string& path,
                                                                int flags, netfs::FileMode perm) {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  // Never waits in the open itself on a named pipe.
  auto fd = root_->Open(*rel, flags | O_NONBLOCK, perm & 07777);
  if (!fd) return Fail(fd.error());
  auto f = std::make_unique<OsFile>(fd->Release(), root_->Label(*rel));
  // O_NONBLOCK was only for the open. It is cleared unless the caller asked for it, starting from
  // the flags the descriptor really has; f owns the descriptor already, so the error return closes
  // it.
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(f->Fd(), F_GETFL);
    if (fl < 0 || ::fcntl(f->Fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return Fail(ErrnoError("fcntl " + f->Path(), errno));
    }
  }
  return netfs::WebDavFilePtr(std::make_unique<localNetFile>(std::move(f), root_, rootPath_, *rel));
}

Status localNetFileSystem::RemoveNetFile(const base::ContextPtr&, const std::string& path) {
  // The top itself is the root of a user's view (or the whole disk).
  std::string last, rel;
  auto d = parentOf(path, &last, &rel);
  if (!d) return Fail(d.error());
  const std::string label = root_->Label(rel);
  if (int e = fs::RemoveTreeAt(d->fd.Get(), last.c_str()); e != 0) return Fail(ErrnoError("remove " + label, e));
  file_event::PostEventPath(label);
  return Ok();
}

Status localNetFileSystem::Rename(const base::ContextPtr& ctx, const std::string& oldPath,
                                  const std::string& newPath) {
  return MoveNetFile(ctx, oldPath, newPath, fs::Replace::kYes);
}

Status localNetFileSystem::MoveNetFile(const base::ContextPtr&, const std::string& from, const std::string& to,
                                       fs::Replace replace) {
  std::string a, b, ra, rb;
  auto da = parentOf(from, &a, &ra);
  if (!da) return Fail(da.error());
  auto db = parentOf(to, &b, &rb);
  if (!db) return Fail(db.error());
  // Both parents are opened before anything is moved, so a bad path on either side fails with
  // nothing changed. The event names the destination.
  if (auto s = listdrive::MoveAt({da->fd.Get(), a, da->label}, {db->fd.Get(), b, db->label}, replace); !s) return s;
  file_event::PostEventPath(root_->Label(rb));
  return Ok();
}

Status localNetFileSystem::CopyNetFile(const base::ContextPtr&, const std::string& from, const std::string& to,
                                       fs::Replace replace) {
  std::string a, b, ra, rb;
  auto da = parentOf(from, &a, &ra);
  if (!da) return Fail(da.error());
  auto db = parentOf(to, &b, &rb);
  if (!db) return Fail(db.error());
  auto s = listdrive::CopyAt({da->fd.Get(), a, da->label}, {db->fd.Get(), b, db->label}, replace);
  // ErrSkipped still posts the event, unlike other errors, and is then returned to the caller like
  // them.
  if (s || s.error().Is(fs::ErrSkipped())) file_event::PostEventPath(root_->Label(rb));
  return s;
}

Result<fs::BeneathDir> localNetFileSystem::OpenNetParent(const std::string& path, bool makeParents,
                                                        std::string* last) {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) return Fail("root path is readonly");
  // Only the directories above the last name are created: for "a/b/c" that is "a/b", while a name
  // directly below the top has none to create.
  if (makeParents) {
    std::string dir, name;
    if (fs::SplitBeneath(*rel, &dir, &name) && !dir.empty()) {
      if (auto m = root_->MkdirAll(dir, 0777); !m) return Fail(m.error());
    }
  }
  return root_->OpenParent(*rel, last);
}

Status localNetFileSystem::InstallNetFile(const base::ContextPtr&, const std::string& tmp, const std::string& path,
                                          fs::Replace replace) {
  std::string a, b, ra, rb;
  auto d = parentOf(path, &b, &rb);
  if (!d) return Fail(d.error());
  auto t = NormalizeLocal(rootPath_, tmp);
  if (!t) return Fail(t.error());
  std::string tdir;
  if (!fs::SplitBeneath(*t, &tdir, &a) || a.empty()) return Fail(ErrnoError("open " + root_->Label(*t), EINVAL));
  std::string pdir, plast;
  fs::SplitBeneath(rb, &pdir, &plast);
  // InstallAt gets a single directory descriptor and two names, so both must lie in the same
  // directory: "docs/a.syn" can become "docs/a" but not "music/a". EXDEV is what rename reports
  // across file systems.
  if (tdir != pdir) return Fail(ErrnoError("rename " + root_->Label(*t) + " " + root_->Label(rb), EXDEV));
  if (auto s = fs::InstallAt(d->fd.Get(), d->label, -1, a, b, replace); !s) return s;
  file_event::PostEventPath(root_->Label(rb));
  return Ok();
}

Result<netfs::NetFileInfoPtr> localNetFileSystem::StatNetFile(const base::ContextPtr&, const std::string& path) {
  auto rel = NormalizeLocal(rootPath_, path);
  if (!rel) return Fail(rel.error());
  struct stat st;
  if (rel->empty()) {
    // The top has no parent to look it up in, so it is opened itself; O_PATH is enough for fstat
    // and needs no read permission on the directory.
    auto d = root_->Open("", O_PATH | O_DIRECTORY);
    if (!d) return Fail(d.error());
    if (::fstat(d->Get(), &st) != 0) return Fail(ErrnoError("lstat " + top_, errno));
    return netfs::NetFileInfoPtr(std::make_shared<localNetFileInfo>(st, baseName(top_), root_, rootPath_, "", ""));
  }
  std::string last;
  auto d = root_->OpenParent(*rel, &last);
  if (!d) return Fail(d.error());
  const std::string label = root_->Label(*rel);
  if (::fstatat(d->fd.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat " + label, errno));
  }
  return netfs::NetFileInfoPtr(std::make_shared<localNetFileInfo>(st, last, root_, rootPath_, *rel, ""));
}

Result<std::string> localNetFileSystem::ToAbs(const std::vector<std::string>& parts) {
  std::string joined;
  // The parts "a" and "b" become "a/b"; empty parts at the front add no slash. The joined path
  // must begin with rootPath like any other, or abs refuses it.
  for (const auto& p : parts) joined = joined.empty() ? p : joined + "/" + p;
  auto a = abs(joined);
  if (!a) return Fail(a.error());
  return a->first;
}

Status localNetFileSystem::UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool,
                                         netfs::NetFileSystem*, const netfs::NetFileInfoPtr& srcInfo,
                                         base::Reader& r) {
  std::string last, rel;
  auto d = parentOf(path, &last, &rel);
  if (!d) return Fail(d.error());
  const std::string p = root_->Label(rel);
  struct stat st;
  // Not following links makes a dangling link count as taken too. This check spares the transfer;
  // the Install below, with kNo, is what decides if the name appears in between.
  if (::fstatat(d->fd.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ErrnoError("open " + p, EEXIST));
  // One writer per destination; a ".syn" file nobody claims is a leftover.
  auto claim = ClaimDest(p);
  // The claim has to come before the unlink: otherwise a second upload to the same destination
  // would delete the temporary file the first is still writing.
  if (!claim) return Fail(claim.error());
  const std::string tmp = last + ".syn";
  (void)::unlinkat(d->fd.Get(), tmp.c_str(), 0);
  unsigned mode = srcInfo ? (srcInfo->Mode() & netfs::kModePerm) : 0644;
  auto f = fs::PendingFile::Create(d->fd.Get(), d->label, last, mode, tmp);
  if (!f) return Fail(f.error());
  auto n = utils::CopyContext(ctx, *f, r, 0, 0);
  if (!n) return Fail(n.error());
  // A source size of -1 means unknown and is not checked. Otherwise 60 bytes received for an
  // announced 100 end the upload before Install, so the name does not show a partial file.
  if (srcInfo && srcInfo->Size() != -1 && *n != srcInfo->Size()) return Fail(base::Error("size not match"));
  // Set before Install, so the file already has its time when it appears under its name. A failure
  // here is ignored and the upload goes on.
  if (srcInfo && srcInfo->ModTime() != base::TimePoint{}) (void)SetFdTimes(f->Fd(), srcInfo->ModTime());
  // Never replaces what appeared at the name meanwhile.
  if (auto s = f->Install(fs::Replace::kNo); !s) return s;
  file_event::PostEventPath(p);
  return Ok();
}

// Judges the type from the first bytes alone, taken with a single read. Failing to open or read
// gives the empty string rather than an error.
std::string localNetFileMime(const base::ContextPtr& ctx, netfs::NetFileSystem& fs, const std::string& path) {
  auto f = fs.OpenNetFile(ctx, path);
  if (!f) return "";
  std::string buf(kSniffLen512, '\0');
  auto n = (*f)->Read(buf);
  (void)(*f)->Close();
  if (!n) return "";
  // Cuts off the NUL padding left by a short read; otherwise a text of 5 bytes would be sniffed
  // with zero bytes behind it and could pass for binary.
  buf.resize(*n);
  return DetectContentType(buf);
}

}  // namespace quillora::easyrsync
