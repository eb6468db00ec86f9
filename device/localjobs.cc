#include "device/localjobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "device/log.h"
#include "easyrsync/extjob.h"
#include "easyrsync/localfs.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "easyrsync/server.h"
#include "file_event/eventpath.h"
#include "lib/fs/beneath.h"
#include "lib/fs/install.h"
#include "lib/fs/path.h"
#include "utils/archive.h"

namespace quillora::device {

namespace models = sdkbase::models;
using easyrsync::JobBasicInfo;
using easyrsync::JobInfo;

const base::Error& ErrCopyToSubDir() {
  static const base::Error e("cannot copy parent dir to sub dir");
  return e;
}

const base::Error& ErrCopyToItself() {
  static const base::Error e("cannot copy the file to itself");
  return e;
}

namespace {

constexpr std::string_view kCallerRootsKey = "device.callerRoots";

// A source or target of a job: the root it lands in and its path below it.
struct Place {
  std::shared_ptr<const fs::RootDir> root;
  std::string rel;
  // The path in the root's file system.
  std::string Path() const { return "/" + rel; }
};

// The places of one call, with one file system per root they land in (a
// copy within one root reads and writes through the same one).
class Places {
 public:
  explicit Places(const base::ContextPtr& ctx) : roots_(CallerRootsOf(ctx)) {}
  // roots: the caller's roots, held by the caller; null for none.
  explicit Places(const std::vector<std::string>* roots) : roots_(roots) {}

  // Where the absolute path abs lands; "forbidden" when in none of the
  // caller's roots.
  base::Result<Place> Locate(const std::string& abs) const {
    easyrsync::RsyncUser user;
    if (roots_ != nullptr) user.roots = *roots_;
    auto where = easyrsync::LocateDest(roots_ != nullptr ? &user : nullptr, fs::CleanPath(abs));
    if (!where) return base::Fail(api::ErrForbidden());
    return Place{std::move(where->root), std::move(where->rel)};
  }

  const netfs::NetFileSystemPtr& FsOf(const Place& p) {
    auto& f = fss_[p.root->Path()];
    if (!f) {
      f = easyrsync::NewLocalNetFileSystem(p.root->Path(), "",
                                           roots_ != nullptr ? *roots_ : std::vector<std::string>{});
    }
    return f;
  }

  // The caller's rule for a new link at the absolute path link.
  base::Status LinkAllowed(const std::string& link, const std::string& target) const {
    if (roots_ == nullptr) return base::Ok();
    if (!easyrsync::CheckLinkAllowed(easyrsync::RsyncUser{"", *roots_}, link, target)) {
      return base::Fail(api::ErrForbidden());
    }
    return base::Ok();
  }

