// The copy of a directory tree between file systems (job type 3): the
// source is listed once in the sorted order and fanned out to a scanner
// (directories and links at the destination), five workers (one child job
// per file: a NetFileJob, or a ServerCopyJob when the one file system can
// copy by itself) and, for "rsync", a comparer that finds the destination
// entries the source lacks. "move" removes the source at the end, as far as
// it was copied.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "easyrsync/job.h"
#include "lib/netfs/netfs.h"

namespace quillora::easyrsync {

// p relative to top: top trimmed of "/"; p itself when top is empty, longer
// than p or not its prefix; else the rest without one leading "/".
std::string relPath(const std::string& p, const std::string& top);
// True when a proper ancestor of p is in set.
bool isAlreadyDeleted(const std::set<std::string>& set, const std::string& p);

class NetDirJob final : public RsyncJobDetail, public FileAccount, public std::enable_shared_from_this<NetDirJob> {
 public:
  // The pause of a worker after a network failure of a child.
  static constexpr base::Duration kNetworkPause = std::chrono::seconds(8);

  NetDirJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs, std::string source, std::string dest,
            std::string copySubAction, JobInfo jobInfo, base::Clock& clock);
  RsyncJobBase jobBase;

  RsyncJobInfo GetInfo() override;
  const JobInfo& GetJobInfo() const override { return jobInfo_; }
  std::string GetKey() const override { return jobInfo_.Key; }
  std::string GetParentKey() const override;
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int64_t progress) override { progress_.store(progress, std::memory_order_relaxed); }
  FileSentCount FileSent() override;

  void SetParentKey(std::string key);
  int64_t Progress() const { return progress_.load(std::memory_order_relaxed); }

 private:
  struct run;
  base::Status netDirCopy(const base::ContextPtr& ctx, RsyncTaskManager& mgr);

  base::Clock& clock_;
  const netfs::NetFileSystemPtr fromFs_, destFs_;
  const std::string source_, dest_, copySubAction_;
  mutable std::mutex mu_;
  JobInfo jobInfo_;  // ParentKey guarded by mu_
  std::atomic<uint32_t> sentCount_{0};
  std::atomic<int64_t> fileCount_{0};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> createdAtNs_{0};
};
using NetDirJobPtr = std::shared_ptr<NetDirJob>;

NetDirJobPtr NewNetDirJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs, std::string source,
                          std::string dest, std::string copySubAction, JobInfo jobInfo,
                          base::Clock& clock = base::RealClock());

}  // namespace quillora::easyrsync
