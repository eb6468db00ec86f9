// The transfer task manager: the one queue and registry of transfer jobs of
// an application instance. Jobs are queued by job type in five queues of
// fixed concurrency, run by worker tasks, held for a finish check where
// their kind asks for one, reported when they close, and, for top-level jobs
// that failed, kept visible for 12 seconds after they closed. It also keeps
// the entries of files that peers are pushing to this device.
//
// The manager is an actor: one task owns every map, queue and finish-check
// list and serves requests from its mailbox; every public operation is a
// request to that task. All time (the 3-second tick, time-outs, speed
// windows, expiry) comes from the clock given at creation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "easyrsync/job.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/jsonrec.h"
#include "lib/base/task.h"
#include "ttlcache/cache.h"

namespace quillora::easyrsync {

using sdkbase::message::RsyncJobResult;

// A callback that takes one job's info: the job-started and job-closed
// reports.
using OnJobEventFunc = std::function<void(const RsyncJobInfo&)>;

struct RsyncTaskStat {
  int64_t Tasks = 0;     // live worker tasks
  int64_t FileJobs = 0;  // directory-push workers in their transfer phase
  int64_t Maps = 0;      // accepted jobs

  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("Tasks", &RsyncTaskStat::Tasks),
                      base::JsonField("FileJobs", &RsyncTaskStat::FileJobs),
                      base::JsonField("Maps", &RsyncTaskStat::Maps));
  }
};

struct managerState;

class RsyncTaskManager {
 public:
  // The most workers per job type, and the tick.
  static constexpr int kMaxWorkers[kJobTypeCount] = {5, 2, 5, 2, 5};
  static constexpr base::Duration kTick = std::chrono::seconds(3);
  // How long a failed top-level job stays readable after it closed.
  static constexpr base::Duration kClosedJobTTL = std::chrono::seconds(12);

  // Nothing runs until Start. Either callback may be empty.
  RsyncTaskManager(std::shared_ptr<RsyncTransport> transport, OnJobEventFunc jobStartedFn,
                   OnJobEventFunc jobClosedFn, base::Clock& clock = base::RealClock());
  // Stops the manager and waits for its tasks: the actor, the workers (so
  // the jobs they run must end with their contexts) and the finish checks.
  ~RsyncTaskManager();
  RsyncTaskManager(const RsyncTaskManager&) = delete;
  RsyncTaskManager& operator=(const RsyncTaskManager&) = delete;

  // The first call starts the actor under a child of ctx; later calls do
  // nothing. Operations before Start fail as after the end.
  void Start(const base::ContextPtr& ctx);
  // Fires when the manager's life has ended.
  const base::StopSignal& DoneCh() const;
  // Cancels the manager's life (every worker and job context ends with it)
  // and stops the closed-job cache. Returns at once; always succeeds.
  base::Status Stop();

  // Queues a job: "task already exist" (also recorded as the job's error,
  // which closes it) when another job holds its key; "context canceled" when
  // the manager has ended (the job is left untouched). Adding the very same
  // job again changes nothing.
  base::Status AddJob(const RsyncJobPtr& job);
  // Cancel (stop false: "context canceled") or stop by the user (stop true:
  // "task stopped") an accepted job; "job not found" for no such job.
  base::Status CancelJob(const std::string& key, bool stop);
  // Cancels the running jobs and those waiting for their finish check among
  // keys; queued jobs are not matched.
  base::Status CancelJobs(const std::vector<std::string>& keys, bool stop);
  // The status of one job, or the last info of a failed top-level job that
  // closed less than 12 seconds ago; "job not found" otherwise.
  base::Result<RsyncJobInfo> GetJobByKey(const std::string& key);
  // The task list: senders (running, awaiting their finish check, queued
  // top-level jobs and recently failed ones) and receivers (received-file
  // entries), ordered by parent key, then key.
  base::Result<RsyncJobResult> RunningJobs(bool senders, bool receivers);
  RsyncTaskStat Stats();

  // --- used inside the engine ---

