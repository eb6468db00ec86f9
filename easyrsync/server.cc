/*
 * Serves one transfer request per stream: it reads the request, confines its destination to the
 * user's roots, then answers a hash or signature request or passes the stream to a file or
 * directory branch. Confinement runs in two steps over one ResolvedDest: CheckResolvedAllowed
 * compares resolved path text, then LocateResolved turns the path into a root and a relative path
 * through which later opens go. The branches are process-wide, guarded by a mutex, and copied out
 * for each request. The client half of the fast-hash exchange, requestDestFastHash, opens its own
 * stream.
 */
#include "easyrsync/server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include "app/api/errors.h"
#include "easyrsync/cdc.h"
#include "easyrsync/dir_server.h"
#include "easyrsync/receiver.h"
#include "easyrsync/wire.h"
#include "lib/base/path.h"
#include "lib/fs/basicfs.h"
#include "utils/filehash.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

struct Branches {
  std::mutex mu;
  ServerBranch file, dir;  // guarded by mu
};
// The function-local static is built on first use, so a branch may be registered during static
// initialisation in whatever order the files are initialised.
Branches& TheBranches() {
  static Branches b;
  return b;
}

// The real path of p, or nullopt when it cannot be resolved.
std::optional<std::string> RealPath(const std::string& p) {
  char out[PATH_MAX];
  if (::realpath(p.c_str(), out) == nullptr) return std::nullopt;
  return std::string(out);
}

// A purely textual test, so both paths must be cleaned first. The character after the root must be
// a slash: /data/root/x is within /data/root, /data/rootx is not. The root "/" needs its own case
// because in "/a" the character after it is "a", not a slash.
bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with("/");
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// dest with the links of its existing parents resolved.
std::string ResolveParents(const std::string& dest) {
  if (dest == "/") return dest;
  size_t slash = dest.rfind('/');
  std::string parent = slash == 0 ? "/" : dest.substr(0, slash);
  std::string last = dest.substr(slash + 1);
  // The longest existing prefix of the parent is resolved; the elements
  // below it do not exist and cannot be links.
  std::string rest;
  std::string p = parent;
  for (;;) {
    if (auto rp = RealPath(p)) {
      std::string out = *rp;
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return base::CleanPath(out + "/" + last);
    }
    if (p == "/") return dest;
    size_t s = p.rfind('/');
    std::string elem = p.substr(s + 1);
    rest = rest.empty() ? elem : elem + "/" + rest;
    p = s == 0 ? "/" : p.substr(0, s);
  }
}

}  // namespace

const base::Error& ErrUserNotAllowed() {
  static const base::Error e("user not allowed");
  return e;
}
const base::Error& ErrDestNotAllowed() {
  static const base::Error e("dest not allowed");
  return e;
}

