#include "device/explorer_changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "device/explorer.h"
#include "device/localjobs.h"
#include "device/recycle.h"
#include "easyrsync/localfs.h"
#include "easyrsync/server.h"
#include "file_event/eventpath.h"
#include "lib/base/path.h"
#include "lib/base/viewreader.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/beneath.h"
#include "lib/fs/install.h"
#include "lib/listdrive/copy.h"
#include "utils/realpath.h"
#include "utils/timetext.h"

namespace quillora::device {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeSticky = 1u << 20;

// The permission bits and the set-user-id, set-group-id and sticky flags of
// a mode word as the system's mode.
mode_t sysMode(uint32_t mode) {
  mode_t m = mode & 0777;
  if (mode & kModeSetuid) m |= S_ISUID;
  if (mode & kModeSetgid) m |= S_ISGID;
  if (mode & kModeSticky) m |= S_ISVTX;
  return m;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// a joined with b as a slash path, cleaned.
std::string joinSlash(std::string_view a, std::string_view b) {
  std::string p(a);
  p += '/';
  p += b;
  return base::CleanPath(p);
}

// The target of each source: one source may take new_name, several keep
// their base names.
std::vector<std::string> targetsOf(const std::vector<std::string>& sources, const std::string& dst,
                                   std::string_view new_name) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    std::string name = sources.size() == 1 && !new_name.empty() ? std::string(new_name) : baseName(s);
    out.push_back(dst + "/" + name);
  }
  return out;
}

// p with every link of its existing part followed; the part that does not
// exist yet is appended as it is.
std::string realPath(const std::string& p) {
  std::string head = p;
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string r = buf;
      if (!tail.empty()) r = r == "/" ? tail : r + tail;
      return base::CleanPath(r);
    }
    if (head.empty() || head == "/" || head == ".") return base::CleanPath(p);
    auto slash = head.find_last_of('/');
    if (slash == std::string::npos) return base::CleanPath(p);
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool inside(std::string_view p, std::string_view dir) {
  if (dir == "/") return true;
  return p == dir || (p.starts_with(dir) && p.size() > dir.size() && p[dir.size()] == '/');
}