  // Hands fn to the actor, which calls it with the manager's life context.
  // Fails with ctx's error when ctx has ended, or "context canceled" when
  // the manager has ended; the caller learns nothing more unless fn replies.
  base::Status syncFunc(const base::ContextPtr& ctx, std::function<void(const base::ContextPtr&)> fn);
  // The end of a job (called by the job base when its Run ends).
  base::Status closeJob(RsyncJob& job);
  // Takes an accepted job out of the manager; true when it left for good,
  // false when it was not registered or now waits for its finish check.
  bool removeJob(RsyncJob& job);
  // The close report of a top-level job: cached when it failed, then given
  // to the job-closed callback. Kinds with a finish check call it when the
  // check settles.
  void reportJobClosed(RsyncJobDetail& detail);
  // The start report of a top-level job that reports its own start (a file
  // push): given to the job-started callback.
  void reportJobStarted(RsyncJobDetail& detail);
  // Starts the finish checks of the entries waiting for the next tick now
  // (tests and benchmarks that do not want to wait for the tick).
  void checkFinishesNow();
  // Abandons the finish check of a job (its key), unless the manager ended.
  void cancelFinCheck(const std::string& key);
  // Received-file entries, registered and removed by the server side.
  void addFileRecvJob(const fileRecvJobPtr& entry);
  void removeFileRecvJob(const fileRecvJobPtr& entry);
  base::Result<std::vector<fileRecvJobPtr>> getFileRecvJobs();
  // Job queries: with a key, the accepted job under it, then its running
  // children, then its children awaiting their finish check; with an empty
  // key, every running job, then those awaiting their finish check, then the
  // queued top-level jobs.
  base::Result<std::vector<RsyncJobPtr>> getJobs(const std::string& key);
  // The running jobs, else those awaiting their finish check, among keys.
  base::Result<std::vector<RsyncJobPtr>> getJobsByMap(const std::set<std::string>& keys);
  int64_t getJobMapSize();
  // The senders' part of the task list.
  base::Result<std::vector<RsyncJobInfo>> senderJobs();
  // Directory-push workers in their transfer phase.
  void addRunningFile(int32_t delta) { statRunningFile_.fetch_add(delta, std::memory_order_relaxed); }
  RsyncTransport* transport() const { return transport_.get(); }
  base::Clock& clock() const { return clock_; }

  // Test hooks; set them before Start.
  struct TestHooks {
    // A worker of this job type found its queue empty and is about to end.
    std::function<void(int jobType)> workerQuit;
    // On the actor: a finish checker was started for list idx.
    std::function<void(int idx)> checkerStarted;
    // On the actor: the checker of list idx asked for its next batch and
    // got one (handed) or ended.
    std::function<void(int idx, bool handed)> nextBatch;
    // On the actor: a finish check of key settled (timedOut: moved on).
    std::function<void(const std::string& key, const JobError& outcome, bool timedOut)> checkSettled;
  };
  void SetTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  friend struct managerState;
  friend class jobFinMap;

  base::ContextPtr lifeCtx() const;
  // getJobs, and with recvOut the received-file entries in the same request.
  base::Result<std::vector<RsyncJobPtr>> queryJobs(const std::string& key, std::vector<fileRecvJobPtr>* recvOut);
  base::Result<std::vector<RsyncJobInfo>> senderJobsOf(const std::vector<RsyncJobPtr>& jobs);
  // Workers are logical tasks; the threads that carry them are kept for the
  // next worker (at most 19 are ever needed at once).
  void startWorker(int jobType, const base::ContextPtr& ctx, RsyncJobPtr first);
  void workerThread(int jobType, base::ContextPtr ctx, RsyncJobPtr first);
  // A worker: runs job after job of its type until its queue is empty.
  void worker(int jobType, const base::ContextPtr& ctx, RsyncJobPtr job);
  // The next job of the worker's queue; none when it is empty (the worker
  // ends) or the manager has ended.
  RsyncJobPtr askNext(int jobType, const base::ContextPtr& ctx);

  const std::shared_ptr<RsyncTransport> transport_;
  const OnJobEventFunc jobStartedFn_;
  const OnJobEventFunc jobClosedFn_;
  base::Clock& clock_;
  TestHooks hooks_;

  std::unique_ptr<managerState> st_;  // the actor's state and mailbox
  ttlcache::Cache<RsyncJobInfo> closedJobCache_;
  std::atomic<int32_t> statNewTask_{0};
  std::atomic<int32_t> statRunningFile_{0};

  struct workerSlot {
    int jobType;
    base::ContextPtr ctx;
    RsyncJobPtr first;
  };
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::deque<workerSlot> pending_;  // guarded by poolMu_
  int idle_ = 0;                    // guarded by poolMu_: threads waiting for a slot
  int sleepers_ = 0;                // guarded by poolMu_: of those, the ones asleep
  bool poolClosed_ = false;         // guarded by poolMu_
  std::atomic<size_t> pendingN_{0};  // pending_.size(), read while spinning

  mutable std::mutex mu_;           // guards the life fields below
  bool started_ = false;            // guarded by mu_
  bool stopped_ = false;            // guarded by mu_
  base::ContextPtr createdCtx_;     // guarded by mu_; set once by Start
  base::CancelFunc cancelFn_;       // guarded by mu_
  uint64_t lifeWatch_ = 0;          // guarded by mu_
  base::StopSignal notStarted_;     // DoneCh before Start: closed by Stop
  base::TaskGroup tasks_;
};

std::unique_ptr<RsyncTaskManager> NewRsyncTaskManager(std::shared_ptr<RsyncTransport> transport,
                                                      OnJobEventFunc jobStartedFn, OnJobEventFunc jobClosedFn,
                                                      base::Clock& clock = base::RealClock());

// The progress estimate of a top-level job with n >= 1 listed children,
// from its own progress, s files sent of t and its children's progress
// summing to childSum; then 0 shows as 1, and a progress above 10 shows as
// 10 while the count's start is known (hasStart) and fewer than `window`
// whole units have passed since it (elapsed, already truncated).
int64_t EstimateProgress(int64_t own, int64_t n, int64_t s, int64_t t, int64_t childSum, bool hasStart,
                         int64_t elapsed, int64_t window);

}  // namespace quillora::easyrsync
