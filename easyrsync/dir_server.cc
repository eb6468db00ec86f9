/*
 * Receives the path list of a pushed folder tree, makes its folders and links below the
 * destination and, for "rsync", removes what the list lacks. The calling thread reads the stream,
 * and its handler applies each record before queueing it. One task walks the destination folder by
 * folder and matches it against the queued records through sequencePaths; a second task removes
 * the differences it is sent. List and walk must follow the same path order, because records are
 * read once and forward. An "rsync" succeeds only if the list's end record arrived and the walk
 * finished, which an end mark tells the removing task.
 */
#include "easyrsync/dir_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "app/api/errors.h"
#include "easyrsync/receiver.h"
#include "easyrsync/server.h"
#include "easyrsync/wire.h"
#include "lib/base/path.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/install.h"
#include "lib/fs/sortwalkfs.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

constexpr uint32_t kCreateBits = fs::ModePerm | fs::ModeSetuid | fs::ModeSetgid | fs::ModeSticky;

// True for a direct entry of dir, which must end in "/". For "/a/" that holds for "/a/b", but not
// for "/a/b/c", which has a further slash, nor for "/a/" itself.
bool Inside(std::string_view p, std::string_view dir) {
  return p.starts_with(dir) && p.find('/', dir.size()) == std::string_view::npos && p.size() > dir.size();
}

// A record's relative path may only name something below the destination.
bool PathAllowed(std::string_view rel) {
  if (rel.empty() || rel.front() != '/') return false;
  // A NUL would end the name early in the system calls, which would then act on another path than
  // the one checked here.
  if (rel.find('\0') != std::string_view::npos) return false;
  return !utils::ContainsDotDot(rel);
}

// A record's path (beginning with "/") below the destination's path below
// its root.
std::string Below(const std::string& top, std::string_view rel) {
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // With top "main/dst", "/a/b" gives "main/dst/a/b" and "/" gives "main/dst". With an empty top,
  // the root itself, "/a/b" gives "a/b".
  if (top.empty()) return std::string(rel);
  if (rel.empty()) return top;
  return top + "/" + std::string(rel);
}

// A link out of the root met on the way is the request's refusal.
base::Error Refusal(const base::Error& e) { return e.Is(fs::ErrOutsideRoot()) ? ErrDestNotAllowed() : e; }

// The fs mode keeps setuid, setgid and sticky in bits of its own, so these are translated one by
// one; the permission bits are the same in both.
mode_t SysMode(uint32_t m) {
  mode_t out = m & fs::ModePerm;
  if (m & fs::ModeSetuid) out |= S_ISUID;
  if (m & fs::ModeSetgid) out |= S_ISGID;
  if (m & fs::ModeSticky) out |= S_ISVTX;
  return out;
}

// The names of the open folder fd (taken), "." and ".." left out.
base::Result<std::vector<std::string>> NamesOf(fs::UniqueFd fd, const std::string& label) {
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return Fail(base::ErrnoError("open " + label, errno));
  // The stream owns the descriptor from here on. After a failed fdopendir it does not, so the
  // release must not come earlier.
  fd.Release();
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(base::ErrnoError("readdirent " + label, err));
  return out;
}

}  // namespace

const base::Error& ErrReadPathsParam() {
  static const base::Error e("read paths param error");
  return e;
}
const base::Error& ErrReadPathsOrder() {
  static const base::Error e("cannot read the path little then before");
  return e;
}

// Waits for the queue to close, which happens once the stream has been read to its end. Receive
// fails for a closed queue and an ended context alike, so the context is asked which it was.
Status sequencePaths::drain(const base::ContextPtr& ctx) {
  for (;;) {
    auto r = in_->Receive(*ctx);
    if (r) continue;  // nothing follows the end record but the closing
    if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
    return Ok();
  }
}

