// Copies and moves between the user's devices, index runs and mirror
// backups as jobs of the instance's transfer task manager. A source on this
// device is pushed over the transfer protocol to the target device (the
// push road); a drive on either side makes both sides network file systems
// that the job copies between, or that copies by itself (the file-system
// road).
//
// Everything read or written on this device stays inside the caller's
// roots: a source, or a mirror entry, is resolved with its links followed
// and refused ("path not allowed") when it lands outside them. A pushed
// source must name this device.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/appbase.h"
#include "app/drivepath.h"
#include "app/log.h"
#include "app/wrappers.h"
#include "easyrsync/dir_job.h"
#include "easyrsync/extjob.h"
#include "easyrsync/file_job.h"
#include "easyrsync/localfs.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "easyrsync/paths.h"
#include "easyrsync/servercopy.h"
#include "lib/fs/path.h"
#include "lib/netfs/failure.h"
#include "lib/netfs/netfs.h"
#include "utils/realpath.h"

namespace quillora::app {

namespace msg = sdkbase::message;
namespace models = sdkbase::models;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSessionKey = "SESSIONID";
constexpr std::string_view kRsyncKeyPrefix = "rsync:/";

// Slash-path join with cleaning; the result is relative when a is.
std::string joinClean(std::string_view a, std::string_view b) {
  std::string j = std::string(a) + "/" + std::string(b);
  std::string c = fs::CleanPath(j);
  if (!a.starts_with('/') && c.starts_with('/')) c.erase(0, 1);
  return c;
}

std::string sessionOf(const base::ContextPtr& ctx) {
  if (ctx) {
    if (const auto* s = ctx->ValueAs<std::string>(kSessionKey); s && !s->empty()) return *s;
  }
  return std::string(api::kAppAny);
}

// The real path of p, or empty when it cannot be resolved.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool insideDir(const std::string& p, const std::string& dir) {
  if (dir == "/") return true;
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

// Waits until the job is settled. Done means confirmed by the receiver: a
// caller never hears of success (nor does a move lose its source) before
// the file is installed there. Which signal says so is known only once the
// job has closed (a push that sent its file hands its stream to the finish
// check and waits for the receiver's word; asked earlier, the job answers
// with its closed signal), so it is asked after that.
void waitSettled(const easyrsync::RsyncJobPtr& job) {
  job->Closed().Wait();
  job->Finished().Wait();
}

}  // namespace

// Whether abs, with its links followed, lies in one of the roots.
bool insideRoots(const std::string& abs, const std::vector<std::string>& roots) {
  std::string real = realPath(abs);
  if (real.empty()) return false;
  for (const auto& r : roots) {
    std::string rr = realPath(r);
    if (!rr.empty() && insideDir(real, rr)) return true;
  }
  return false;
}

namespace {

// A mirror backup's entries, without those whose source leaves the user's
// roots: they are reported done with "path not allowed" and never read.
class rootedIterator final : public api::FileSyncJobIterator {
 public:
  rootedIterator(api::FileSyncJobIteratorPtr inner, std::vector<std::string> roots)
      : inner_(std::move(inner)), roots_(std::move(roots)) {}
  void Done(const api::FileBackupItemPtr& e, std::string_view text, api::NetFileInfoPtr info) override {
    inner_->Done(e, text, std::move(info));
  }
  void EndRun() override { inner_->EndRun(); }
  api::FileBackupItemPtr Entry() override { return inner_->Entry(); }
  int64_t FileCount() override { return inner_->FileCount(); }
  bool Next() override {
    while (inner_->Next()) {
      auto e = inner_->Entry();
      if (e && insideRoots(joinClean("/" + e->FromBase(), e->Target()), roots_)) return true;
      if (e) inner_->Done(e, easyrsync::ErrPathNotAllowed().Text(), nullptr);
    }
    return false;
  }
  bool NextRound() override { return inner_->NextRound(); }
  bool TryRun() override { return inner_->TryRun(); }

 private:
  api::FileSyncJobIteratorPtr inner_;
  std::vector<std::string> roots_;
};

}  // namespace

