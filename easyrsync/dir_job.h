// The directory push job (job type 1): pushes a folder tree of this device
// into a folder on another device. One stream carries the tree's path list
// (the receiver makes the folders and links and, for "rsync", removes what
// the list lacks); every regular file goes as a child file push queued in
// the same manager. Five workers hand out the children, wait for each
// transfer, retry what failed and later collect the receiver's
// confirmations.
//
// "move" removes only what was sent, after the whole job succeeded: the
// confirmed files, the listed links, the listed folders once empty (deepest
// first), then the top when empty. Ignored entries and the folders that hold
// them stay. A folder that cannot be listed ends an "rsync" list without its
// end record (the receiver removes nothing at or after it); for "copy" and
// "move" the rest goes on and the job ends with an error naming it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "easyrsync/job.h"
#include "easyrsync/paths.h"
#include "lib/base/clock.h"

namespace quillora::easyrsync {

class RsyncDirJob final : public RsyncJobDetail, public FileAccount, public std::enable_shared_from_this<RsyncDirJob> {
 public:
  // Use NewDirJob. clock gives the pauses after network failures.
  RsyncDirJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo, base::Clock& clock);

  RsyncJobBase jobBase;

  // --- RsyncJobDetail
  int64_t GetAcceptSize() const override { return kAcceptSize; }
  RsyncJobInfo GetInfo() override;
  const JobInfo& GetJobInfo() const override { return jobInfo_; }
  std::string GetKey() const override { return jobInfo_.Key; }
  std::string GetParentKey() const override { return jobInfo_.ParentKey; }
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int64_t p) override { progress_.store(p, std::memory_order_relaxed); }
  // --- FileAccount
  FileSentCount FileSent() override;

  // How a child push is made: from the entry's relative path, its record
  // and the context it must run under (with its cancel function). The
  // default is a file push with the sub-action "rsync".
  using childFactory = std::function<RsyncJobPtr(const std::string& rel, JobInfo rec, base::ContextPtr ctx,
                                                 base::CancelFunc cancel)>;
  // Set before the job runs (tests).
  void SetChildFactory(childFactory f) { childFactory_ = std::move(f); }
  void SetWalker(fs::FilesystemPtr w) { walker_ = std::move(w); }
  // Called once the timer of a pause after a network failure is armed.
  void SetPauseHook(std::function<void()> f) { pauseArmed_ = std::move(f); }

  const std::string& Source() const { return source_; }
  const std::string& Dest() const { return dest_; }

  // For tests: the counters as the feeder writes them.
  void setCounts(int64_t pi, int64_t fileCount) {
    pi_.store(pi);
    fileCount_.store(fileCount);
  }

 private:
  struct dirFinJob {
    RsyncJobPtr job;
    pathInfo p;
  };
  struct dirFinRet {
    int runState = 0;
    std::vector<pathInfo> errPaths;
  };
  using entryQueue = base::Queue<pathInfo>;
  using handedQueue = base::Queue<dirFinJob>;
  using verdictQueue = base::Queue<dirFinRet>;
  struct passResult {
    int state = 0;
    int failures = 0;
    std::vector<pathInfo> failed;
  };

  base::Status rsyncClientDir(const base::ContextPtr& ctx, RsyncTaskManager& mgr);
  void rsyncClientDirScan(const base::ContextPtr& ctx, uint32_t mode, RsyncTaskManager& mgr);
  std::pair<int64_t, base::Status> rsyncClientDirTrans(const base::ContextPtr& ctx, uint32_t mode,
                                                       RsyncTaskManager& mgr);
  void feeder(const base::ContextPtr& ctx, pathListing listing, entryQueue& entries);
  void transferForDir(const base::ContextPtr& ctx, int idx, entryQueue& entries, RsyncTaskManager& mgr);
  passResult transferPathChForDir(const base::ContextPtr& ctx, entryQueue& entries, handedQueue& handed,
                                  RsyncTaskManager& mgr);
  passResult transferErrFilesForDir(const base::ContextPtr& ctx, int failures, std::vector<pathInfo> failed,
                                    handedQueue& handed, RsyncTaskManager& mgr);
  void transferFinJobsForDir(const base::ContextPtr& ctx, int idx, handedQueue& handed, verdictQueue& verdict);
  // Queues the child of p and waits for its transfer; nullopt when ctx
  // ended first, else the child and its error.
  std::optional<std::pair<RsyncJobPtr, JobError>> pushChild(const base::ContextPtr& ctx, const pathInfo& p,
                                                             RsyncTaskManager& mgr);
  // One failed child: 0 go on, 2 stop (ctx ended or the job was cancelled);
  // cancels the job on the third failure in a row or a full disk.
  int onChildFailed(const base::ContextPtr& ctx, const base::Error& e, int& failures);
  unreadableDir listMode() const;
  // A confirmed file that cannot be removed fails the job, named.
  base::Status removeMoved();

  base::Clock& clock_;
  const std::string source_;
  const std::string dest_;
  const std::string copySubAction_;
  const JobInfo jobInfo_;
  childFactory childFactory_;
  fs::FilesystemPtr walker_;
  std::function<void()> pauseArmed_;

  std::atomic<int64_t> pi_{0};
  std::atomic<int64_t> fileCount_{0};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> createdAtNs_{0};

  std::mutex mu_;
  std::vector<pathInfo> listedKept_;      // guarded by mu_: folders and links the list held
  std::vector<std::string> confirmed_;    // guarded by mu_: files the receiver confirmed
  std::map<std::string, std::weak_ptr<RsyncJob>> lastChild_;  // guarded by mu_: by entry
};
using RsyncDirJobPtr = std::shared_ptr<RsyncDirJob>;

RsyncDirJobPtr NewDirJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo,
                         base::Clock& clock = base::RealClock());

// "not dir".
const base::Error& ErrNotDir();

}  // namespace quillora::easyrsync