 private:
  const std::vector<std::string>* roots_;
  std::map<std::string, netfs::NetFileSystemPtr, std::less<>> fss_;
};

// A link on the way that leads out of its root is the caller's refusal.
base::Error refusal(const base::Error& e) { return e.Is(fs::ErrOutsideRoot()) ? api::ErrForbidden() : e; }

// A new name stays inside the destination folder: not absolute, and no
// empty, "." or ".." element.
base::Status checkNewName(std::string_view name) {
  if (name.empty()) return base::Ok();
  if (name.starts_with('/')) return base::Fail(api::ErrForbidden());
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view el = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (el.empty() || el == "." || el == "..") return base::Fail(api::ErrForbidden());
    if (end == std::string_view::npos) return base::Ok();
    start = end + 1;
  }
}

// The destination's root and rest; the new name of a single source is
// checked first.
base::Result<api::DeviceRootPath> splitDestination(const std::vector<std::string>& sources,
                                                   std::string_view destination_path, std::string_view new_name) {
  if (sources.size() == 1) {
    if (auto s = checkNewName(new_name); !s) return base::Fail(s.error());
  }
  return api::SplitDeviceRoot(destination_path);
}

// A single source may take the new name; several keep their base names.
std::string targetName(const std::vector<std::string>& sources, const std::string& source,
                       std::string_view new_name) {
  return sources.size() == 1 && !new_name.empty() ? std::string(new_name) : fs::BasePath(source);
}

// '<root>/<rest>/<name>' with no leading or doubled slashes.
std::string displayPath(const api::DeviceRootPath& dest, std::string_view name) {
  std::string out;
  auto add = [&](std::string_view part) {
    while (part.starts_with('/')) part.remove_prefix(1);
    while (part.ends_with('/')) part.remove_suffix(1);
    if (part.empty()) return;
    if (!out.empty()) out += '/';
    out += part;
  };
  if (dest.root != "/") add(dest.root);
  add(dest.rest);
  add(name);
  return out;
}

// The path with its links resolved as far as it exists: the real path of
// the deepest existing parent joined with the rest.
std::string realPathOf(const std::string& p) {
  std::string head = fs::CleanPath(p);
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return tail.empty() ? std::string(buf) : fs::JoinPath(buf, tail);
    if (head == "/" || head.empty()) return fs::CleanPath(p);
    auto i = head.rfind('/');
    std::string last = head.substr(i + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = i == 0 ? "/" : head.substr(0, i);
  }
}

bool under(const std::string& p, const std::string& dir) {
  if (dir == "/") return p.size() > 1;
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

JobInfo localJobInfo(AppCopy& app, std::string key_path, std::string from, std::string to) {
  JobInfo ji;
  ji.Key = "rsync:/" + app.DeviceId() + "/" + key_path;
  ji.FromRelPath = std::move(from);
  ji.ToRelPath = std::move(to);
  ji.BasicInfo = std::make_shared<JobBasicInfo>();
  ji.BasicInfo->FromDevice = app.DeviceId();
  ji.BasicInfo->ToDevice = app.DeviceId();
  ji.BasicInfo->FromDeviceType = static_cast<int64_t>(app.DeviceType());
  return ji;
}

base::Result<std::shared_ptr<easyrsync::RsyncTaskManager>> managerOf(AppCopy& app) {
  auto m = app.RsyncManager();
  if (!m) return base::Fail(base::ErrCanceled());
  return m;
}

// An extension job around fn, waited for up to kArchiveJobWait.
base::Status runArchiveJob(std::string_view device_path, const std::string& sub_action, AppCopy& app,
                           base::Clock& clock, std::function<base::Status()> fn) {
  auto mgr = managerOf(app);
  if (!mgr) return base::Fail(mgr.error());
  // The device path is '/<device id>/<root>/...': drop '/<device id>/'.
  size_t cut = app.DeviceId().size() + 2;
  std::string rel = device_path.size() > cut ? std::string(device_path.substr(cut)) : std::string();
  JobInfo ji = localJobInfo(app, rel, rel, rel);
  auto input = std::make_shared<easyrsync::ExtandJobCallbackInput>(
      [fn = std::move(fn)](const base::ContextPtr&, easyrsync::ExtandJob&, easyrsync::RsyncTaskManager&) {
        return fn();
      });
  auto job = easyrsync::NewExtandJob(sub_action, std::move(ji), std::move(input));
  easyrsync::RsyncJobPtr jp = job->Job();
  if (auto s = (*mgr)->AddJob(jp); !s) return s;
  // Not tied to the caller's context: the job goes on after a caller left.
  if (!jp->Closed().WaitFor(kArchiveJobWait, clock)) return base::Ok();
  if (auto e = jp->Err()) return base::Fail(*e);
  return base::Ok();
}

// The caller's roots on ctx, copied for a job that outlives the call.
std::optional<std::vector<std::string>> rootsOf(const base::ContextPtr& ctx) {
  const auto* r = CallerRootsOf(ctx);
  if (r == nullptr) return std::nullopt;
  return *r;
}

// A top place of an archive job (a source or the archive to make): its
// folder opened from the root the path lands in, so that a folder swapped
// for a link after the caller's check never leads the job out of it.
// *held keeps the folders the places borrow.
base::Result<archiver::Place> archivePlace(const Places& places, const std::string& path,
                                           std::vector<fs::UniqueFd>* held) {
  auto where = places.Locate(path);
  if (!where) return base::Fail(where.error());
  archiver::Place p;
  p.path = fs::CleanPath(path);
  if (where->rel.empty()) {
    // The root itself, looked at from inside.
    auto d = where->root->Open("", O_RDONLY | O_DIRECTORY);
    if (!d) return base::Fail(refusal(d.error()));
    p.name = ".";
    p.dir = d->Get();
    held->push_back(std::move(*d));
    return p;
  }
  auto d = where->root->OpenParent(where->rel, &p.name);
  if (!d) return base::Fail(refusal(d.error()));
  p.dir = d->fd.Get();
  held->push_back(std::move(d->fd));
  return p;
}

// The archive to extract, opened from the root it lands in: a regular file
// only (a pipe in its place would hold the job for good).
base::Result<fs::UniqueFd> openArchive(const Places& places, const std::string& path) {
  auto where = places.Locate(path);
  if (!where) return base::Fail(where.error());
  auto fd = where->root->Open(where->rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    base::Error e = refusal(fd.error());
    return base::Fail(base::Error("opening source file: " + e.Text(), e));
  }
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error(path + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped()));
  int flags = ::fcntl(fd->Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("fcntl " + path, errno));
  }
  return fd;
}

}  // namespace