base::Result<api::FileJobKeys> AppBase::Rsync(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                              std::string_view destination, std::string_view new_name,
                                              std::string_view sub_action, std::string_view user_token,
                                              bool wait) {
  auto to = api::SplitDeviceRoot(destination);
  if (!to) return base::Fail(to.error());
  const std::string session = sessionOf(ctx);
  if (sources.empty()) return base::Fail("empty paths");
  auto first = api::SplitDeviceRoot(sources.front());
  if (!first) return base::Fail(first.error());
  httpserver::Values values;
  if (ctx) {
    if (const auto* t = ctx->ValueAs<std::string>(kTargetDeviceKey)) values.Set(std::string(kTargetDeviceKey), *t);
  }
  auto target = virtual_devices_->GetUserContextDevice(values, session, to->device_id);
  if (!target) return base::Fail(target.error());
  const VirtualDeviceRef fromRef = virtual_devices_->parseVirtualDevice(first->device_id);
  const VirtualDeviceRef toRef = virtual_devices_->parseVirtualDevice(to->device_id);
  Log().Debugln("fromDevice, toDevice =>", fromRef.is_virtual, fromRef.kind, fromRef.owner, fromRef.virtual_id,
                toRef.is_virtual, toRef.kind, toRef.owner, toRef.virtual_id);
  api::UserVirtualDevicePtr fromVd, toVd;
  const bool virtualRoad = fromRef.is_virtual || toRef.is_virtual;
  if (virtualRoad) {
    auto f = virtual_devices_->GetSourceVirtualDevice(ctx, session, user_token, fromRef.kind, fromRef.owner,
                                                      fromRef.virtual_id, nullptr);
    if (!f) return base::Fail(f.error());
    auto t = virtual_devices_->GetTargetVirtualDevice(session, user_token, toRef.kind, toRef.owner,
                                                      toRef.virtual_id, *target);
    if (!t) return base::Fail(t.error());
    fromVd = std::move(*f);
    toVd = std::move(*t);
  }
  api::FileJobKeys keys;
  for (const auto& source : sources) {
    std::string name = sources.size() == 1 && !new_name.empty() ? std::string(new_name) : fs::BasePath(source);
    std::string toRel = joinClean(to->rest.empty() ? "/" : to->rest, name);
    base::Result<std::optional<models::FileJobKey>> k =
        virtualRoad ? rsyncAnyOverVirtualDevice(ctx, fromVd, toVd, source, to->device_id, to->root, toRel, wait,
                                                std::string(sub_action))
                    : rsyncAny(ctx, source, to->device_id, to->root, toRel, std::string(sub_action),
                               std::string(user_token), *target, wait);
    if (!k) return base::Fail(k.error());
    if (virtualRoad) {
      // A caller that waits hears of no keys here either; a recreated link
      // has an empty entry.
      if (!wait) keys.push_back(k->value_or(models::FileJobKey{}));
    } else if (*k) {
      keys.push_back(**k);
    }
  }
  return keys;
}

base::Status AppBase::pushFileWithRetry(const std::string& source, const std::string& dest,
                                        const std::string& sub_action, const easyrsync::JobInfo& ji) {
  base::Status last = base::Ok();
  for (int i = 0; i < kPushAttempts; ++i) {
    if (i > 0 && die_->WaitFor(kPushRetryWait, clock_)) return base::Fail("die");
    auto mgr = RsyncManager();
    if (!mgr) return base::Fail(base::ErrCanceled());
    auto job = easyrsync::JobOf(easyrsync::NewFileJob(source, dest, sub_action, ji, clock_));
    if (auto s = mgr->AddJob(job); !s) return s;
    mgr.reset();
    waitSettled(job);
    auto err = job->Err();
    Log().Debugln("fileJob i=", i, "err=", err ? err->Text() : "<nil>", "jobKey=", ji.Key);
    last = err ? base::Status(base::Fail(*err)) : base::Ok();
    if (!err || !netfs::IsNetworkFailed(*err)) break;
  }
  if (!last) Log().Debugln("fileJob err=", last.error().Text());
  return last;
}

