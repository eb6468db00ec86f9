// The file push job (job type 0): pushes one regular file of this device to
// a path on another device over the transfer protocol, then waits, through
// the task manager's finish checks, for the receiver's confirmation. The job
// holds no protocol logic: it gives the transfer its stream factory, its
// counters and its finish state, and reports progress and speeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "easyrsync/cdc.h"
#include "easyrsync/job.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/stop.h"

namespace quillora::easyrsync {

// The counters of a running transfer; only atomic operations touch them.
struct progressStat {
  std::atomic<int64_t> readTotal{0};
  std::atomic<int64_t> writeTotal{0};
};

class RsyncFileJob final : public RsyncJobDetail, public cdcOpsJob, public std::enable_shared_from_this<RsyncFileJob> {
 public:
  // Use NewFileJob. clock gives the speed windows and the finish time.
  RsyncFileJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo, base::Clock& clock);

  RsyncJobBase jobBase;

  // --- RsyncJobDetail
  int64_t GetAcceptSize() const override { return kAcceptSize; }
  RsyncJobInfo GetInfo() override;
  const JobInfo& GetJobInfo() const override { return jobInfo_; }
  std::string GetKey() const override { return jobInfo_.Key; }
  std::string GetParentKey() const override;
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int64_t progress) override { progress_.store(progress, std::memory_order_relaxed); }
  void finChecked(RsyncTaskManager& mgr, const JobError& outcome) override;
  jobFinCheckPtr finChecker() override;
  const base::StopSignal* finished() const override { return &finCh_; }
  bool needFinCheck() const override;
  void updateSpeed() override;

  void SetParentKey(std::string key);
  // (download, upload) bytes per second.
  std::pair<int64_t, int64_t> GetSpeed() const;

  // --- cdcOpsJob: what the transfer reports.
  void AddWritten(int64_t n) override;
  int64_t TotalSize() const override { return totalSize_.load(std::memory_order_relaxed); }

  // --- What the transfer (cdcClientConn) sets.
  // Before the first request: the source size and fresh counters.
  void startTransfer(int64_t totalSize);
  // After a transfer that sent data: the stream on which the receiver's
  // confirmation comes, kept open, and when the sending ended.
  void setFinish(base::ConnPtr stream, base::TimePoint at);

  const std::string& Source() const { return source_; }
  const std::string& Dest() const { return dest_; }
  const std::string& CopySubAction() const { return copySubAction_; }
  int64_t Progress() const { return progress_.load(std::memory_order_relaxed); }
  base::Clock& clock() const { return clock_; }

 private:
  base::Clock& clock_;
  const std::string source_;
  const std::string dest_;
  const std::string copySubAction_;

  mutable std::mutex mu_;
  JobInfo jobInfo_;                       // ParentKey guarded by mu_ (SetParentKey before the job runs)
  std::shared_ptr<progressStat> pstat_;   // guarded by mu_
  base::ConnPtr finishConn_;              // guarded by mu_
  base::TimePoint finAt_{};               // guarded by mu_

  // Single words written by one task and read by others.
  std::atomic<uint64_t> readTotal_{0};    // the speed window's start values (the manager's task)
  std::atomic<uint64_t> writeTotal_{0};
  std::atomic<int64_t> lastTimeNs_{0};
  std::atomic<int64_t> downloadSecondBytes_{0};
  std::atomic<int64_t> uploadSecondBytes_{0};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> totalSize_{0};
  std::atomic<bool> checked_{false};      // finChecked has run
  base::StopSignal finCh_;
};
using RsyncFileJobPtr = std::shared_ptr<RsyncFileJob>;

RsyncFileJobPtr NewFileJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo,
                           base::Clock& clock = base::RealClock());

}  // namespace quillora::easyrsync