namespace {

base::Result<std::optional<models::FileJobKey>> copyAny(const base::ContextPtr& ctx, Places& places,
                                                        const std::string& source, const std::string& target,
                                                        const std::string& display_path,
                                                        const std::string& sub_action, AppCopy& app) {
  std::string src = fs::CleanPath(source);
  std::string dst = fs::CleanPath(target);
  if (src == dst) return base::Fail(ErrCopyToItself());
  if (under(dst, src)) return base::Fail(ErrCopyToSubDir());
  // Through the links of their folders: the real target inside the real
  // source is refused too. The last elements are not followed, as the copy
  // does not follow a source that is a link.
  std::string realSrc = fs::JoinPath(realPathOf(fs::DirPath(src)), fs::BasePath(src));
  std::string realDst = fs::JoinPath(realPathOf(fs::DirPath(dst)), fs::BasePath(dst));
  if (under(realDst, realSrc)) return base::Fail(ErrCopyToSubDir());
  struct stat ss, ds;
  if (::lstat(src.c_str(), &ss) == 0 && ::lstat(dst.c_str(), &ds) == 0 && ss.st_dev == ds.st_dev &&
      ss.st_ino == ds.st_ino) {
    return base::Fail(ErrCopyToItself());
  }

  // From here on both ends are reached from the roots they land in.
  auto from = places.Locate(src);
  if (!from) return base::Fail(from.error());
  auto to = places.Locate(dst);
  if (!to) return base::Fail(to.error());
  const netfs::NetFileSystemPtr& fromFs = places.FsOf(*from);
  const netfs::NetFileSystemPtr& toFs = places.FsOf(*to);
  auto info = fromFs->StatNetFile(ctx, from->Path());
  if (!info) return base::Fail(refusal(info.error()));
  if ((*info)->IsSymlink()) {
    std::string name;
    auto dir = from->root->OpenParent(from->rel, &name);
    if (!dir) return base::Fail(refusal(dir.error()));
    std::string link(4096, '\0');
    ssize_t n = ::readlinkat(dir->fd.Get(), name.c_str(), link.data(), link.size());
    if (n < 0) return base::Fail(base::ErrnoError("readlink " + src, errno));
    link.resize(static_cast<size_t>(n));
    if (auto s = places.LinkAllowed(dst, link); !s) return base::Fail(s.error());
    if (auto s = toFs->CreateNetSymlink(ctx, to->Path(), link); !s) return base::Fail(refusal(s.error()));
    if (sub_action == "move") {
      // The new link is on disk before the old one goes.
      std::string last;
      auto toDir = to->root->OpenParent(to->rel, &last);
      if (!toDir) return base::Fail(refusal(toDir.error()));
      if (auto s = fs::SyncDir(toDir->fd.Get(), toDir->label); !s) return base::Fail(s.error());
      fs::NoteDurable(fs::DurableStep::kRemoveSource, src);
      if (::unlinkat(dir->fd.Get(), name.c_str(), 0) != 0) {
        return base::Fail(base::Error(base::ErrnoError("remove " + src, errno).Text() + ": " +
                                          fs::ErrSourceStayed().Text(),
                                      fs::ErrSourceStayed()));
      }
    }
    file_event::PostEventPath(dst);
    return std::nullopt;
  }

  if (!(*info)->IsDir() && ((*info)->Mode() & netfs::kModeType) != 0) {
    // A pipe, device or socket is never opened: it could wait or never end.
    return base::Fail(base::Error(src + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped()));
  }
  auto mgr = managerOf(app);
  if (!mgr) return base::Fail(mgr.error());
  JobInfo ji = localJobInfo(app, display_path, src, dst);
  models::FileJobKey key{app.DeviceId(), ji.Key};
  easyrsync::RsyncJobPtr job;
  if ((*info)->IsDir()) {
    job = easyrsync::NewNetDirJob(fromFs, toFs, from->Path(), to->Path(), sub_action, std::move(ji))->Job();
  } else {
    job = easyrsync::NewNetFileJob(fromFs, toFs, *info, from->Path(), to->Path(), sub_action, std::move(ji))->Job();
  }
  if (auto s = (*mgr)->AddJob(job); !s) return base::Fail(s.error());
  return key;
}

}  // namespace

base::ContextPtr WithCallerRoots(const base::ContextPtr& ctx, std::vector<std::string> roots) {
  return base::WithValue(ctx ? ctx : base::Background(), std::string(kCallerRootsKey),
                         std::make_shared<const std::vector<std::string>>(std::move(roots)));
}

const std::vector<std::string>* CallerRootsOf(const base::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* v = ctx->ValueAs<std::shared_ptr<const std::vector<std::string>>>(kCallerRootsKey);
  return v != nullptr && *v ? v->get() : nullptr;
}