// Returns the direct entries of dir. Calls must come in ascending path order, since records before
// dir are dropped. It reads on until a record lies past the folder, which proves that the folder
// is complete, and keeps that one: with /a/b, /a/f2 and /a/b/f3 queued, "/a/" returns the first
// two and holds /a/b/f3 for a later call.
base::Result<std::vector<pathInfo>> sequencePaths::readDir(const base::ContextPtr& ctx, const std::string& dir) {
  if (dir.empty() || dir.back() != '/') return Fail(ErrReadPathsParam());
  if (!fs::PathCompare(lastPath_, dir)) return Fail(ErrReadPathsOrder());
  lastPath_ = dir;
  auto before = [&](const pathInfo& p) { return fs::PathCompare(p.Path, dir); };
  auto inside = [&](const pathInfo& p) { return Inside(p.Path, dir); };
  while (!end_ && (cache_.empty() || before(cache_.back()) || inside(cache_.back()))) {
    auto r = in_->Receive(*ctx);
    if (!r) {
      if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
      // The list broke off before this folder was known to be complete. Failing here keeps the
      // caller from taking unsent entries for missing ones.
      return Fail(ErrUnexpectedClosed());
    }
    if (r->PathType == kPathEnd) {
      end_ = true;
      if (auto s = drain(ctx); !s) return Fail(s.error());
      break;
    }
    cache_.push_back(std::move(*r));
    if (!before(cache_.back()) && !inside(cache_.back())) break;
  }
  std::vector<pathInfo> out;
  for (const auto& p : cache_) {
    if (inside(p)) out.push_back(p);
  }
  if (out.empty()) return out;
  std::deque<pathInfo> keep;
  for (auto& p : cache_) {
    if (!before(p) && !inside(p)) keep.push_back(std::move(p));
  }
  cache_ = std::move(keep);
  return out;
}

// Skips the records the walk did not ask for, up to the end record. Reading them also makes room
// in the queue, on which the handler would otherwise wait.
Status sequencePaths::readEnd(const base::ContextPtr& ctx) {
  if (end_) return Ok();
  for (;;) {
    auto r = in_->Receive(*ctx);
    if (!r) {
      if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
      return Fail(ErrUnexpectedClosed());
    }
    if (r->PathType == kPathEnd) {
      end_ = true;
      return drain(ctx);
    }
  }
}

bool pathInfoEqualFi(const pathInfo& entry, std::string_view rel, const fs::FileInfo& info) {
  if (entry.Path != rel) return false;
  if (entry.PathType == kPathDir) return info.IsDir();
  if (entry.PathType == kPathFile) return !info.IsDir();
  return false;
}