namespace {

// p's path below root when it lies there.
std::optional<std::string> RelTo(const std::string& p, const std::string& root) {
  if (!Within(p, root)) return std::nullopt;
  if (root == "/") return p.substr(1);
  // The root itself is answered separately, because substr one past the end of an equally long
  // string would throw. For p "/r/a/b" and root "/r" the result is "a/b".
  return p.size() == root.size() ? std::string() : p.substr(root.size() + 1);
}

// Whether the part of rel's folders that exists is reached from the root
// without leaving it.
bool ExistingPartInside(const fs::RootDir& root, const std::string& rel) {
  std::string p = rel;
  for (;;) {
    auto slash = p.find_last_of('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
    auto fd = root.Open(p, O_PATH);
    if (fd) return true;
    if (fd.error().Is(fs::ErrOutsideRoot())) return false;
    if (p.empty()) return false;
  }
}

// A destination as a request's checks see it: the links of its existing
// parents resolved, and each of the user's roots as given and as resolved.
// Made once per request, so that the check and the lookup resolve the same
// paths once.
struct ResolvedDest {
  std::string dest;      // cleaned, as asked
  std::string resolved;  // with the links of its existing parents resolved
  struct Root {
    std::string given, real;
  };
  std::vector<Root> roots;
};

ResolvedDest ResolveDest(const RsyncUser& user, const std::string& dest) {
  ResolvedDest out;
  out.dest = dest;
  out.resolved = ResolveParents(dest);
  for (const auto& r : user.roots) {
    // Empty and relative roots grant nothing; a user with no other roots is refused everywhere.
    if (r.empty() || r.front() != '/') continue;
    const std::string given = base::CleanPath(r);
    // A root that cannot be resolved, such as a folder not created yet, keeps its given path as
    // the real one.
    out.roots.push_back({given, RealPath(r).value_or(given)});
  }
  return out;
}

// Both sides are resolved, so a root that is itself a link matches either spelling: with /l
// linking to /real, /l/x and /real/x both compare as /real/x.
Status CheckResolvedAllowed(const ResolvedDest& d) {
  for (const auto& r : d.roots) {
    if (Within(d.resolved, r.real)) return Ok();
  }
  return Fail(ErrDestNotAllowed());
}

// Each root is tried with the path as asked, then with the resolved one. With roots /a and /b and
// /a/l linking to /b, the path /a/l/f is rejected below /a because "l" leads out, then found as
// "f" below /b through its resolved form /b/f.
base::Result<UserDest> LocateResolved(const ResolvedDest& d) {
  for (const auto& r : d.roots) {
    for (const auto& [top, path] : {std::pair(r.given, d.dest), std::pair(r.real, d.resolved)}) {
      auto rel = RelTo(path, top);
      if (!rel) continue;
      auto root = std::make_shared<const fs::RootDir>(top);
      if (rel->empty() || ExistingPartInside(*root, *rel)) return UserDest{std::move(root), std::move(*rel)};
    }
  }
  return Fail(ErrDestNotAllowed());
}

}  // namespace

base::Result<UserDest> LocateDest(const RsyncUser* user, const std::string& dest) {
  // Both ways on rely on the leading slash: substr drops it, and ResolveParents walks up to it.
  if (dest.empty() || dest.front() != '/') return Fail(ErrDestNotAllowed());
  if (user == nullptr) return UserDest{std::make_shared<const fs::RootDir>("/"), dest.substr(1)};
  return LocateResolved(ResolveDest(*user, dest));
}

base::Result<fs::FilePtr> OpenDestForRead(const UserDest& where) {
  fs::UniqueFd fd;
  // The root has no parent to open it from, so it is opened directly as a directory.
  if (where.rel.empty()) {
    auto d = where.root->Open("", O_RDONLY | O_DIRECTORY);
    if (!d) return Fail(d.error());
    fd = std::move(*d);
  } else {
    std::string name;
    auto dir = where.root->OpenParent(where.rel, &name);
    if (!dir) {
      // A missing parent is a success holding a null file, so callers must test the pointer as
      // well as the result.
      if (dir.error().Is(base::ErrNotExist())) return fs::FilePtr{};
      return Fail(dir.error());
    }
    struct stat st;
    // The lstat and the open both use the parent's descriptor, so renaming a folder on the way in
    // between cannot redirect them.
    if (::fstatat(dir->fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return fs::FilePtr{};
      return Fail(base::ErrnoError("lstat " + where.root->Label(where.rel), errno));
    }
    if (S_ISLNK(st.st_mode)) return fs::FilePtr{};
    // O_NOFOLLOW is needed even after the lstat, as the name may become a link in between; the
    // open then fails with ELOOP and counts as nothing there. O_NONBLOCK keeps a pipe without a
    // writer from holding up the open.
    fd = fs::UniqueFd(::openat(dir->fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT || errno == ELOOP) return fs::FilePtr{};
      return Fail(base::ErrnoError("open " + where.root->Label(where.rel), errno));
    }
    // Reads wait again as usual; only the open must not.
    int fl = ::fcntl(fd.Get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fs::FileFromFd(fd.Release(), where.root->Label(where.rel));
}

namespace {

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

}  // namespace

Status CheckLinkAllowed(const RsyncUser& user, const std::string& link, const std::string& target) {
  // realpath reads a C string and would stop at an embedded NUL, judging a shorter path than the
  // target holds.
  if (target.empty() || target.find('\0') != std::string::npos) return Fail(ErrDestNotAllowed());
  return CheckDestAllowed(user, linkTargetOf(link, target));
}

Status CheckDestAllowed(const RsyncUser& user, const std::string& dest) {
  if (dest.empty() || dest.front() != '/') return Fail(ErrDestNotAllowed());
  return CheckResolvedAllowed(ResolveDest(user, dest));
}

// Requests that have already copied the branches in ServerConn keep the earlier one.
void SetServerFileBranch(ServerBranch branch) {
  std::lock_guard lk(TheBranches().mu);
  TheBranches().file = std::move(branch);
}
void SetServerDirBranch(ServerBranch branch) {
  std::lock_guard lk(TheBranches().mu);
  TheBranches().dir = std::move(branch);
}

// Only Err changes, so the Version set by ServerConn goes out with the error.
Status responseErrorMsg(base::Conn& stream, rsyncResp& resp, std::span<char> buf, const base::Error& err) {
  resp.Err = err.Text();
  return writeResp(stream, resp, buf);
}

Status rsyncServerFastHash(const base::ContextPtr& ctx, base::Conn& stream, fs::FilePtr file, rsyncResp& resp,
                           std::span<char> buf) {
  (void)ctx;
  // A missing destination, a final symbolic link (never followed) and
  // anything but a regular file answer size 0 and no hash.
  if (!file) return writeResp(stream, resp, buf);
  auto info = file->Stat();
  if (!info || !(*info)->IsRegular()) {
    (void)file->Close();
    return writeResp(stream, resp, buf);
  }
  // The lambda brings each early return back to the single Close below.
  auto result = [&]() -> Status {
    auto size = file->Seek(0, fs::SeekEnd);
    if (!size) return Fail(size.error());
    if (auto back = file->Seek(0, fs::SeekStart); !back) return Fail(back.error());
    FileReadSeeker rs(*file);
    auto hash = utils::FastHashFile(rs, *size);
    if (!hash) return Fail(hash.error());
    // Filled in only once the hash has succeeded, so an earlier failure leaves no partial figures
    // in the response that ServerConn then sends with the error.
    resp.DestFileSize = *size;
    resp.Mtime = std::chrono::duration_cast<std::chrono::milliseconds>((*info)->ModTime().time_since_epoch()).count();
    resp.FastDestHash = *hash;
    return writeResp(stream, resp, buf);
  }();
  (void)file->Close();
  return result;
}

// A refusal by the peer is still a successful result here, with its text in Err, so the caller
// must look at that field too. req is a copy, which leaves the caller's Command unchanged.
base::Result<rsyncResp> requestDestFastHash(const base::ContextPtr& ctx, StreamFactory& factory, rsyncReq req,
                                            std::span<char> buf) {
  auto s = factory.OpenStream(ctx);
  if (!s) {
    Log().Warnln("request dest hash failed, err=", s.error().Text());
    return Fail(ErrNetwork());
  }
  base::ConnPtr c = *s;
  req.Command = std::string(kCmdFastHash);
  rsyncResp resp;
  Status st = writeMsg(*c, req, buf);
  if (st) st = readMsgTimeout(*c, resp, buf, kMsgTimeoutSeconds);
  (void)c->Close();
  if (!st) return Fail(st.error());
  return resp;
}

Status ServerConn(const base::ContextPtr& ctx, base::ConnPtr stream, RsyncTaskManager* manager, const RsyncUser* user) {
  MsgBuf mb;
  std::span<char> buf = mb.span();
  // Closes the stream on each return path. It refers to the accepted connection, not to sr.stream,
  // which a branch may replace.
  struct Closer {
    base::ConnPtr& c;
    ~Closer() { (void)c->Close(); }
  } closer{stream};

  rsyncReq req;
  // A request that cannot be read gets no answer.
  if (auto s = readMsgTimeout(*stream, req, buf, kMsgTimeoutSeconds); !s) return s;
  req.Dest = utils::RealPathNormalize(req.Dest, "");
  rsyncResp resp;
  resp.Version = std::string(kRsyncVersion);

  // The refusal itself is returned even if sending it fails.
  auto refuse = [&](const base::Error& e) -> Status {
    (void)responseErrorMsg(*stream, resp, buf, e);
    return Fail(e);
  };
  if (user == nullptr) return refuse(ErrUserNotAllowed());

  const std::string& cmd = req.Command;
  if (cmd == kCmdSigs) return refuse(app::api::ErrNotSupported());
  bool known = cmd.empty() || cmd == kCmdRsync || cmd == kCmdCdcSync || cmd == kCmdCdcSigs || cmd == kCmdFastHash;
  if (!known) {
    // Unlike a refusal, an unknown command returns the outcome of the write, so it is Ok once the
    // answer has gone out.
    auto s = responseErrorMsg(*stream, resp, buf, ErrUnknownCommand());
    return s;
  }
  if (req.Dest.empty() || req.Dest.front() != '/') return refuse(ErrDestNotAllowed());
  // The links on the way are resolved once for the check and the lookup.
  const ResolvedDest resolved = ResolveDest(*user, req.Dest);
  if (auto s = CheckResolvedAllowed(resolved); !s) return refuse(s.error());
  auto where = LocateResolved(resolved);
  if (!where) return refuse(where.error());

  if (cmd == kCmdCdcSigs || cmd == kCmdFastHash) {
    auto file = OpenDestForRead(*where);
    if (!file) {
      // A folder swapped for a link after the check shows up here and gets the same answer as the
      // check gives.
      if (file.error().Is(fs::ErrOutsideRoot())) return refuse(ErrDestNotAllowed());
      (void)responseErrorMsg(*stream, resp, buf, file.error());
      return Fail(file.error());
    }
    // The signature exchange returns its error without a further response from here, whereas a
    // fast-hash failure below is answered.
    if (cmd == kCmdCdcSigs) return cdcServerSigs(ctx, *stream, req, resp, buf, std::move(*file));
    if (auto s = rsyncServerFastHash(ctx, *stream, std::move(*file), resp, buf); !s) {
      (void)responseErrorMsg(*stream, resp, buf, s.error());
      return s;
    }
    return Ok();
  }
  // Copied so that the lock is not held for the length of a transfer.
  ServerBranch file, dir;
  {
    std::lock_guard lk(TheBranches().mu);
    file = TheBranches().file;
    dir = TheBranches().dir;
  }
  ServerRequest sr{ctx, stream, buf, req, resp, manager, *user, &*where};
  if (req.IsFile) {
    if (cmd != kCmdCdcSync) {
      // "Rsync" or empty: peers older than 0.6.0 do not speak the chunk delta.
      if (!VersionAtLeast(req.Version, "0.6.0")) return refuse(app::api::ErrNotSupported());
      // sr.req refers to req, so the branch sees the new command although sr was built before this
      // line.
      req.Command = std::string(kCmdCdcSync);
    }
    if (!file) return refuse(app::api::ErrNotSupported());
    return file(sr);
  }
  if (!dir) dir = rsyncServerDirRequest;
  // The directory branch leaves the closing response to this function. It goes through sr.stream,
  // which the branch may have replaced, with a fresh write deadline because the transfer may have
  // outlasted an earlier one.
  Status st = dir(sr);
  (void)sr.stream->SetWriteDeadline(DeadlineIn(kMsgTimeoutSeconds));
  resp.Err = st ? "" : st.error().Text();
  (void)writeMsg(*sr.stream, resp, buf);
  return st;
}

}  // namespace quillora::easyrsync
