/*
 * Opens files and folders below a root directory so that neither ".." nor a symbolic link can lead
 * the lookup out of it. RootDir holds a descriptor of the root, and its other operations go
 * through Open, which asks the kernel's openat2 first and falls back to a walk done element by
 * element. Callers get descriptors rather than checked path strings, so a folder renamed or
 * swapped afterwards cannot redirect later work. The cached root is guarded by a mutex and shared
 * by reference count; the openat2 switch is one atomic for the whole process.
 */
#include "lib/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "lib/base/path.h"

namespace quillora::fs {
namespace {

using base::ErrnoError;
using base::Fail;

constexpr int kMaxLinks = 40;  // the system's own limit on links in one lookup
// Retries allowed in one walk when entries change between being looked at and being opened. It
// bounds the loop if another process keeps swapping a file and a link.
constexpr int kMaxRaces = 100;

// Set after the kernel answers ENOSYS, or through SetOpenat2, so that later opens go straight to
// the walk.
std::atomic<bool> noOpenat2{false};

// Elements of rel without "" and "."; rel with a NUL byte gives false.
bool Elements(std::string_view rel, std::deque<std::string>* out) {
  // The system calls take C strings and would silently stop at a NUL, so the name opened would
  // differ from the name checked.
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view e = rel.substr(i, j - i);
    // ".." is kept, since what it means depends on the folders and links before it: "a//./../b"
    // gives a, .. and b.
    if (!e.empty() && e != ".") out->emplace_back(e);
    i = j + 1;
  }
  return true;
}

// A second descriptor for the same folder, which a UniqueFd can close without closing the root's
// own.
int Dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

const base::Error& ErrOutsideRoot() {
  // Wraps the permission error, so callers that only know that kind can still classify it. The
  // object is never destroyed and stays valid during program exit.
  static const auto* e = new base::Error("path leads out of its root", base::ErrPermission());
  return *e;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Turning it on also clears what an earlier ENOSYS recorded, so the next Open tries the call
// again.
void SetOpenat2(bool on) { noOpenat2.store(!on); }

// Splits "a/./b//c" into the folder "a/b" and the last element "c". For the root itself both come
// back empty with true; last may be "..", which the caller has to handle.
bool SplitBeneath(std::string_view rel, std::string* dir, std::string* last) {
  std::deque<std::string> e;
  if (!Elements(rel, &e)) return false;
  last->clear();
  dir->clear();
  if (e.empty()) return true;
  *last = std::move(e.back());
  e.pop_back();
  for (auto& x : e) {
    if (!dir->empty()) *dir += '/';
    *dir += x;
  }
  return true;
}

// One opening of the root: the descriptor with the identity and real path that belong to it. It is
// shared, so a call still using an old root keeps its descriptor open after root() has moved on to
// a new one.
struct RootDir::Opened {
  UniqueFd fd;
  std::string real;  // the real path of the folder when it was opened
  dev_t dev = 0;
  ino_t ino = 0;
};

RootDir::RootDir(std::string path) : path_(base::CleanPath(path)) {}

// Takes over a descriptor that is already open; label serves for messages and for matching
// absolute links. This root is fixed: the path is never looked up again. An invalid descriptor is
// accepted here and reported as EBADF by root().
RootDir::RootDir(UniqueFd dir, std::string label) : path_(base::CleanPath(label)), fixed_(true) {
  auto o = std::make_shared<Opened>();
  struct stat st {};
  if (dir && ::fstat(dir.Get(), &st) == 0) {
    o->dev = st.st_dev;
    o->ino = st.st_ino;
  }
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(dir.Get());
  ssize_t n = dir ? ::readlink(proc.c_str(), buf, sizeof buf) : -1;
  // readlink does not terminate its result, so the length has to be passed on. Without a link to
  // read, the label stands in for the real path.
  o->real = n > 0 ? std::string(buf, static_cast<size_t>(n)) : path_;
  o->fd = std::move(dir);
  open_ = std::move(o);
}

std::string RootDir::Label(std::string_view rel) const {
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty() || rel == ".") return path_;
  return path_ == "/" ? "/" + std::string(rel) : path_ + "/" + std::string(rel);
}

base::Result<std::shared_ptr<const RootDir::Opened>> RootDir::root() const {
  if (fixed_) {
    if (!open_->fd) return Fail(ErrnoError("open " + path_, EBADF));
    return open_;
  }
  struct stat st;
  const bool there = ::stat(path_.c_str(), &st) == 0;
  std::lock_guard lk(mu_);
  // The path is looked up on each call and compared by device and inode. If the folder was deleted
  // and made anew, or another one was mounted there, the cached descriptor would still point at
  // the old one, so it is opened again.
  if (open_ && there && open_->dev == st.st_dev && open_->ino == st.st_ino) return open_;
  auto o = std::make_shared<Opened>();
  // The root's own path is the user's setting and is followed as given.
  o->fd = UniqueFd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!o->fd) return Fail(ErrnoError("open " + path_, errno));
  struct stat os;
  // The identity is taken from the opened descriptor, not from the stat above, because the path
  // may have changed hands in between.
  if (::fstat(o->fd.Get(), &os) != 0) return Fail(ErrnoError("stat " + path_, errno));
  o->dev = os.st_dev;
  o->ino = os.st_ino;
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(o->fd.Get());
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  o->real = n > 0 ? std::string(buf, static_cast<size_t>(n)) : path_;
  open_ = std::move(o);
  return open_;
}

