// Extension jobs (job type 4): work that is not a transfer between two ends
// (compressing, extracting, indexing a root, backing up a mirror path) run
// through the task manager, with its queue, task-list entry, cancel, stop
// and close report. A backup copies every pending entry of its iterator,
// round after round, as child copies between file systems or pushes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/api/filesync.h"
#include "easyrsync/job.h"
#include "lib/netfs/netfs.h"

namespace quillora::easyrsync {

class ExtandJob;

class ExtandJobInput {
 public:
  virtual ~ExtandJobInput() = default;
  virtual FileSentCount FileSent() = 0;
  virtual bool IsDir() = 0;
  virtual base::Status OnRun(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr) = 0;
  virtual void OnSpeedUpdate() = 0;
};
using ExtandJobInputPtr = std::shared_ptr<ExtandJobInput>;

using ExtandJobCallback = std::function<base::Status(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr)>;

class ExtandJobCallbackInput final : public ExtandJobInput {
 public:
  explicit ExtandJobCallbackInput(ExtandJobCallback fn) : fn_(std::move(fn)) {}
  FileSentCount FileSent() override { return {}; }
  bool IsDir() override { return false; }
  base::Status OnRun(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr) override {
    return fn_(ctx, job, mgr);
  }
  void OnSpeedUpdate() override {}

 private:
  ExtandJobCallback fn_;
};

// The backup of a mirror path: between two file systems (useNet: fromFs,
// destFs and the destination directory toRel) or as file pushes to the
// destination device (useLocal: fromFs and the absolute toAbs there).
struct filesyncNet {
  netfs::NetFileSystemPtr fromFs, destFs;
  std::string toRel;
};
struct filesyncLocal {
  netfs::NetFileSystemPtr fromFs;
  std::string toAbs;
};

class ExtandFileSyncInput final : public ExtandJobInput {
 public:
  // The pause after a network failure of a child.
  static constexpr base::Duration kNetworkPause = std::chrono::seconds(8);
  static constexpr int kAttempts = 3;
  static constexpr int kWorkers = 3;

  ExtandFileSyncInput(app::api::FileSyncJobIteratorPtr iter, std::optional<filesyncNet> useNet,
                      std::optional<filesyncLocal> useLocal, base::Clock& clock = base::RealClock());
  FileSentCount FileSent() override;
  bool IsDir() override { return true; }
  base::Status OnRun(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr) override;
  void OnSpeedUpdate() override {}

 private:
  base::Status runOneRound(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr);
  // The copy of one entry; an error ends the calling worker.
  base::Status copyOne(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr,
                       const app::api::FileBackupItemPtr& e, base::Queue<RsyncJobPtr>& finWait);

  base::Clock& clock_;
  const app::api::FileSyncJobIteratorPtr iter_;
  const std::optional<filesyncNet> useNet_;
  const std::optional<filesyncLocal> useLocal_;
  const base::TimePoint createdAt_;
  std::atomic<uint32_t> sentCount_{0};
};

class ExtandJob final : public RsyncJobDetail, public FileAccount, public std::enable_shared_from_this<ExtandJob> {
 public:
  ExtandJob(std::string copySubAction, JobInfo jobInfo, ExtandJobInputPtr input);
  RsyncJobBase jobBase;

  RsyncJobInfo GetInfo() override;
  const JobInfo& GetJobInfo() const override { return jobInfo_; }
  std::string GetKey() const override { return jobInfo_.Key; }
  std::string GetParentKey() const override;
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int64_t progress) override { progress_.store(progress, std::memory_order_relaxed); }
  void updateSpeed() override { input_->OnSpeedUpdate(); }
  FileSentCount FileSent() override { return input_->FileSent(); }

  void UpdateDirTransfer(int64_t n) { dirTransfer_.store(n, std::memory_order_relaxed); }
  void SetParentKey(std::string key);
  int64_t Progress() const { return progress_.load(std::memory_order_relaxed); }
  JobInfo jobInfoCopy() const;

 private:
  const std::string copySubAction_;
  mutable std::mutex mu_;
  JobInfo jobInfo_;  // ParentKey guarded by mu_
  const ExtandJobInputPtr input_;
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> dirTransfer_{0};
};
using ExtandJobPtr = std::shared_ptr<ExtandJob>;

ExtandJobPtr NewExtandJob(std::string copySubAction, JobInfo jobInfo, ExtandJobInputPtr input);

}  // namespace quillora::easyrsync