// The refusals of a copy of source to target: onto itself (the same
// cleaned path, or the same file through another name) and into its own
// tree, both judged on real paths.
Status copyCheck(const std::string& source, const std::string& target) {
  if (base::CleanPath(source) == base::CleanPath(target)) return Fail("cannot copy the file to itself");
  struct stat a, b;
  if (::stat(source.c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return Fail("cannot copy the file to itself");
  }
  std::string rs = realPath(source);
  std::string rt = realPath(dirName(target)) + "/" + baseName(target);
  if (rs == base::CleanPath(rt)) return Fail("cannot copy the file to itself");
  if (inside(base::CleanPath(rt), rs)) return Fail("cannot copy parent dir to sub dir");
  return Ok();
}

base::TimePoint modTime(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A device path's entry with its folder opened from its root: no link or
// folder swapped for a link on the way leads out of the root, whenever it
// appears ("forbidden" then). makeParents first makes its missing folders.
struct Beneath {
  fs::BeneathDir dir;
  std::string name;
  listdrive::Entry Entry() const { return listdrive::Entry{dir.fd.Get(), name, dir.label}; }
  std::string Path() const { return Entry().Path(); }
};

// The roots of the explorer the caller of ctx may reach (absolute paths).
std::vector<std::string> reachableRoots(const DeviceExplorer& ex, const base::ContextPtr& ctx) {
  std::vector<std::string> out;
  for (const auto& [name, r] : ex.rootPaths_) {
    if (!r.AbsPath.empty() && ex.checkRootAccess(ctx, name)) out.push_back(r.AbsPath);
  }
  return out;
}

// ctx with the caller's roots for the local jobs.
base::ContextPtr withRoots(const DeviceExplorer& ex, const base::ContextPtr& ctx) {
  return WithCallerRoots(ctx, reachableRoots(ex, ctx));
}

// The root of the caller's roots a device path lands in (the root it names
// or, where a link of its folders leads into another of the caller's
// roots, that one) and the path below it; "forbidden" when it lands in
// none.
struct Located {
  std::shared_ptr<const fs::RootDir> root;
  std::string rel;
};

base::Error refused(const base::Error& e) { return e.Is(fs::ErrOutsideRoot()) ? api::ErrForbidden() : e; }

Result<Located> locate(const DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path) {
  auto s = ex.splitClean(ctx, path);
  if (!s) return Fail(s.error());
  if (s->root.empty() || s->root == "/") return Fail(api::ErrNotSupported());
  const auto* r = ex.root(s->root);
  if (r == nullptr) return Fail(base::ErrNotExist());
  std::string rest = base::CleanPath("/" + s->rest);
  if (rest == "/") return Fail(api::ErrNotSupported());
  easyrsync::RsyncUser user{"", reachableRoots(ex, ctx)};
  auto where = easyrsync::LocateDest(&user, base::CleanPath(r->AbsPath + rest));
  if (!where) return Fail(api::ErrForbidden());
  if (where->rel.empty()) return Fail(api::ErrNotSupported());
  return Located{std::move(where->root), std::move(where->rel)};
}

// The entry a device path names with its folder opened from the root it
// lands in (see locate); makeParents first makes its missing folders.
Result<Beneath> beneath(const DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path,
                        bool makeParents = false) {
  // Nearly always the folder lies in the root the path names and opens
  // from the explorer's opened root at once; locate's real paths of every
  // reachable root are needed only where that fails (a link on the way
  // into another root, a folder still to be made, an error to report).
  if (auto s = ex.splitClean(ctx, path); s && !s->root.empty() && s->root != "/") {
    if (auto rd = ex.rootDir(s->root)) {
      std::string rel = base::CleanPath("/" + s->rest).substr(1);
      Beneath b;
      if (!rel.empty()) {
        if (auto d = rd->OpenParent(rel, &b.name)) {
          b.dir = std::move(*d);
          return b;
        }
      }
    }
  }
  auto where = locate(ex, ctx, path);
  if (!where) return Fail(where.error());
  const fs::RootDir& root = *where->root;
  if (makeParents) {
    auto slash = where->rel.find_last_of('/');
    if (slash != std::string::npos) {
      if (auto m = root.MkdirAll(where->rel.substr(0, slash), 0777); !m) return Fail(refused(m.error()));
    }
  }
  Beneath b;
  auto d = root.OpenParent(where->rel, &b.name);
  if (!d) return Fail(refused(d.error()));
  b.dir = std::move(*d);
  return b;
}

// rel below root opened with flags, links followed inside the root; where
// one leads out of it into another of roots (the caller's), what it leads
// to is opened from that root, and *landed set to it. A link that leads out
// of all of them gives ErrOutsideRoot.
Result<fs::UniqueFd> openFollowing(const fs::RootDir& root, const std::string& rel, int flags,
                                   const std::vector<std::string>& roots,
                                   std::shared_ptr<const fs::RootDir>* landed = nullptr) {
  auto fd = root.Open(rel, flags);
  if (!fd && fd.error().Is(fs::ErrOutsideRoot())) {
    char real[PATH_MAX];
    if (::realpath(root.Label(rel).c_str(), real) != nullptr) {
      easyrsync::RsyncUser user{"", roots};
      if (auto w = easyrsync::LocateDest(&user, real); w) {
        fd = w->root->Open(w->rel, flags);
        if (landed != nullptr) *landed = w->root;
      }
    }
  }
  return fd;
}

// chmod of what rel leads to (links followed inside the root) and, when
// rel itself is a folder, of everything below it in name order without
// descending through links; the first failure stops the walk.
Status chmodBeneath(const fs::RootDir& root, const std::string& rel, mode_t m, bool recursive,
                    const std::vector<std::string>& roots) {
  auto fd = openFollowing(root, rel, O_PATH, roots);
  if (!fd) return Fail(refused(fd.error()));
  // The opened entry itself, whatever its path names now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd->Get());
  if (::chmod(self.c_str(), m) != 0) return Fail(ErrnoError("chmod " + root.Label(rel), errno));
  if (!recursive) return Ok();
  std::string name;
  auto parent = root.OpenParent(rel, &name);
  if (!parent) return Fail(refused(parent.error()));
  struct stat st;
  if (::fstatat(parent->fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat " + root.Label(rel), errno));
  }
  if (!S_ISDIR(st.st_mode)) return Ok();
  int dfd = ::openat(parent->fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return Fail(ErrnoError("open " + root.Label(rel), errno));
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return Fail(ErrnoError("open " + root.Label(rel), errno));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto s = chmodBeneath(root, rel + "/" + n, m, true, roots); !s) return s;
  }
  return Ok();
}

}  // namespace

Result<LandedFile> OpenLanded(const DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view root_name,
                              std::string_view rest, int flags, std::string_view op) {
  auto rd = ex.rootDir(root_name);
  if (rd == nullptr) return Fail(base::ErrNotExist());
  std::string rel = base::CleanPath("/" + std::string(rest)).substr(1);
  LandedFile out{{}, rd, rd->Label(rel)};
  auto fd = rd->Open(rel, flags);
  if (!fd && fd.error().Is(fs::ErrOutsideRoot())) {
    // A link on the way leads out of this root: into another of the
    // caller's roots, where it is opened from that root, or out of all.
    const auto roots = reachableRoots(ex, ctx);
    easyrsync::RsyncUser user{"", roots};
    if (auto where = easyrsync::LocateDest(&user, out.label); where) {
      out.root = where->root;
      fd = openFollowing(*where->root, where->rel, flags, roots, &out.root);
    }
  }
  if (!fd) {
    const base::Error& e = fd.error();
    if (e.Is(fs::ErrOutsideRoot())) return Fail(api::ErrForbidden());
    if (op == "open" || !e.Text().starts_with("open ")) return Fail(e);
    // The same failure under the caller's name for what it did.
    std::string text = std::string(op) + e.Text().substr(4);
    return Fail(e.Unwrap() != nullptr ? base::Error(std::move(text), *e.Unwrap()) : base::Error(std::move(text)));
  }
  out.fd = std::move(*fd);
  return out;
}

bool IsSafeNewName(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view e = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (e.empty() || e == "." || e == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// The folder of a bin place (dir, absolute, in the bin of path's root)
// and its missing parents, made from the opened root: a bin that is a link
// leading out of the root is refused.
Status makeBinFolder(const DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path,
                     const std::string& dir) {
  auto sp = ex.splitClean(ctx, path);
  if (!sp) return Fail(sp.error());
  auto rd = ex.rootDir(sp->root);
  if (rd == nullptr) return Fail(base::ErrNotExist());
  const std::string top = rd->Path() == "/" ? "/" : rd->Path() + "/";
  if (!dir.starts_with(top)) return Fail(api::ErrForbidden());
  if (auto m = rd->MkdirAll(dir.substr(top.size()), 0777); !m) return Fail(refused(m.error()));
  return Ok();
}

// The bin's view of an explorer for one request.
RecycleEnv recycleEnv(const DeviceExplorer& ex, const base::ContextPtr& ctx) {
  RecycleEnv env{ex.deviceId_, &ex.rootPaths_, ex.recycles_.empty() ? nullptr : &ex.recycles_, ex.localNetfs_};
  env.reachable = [&ex, ctx](std::string_view root) { return ex.checkRootAccess(ctx, root).has_value(); };
  return env;
}

}  // namespace

Result<api::FileJobKeys> DeviceExplorer::Move(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                              std::string_view destination, std::string_view new_name, bool direct) {
  if (!new_name.empty() && !IsSafeNewName(new_name)) return Fail(api::ErrForbidden());
  auto sources = toAbsPaths(ctx, paths);
  if (!sources) return Fail(sources.error());
  auto dst = toAbsPath(ctx, destination);
  if (!dst) {
    if (dst.error().Is(api::ErrDeviceNotMatched())) {
      return app_.Rsync(ctx, paths, destination, new_name, "move", userUUID_, direct);
    }
    return Fail(dst.error());
  }
  if (!direct) {
    return app_.LocalMove(withRoots(*this, ctx), *sources, *dst, base::CleanPath(destination), new_name);
  }
  Status first = Ok();
  auto targets = targetsOf(paths, base::CleanPath(destination), new_name);
  for (size_t i = 0; i < sources->size(); ++i) {
    auto from = beneath(*this, ctx, paths[i]);
    auto to = from ? beneath(*this, ctx, targets[i], true) : Result<Beneath>(Fail(from.error()));
    Status r = !from ? Fail(from.error()) : !to ? Fail(to.error()) : Ok();
    if (r) r = listdrive::MoveAt(from->Entry(), to->Entry(), fs::Replace::kYes);
    if (r) {
      file_event::PostEventPath(to->Path());
    } else if (first) {
      first = r;
    }
  }
  if (!first) return Fail(first.error());
  return api::FileJobKeys{};
}

Result<api::FileJobKeys> DeviceExplorer::Copy(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                              std::string_view destination, std::string_view new_name, bool direct) {
  if (!new_name.empty() && !IsSafeNewName(new_name)) return Fail(api::ErrForbidden());
  auto dst = toAbsPath(ctx, destination);
  if (!dst) {
    if (dst.error().Is(api::ErrDeviceNotMatched())) {
      // The sources are not resolved here, but a caller still reaches only
      // the roots of this device it may reach.
      for (const auto& p : paths) {
        auto s = splitClean(ctx, p);
        if (!s && s.error().Is(base::ErrNotExist())) return Fail(s.error());
      }
      return app_.Rsync(ctx, paths, destination, new_name, "copy", userUUID_, direct);
    }
    return Fail(dst.error());
  }
  auto sources = toAbsPaths(ctx, paths);
  if (!sources) return Fail(sources.error());
  auto targets = targetsOf(*sources, *dst, new_name);
  if (!direct) {
    // A copy onto itself would have the job truncate its own source; refuse
    // it before any job starts.
    for (size_t i = 0; i < sources->size(); ++i) {
      if (auto c = copyCheck((*sources)[i], targets[i]); !c) return Fail(c.error());
    }
    return app_.LocalCopy(withRoots(*this, ctx), *sources, *dst, base::CleanPath(destination), new_name);
  }
  Status first = Ok();
  const auto named = targetsOf(paths, base::CleanPath(destination), new_name);
  for (size_t i = 0; i < sources->size(); ++i) {
    auto r = copyCheck((*sources)[i], targets[i]);
    auto from = r ? beneath(*this, ctx, paths[i]) : Result<Beneath>(Fail(r.error()));
    auto to = from ? beneath(*this, ctx, named[i], true) : Result<Beneath>(Fail(from.error()));
    if (r && !from) r = Fail(from.error());
    if (r && !to) r = Fail(to.error());
    if (r) r = listdrive::CopyAt(from->Entry(), to->Entry(), fs::Replace::kYes);
    if (r || r.error().Is(fs::ErrSkipped())) file_event::PostEventPath(targets[i]);
    if (!r && first) first = r;
  }
  if (!first) return Fail(first.error());
  return api::FileJobKeys{};
}

Status DeviceExplorer::Delete(const base::ContextPtr& ctx, const std::vector<std::string>& paths, bool force) {
  auto abs = toAbsPaths(ctx, paths);
  if (!abs) return Fail(abs.error());
  const base::TimePoint now = changes_->clock->Now();
  const RecycleEnv env = recycleEnv(*this, ctx);
  Status first = Ok();
  for (size_t i = 0; i < abs->size(); ++i) {
    const std::string& p = (*abs)[i];
    Status r = Ok();
    // Removed for good from the folder opened beneath its root: a link on
    // the way that leads out is refused, a link at the end goes itself.
    auto removeBeneath = [&]() -> Status {
      auto b = beneath(*this, ctx, paths[i]);
      if (!b) return Fail(b.error());
      if (int e = fs::RemoveTreeAt(b->dir.fd.Get(), b->name.c_str()); e != 0) {
        return Fail(ErrnoError("remove " + b->Path(), e));
      }
      return Ok();
    };
    struct stat st;
    if (force || recycles_.empty() || (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      r = removeBeneath();
    } else if (isRecyclePath(paths[i]) && isRecyclePath(base::CleanPath(paths[i]))) {
      // Inside the bin once cleaned too: a ".." that leads out of it names an
      // ordinary item, whose emptied parents are no bin levels.
      r = removeBeneath();
      if (r) {
        if (auto where = locate(*this, ctx, paths[i]); where) recycleRemoveEmptyParent(*where->root, where->rel);
      }
    } else {
      auto place = toRecyclePath(env, paths[i], now);
      if (!place) {
        if (place.error().Text() != "remove recycle directly") return Fail(place.error());
        r = Fail(place.error());
      } else if (r = makeBinFolder(*this, ctx, paths[i], place->dir); r) {
        auto moved = app_.LocalMove(withRoots(*this, ctx), {p}, place->dir, dirName(base::CleanPath(paths[i])),
                                    place->name);
        if (!moved) r = Fail(moved.error());
      }
    }
    if (!r && first) first = r;
  }
  return first;
}

Status DeviceExplorer::Chmod(const base::ContextPtr& ctx, const std::vector<std::string>& paths, uint32_t mode,
                             bool recursive) {
  auto abs = toAbsPaths(ctx, paths);
  if (!abs) return Fail(abs.error());
  const mode_t m = sysMode(mode);
  Status first = Ok();
  for (const auto& p : paths) {
    auto where = locate(*this, ctx, p);
    Status r = where ? chmodBeneath(*where->root, where->rel, m, recursive, reachableRoots(*this, ctx))
                     : Fail(where.error());
    if (!r && first) first = r;
  }
  return first;
}

Status DeviceExplorer::Mkdir(const base::ContextPtr& ctx, std::string_view path, uint32_t mode) {
  auto abs = toAbsPath(ctx, path);
  if (!abs) return Fail(abs.error());
  auto b = beneath(*this, ctx, path);
  if (!b) return Fail(b.error());
  if (::mkdirat(b->dir.fd.Get(), b->name.c_str(), mode == 0 ? 0777 : sysMode(mode)) != 0) {
    return Fail(ErrnoError("mkdir " + *abs, errno));
  }
  return Ok();
}

Status DeviceExplorer::CreateSymlink(const base::ContextPtr& ctx, std::string_view path, std::string_view link) {
  auto abs = toAbsPath(ctx, path);
  if (!abs) return Fail(abs.error());
  auto sp = splitClean(ctx, path);
  if (!sp) return Fail(sp.error());
  const auto* r = root(sp->root);
  if (r == nullptr) return Fail(base::ErrNotExist());
  // The target, read from the link's folder with the links on the way
  // followed, must stay in the root.
  std::string t(link);
  std::string resolved = realPath(t.starts_with('/') ? t : dirName(*abs) + "/" + t);
  if (!inside(resolved, realPath(r->AbsPath))) return Fail(api::ErrForbidden());
  // Made in its folder opened beneath the root.
  auto b = beneath(*this, ctx, path);
  if (!b) return Fail(b.error());
  const int dir = b->dir.fd.Get();
  const char* name = b->name.c_str();
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n >= 0 && std::string_view(buf.data(), n) == link) return Ok();
    if (::unlinkat(dir, name, 0) != 0) return Fail(ErrnoError("remove " + *abs, errno));
  }
  if (::symlinkat(t.c_str(), dir, name) != 0) return Fail(ErrnoError("symlink " + t + " " + *abs, errno));
  return Ok();
}

namespace {

// An upload's written file put in place, and the change told.
Status installUpload(DeviceExplorer& ex, const base::ContextPtr& ctx, fs::PendingFile& file, const std::string& target,
                     const std::string& path) {
  if (auto c = file.Install(fs::Replace::kYes); !c) return c;
  file_event::PostEventPath(target);
  ex.RecentClick(ctx, "upload", path);
  return Ok();
}

}  // namespace

Status DeviceExplorer::UploadFile(const base::ContextPtr& ctx, std::string_view destination,
                                  std::string_view file_name, bool force, base::Reader& data) {
  if (!IsSafeNewName(file_name)) return Fail(api::ErrForbidden());
  auto dst = toAbsPath(ctx, destination);
  if (!dst) return Fail(dst.error());
  const std::string target = *dst + "/" + std::string(file_name);
  auto place = beneath(*this, ctx, joinSlash(destination, file_name), force);
  if (!place) return Fail(place.error());
  // Written beside the target under a name of its own and installed only
  // whole and synced: an upload cut short leaves the old file.
  auto w = fs::PendingFile::CreateAdopting(place->dir.fd.Release(), place->dir.label, place->name, 0666);
  if (!w) return Fail(w.error());
  constexpr size_t kBlock = 256 * 1024;
  if (auto* view = dynamic_cast<base::ViewReader*>(&data)) {
    // Written straight from the reader's buffer, in the long runs it
    // gathers: the bytes are copied once, into the file.
    while (true) {
      auto v = view->ReadView(kBlock);
      if (!v) {
        if (!v.error().Is(base::ErrEOF())) return Fail(v.error());
        break;
      }
      if (v->empty()) break;
      if (auto wr = w->Write(*v); !wr) return Fail(wr.error());
    }
    return installUpload(*this, ctx, *w, target, joinSlash(destination, file_name));
  }
  // The buffer is written only when full (or at the end): readers hand out
  // what one network read brought, and every write costs a system call.
  std::vector<char> buf(kBlock);
  size_t held = 0;
  bool done = false;
  while (!done) {
    auto n = data.Read(std::span<char>(buf.data() + held, buf.size() - held));
    if (!n) {
      if (!n.error().Is(base::ErrEOF())) return Fail(n.error());
      done = true;
    } else if (*n == 0) {
      done = true;
    } else {
      held += *n;
    }
    if (held == buf.size() || (done && held > 0)) {
      if (auto wr = w->Write(std::string_view(buf.data(), held)); !wr) return Fail(wr.error());
      held = 0;
    }
  }
  return installUpload(*this, ctx, *w, target, joinSlash(destination, file_name));
}

Result<bool> DeviceExplorer::CheckModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t,
                                          int64_t size) {
  auto abs = toAbsPath(ctx, path);
  if (!abs) return Fail(abs.error());
  auto b = beneath(*this, ctx, path);
  if (!b) {
    if (b.error().Is(base::ErrNotExist())) return true;
    return Fail(b.error());
  }
  struct stat st;
  if (::fstatat(b->dir.fd.Get(), b->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return Fail(ErrnoError("lstat " + *abs, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("dir not supported");
  if ((size == 0 || size == st.st_size) && !(t < utils::NormalizeTime(modTime(st)))) return false;
  return true;
}

Status DeviceExplorer::ChangeModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t) {
  auto abs = toAbsPath(ctx, path);
  if (!abs) return Fail(abs.error());
  auto sp = splitClean(ctx, path);
  if (!sp) return Fail(sp.error());
  const auto* r = root(sp->root);
  if (r == nullptr) return Fail(base::ErrNotExist());
  // The times of what a link leads to: the file at the end of the chain,
  // reached from the root (a link that leads out is refused).
  fs::RootDir rd(r->AbsPath);
  auto fd = rd.Open(base::CleanPath("/" + sp->rest), O_PATH);
  if (!fd) return Fail(fd.error().Is(fs::ErrOutsideRoot()) ? api::ErrForbidden() : fd.error());
  if (auto st = easyrsync::SetFdTimes(fd->Get(), t); !st) {
    return Fail(base::Error("chtimes " + rd.Label(sp->rest) + ": " + st.error().Text(), st.error()));
  }
  return Ok();
}

namespace {

// What the archive jobs, which take paths, get for a device path (named,
// as toAbsPath gave it): the place it leads to with every link resolved,
// reached from the root it lands in. A path that leads out of the caller's
// roots is refused ("forbidden"); one that cannot be opened (not there
// yet) is handed over as named, for the job to report.
Result<std::string> placeForJob(const DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path,
                                const std::string& named, int flags) {
  auto s = SplitCleanPath(path);
  if (!s) return Fail(s.error());
  auto o = OpenLanded(ex, ctx, s->root, s->rest, flags);
  if (!o) {
    if (o.error().Is(api::ErrForbidden())) return Fail(o.error());
    return named;
  }
  auto rel = o->root->RelOf(o->fd.Get());
  if (!rel) return Fail(refused(rel.error()));
  return o->root->Label(*rel);
}

}  // namespace

Status DeviceExplorer::Compress(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                std::string_view destination, std::string_view archive_name) {
  // The archive name is the caller's too: it must not lead out of the
  // destination.
  if (!IsSafeNewName(archive_name)) return Fail(api::ErrForbidden());
  auto sources = toAbsPaths(ctx, paths);
  if (!sources) return Fail(sources.error());
  auto dst = toAbsPath(ctx, destination);
  if (!dst) return Fail(dst.error());
  for (size_t i = 0; i < sources->size(); ++i) {
    auto place = placeForJob(*this, ctx, paths[i], (*sources)[i], O_PATH);
    if (!place) return Fail(place.error());
    (*sources)[i] = std::move(*place);
  }
  auto dir = placeForJob(*this, ctx, destination, *dst, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  std::string archive = *dir + "/" + std::string(archive_name);
  // The job opens these places again from the caller's roots: a folder
  // swapped for a link since this check leads it nowhere outside them.
  return app_.CompressJob(withRoots(*this, ctx), *sources, archive, joinSlash(destination, archive_name));
}

Status DeviceExplorer::Decompress(const base::ContextPtr& ctx, std::string_view archive,
                                  std::string_view destination, std::string_view charset) {
  auto src = toAbsPath(ctx, archive);
  if (!src) return Fail(src.error());
  auto dst = toAbsPath(ctx, destination);
  if (!dst) return Fail(dst.error());
  auto from = placeForJob(*this, ctx, archive, *src, O_PATH);
  if (!from) return Fail(from.error());
  auto into = placeForJob(*this, ctx, destination, *dst, O_PATH | O_DIRECTORY);
  if (!into) return Fail(into.error());
  return app_.DecompressJob(withRoots(*this, ctx), *from, *into, joinSlash(destination, baseName(*src)), charset);
}

// The bin's methods.

Status DeviceExplorer::ClearRecycle(const base::ContextPtr& ctx, std::string_view path) {
  return device::ClearRecycle(ctx, recycleEnv(*this, ctx), path);
}

Status DeviceExplorer::DeleteRecycle(const base::ContextPtr& ctx, const std::vector<std::string>& paths) {
  return Delete(ctx, paths, true);
}

Result<api::FileEntries> DeviceExplorer::ListRecycles(const base::ContextPtr& ctx, std::string_view path) {
  return device::ListRecycles(ctx, recycleEnv(*this, ctx), path);
}

Status DeviceExplorer::RestoreRecycle(const base::ContextPtr& ctx, const std::vector<std::string>& paths) {
  return device::RestoreRecycle(ctx, recycleEnv(*this, ctx), paths);
}

}  // namespace quillora::device
