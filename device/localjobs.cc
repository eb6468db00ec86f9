#include "device/localjobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "device/log.h"
#include "easyrsync/extjob.h"
#include "easyrsync/localfs.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "file_event/eventpath.h"
#include "lib/fs/basicfs.h"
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

// Reads and creates symbolic links anywhere on this computer.
fs::Filesystem& rootFs() {
  static const auto f = std::make_shared<fs::BasicFilesystem>("/");
  return *f;
}

// Source and destination of every local copy and move job: its paths are
// absolute paths.
const netfs::NetFileSystemPtr& rootNetFs() {
  static const netfs::NetFileSystemPtr f = easyrsync::NewLocalNetFileSystem("/", "");
  return f;
}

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

}  // namespace

base::Result<std::optional<models::FileJobKey>> localCopyAny(const base::ContextPtr& ctx, const std::string& source,
                                                             const std::string& target,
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

  auto info = rootNetFs()->StatNetFile(ctx, src);
  if (!info) return base::Fail(info.error());
  if ((*info)->IsSymlink()) {
    auto link = rootFs().ReadSymlink(src);
    if (!link) return base::Fail(link.error());
    if (auto s = rootNetFs()->CreateNetSymlink(ctx, dst, *link); !s) return base::Fail(s.error());
    if (sub_action == "move") {
      if (::unlink(src.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + src, errno));
    }
    file_event::PostEventPath(dst);
    return std::nullopt;
  }

  auto mgr = managerOf(app);
  if (!mgr) return base::Fail(mgr.error());
  JobInfo ji = localJobInfo(app, display_path, src, dst);
  models::FileJobKey key{app.DeviceId(), ji.Key};
  easyrsync::RsyncJobPtr job;
  if ((*info)->IsDir()) {
    job = easyrsync::NewNetDirJob(rootNetFs(), rootNetFs(), src, dst, sub_action, std::move(ji))->Job();
  } else {
    job = easyrsync::NewNetFileJob(rootNetFs(), rootNetFs(), *info, src, dst, sub_action, std::move(ji))->Job();
  }
  if (auto s = (*mgr)->AddJob(job); !s) return base::Fail(s.error());
  return key;
}

base::Result<api::FileJobKeys> LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                         std::string_view destination, std::string_view destination_path,
                                         std::string_view new_name, AppCopy& app) {
  auto dest = splitDestination(sources, destination_path, new_name);
  if (!dest) return base::Fail(dest.error());
  api::FileJobKeys keys;
  for (const std::string& source : sources) {
    std::string name = targetName(sources, source, new_name);
    auto k = localCopyAny(ctx, source, fs::JoinPath(destination, name), displayPath(*dest, name), "copy", app);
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
  for (const std::string& source : sources) {
    std::string name = targetName(sources, source, new_name);
    std::string target = fs::JoinPath(destination, name);
    if (::rename(source.c_str(), target.c_str()) == 0) {
      file_event::PostEventPath(fs::CleanPath(target));
      continue;
    }
    int err = errno;
    if (err != EXDEV) {
      if (!first) first = base::ErrnoError("rename " + source + " " + target, err);
      continue;
    }
    auto k = localCopyAny(ctx, source, target, displayPath(*dest, name), "move", app);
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

base::Status CompressJob(const base::ContextPtr&, const std::vector<std::string>& sources, std::string_view archive,
                         std::string_view device_path, AppCopy& app, base::Clock& clock) {
  return runArchiveJob(device_path, "compress", app, clock,
                       [sources, target = std::string(archive)] { return utils::Archive(sources, target); });
}

base::Status DecompressJob(const base::ContextPtr&, std::string_view archive, std::string_view destination,
                           std::string_view device_path, std::string_view charset, AppCopy& app,
                           base::Clock& clock) {
  return runArchiveJob(device_path, "uncompress", app, clock,
                       [src = std::string(archive), dst = std::string(destination), cs = std::string(charset)] {
                         return utils::unarchiveHasTopFolder(src, dst, cs, true, false);
                       });
}

}  // namespace quillora::device