base::Result<std::optional<models::FileJobKey>> AppBase::rsyncAny(const base::ContextPtr& ctx,
                                                                   const std::string& source,
                                                                   const std::string& toDevice,
                                                                   const std::string& toRoot, const std::string& toRel,
                                                                   const std::string& sub_action,
                                                                   const std::string& user_token,
                                                                   const msg::UserDevice& target, bool wait) {
  auto from = api::SplitDeviceRoot(source);
  if (!from) return base::Fail(from.error());
  // The source's root is looked up among this device's roots, so a source
  // on another device would read this device's file of the same name.
  if (from->device_id != opts_.device_id) return base::Fail(easyrsync::ErrPathNotAllowed());
  if (!device_service_) return base::Fail(api::ErrNotSupported());
  auto ex = device_service_->GetExplorer(user_token);
  if (!ex) return base::Fail(ex.error());
  std::string fromAbs;
  if (*ex) {
    auto roots = (*ex)->RootPaths();
    if (auto it = roots.find(from->root); it != roots.end() && !it->second.AbsPath.empty()) {
      fromAbs = utils::RealPathNormalize(it->second.AbsPath, from->rest);
    }
  }
  std::string toAbs;
  if (auto it = target.RootPaths.find(toRoot); it != target.RootPaths.end() && !it->second.AbsPath.empty()) {
    toAbs = utils::RealPathNormalize(it->second.AbsPath, toRel);
  }
  if (fromAbs.empty()) return base::Fail("root path not found");
  if (toAbs.empty()) return base::Fail("target root not found");

  easyrsync::JobInfo ji;
  ji.Key = std::string(kRsyncKeyPrefix) + joinClean(toDevice, joinClean(toRoot, toRel));
  ji.FromRelPath = joinClean(from->root, from->rest);
  ji.ToRelPath = joinClean(toRoot, toRel);
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->FromDevice = from->device_id;
  ji.BasicInfo->ToDevice = toDevice;
  ji.BasicInfo->UserToken = user_token;
  ji.BasicInfo->FromDeviceType = static_cast<int64_t>(opts_.device_type);
  ji.BasicInfo->ToDeviceType = target.DeviceType;

  struct stat st{};
  if (::lstat(fromAbs.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", errno));
  if (S_ISLNK(st.st_mode)) return base::Fail("not support symlink for rsync");
  // A folder on the way that is a link out of the caller's roots.
  if (!insideRoots(fromAbs, UserRoots(ctx, user_token))) return base::Fail(easyrsync::ErrPathNotAllowed());

  models::FileJobKey key{from->device_id, ji.Key};
  if (S_ISDIR(st.st_mode)) {
    auto mgr = RsyncManager();
    if (!mgr) return base::Fail(base::ErrCanceled());
    auto job = easyrsync::JobOf(easyrsync::NewDirJob(fromAbs, toAbs, sub_action, ji, clock_));
    if (auto s = mgr->AddJob(job); !s) return base::Fail(s.error());
    if (!wait) return std::optional(key);
    mgr.reset();
    waitSettled(job);
    if (auto e = job->Err()) return base::Fail(*e);
    return std::optional<models::FileJobKey>();
  }
  if (wait) {
    if (auto s = pushFileWithRetry(fromAbs, toAbs, sub_action, ji); !s) return base::Fail(s.error());
    return std::optional<models::FileJobKey>();
  }
  tasks_.Go([this, fromAbs, toAbs, sub_action, ji] { (void)pushFileWithRetry(fromAbs, toAbs, sub_action, ji); });
  return std::optional(key);
}

base::Result<std::optional<models::FileJobKey>> AppBase::rsyncAnyOverVirtualDevice(
    const base::ContextPtr& ctx, const api::UserVirtualDevicePtr& fromVd, const api::UserVirtualDevicePtr& toVd,
    const std::string& source, const std::string& toDevice, const std::string& toRoot, const std::string& toRel,
    bool, const std::string& sub_action) {
  auto from = api::SplitDeviceRoot(source);
  if (!from) return base::Fail(from.error());
  auto fromFs = fromVd->NetFileSystem();
  auto toFs = toVd->NetFileSystem();
  if (!fromFs || !toFs) return base::Fail(api::ErrNotSupported());
  // Both paths stay below the folder of their root.
  const auto fromPath = drivePath(from->root, from->rest);
  const auto toPathIn = drivePath(toRoot, toRel);
  if (!fromPath || !toPathIn) return base::Fail(easyrsync::ErrPathNotAllowed());
  const std::string& toPath = *toPathIn;
  auto info = fromFs->StatNetFile(ctx, *fromPath);
  if (!info) return base::Fail(info.error());
  if ((*info)->IsSymlink() || ((*info)->Mode() & netfs::kModeSymlink) != 0) {
    auto link = (*info)->Link();
    if (auto s = toFs->CreateNetSymlink(ctx, toPath, link); !s) return base::Fail(s.error());
    return std::optional<models::FileJobKey>();
  }
  if (fromFs == toFs && (toPath == *fromPath || toPath.starts_with(*fromPath + "/"))) {
    return base::Fail("cannot copy parent dir to sub dir");
  }
  Log().Debugln("toDevice=", toDevice, "toRoot=", toRoot, "toLeft=", toRel);
  easyrsync::JobInfo ji;
  ji.Key = std::string(kRsyncKeyPrefix) + joinClean(toDevice, joinClean(toRoot, toRel));
  ji.FromRelPath = joinClean(from->root, from->rest);
  ji.ToRelPath = joinClean(toRoot, toRel);
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->FromDevice = fromVd->DeviceId();
  ji.BasicInfo->ToDevice = toVd->DeviceId();
  ji.BasicInfo->FromDeviceType = static_cast<int64_t>(opts_.device_type);

  const VirtualDeviceRef ref = virtual_devices_->parseVirtualDevice(from->device_id);
  std::string deviceId = ref.owner == opts_.device_id || ref.kind == "REMOTE" ? opts_.device_id : from->device_id;
  auto mgr = RsyncManager();
  if (!mgr) return base::Fail(base::ErrCanceled());
  easyrsync::RsyncJobPtr job;
  if (easyrsync::ServerSideSupported(fromFs, toFs, **info, sub_action)) {
    deviceId = opts_.device_id;
    job = easyrsync::JobOf(easyrsync::NewServerCopyJob(fromFs, *info, *fromPath, toPath, sub_action, ji));
  } else if ((*info)->IsDir()) {
    job = easyrsync::JobOf(easyrsync::NewNetDirJob(fromFs, toFs, *fromPath, toPath, sub_action, ji, clock_));
  } else {
    job = easyrsync::JobOf(easyrsync::NewNetFileJob(fromFs, toFs, *info, *fromPath, toPath, sub_action, ji, clock_));
  }
  if (auto s = mgr->AddJob(job); !s) return base::Fail(s.error());
  return std::optional(models::FileJobKey{deviceId, ji.Key});
}

base::Status AppBase::IndexFsJob(const base::ContextPtr&, std::string_view root_name, std::string_view label,
                                 api::SearchRootPtr searcher) {
  auto mgr = RsyncManager();
  if (!mgr) return base::Fail(base::ErrCanceled());
  if (!searcher) return base::Fail(api::ErrNotSupported());
  easyrsync::JobInfo ji;
  ji.Key = std::string(kRsyncKeyPrefix) + opts_.device_id + "/" + std::string(root_name);
  ji.FromRelPath = std::string(label);
  ji.ToRelPath = std::string(root_name);
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->FromDevice = opts_.device_id;
  ji.BasicInfo->ToDevice = opts_.device_id;
  ji.BasicInfo->FromDeviceType = static_cast<int64_t>(opts_.device_type);
  base::Clock* clock = &clock_;
  auto input = std::make_shared<easyrsync::ExtandJobCallbackInput>(
      [searcher, clock](const base::ContextPtr& ctx, easyrsync::ExtandJob& job,
                        easyrsync::RsyncTaskManager&) -> base::Status {
        api::IndexProgress p{std::make_shared<base::Queue<int64_t>>(1),
                             std::make_shared<base::Queue<base::Error>>(1)};
        searcher->IndexFs(p);
        // Totals are shown while the run goes on; the forwarder ends with
        // the job's wait.
        auto [fctx, cancel] = base::WithCancel(ctx);
        std::thread counts([q = p.TotalCount, fctx, &job] {
          while (auto n = q->Receive(*fctx)) job.UpdateDirTransfer(*n);
        });
        base::Status result = base::Ok();
        auto e = p.ErrorCh->Receive(*ctx);
        if (e) {
          // A received value ends the run: success when it holds no error.
          if (!e->Text().empty()) result = base::Fail(*e);
        } else if (e.error().Is(base::ErrClosed())) {
          // Closed without a word: give the index a moment to settle.
          if (ctx->Done().WaitFor(10s, *clock)) result = base::Fail(ctx->Err().value_or(base::ErrCanceled()));
        } else {
          result = base::Fail(e.error());
        }
        cancel();
        counts.join();
        return result;
      });
  auto job = easyrsync::NewExtandJob("root_index", std::move(ji), std::move(input));
  return mgr->AddJob(job->Job());
}

base::Result<std::string> AppBase::FileSyncBackupJob(const base::ContextPtr& ctx, std::string_view user_token,
                                                     std::string_view device_id, std::string_view root,
                                                     std::string_view target, api::FileSyncJobIteratorPtr it) {
  const std::string session = sessionOf(ctx);
  httpserver::Values values;
  auto dev = virtual_devices_->GetUserContextDevice(values, session, device_id);
  if (!dev) return base::Fail(dev.error());
  std::vector<std::string> roots = UserRoots(ctx, std::string(user_token));
  auto fromFs = easyrsync::NewLocalNetFileSystem("/", "");
  std::optional<easyrsync::filesyncNet> useNet;
  std::optional<easyrsync::filesyncLocal> useLocal;
  const VirtualDeviceRef ref = virtual_devices_->parseVirtualDevice(device_id);
  if (!ref.is_virtual && device_id != opts_.device_id) {
    // Another device of the user: its folders are on its own disk, reached
    // through its file system over the session's link. A backup's job runs
    // on no request of its own, so the session must be found to be the
    // mirror's user's: another user's would carry that user's rights.
    if (!user_service_) return base::Fail(api::ErrNotSupported());
    auto user = user_service_->GetUser(session);
    if (!user) return base::Fail(user.error());
    if (user->UUID != user_token) return base::Fail(api::ErrForbidden());
    auto remote = user_service_->GetRemoteDevice(session, device_id);
    if (!remote) return base::Fail(remote.error());
    auto toFs = *remote ? (*remote)->NetFileSystem() : nullptr;
    if (!toFs) return base::Fail(api::ErrNotSupported());
    useNet = easyrsync::filesyncNet{fromFs, toFs, joinClean("/" + std::string(root), target)};
  } else if (ref.is_virtual) {
    auto vd = virtual_devices_->GetTargetVirtualDevice(session, user_token, ref.kind, ref.owner, ref.virtual_id,
                                                       *dev);
    if (!vd) return base::Fail(vd.error());
    auto toFs = (*vd)->NetFileSystem();
    if (!toFs) return base::Fail(api::ErrNotSupported());
    useNet = easyrsync::filesyncNet{fromFs, toFs, joinClean("/" + std::string(root), target)};
  } else {
    auto r = dev->RootPaths.find(std::string(root));
    if (r == dev->RootPaths.end() || r->second.AbsPath.empty()) return base::Fail("root path not found");
    useLocal = easyrsync::filesyncLocal{fromFs, utils::RealPathNormalize(r->second.AbsPath, target)};
  }
  easyrsync::JobInfo ji;
  std::string rel = joinClean(root, target);
  ji.Key = std::string(kRsyncKeyPrefix) + joinClean(device_id, rel);
  ji.FromRelPath = rel;
  ji.ToRelPath = rel;
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->FromDevice = opts_.device_id;
  ji.BasicInfo->ToDevice = std::string(device_id);
  ji.BasicInfo->UserToken = std::string(user_token);
  ji.BasicInfo->FromDeviceType = static_cast<int64_t>(opts_.device_type);
  ji.BasicInfo->ToDeviceType = dev->DeviceType;
  auto input = std::make_shared<easyrsync::ExtandFileSyncInput>(
      std::make_shared<rootedIterator>(std::move(it), std::move(roots)), std::move(useNet), std::move(useLocal),
      clock_);
  auto mgr = RsyncManager();
  if (!mgr) return base::Fail(base::ErrCanceled());
  const std::string key = ji.Key;
  auto job = easyrsync::NewExtandJob("copy", std::move(ji), std::move(input));
  if (auto s = mgr->AddJob(job->Job()); !s) return base::Fail(s.error());
  return key;
}

base::Status AppBase::CancelRsyncJob(std::string_view key, bool flag) {
  auto mgr = RsyncManager();
  if (!mgr) return base::Fail(base::ErrCanceled());
  return mgr->CancelJob(std::string(key), flag);
}

}  // namespace quillora::app