Status diffWalkPaths(const base::ContextPtr& ctx, sequencePaths& seq, const IgnoreRule& rule, const UserDest& top,
                     const std::string& topPath, const std::string& reldir, pathQueue& out) {
  const std::string here = topPath + reldir;
  auto dir = top.root->Open(Below(top.rel, reldir), O_RDONLY | O_DIRECTORY);
  if (!dir) return Ok();
  // NamesOf takes over the descriptor it lists, so a second one is kept for looking the names up
  // in the same folder, whatever its path names by then.
  const int dfd = ::fcntl(dir->Get(), F_DUPFD_CLOEXEC, 0);
  if (dfd < 0) return Fail(base::ErrnoError("dup " + here, errno));
  fs::UniqueFd keep(dfd);
  auto names = NamesOf(std::move(*dir), here);
  // Nothing to report here. The folder's records stay unread, and a later readDir or readEnd
  // passes over them.
  if (!names || names->empty()) return Ok();
  auto entries = seq.readDir(ctx, reldir + "/");
  if (!entries) return Fail(entries.error());
  // The names must come in the order of the list's records, because the search below moves its
  // start forward after each match.
  std::sort(names->begin(), names->end());
  std::vector<std::string> dirs;
  size_t from = 0;  // entries before it matched already
  for (const auto& name : *names) {
    if (IsSidecarName(name)) continue;
    std::string rel = reldir + "/" + name;
    std::string full = here + "/" + name;
    struct stat st;
    if (::fstatat(keep.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(base::ErrnoError("lstat " + full, errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    // The sender leaves ignored entries out of its list, so their absence is no reason to remove
    // them.
    if (rule.Match(full, isDir)) continue;
    const fs::FileMode mode = fs::FileModeFromStat(st.st_mode);
    auto it = std::lower_bound(entries->begin() + static_cast<ptrdiff_t>(from), entries->end(), rel,
                               [](const pathInfo& e, const std::string& r) { return fs::PathCompare(e.Path, r); });
    // The kind must agree too: a file standing where the list has a folder is reported like an
    // entry the list lacks.
    if (it != entries->end() && it->Path == rel &&
        ((it->PathType == kPathDir && isDir) || (it->PathType == kPathFile && !isDir))) {
      from = static_cast<size_t>(it - entries->begin()) + 1;
      if (isDir) dirs.push_back(rel);
      continue;
    }
    // A reported folder goes with all its content: the comparison does not
    // descend into it while the removal task empties it.
    if (auto s = out.Send(pathInfo{rel, isDir ? kPathDir : kPathFile, mode}, *ctx); !s) {
      return Fail(ContextErr(ctx));
    }
  }
  // Subfolders wait until the whole folder is compared, because the list gives all entries of a
  // folder before those of its subfolders. Entering /a while "/" is still being matched would ask
  // for records too early.
  for (const auto& d : dirs) {
    if (auto s = diffWalkPaths(ctx, seq, rule, top, topPath, d, out); !s) return s;
  }
  return Ok();
}

Status rsyncServerDir(const base::ContextPtr& ctx, base::Conn& stream, const rsyncReq& req, std::span<char> buf,
                      const RsyncUser* user) {
  const std::string dest = req.Dest;
  auto where = LocateDest(user, dest);
  if (!where) return Fail(where.error());
  const fs::RootDir& root = *where->root;
  const std::string top = where->rel;
  const unsigned dirMode = req.FileMode & fs::ModePerm;
  if (!top.empty()) {
    auto place = OpenDestPlaceBeneath(root, top, true);
    if (!place) return Fail(Refusal(place.error()));
    struct stat st;
    const bool there = ::fstatat(place->Dir(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link in the destination's place is replaced by a folder, never
    // followed.
    if (there && S_ISLNK(st.st_mode)) (void)::unlinkat(place->Dir(), place->name.c_str(), 0);
    if (!there || S_ISLNK(st.st_mode)) {
      if (::mkdirat(place->Dir(), place->name.c_str(), dirMode) != 0 && errno != EEXIST) {
        Log().Warnln("create dest=", dest, " failed");
        return Fail(base::ErrnoError("mkdir " + dest, errno));
      }
    }
  }
  const bool rsync = req.CopySubAction == "rsync";
  auto records = std::make_shared<pathQueue>(kPathQueueCap);

  auto handler = [&](pathInfo p) -> Status {
    if (p.PathType == kPathLink) {
      // A link record holds path and target divided by one newline: "/ln\nf1" makes /ln point to
      // f1. One with no newline or several is skipped. Links are not queued for the comparison,
      // which passes over links as well.
      size_t nl = p.Path.find('\n');
      if (nl == std::string::npos || p.Path.find('\n', nl + 1) != std::string::npos) return Ok();
      std::string_view rel = std::string_view(p.Path).substr(0, nl);
      std::string target = p.Path.substr(nl + 1);
      if (!PathAllowed(rel)) return Fail(ErrPathNotAllowed());
      const std::string linkRel = Below(top, rel);
      // A pushed link leads only into the user's roots, as a link made in
      // the explorer does: one to "/" would hand the whole disk to every
      // user of this root.
      if (user != nullptr && !CheckLinkAllowed(*user, root.Label(linkRel), target)) {
        return Fail(app::api::ErrForbidden());
      }
      std::string parent, last;
      fs::SplitBeneath(linkRel, &parent, &last);
      if (auto m = root.MkdirAll(parent, dirMode); !m) return Fail(Refusal(m.error()));
      auto place = OpenDestPlaceBeneath(root, linkRel, false);
      if (!place) return Fail(Refusal(place.error()));
      const char* name = place->name.c_str();
      struct stat st;
      // Only an old link makes way. A file or folder of that name stays, symlinkat then fails, and
      // the list goes on after a log line.
      if (::fstatat(place->Dir(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        (void)::unlinkat(place->Dir(), name, 0);
      }
      if (::symlinkat(target.c_str(), place->Dir(), name) != 0) {
        Log().Warnln("create symlink err=", base::ErrnoError("symlink " + place->Path(), errno).Text());
      }
      return Ok();
    }
    if (p.PathType != kPathEnd && !(p.PathType == kPathFile && p.Path.empty()) && !PathAllowed(p.Path)) {
      return Fail(ErrPathNotAllowed());
    }
    if (p.PathType == kPathDir) {
      const std::string rel = Below(top, p.Path);
      // What stands there gets the folder's bits; a link in its place is
      // never followed.
      auto d = root.Open(rel, O_PATH | O_NOFOLLOW);
      if (d) {
        struct stat st;
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing, hence the check of its
        // kind. The chmod goes through /proc because fchmod refuses an O_PATH descriptor.
        if (::fstat(d->Get(), &st) == 0 && !S_ISLNK(st.st_mode) && fs::FileModeFromStat(st.st_mode) != p.Mode) {
          // The opened entry itself, whatever its path names now.
          const std::string self = "/proc/self/fd/" + std::to_string(d->Get());
          (void)::chmod(self.c_str(), SysMode(p.Mode & kCreateBits));
        }
      } else if (d.error().Is(fs::ErrOutsideRoot())) {
        return Fail(ErrDestNotAllowed());
      } else if (d.error().Is(base::ErrNotExist())) {
        if (auto m = root.MkdirAll(rel, SysMode(p.Mode & kCreateBits)); !m && m.error().Is(fs::ErrOutsideRoot())) {
          return Fail(ErrDestNotAllowed());
        }
      }
    }
    // For other sub-actions no task reads the queue, and sending would block once it is full.
    if (rsync) {
      if (auto s = records->Send(std::move(p), *ctx); !s) return Fail(ContextErr(ctx));
    }
    return Ok();
  };

  if (!rsync) return readPaths(stream, buf, handler);

  if (!VersionAtLeast(req.Version, "0")) return Fail(base::Error("invalid version: " + req.Version));
  if (!VersionAtLeast(req.Version, kMinDirRsyncVersion)) return Fail(ErrVersionNotMatch());
  IgnoreRulePtr rule = IgnoreRuleFor(dest, req.IgnorePatterns);
  auto diffs = std::make_shared<pathQueue>(0);
  // Room for one result, so the removing task can leave it and end before anyone receives it.
  base::Queue<Status> removed(1);
  base::TaskGroup tasks;
  tasks.Go([&, diffs, records] {
    sequencePaths seq(records);
    Status err1 = diffWalkPaths(ctx, seq, *rule, *where, dest, "", *diffs);
    // Runs even after a failed walk, so that the handler is not left waiting on a full queue.
    Status err2 = seq.readEnd(ctx);
    if (err1 && err2 && !ctx->Done().Closed()) (void)diffs->Send(pathInfo{"", kPathEnd, 0}, *ctx);
    diffs->Close();
  });
  tasks.Go([&, diffs] {
    // Stays a failure unless the end mark arrives; a queue that closes without it means the walk
    // or the list did not finish.
    Status result = Fail(ErrUnexpectedClosed());
    while (auto d = diffs->Receive()) {
      if (d->PathType == kPathEnd) {
        result = Ok();
        break;
      }
      // Reached from the root like every record; links are removed, never
      // followed.
      auto place = OpenDestPlaceBeneath(root, Below(top, d->Path), false);
      if (!place) continue;
      if (d->PathType == kPathDir) {
        (void)fs::RemoveTreeAt(place->Dir(), place->name.c_str());
      } else {
        (void)::unlinkat(place->Dir(), place->name.c_str(), 0);
      }
    }
    (void)removed.TrySend(std::move(result));
  });
  Status st = readPaths(stream, buf, handler);
  // Must follow the reading and come before the wait: the comparing task reads until this queue
  // closes. The wait itself is needed on failure too, as both tasks use locals of this function.
  records->Close();
  tasks.Wait();
  // An error from the stream or the handler comes first, since the tasks' own error would merely
  // follow from it.
  if (!st) return st;
  auto r = removed.TryReceive();
  return r ? *r : Fail(ErrUnexpectedClosed());
}

Status rsyncServerDirRequest(ServerRequest& r) {
  return rsyncServerDir(r.ctx, *r.stream, r.req, r.buf, &r.user);
}

}  // namespace quillora::easyrsync
