// The server-side copy job (job type 2): a file system that can copy or
// move entries inside itself does the work in one call, without the data
// passing through this device.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "easyrsync/job.h"
#include "lib/netfs/netfs.h"

namespace quillora::easyrsync {

// True when both file systems are the same instance and it has the hook
// for the entry and action: a directory "move" (ServerDirMoveFn), a file
// "move" (ServerFileMoveFn) or a file "copy" (ServerFileCopyFn).
bool ServerSideSupported(const netfs::NetFileSystemPtr& from, const netfs::NetFileSystemPtr& dest,
                         const netfs::NetFileInfo& entry, const std::string& action);

// Runs the matching hook; "not supported" when there is none; progress 100
// after success.
base::Status serverSideCopy(const base::ContextPtr& ctx, netfs::NetFileSystem& nfs, const netfs::NetFileInfo& entry,
                            const std::string& source, const std::string& dest, const std::string& action,
                            std::atomic<int64_t>& progress);

class ServerCopyJob final : public RsyncJobDetail, public std::enable_shared_from_this<ServerCopyJob> {
 public:
  ServerCopyJob(netfs::NetFileSystemPtr nfs, netfs::NetFileInfoPtr fromFileInfo, std::string source, std::string dest,
                std::string copySubAction, JobInfo jobInfo);
  RsyncJobBase jobBase;

  RsyncJobInfo GetInfo() override;
  const JobInfo& GetJobInfo() const override { return jobInfo_; }
  std::string GetKey() const override { return jobInfo_.Key; }
  std::string GetParentKey() const override;
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int64_t progress) override { progress_.store(progress, std::memory_order_relaxed); }

  void SetParentKey(std::string key);
  std::pair<int64_t, int64_t> GetSpeed() const { return {0, 0}; }
  int64_t Progress() const { return progress_.load(std::memory_order_relaxed); }

 private:
  const netfs::NetFileSystemPtr nfs_;
  const netfs::NetFileInfoPtr fromFileInfo_;
  const std::string source_, dest_, copySubAction_;
  mutable std::mutex mu_;
  JobInfo jobInfo_;  // ParentKey guarded by mu_
  std::atomic<int64_t> progress_{0};
};
using ServerCopyJobPtr = std::shared_ptr<ServerCopyJob>;

ServerCopyJobPtr NewServerCopyJob(netfs::NetFileSystemPtr nfs, netfs::NetFileInfoPtr fromFileInfo, std::string source,
                                  std::string dest, std::string copySubAction, JobInfo jobInfo);

}  // namespace quillora::easyrsync
