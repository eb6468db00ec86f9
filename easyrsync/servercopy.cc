/*
 * Moves or copies an entry inside one file system by calling a hook of that file system, and wraps
 * the call as a job. A caller can ask ServerSideSupported first; Run later picks the hook again
 * through the same lookup and ends with either progress 100 or an error on jobBase. What GetInfo
 * reports can change while the job runs, so the progress is atomic and the parent key sits behind
 * mu_.
 */
#include "easyrsync/servercopy.h"

#include "easyrsync/netcopy.h"
#include "easyrsync/wire.h"

namespace quillora::easyrsync {

namespace {

// A directory has a hook for a move alone, so a directory copy gives null, as does a hook that is
// not set. Anything but "move" on a file picks the copy hook, so ServerSideSupported filters the
// action before it asks.
const netfs::ServerFileFn* hookFor(const netfs::NetFileFeature& f, bool dir, const std::string& action) {
  const netfs::ServerFileFn* h = nullptr;
  if (action == "move") {
    h = dir ? &f.ServerDirMoveFn : &f.ServerFileMoveFn;
  } else if (!dir) {
    h = &f.ServerFileCopyFn;
  }
  return h && *h ? h : nullptr;
}

}  // namespace

bool ServerSideSupported(const netfs::NetFileSystemPtr& from, const netfs::NetFileSystemPtr& dest,
                         const netfs::NetFileInfo& entry, const std::string& action) {
  // Compares instances, not kinds: two objects for the same storage are refused. A null dest fails
  // here too, since from is not null by then.
  if (!from || from != dest) return false;
  if (action != "move" && action != "copy") return false;
  return hookFor(*from->NetFileFeature(), entry.IsDir(), action) != nullptr;
}

base::Status serverSideCopy(const base::ContextPtr& ctx, netfs::NetFileSystem& nfs, const netfs::NetFileInfo& entry,
                            const std::string& source, const std::string& dest, const std::string& action,
                            std::atomic<int64_t>& progress) {
  // h points into the feature object, so this local has to stay in scope until the hook has
  // returned.
  auto feature = nfs.NetFileFeature();
  const netfs::ServerFileFn* h = hookFor(*feature, entry.IsDir(), action);
  if (!h) return base::Fail(base::Error("not supported"));
  auto s = (*h)(ctx, nfs, source, dest);
  if (s) progress.store(100, std::memory_order_relaxed);
  return s;
}

ServerCopyJob::ServerCopyJob(netfs::NetFileSystemPtr nfs, netfs::NetFileInfoPtr fromFileInfo, std::string source,
                             std::string dest, std::string copySubAction, JobInfo jobInfo)
    : jobBase(kJobTypeNetFile, this),
      nfs_(std::move(nfs)),
      fromFileInfo_(std::move(fromFileInfo)),
      source_(std::move(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)) {}

ServerCopyJobPtr NewServerCopyJob(netfs::NetFileSystemPtr nfs, netfs::NetFileInfoPtr fromFileInfo, std::string source,
                                  std::string dest, std::string copySubAction, JobInfo jobInfo) {
  // Job() calls shared_from_this, which needs a shared_ptr that owns the object, so a job cannot
  // live on the stack.
  return std::make_shared<ServerCopyJob>(std::move(nfs), std::move(fromFileInfo), std::move(source), std::move(dest),
                                         std::move(copySubAction), std::move(jobInfo));
}

std::string ServerCopyJob::GetParentKey() const {
  std::lock_guard lk(mu_);
  return jobInfo_.ParentKey;
}

void ServerCopyJob::SetParentKey(std::string key) {
  std::lock_guard lk(mu_);
  jobInfo_.ParentKey = std::move(key);
}

RsyncJobInfo ServerCopyJob::GetInfo() {
  RsyncJobInfo info;
  {
    std::lock_guard lk(mu_);
    FillJobInfo(info, jobInfo_);
  }
  info.Progress = progress_.load(std::memory_order_relaxed);
  info.CopySubAction = copySubAction_;
  info.IsDir = false;
  if (JobError e = jobBase.Err()) info.Err = e->Text();
  return info;
}

void ServerCopyJob::Run(const base::ContextPtr& ctx, RsyncTaskManager&) {
  // ctx is the base's own context (the base runs the detail under it).
  auto s = serverSideCopy(ctx, *nfs_, *fromFileInfo_, source_, dest_, copySubAction_, progress_);
  if (!s) {
    jobBase.setErrOnly(s.error());
    Log().Debugln("server side copy, err=", s.error().Text());
  }
}

}  // namespace quillora::easyrsync