base::Result<std::optional<models::FileJobKey>> localCopyAny(const base::ContextPtr& ctx, const std::string& source,
                                                             const std::string& target,
                                                             const std::string& display_path,
                                                             const std::string& sub_action, AppCopy& app) {
  Places places(ctx);
  return copyAny(ctx, places, source, target, display_path, sub_action, app);
}

base::Result<api::FileJobKeys> LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                         std::string_view destination, std::string_view destination_path,
                                         std::string_view new_name, AppCopy& app) {
  auto dest = splitDestination(sources, destination_path, new_name);
  if (!dest) return base::Fail(dest.error());
  api::FileJobKeys keys;
  Places places(ctx);
  for (const std::string& source : sources) {
    std::string name = targetName(sources, source, new_name);
    auto k = copyAny(ctx, places, source, fs::JoinPath(destination, name), displayPath(*dest, name), "copy", app);
    if (!k) return base::Fail(k.error());
    if (*k) keys.push_back(**k);
  }
  return keys;
}

base::Result<api::FileJobKeys> LocalMove(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                         std::string_view destination, std::string_view destination_path,
                                         std::string_view new_name, AppCopy& app) {
  auto dest = splitDestination(sources, destination_path, new_name);
  if (!dest) return base::Fail(dest.error());
  api::FileJobKeys keys;
  std::optional<base::Error> first;
  Places places(ctx);
  for (const std::string& source : sources) {
    std::string name = targetName(sources, source, new_name);
    std::string target = fs::JoinPath(destination, name);
    // A rename between the two folders, each opened from the root it lands
    // in; only a move to another file system becomes a job.
    auto renamed = [&]() -> base::Status {
      auto from = places.Locate(source);
      if (!from) return base::Fail(from.error());
      auto to = places.Locate(target);
      if (!to) return base::Fail(to.error());
      std::string fromName, toName;
      auto fromDir = from->root->OpenParent(from->rel, &fromName);
      if (!fromDir) return base::Fail(refusal(fromDir.error()));
      auto toDir = to->root->OpenParent(to->rel, &toName);
      if (!toDir) return base::Fail(refusal(toDir.error()));
      return fs::RenameAt(fromDir->fd.Get(), fromDir->label, fromName, toDir->fd.Get(), toDir->label, toName,
                          fs::Replace::kYes);
    }();
    if (renamed) {
      file_event::PostEventPath(fs::CleanPath(target));
      continue;
    }
    if (!renamed.error().Is(fs::ErrOtherVolume())) {
      if (!first) first = renamed.error();
      continue;
    }
    auto k = copyAny(ctx, places, source, target, displayPath(*dest, name), "move", app);
    if (!k) {
      Log().Warnln("local move failed, err=", k.error().Text(), "source=", source);
      if (!first) first = k.error();
      continue;
    }
    if (*k) keys.push_back(**k);
  }
  // The jobs started before a failure keep running; the failure is the
  // answer.
  if (first) return base::Fail(*first);
  return keys;
}

base::Status CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                         std::string_view archive, std::string_view device_path, AppCopy& app, base::Clock& clock) {
  return runArchiveJob(device_path, "compress", app, clock,
                       [sources, target = std::string(archive), roots = rootsOf(ctx)]() -> base::Status {
                         Places places(roots ? &*roots : nullptr);
                         std::vector<fs::UniqueFd> held;
                         std::vector<archiver::Place> from;
                         for (const auto& s : sources) {
                           auto p = archivePlace(places, s, &held);
                           if (!p) return base::Fail(p.error());
                           from.push_back(std::move(*p));
                         }
                         auto to = archivePlace(places, target, &held);
                         if (!to) return base::Fail(to.error());
                         return utils::ArchiveAt(from, *to);
                       });
}

base::Status DecompressJob(const base::ContextPtr& ctx, std::string_view archive, std::string_view destination,
                           std::string_view device_path, std::string_view charset, AppCopy& app,
                           base::Clock& clock) {
  return runArchiveJob(
      device_path, "uncompress", app, clock,
      [src = std::string(archive), dst = std::string(destination), cs = std::string(charset),
       roots = rootsOf(ctx)]() -> base::Status {
        Places places(roots ? &*roots : nullptr);
        auto file = openArchive(places, src);
        if (!file) return base::Fail(file.error());
        // The destination's root, opened; the folder below it is looked up
        // (and made when missing) beneath it at the first entry.
        auto to = places.Locate(dst);
        if (!to) return base::Fail(to.error());
        auto top = to->root->Open("", O_RDONLY | O_DIRECTORY);
        if (!top) return base::Fail(refusal(top.error()));
        archiver::Destination dest(std::move(*top), to->root->Path());
        dest.Into(to->rel);
        return utils::unarchiveHasTopFolderAt(file->Get(), fs::CleanPath(src), dest, cs, true, false);
      });
}

}  // namespace quillora::device