namespace {

// The element-by-element lookup: each folder opened relative to the one
// before with O_NOFOLLOW, each link read and its target walked in its
// place, ".." taken back along the folders walked, never above the root.
base::Result<UniqueFd> Walk(int rootFd, const std::string& real, const std::string& given, const std::string& label,
                            std::string_view rel, int flags, unsigned mode) {
  // Example with root /r and a link l in a pointing to ../b: for "a/l/f", a is opened and /r goes
  // on up; l is replaced by its target, leaving "..", b, f; ".." takes /r back; then b is opened
  // and f in it.
  std::deque<std::string> todo;
  if (!Elements(rel, &todo)) return Fail(ErrnoError("open " + label, EINVAL));
  // An exclusive create must fail on an existing link instead of creating its target, so the last
  // element is not followed then, just as with O_NOFOLLOW.
  const bool followLast = (flags & O_NOFOLLOW) == 0 && !((flags & O_CREAT) && (flags & O_EXCL));
  std::vector<UniqueFd> up;  // the folders walked through, cur's parents
  UniqueFd cur(Dup(rootFd));
  if (!cur) return Fail(ErrnoError("open " + label, errno));
  int links = 0, races = 0;
  auto fail = [&](int e) { return Fail(ErrnoError("open " + label, e)); };
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // With no parent on record cur is the root, so another ".." would leave it. The kernel is
      // never asked to resolve ".." here.
      if (up.empty()) return Fail(ErrOutsideRoot());
      cur = std::move(up.back());
      up.pop_back();
      continue;
    }
    const bool last = todo.empty();
    if (!last || followLast) {
      struct stat st;
      // A failed lookup is not reported here; the open further down meets the same condition and
      // returns its error.
      if (::fstatat(cur.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // Counted over the whole walk, so links that point at each other end in ELOOP: 40 are
        // followed and the next one fails.
        if (++links > kMaxLinks) return fail(ELOOP);
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(cur.Get(), name.c_str(), buf, sizeof buf);
        if (n < 0) {
          if (errno == EINVAL && ++races < kMaxRaces) {  // no longer a link
            todo.push_front(std::move(name));
            continue;
          }
          return fail(errno);
        }
        std::string_view target(buf, static_cast<size_t>(n));
        std::deque<std::string> t;
        if (!Elements(target, &t)) return fail(EINVAL);
        if (target.starts_with('/')) {
          // An absolute link stays inside only when it names a place in the
          // root, by its real path or by the path the root was given as.
          std::string clean = base::CleanPath(target);
          std::string_view rest;
          bool inside = false;
          for (const std::string* r : {&real, &given}) {
            if (*r == "/") {
              rest = std::string_view(clean).substr(1);
              inside = true;
            } else if (clean == *r) {
              rest = {};
              // The slash after the prefix matters: with root /r, the target /r/x is inside but
              // /r2/x is not.
              inside = true;
            } else if (clean.size() > r->size() && clean.starts_with(*r) && clean[r->size()] == '/') {
              rest = std::string_view(clean).substr(r->size() + 1);
              inside = true;
            }
            if (inside) break;
          }
          if (!inside) return Fail(ErrOutsideRoot());
          t.clear();
          Elements(rest, &t);
          // An absolute target starts over at the root, so the folders walked so far no longer
          // count as parents.
          up.clear();
          cur = UniqueFd(Dup(rootFd));
          if (!cur) return fail(errno);
        }
        // Pushed in reverse so that the target's elements stand in their own order ahead of what
        // was still to be walked.
        for (auto it = t.rbegin(); it != t.rend(); ++it) todo.push_front(std::move(*it));
        continue;
      }
    }
    if (!last) {
      // O_NOFOLLOW makes the open fail if the folder has become a link since the check, and O_PATH
      // needs no read permission on the folders passed through.
      int fd = ::openat(cur.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        struct stat st;
        // Made a link since it was looked at: look again.
        if ((e == ENOTDIR || e == ELOOP) && ::fstatat(cur.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && ++races < kMaxRaces) {
          todo.push_front(std::move(name));
          continue;
        }
        return fail(e);
      }
      up.push_back(std::move(cur));
      cur = UniqueFd(fd);
      continue;
    }
    // O_NOFOLLOW is added even when links are to be followed: the link case was handled above, so
    // ELOOP here means the entry changed, and it is looked at again.
    int fd = ::openat(cur.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      int e = errno;
      if (e == ELOOP && followLast && ++races < kMaxRaces) {
        todo.push_front(std::move(name));
        continue;
      }
      return fail(e);
    }
    return UniqueFd(fd);
  }
  // The root itself, or a folder reached by ".." or a link.
  if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
  // The folder exists already, so the creating flags are dropped; kept, O_CREAT would make the
  // kernel refuse a directory. An access mode for writing still fails.
  int fd = ::openat(cur.Get(), ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

}  // namespace

base::Result<UniqueFd> RootDir::Open(std::string_view rel, int flags, unsigned mode) const {
  auto r = root();
  if (!r) return Fail(r.error());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty()) rel = ".";
  if (rel.find('\0') != std::string_view::npos) return Fail(ErrnoError("open " + Label(rel), EINVAL));
  const std::string relPath(rel);
  const int rootFd = (*r)->fd.Get();
  if ((*r)->real == "/") {
    // Nothing lies outside the whole disk.
    int fd = ::openat(rootFd, relPath.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(ErrnoError("open " + Label(rel), errno));
    return UniqueFd(fd);
  }
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode when nothing is to be created. O_TMPFILE contains the O_DIRECTORY
    // bit, so all its bits are compared; a plain test would take every folder open for a temporary
    // file.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootFd, relPath.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int e = errno;
    // ENOSYS will not change and is remembered. EPERM and E2BIG send just this call to the walk,
    // which then finds any real permission error by itself.
    if (e == ENOSYS || e == EPERM || e == E2BIG) {
      if (e == ENOSYS) noOpenat2.store(true);
    } else if (e != EXDEV && e != EAGAIN && e != ELOOP) {
      return Fail(ErrnoError("open " + Label(rel), e));
    }
    // A link that leads out, or an absolute one that may name a place in
    // the root: the walk decides.
  }
  return Walk(rootFd, (*r)->real, path_, Label(rel), rel, flags, mode);
}

base::Result<BeneathDir> RootDir::OpenDir(std::string_view rel) const {
  auto fd = Open(rel, O_RDONLY | O_DIRECTORY);
  // A folder that may be entered but not read still serves as the base for calls relative to it,
  // although it cannot be listed through this descriptor.
  if (!fd && fd.error().Is(base::ErrPermission())) fd = Open(rel, O_PATH | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  return BeneathDir{std::move(*fd), Label(rel)};
}

base::Result<BeneathDir> RootDir::OpenParent(std::string_view rel, std::string* last) const {
  std::string dir;
  if (!SplitBeneath(rel, &dir, last)) return Fail(ErrnoError("open " + Label(rel), EINVAL));
  // The root has no entry name inside itself, and ".." names no entry that could be made or
  // removed, so neither has a usable parent here.
  if (last->empty() || *last == "..") return Fail(ErrnoError("open " + Label(rel), EINVAL));
  return OpenDir(dir);
}

}  // namespace quillora::fs

namespace quillora::fs {

// Turns an open descriptor back into a path relative to the root by reading its link under /proc.
// The result has all links resolved; the root itself gives an empty string.
base::Result<std::string> RootDir::RelOf(int fd) const {
  auto r = root();
  if (!r) return Fail(r.error());
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0) return Fail(ErrnoError("readlink " + proc, errno));
  std::string p(buf, static_cast<size_t>(n));
  const std::string& real = (*r)->real;
  if (p == real) return std::string();
  if (real == "/") return p.substr(1);
  if (p.size() > real.size() && p.starts_with(real) && p[real.size()] == '/') return p.substr(real.size() + 1);
  return Fail(ErrOutsideRoot());
}

// Decides whether a link placed in dirRel may point to target. The target is first reduced to a
// path below the root, then whatever part of it exists is opened to see where its own links lead.
// A target that does not exist yet is allowed.
base::Status RootDir::CheckLinkTarget(std::string_view dirRel, std::string_view target) const {
  auto r = root();
  if (!r) return Fail(r.error());
  if (target.empty() || target.find('\0') != std::string_view::npos) return Fail(ErrnoError("symlink", EINVAL));
  std::string rel;
  if (target.starts_with('/')) {
    std::string clean = base::CleanPath(target);
    bool inside = false;
    for (const std::string* p : {&(*r)->real, &path_}) {
      if (*p == "/" ) {
        rel = clean.substr(1);
      } else if (clean == *p) {
        rel.clear();
      } else if (clean.size() > p->size() && clean.starts_with(*p) && clean[p->size()] == '/') {
        rel = clean.substr(p->size() + 1);
      } else {
        continue;
      }
      inside = true;
      break;
    }
    if (!inside) return Fail(ErrOutsideRoot());
  } else {
    // Read from the folder's real place, as the system reads it; ".." may
    // not climb above the root.
    auto here = Open(dirRel, O_PATH | O_DIRECTORY);
    if (!here) return Fail(here.error());
    auto phys = RelOf(here->Get());
    if (!phys) return Fail(phys.error());
    std::deque<std::string> elems, out;
    // With the folder at "a", the target "../b" gives a, .., b and so "b", while "../../b" finds
    // nothing left to take back and is refused.
    Elements(*phys, &elems);
    Elements(target, &elems);
    for (auto& e : elems) {
      if (e != "..") {
        out.push_back(std::move(e));
      } else if (out.empty()) {
        return Fail(ErrOutsideRoot());
      } else {
        out.pop_back();
      }
    }
    for (auto& e : out) rel += (rel.empty() ? "" : "/") + e;
  }
  // The part that exists, with its links, must stay inside too.
  for (std::string p = rel;;) {
    // Shortens from the end until something opens: for "a/b/c" it tries that, then "a/b", "a" and
    // the root. Only an error for leading outside refuses the target; a missing element just means
    // trying its parent.
    auto fd = Open(p, O_PATH);
    if (fd) return base::Ok();
    if (fd.error().Is(ErrOutsideRoot())) return Fail(fd.error());
    if (p.empty()) return base::Ok();
    auto slash = p.find_last_of('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
  }
}

// Makes each missing folder in turn, relative to a descriptor of its parent. Elements are not
// reduced first, so "a/../b" makes a as well as b. An empty rel returns success without looking at
// the root.
base::Status RootDir::MkdirAll(std::string_view rel, unsigned mode) const {
  std::deque<std::string> elems;
  if (!Elements(rel, &elems)) return Fail(ErrnoError("mkdir " + Label(rel), EINVAL));
  std::string prefix;
  for (const auto& e : elems) {
    std::string parent = prefix;
    prefix = prefix.empty() ? e : prefix + "/" + e;
    auto there = Open(prefix, O_PATH | O_DIRECTORY);
    if (there) continue;
    if (!there.error().Is(base::ErrNotExist())) return Fail(there.error());
    auto dir = OpenDir(parent);
    if (!dir) return Fail(dir.error());
    // EEXIST is no failure, since someone else may have made the folder in the meantime.
    if (::mkdirat(dir->fd.Get(), e.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + Label(prefix), errno));
    }
    // Opened again because the entry behind EEXIST may be a plain file or a link that leads out;
    // going on needs a folder inside the root.
    if (auto again = Open(prefix, O_PATH | O_DIRECTORY); !again) return Fail(again.error());
  }
  return base::Ok();
}

}  // namespace quillora::fs
