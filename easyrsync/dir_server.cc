#include "easyrsync/dir_server.h"

#include <algorithm>
#include <climits>

#include "app/api/errors.h"
#include "easyrsync/receiver.h"
#include "easyrsync/server.h"
#include "easyrsync/wire.h"
#include "lib/base/path.h"
#include "lib/fs/sortwalkfs.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

constexpr uint32_t kCreateBits = fs::ModePerm | fs::ModeSetuid | fs::ModeSetgid | fs::ModeSticky;

bool Inside(std::string_view p, std::string_view dir) {
  return p.starts_with(dir) && p.find('/', dir.size()) == std::string_view::npos && p.size() > dir.size();
}

// A record's relative path may only name something below the destination.
bool PathAllowed(std::string_view rel) {
  if (rel.empty() || rel.front() != '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  return !utils::ContainsDotDot(rel);
}

std::string Under(const std::string& dest, std::string_view rel) {
  return base::CleanPath(dest + std::string(rel));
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

Status sequencePaths::drain(const base::ContextPtr& ctx) {
  for (;;) {
    auto r = in_->Receive(*ctx);
    if (r) continue;  // nothing follows the end record but the closing
    if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
    return Ok();
  }
}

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

// Where the link at link (an absolute path) whose target text is target
// leads: read from the link's folder, with the links on the way that exist
// followed.
std::string linkTargetOf(const std::string& link, const std::string& target) {
  std::string p = target.starts_with('/') ? target : base::CleanPath(link + "/..") + "/" + target;
  p = base::CleanPath(p);
  std::string head = p, tail;
  for (;;) {
    char out[PATH_MAX];
    if (::realpath(head.c_str(), out) != nullptr) {
      std::string r = out;
      if (!tail.empty()) r += (r == "/" ? "" : "/") + tail;
      return base::CleanPath(r);
    }
    if (head == "/" || head.empty()) return p;
    size_t s = head.rfind('/');
    tail = tail.empty() ? head.substr(s + 1) : head.substr(s + 1) + "/" + tail;
    head = s == 0 ? "/" : head.substr(0, s);
  }
}

bool pathInfoEqualFi(const pathInfo& entry, std::string_view rel, const fs::FileInfo& info) {
  if (entry.Path != rel) return false;
  if (entry.PathType == kPathDir) return info.IsDir();
  if (entry.PathType == kPathFile) return !info.IsDir();
  return false;
}

Status diffWalkPaths(const base::ContextPtr& ctx, sequencePaths& seq, const IgnoreRule& rule, const std::string& top,
                     const std::string& reldir, pathQueue& out) {
  auto& osfs = LocalFs();
  const std::string here = top + reldir;
  auto names = osfs->DirNames(here);
  if (!names || names->empty()) return Ok();
  auto entries = seq.readDir(ctx, reldir + "/");
  if (!entries) return Fail(entries.error());
  std::sort(names->begin(), names->end());
  std::vector<std::string> dirs;
  size_t from = 0;  // entries before it matched already
  for (const auto& name : *names) {
    if (IsSidecarName(name)) continue;
    std::string rel = reldir + "/" + name;
    std::string full = here + "/" + name;
    auto info = osfs->Lstat(full);
    if (!info) return Fail(info.error());
    const fs::FileInfo& fi = **info;
    if (fi.IsSymlink()) continue;
    if (rule.Match(full, fi.IsDir())) continue;
    auto it = std::lower_bound(entries->begin() + static_cast<ptrdiff_t>(from), entries->end(), rel,
                               [](const pathInfo& e, const std::string& r) { return fs::PathCompare(e.Path, r); });
    if (it != entries->end() && pathInfoEqualFi(*it, rel, fi)) {
      from = static_cast<size_t>(it - entries->begin()) + 1;
      if (fi.IsDir()) dirs.push_back(rel);
      continue;
    }
    // A reported folder goes with all its content: the comparison does not
    // descend into it while the removal task empties it.
    if (auto s = out.Send(pathInfo{rel, fi.IsDir() ? kPathDir : kPathFile, fi.Mode()}, *ctx); !s) {
      return Fail(ContextErr(ctx));
    }
  }
  for (const auto& d : dirs) {
    if (auto s = diffWalkPaths(ctx, seq, rule, top, d, out); !s) return s;
  }
  return Ok();
}

Status rsyncServerDir(const base::ContextPtr& ctx, base::Conn& stream, const rsyncReq& req, std::span<char> buf,
                      const RsyncUser* user) {
  auto& osfs = LocalFs();
  const std::string dest = req.Dest;
  {
    auto st = osfs->Lstat(dest);
    if (!st && fs::IsNotExist(st.error())) {
      if (auto s = osfs->MkdirAll(dest, fs::FileMode(req.FileMode & fs::ModePerm)); !s) {
        Log().Warnln("create dest=", dest, " failed");
        return s;
      }
    } else if (st && (*st)->IsSymlink()) {
      (void)osfs->Remove(dest);
    }
  }
  const bool rsync = req.CopySubAction == "rsync";
  auto records = std::make_shared<pathQueue>(kPathQueueCap);

  auto allowed = [&](const std::string& p) -> Status {
    if (user == nullptr) return Ok();
    return CheckDestAllowed(*user, p);
  };
  auto handler = [&](pathInfo p) -> Status {
    if (p.PathType == kPathLink) {
      size_t nl = p.Path.find('\n');
      if (nl == std::string::npos || p.Path.find('\n', nl + 1) != std::string::npos) return Ok();
      std::string_view rel = std::string_view(p.Path).substr(0, nl);
      std::string target = p.Path.substr(nl + 1);
      if (!PathAllowed(rel)) return Fail(ErrPathNotAllowed());
      std::string link = Under(dest, rel);
      if (auto s = allowed(link); !s) return s;
      // A pushed link leads only into the user's roots, as a link made in
      // the explorer does: one to "/" would hand the whole disk to every
      // user of this root.
      if (user != nullptr && !CheckDestAllowed(*user, linkTargetOf(link, target))) return Fail(app::api::ErrForbidden());
      std::string parent = base::CleanPath(link + "/..");
      if (auto st = osfs->Lstat(parent); !st && fs::IsNotExist(st.error())) {
        if (auto s = osfs->MkdirAll(parent, fs::FileMode(req.FileMode & fs::ModePerm)); !s) return s;
      }
      if (auto st = osfs->Lstat(link); st && (*st)->IsSymlink()) (void)osfs->Remove(link);
      if (auto s = osfs->CreateSymlink(target, link); !s) Log().Warnln("create symlink err=", s.error().Text());
      return Ok();
    }
    if (p.PathType != kPathEnd && !(p.PathType == kPathFile && p.Path.empty()) && !PathAllowed(p.Path)) {
      return Fail(ErrPathNotAllowed());
    }
    if (p.PathType == kPathDir) {
      std::string path = utils::RealPathNormalize(dest, p.Path);
      if (auto s = allowed(path); !s) return s;
      auto st = osfs->Lstat(path);
      if (!st) {
        if (!fs::IsNotExist(st.error())) return Fail(st.error());
        (void)osfs->MkdirAll(path, fs::FileMode(p.Mode & kCreateBits));
      } else if ((*st)->Mode() != p.Mode && !(*st)->IsSymlink()) {
        // A link in its place is never followed.
        (void)osfs->Chmod(path, fs::FileMode(p.Mode & kCreateBits));
      }
    }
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
  base::Queue<Status> removed(1);
  base::TaskGroup tasks;
  tasks.Go([&, diffs, records] {
    sequencePaths seq(records);
    Status err1 = diffWalkPaths(ctx, seq, *rule, dest, "", *diffs);
    Status err2 = seq.readEnd(ctx);
    if (err1 && err2 && !ctx->Done().Closed()) (void)diffs->Send(pathInfo{"", kPathEnd, 0}, *ctx);
    diffs->Close();
  });
  tasks.Go([&, diffs] {
    Status result = Fail(ErrUnexpectedClosed());
    while (auto d = diffs->Receive()) {
      if (d->PathType == kPathEnd) {
        result = Ok();
        break;
      }
      std::string p = Under(dest, d->Path);
      if (d->PathType == kPathDir) {
        (void)osfs->RemoveAll(p);
      } else {
        (void)osfs->Remove(p);
      }
    }
    (void)removed.TrySend(std::move(result));
  });
  Status st = readPaths(stream, buf, handler);
  records->Close();
  tasks.Wait();
  if (!st) return st;
  auto r = removed.TryReceive();
  return r ? *r : Fail(ErrUnexpectedClosed());
}

Status rsyncServerDirRequest(ServerRequest& r) {
  return rsyncServerDir(r.ctx, *r.stream, r.req, r.buf, &r.user);
}

}  // namespace quillora::easyrsync
