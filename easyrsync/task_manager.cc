/*
 * Runs jobs on worker threads, up to a limit for each job type, while a single actor thread keeps
 * the job maps, the queues, the finish checks and the received-file entries. Callers post a
 * request to the mailbox and, where they need an answer, block on a replyBox; daemon takes the
 * messages in batches and handle serves them in turn, so the handlers use the maps without a lock.
 * A job passes from AddJob into the queue of its type, to a worker, and out through closeJob,
 * which may fetch the worker's next job in the same request. Start opens this life once; Stop
 * cancels its context, which closes the mailbox, and the destructor then waits for the threads.
 */
#include "easyrsync/task_manager.h"

#include <algorithm>
#include <exception>

#include "easyrsync/manager_state.h"
#include "lib/logger/logger.h"

namespace quillora::easyrsync {

namespace {

logger::Logger& l() {
  // The static reference looks the facility up on the first call, and C++ makes that
  // initialisation safe across threads.
  static logger::Logger& f = logger::Facility("easyrsync", "Rsync log");
  return f;
}

// A reply end shared by a request's function, so that dropping the function
// unserved closes the reply.
template <typename T>
std::shared_ptr<typename replyBox<T>::sender> sharedSender(replyBox<T>& box) {
  // std::function needs a copyable callable. Through the shared pointer all copies of the function
  // hold one reply end, which closes when the last of them is gone.
  return std::make_shared<typename replyBox<T>::sender>(box.Sender());
}

}  // namespace

std::unique_ptr<RsyncTaskManager> NewRsyncTaskManager(std::shared_ptr<RsyncTransport> transport,
                                                      OnJobEventFunc jobStartedFn, OnJobEventFunc jobClosedFn,
                                                      base::Clock& clock) {
  return std::make_unique<RsyncTaskManager>(std::move(transport), std::move(jobStartedFn), std::move(jobClosedFn),
                                            clock);
}

RsyncTaskManager::RsyncTaskManager(std::shared_ptr<RsyncTransport> transport, OnJobEventFunc jobStartedFn,
                                   OnJobEventFunc jobClosedFn, base::Clock& clock)
    : transport_(std::move(transport)),
      jobStartedFn_(std::move(jobStartedFn)),
      jobClosedFn_(std::move(jobClosedFn)),
      clock_(clock),
      st_(std::make_unique<managerState>()),
      closedJobCache_(clock) {
  for (int t = 0; t < kJobTypeCount; ++t) st_->rq[t].max = kMaxWorkers[t];
  // Since hits do not extend the time to live, an entry's stay is counted from its Set, however
  // often it is read.
  closedJobCache_.SetTTL(kClosedJobTTL);
  closedJobCache_.SkipTtlExtensionOnHit(true);
}

RsyncTaskManager::~RsyncTaskManager() {
  (void)Stop();
  {
    // The flag changes under poolMu_ because idle threads test it under that lock before they
    // wait; otherwise one could test it, miss the notify and sleep on while tasks_.Wait waits for
    // it.
    std::lock_guard lk(poolMu_);
    poolClosed_ = true;
  }
  poolCv_.notify_all();
  // The daemon and the worker threads use the members of this object, so they must all have ended
  // before any member is destroyed.
  tasks_.Wait();
  base::ContextPtr ctx;
  uint64_t watch = 0;
  {
    std::lock_guard lk(mu_);
    ctx = createdCtx_;
    watch = lifeWatch_;
  }
  // The hook captures this, while callers may still hold the context through lifeCtx, so it is
  // taken off before the object goes.
  if (ctx && watch != 0) ctx->Done().RemoveOnClose(watch);
}

void RsyncTaskManager::Start(const base::ContextPtr& ctx) {
  base::ContextPtr life;
  {
    std::lock_guard lk(mu_);
    // The manager has one life: a second Start, or a Start after Stop, is ignored.
    if (started_ || stopped_) return;
    started_ = true;
    auto [c, cancel] = base::WithCancel(ctx);
    createdCtx_ = c;
    cancelFn_ = cancel;
    life = c;
    // Set before the hook is registered: a context that ended in between would otherwise have its
    // false overwritten by this true.
    st_->live.store(true, std::memory_order_release);
    // The end of the manager's life closes the mailbox: senders blocked on
    // it are released and later requests fail at once.
    lifeWatch_ = c->Done().OnClose([this] {
      st_->live.store(false, std::memory_order_release);
      st_->mailbox.Close();
    });
  }
  tasks_.Go([this, life] { st_->daemon(*this, life); });
}

const base::StopSignal& RsyncTaskManager::DoneCh() const {
  // The answer depends on the moment: before Start it is notStarted_, which Stop closes when there
  // is no life to cancel; afterwards it is the signal of the life context.
  std::lock_guard lk(mu_);
  return createdCtx_ ? createdCtx_->Done() : notStarted_;
}

base::ContextPtr RsyncTaskManager::lifeCtx() const {
  std::lock_guard lk(mu_);
  return createdCtx_;
}

// Does not wait for the daemon or the workers; the destructor does that. Repeated calls return Ok
// without doing anything.
base::Status RsyncTaskManager::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return base::Ok();
    stopped_ = true;
    // The function is copied out and called without mu_, because cancelling runs code hung on the
    // context, and such code may ask the manager for something that needs mu_.
    cancel = cancelFn_;
  }
  if (cancel) {
    cancel();
  } else {
    // A manager that was never started has no life context whose hook would close the mailbox, so
    // it is closed here, and later posts fail instead of waiting for a daemon that will not come.
    st_->mailbox.Close();
    notStarted_.Close();
  }
  (void)closedJobCache_.Stop();
  return base::Ok();
}

// --- the actor ---

void managerState::daemon(RsyncTaskManager& m, const base::ContextPtr& ctx) {
  std::mutex tickMu;
  base::Timer* tick = nullptr;  // guarded by tickMu
  // The timer fires once per arming, and the callback arms it again through tick. The pointer is
  // needed because the callback is built before ticker has its value.
  auto ticker = m.clock_.AfterFunc(RsyncTaskManager::kTick, [&] {
    // A tick that finds the mailbox full is dropped, like a ticker's.
    (void)mailbox.TrySend(tickMsg{});
    std::lock_guard lk(tickMu);
    if (tick != nullptr) tick->Reset(RsyncTaskManager::kTick);
  });
  {
    std::lock_guard lk(tickMu);
    tick = ticker.get();
  }
  std::vector<actorMsg> batch;
  while (live.load(std::memory_order_acquire) && mailbox.ReceiveAll(batch)) {
    for (actorMsg& msg : batch) {
      // Tested again for each message, so that a Stop in the middle of a long batch leaves the
      // rest of it unserved.
      if (!live.load(std::memory_order_acquire)) break;
      handle(m, ctx, msg);
    }
    batch.clear();  // requests left unserved are dropped, closing their replies
  }
  auto err = ctx->Err();
  l().Debugln("mgr daemon exit, err=", err ? err->Text() : ErrAlreadyClosed().Text());
  base::CancelFunc cancel;
  {
    std::lock_guard lk(m.mu_);
    cancel = m.cancelFn_;
  }
  // Whichever condition ended the loop, the life context is cancelled from here on, and with it
  // the contexts of the worker threads.
  if (cancel) cancel();
  {
    std::lock_guard lk(tickMu);
    // Null first, Stop second: a callback running now has either armed the timer before this lock,
    // and Stop disarms it, or it finds null and leaves the timer alone.
    tick = nullptr;
  }
  ticker->Stop();
  // Requests that were never served are dropped; dropping closes their
  // replies, which releases every waiter.
  mailbox.Close();
  while (mailbox.ReceiveAll(batch)) batch.clear();
}

void managerState::handle(RsyncTaskManager& m, const base::ContextPtr& ctx, actorMsg& msg) {
  if (auto* a = std::get_if<addJobReq>(&msg)) {
    doAddJob(m, ctx, *a);
  } else if (auto* rm = std::get_if<removeJobReq>(&msg)) {
    doRemoveJob(*rm);
  } else if (auto* r = std::get_if<rsyncNextJobReq>(&msg)) {
    r->nextJob.Send(nextJob(r->jobType));
  } else if (auto* f = std::get_if<funcRequest>(&msg)) {
    // The function runs on the actor's thread. It may use the maps freely, but it must not wait
    // for an answer from this mailbox: the thread that would serve it is the one waiting.
    f->fn(ctx);
  } else if (auto* g = std::get_if<rsyncGetJobReq>(&msg)) {
    doGetJobs(*g);
  } else if (std::holds_alternative<tickMsg>(msg)) {
    for (auto& [key, job] : runningJobs) {
      int t = job->JobType();
      // On a tick just these two types have their speed refreshed.
      if (t == kJobTypeFilePush || t == kJobTypeNetFile) job->JobDetail().updateSpeed();
    }
    base::TimePoint now = m.clock_.Now();
    for (auto& [key, e] : fileRecvJobMap) e->updateSpeed(now);
    finCheckerMap.checkList(m);
  } else if (auto* c = std::get_if<cancelFinCheckMsg>(&msg)) {
    finCheckerMap.cancelJob(c->key);
  } else if (auto* ret = std::get_if<checkRetMsg>(&msg)) {
    finCheckerMap.checkDone(m, *ret);
  } else if (auto* n = std::get_if<nextJobListReq>(&msg)) {
    finCheckerMap.doNextJobList(m, *n);
  } else if (auto* fr = std::get_if<fileRecvJobReq>(&msg)) {
    // The reply carries shared pointers, so the caller can go on using an entry that is removed
    // from the map meanwhile.
    std::vector<fileRecvJobPtr> all;
    all.reserve(fileRecvJobMap.size());
    for (auto& [key, e] : fileRecvJobMap) all.push_back(e);
    fr->getJobs.Send(std::move(all));
  }
}

RsyncJobPtr managerState::nextJob(int jobType) {
  rsyncQueue& q = rq[jobType];
  if (q.q.empty()) {
    // Called for a worker already counted in running. An empty queue takes that worker off the
    // count, so whoever receives the null must let the worker quit and not ask again.
    q.running--;
    return nullptr;
  }
  RsyncJobPtr job = std::move(q.q.front());
  q.q.pop_front();
  std::string key = job->GetKey();
  // A job cancelled while queued has left allJobMap: it is handed out, not
  // run, and never listed as running.
  auto it = allJobMap.find(key);
  // The pointer is compared as well as the key, since a newer job may have been added under the
  // key of a cancelled one.
  if (it != allJobMap.end() && it->second == job) runningJobs[key] = job;
  return job;
}

void managerState::doAddJob(RsyncTaskManager& m, const base::ContextPtr& ctx, addJobReq& req) {
  const RsyncJobPtr& job = req.job;
  std::string key = job->GetKey();
  auto it = allJobMap.find(key);
  if (it != allJobMap.end()) {
    // Adding the same job object again counts as success and changes nothing; a different job
    // under a key in use is refused.
    req.reply.Send(it->second == job ? JobError() : JobError(ErrTaskExist()));
    return;
  }
  int t = job->JobType();
  // Checked before the job enters allJobMap, so that a refused job leaves no entry behind, and
  // before t is used as an index.
  if (t < 0 || t >= kJobTypeCount) {
    req.reply.Send(base::Error("unknown job type " + std::to_string(t)));
    return;
  }
  allJobMap.emplace(std::move(key), job);
  rsyncQueue& q = rq[t];
  q.q.push_back(job);
  // With a max of 2, the first two jobs each start a worker and a third stays queued until one of
  // those asks. While the manager lives, workers leave on an empty queue, so a type below its max
  // has no older jobs waiting.
  if (q.running < q.max) {
    // A new worker; it starts with the first job of its queue, as it would
    // if it asked for one.
    q.running++;
    RsyncJobPtr first = nextJob(t);
    m.startWorker(t, ctx, std::move(first));
  }
  // Sent last, so the job may already be running when AddJob returns.
  req.reply.Send(JobError());
}

void managerState::doRemoveJob(removeJobReq& req) {
  removeAnswer ans;
  RsyncJob& job = *req.job;
  std::string key = job.GetKey();
  auto it = allJobMap.find(key);
  // A job that has already left, or whose key now belongs to another job, is not touched; the
  // answer then says removed = false.
  if (it != allJobMap.end() && it->second.get() == &job) {
    // Holds the job across the erase, which may drop the map's own reference.
    RsyncJobPtr jp = it->second;
    allJobMap.erase(it);
    if (auto r = runningJobs.find(key); r != runningJobs.end() && r->second == jp) runningJobs.erase(r);
    RsyncJobDetail& d = jp->JobDetail();
    jobFinCheckPtr e = d.needFinCheck() ? d.finChecker() : nullptr;
    if (e) {
      if (!e->job) e->job = jp;
      // A job that needs a finish check moves to the registry instead of leaving for good. removed
      // stays false, which tells closeJob not to report the end yet.
      finCheckerMap.add(e);
    } else {
      // Out of runningJobs the job gets no more ticks, so its speed is brought up to date here.
      d.updateSpeed();
      ans.removed = true;
    }
  }
  if (req.nextType >= 0) {
    // nextAsked separates a null next that means an empty queue from one that means nobody asked;
    // nextType is -1 in the latter case.
    ans.nextAsked = true;
    ans.next = nextJob(req.nextType);
  }
  req.reply.Send(std::move(ans));
}

void managerState::doGetJobs(rsyncGetJobReq& req) {
  std::vector<RsyncJobPtr> out;
  // The jobs of the finish-check registry whose key also names a running
  // job (a newer job of the same key) are listed once, as running. There
  // are at most as many running jobs as workers: look those up.
  std::vector<const jobFinCheck*> shadowed;
  // The raw pointers stay valid because nothing changes the registry while this handler runs on
  // the actor's thread.
  for (auto& [k, j] : runningJobs) {
    if (auto f = finCheckerMap.entries().find(k); f != finCheckerMap.entries().end()) shadowed.push_back(f->second.get());
  }
  auto runningKeyToo = [&](const jobFinCheckPtr& e) {
    return !shadowed.empty() && std::find(shadowed.begin(), shadowed.end(), e.get()) != shadowed.end();
  };
  if (req.keyMap) {
    for (const std::string& k : *req.keyMap) {
      if (auto r = runningJobs.find(k); r != runningJobs.end()) {
        out.push_back(r->second);
      } else if (RsyncJobPtr j = finCheckerMap.find(k)) {
        out.push_back(std::move(j));
      }
    }
  } else if (!req.key.empty()) {
    auto it = allJobMap.find(req.key);
    if (it != allJobMap.end()) {
      // The job asked for goes first and its children after it: GetJobByKey takes the front as the
      // parent and the rest as children.
      out.push_back(it->second);
      for (auto& [k, j] : runningJobs) {
        if (j->GetParentKey() == req.key) out.push_back(j);
      }
      for (auto& [k, e] : finCheckerMap.entries()) {
        if (!runningKeyToo(e) && e->job->GetParentKey() == req.key) out.push_back(e->job);
      }
    }
  } else {
    out.reserve(runningJobs.size() + finCheckerMap.entries().size());
    for (auto& [k, j] : runningJobs) out.push_back(j);
    for (auto& [k, e] : finCheckerMap.entries()) {
      if (!runningKeyToo(e)) out.push_back(e->job);
    }
    for (auto& [k, j] : allJobMap) {
      if (runningJobs.contains(k) || finCheckerMap.entries().contains(k)) continue;
      // Queued jobs are listed at top level alone; a queued child stays out until it runs.
      if (j->GetParentKey().empty()) out.push_back(j);
    }
  }
  if (req.recvOut != nullptr) {
    req.recvOut->reserve(fileRecvJobMap.size());
    // This writes into the caller's own vector. That works because queryJobs blocks until the
    // reply, which is sent after the last write.
    for (auto& [key, e] : fileRecvJobMap) req.recvOut->push_back(e);
  }
  req.getJobs.Send(std::move(out));
}

// --- workers ---

void RsyncTaskManager::startWorker(int jobType, const base::ContextPtr& ctx, RsyncJobPtr first) {
  {
    std::lock_guard lk(poolMu_);
    if (idle_ > 0) {
      // The idle thread is reserved here, not when it wakes. With idle_ at 1, two quick calls give
      // the first the parked thread, while the second sees 0 and starts a new one.
      idle_--;
      pending_.push_back({jobType, ctx, std::move(first)});
      pendingN_.store(pending_.size(), std::memory_order_release);
      // sleepers_ counts the threads inside the wait. An idle thread that is still spinning
      // notices pendingN_ by itself and needs no wake-up.
      if (sleepers_ > 0) poolCv_.notify_one();
      return;
    }
  }
  tasks_.Go([this, jobType, ctx, first = std::move(first)]() mutable {
    workerThread(jobType, ctx, std::move(first));
  });
}

// One thread serves a series of workers, possibly of different job types: when worker returns, the
// thread parks itself as idle and takes the next slot from pending_.
void RsyncTaskManager::workerThread(int jobType, base::ContextPtr ctx, RsyncJobPtr first) {
  // Workers on this thread run under a context of the thread's own, a child
  // of the manager's life: the jobs' contexts then hang on it, instead of
  // every job of every worker taking the life context's lock.
  auto [threadCtx, cancel] = base::WithCancel(ctx);
  ctx.reset();
  while (true) {
    worker(jobType, threadCtx, std::move(first));
    {
      std::lock_guard lk(poolMu_);
      if (poolClosed_) break;
      idle_++;
    }
    // A new worker is usually wanted again soon: look for one briefly
    // before sleeping.
    spinFor([&] { return pendingN_.load(std::memory_order_acquire) > 0; });
    std::unique_lock lk(poolMu_);
    // The loop copes with spurious wake-ups and with a slot that another thread took first.
    while (pending_.empty() && !poolClosed_) {
      sleepers_++;
      poolCv_.wait(lk);
      sleepers_--;
    }
    // Slots are looked at before the closed flag, so one pushed before the pool closed is still
    // taken.
    if (pending_.empty()) break;  // closed
    workerSlot s = std::move(pending_.front());
    pending_.pop_front();
    pendingN_.store(pending_.size(), std::memory_order_release);
    jobType = s.jobType;
    first = std::move(s.first);  // every slot carries the same life context
  }
  cancel();
}

namespace {
// The worker running on this thread and the job it runs, so that closing
// that job can ask for the worker's next job in the same request.
struct workerState {
  RsyncTaskManager* mgr = nullptr;
  RsyncJob* job = nullptr;
  int jobType = -1;
  // True once closeJob has put the question for this worker. A null next then means that the queue
  // was empty.
  bool nextAsked = false;
  RsyncJobPtr next;
};
// Set just while a job runs; a closeJob called from any other thread finds null here and asks for
// no next job.
thread_local workerState* tlsWorker = nullptr;
}  // namespace

void RsyncTaskManager::worker(int jobType, const base::ContextPtr& ctx, RsyncJobPtr job) {
  statNewTask_.fetch_add(1, std::memory_order_relaxed);
  workerState ws;
  ws.mgr = this;
  ws.jobType = jobType;
  while (true) {
    if (!job) {
      job = askNext(jobType, ctx);
      if (!job) break;  // "task timeout": the queue was empty
    }
    ws.job = job.get();
    ws.nextAsked = false;
    ws.next = nullptr;
    tlsWorker = &ws;
    try {
      (void)job->Run(ctx, *this);
    } catch (const std::exception& e) {
      // A standard exception ends this job but not the worker, which goes on to the next one.
      l().Warnln("job", job->GetKey(), "failed:", e.what());
    }
    tlsWorker = nullptr;
    // Drops the worker's reference before it may block for the next job, so that a finished job is
    // not kept alive by the wait.
    job.reset();
    if (ws.nextAsked) {
      job = std::move(ws.next);
      // The actor has already taken this worker off the count. Going round to askNext would take
      // it off a second time.
      if (!job) break;  // its queue was empty when the job left
    }
  }
  if (hooks_.workerQuit) hooks_.workerQuit(jobType);
  statNewTask_.fetch_sub(1, std::memory_order_relaxed);
}

// Null stands for an empty queue, an ended context, a refused post or a reply closed unserved; the
// worker quits in all four cases.
RsyncJobPtr RsyncTaskManager::askNext(int jobType, const base::ContextPtr& ctx) {
  if (ctx->Done().Closed()) return nullptr;
  replyBox<RsyncJobPtr> box;
  if (!st_->post(rsyncNextJobReq{jobType, box.Sender()})) return nullptr;
  return box.Wait().value_or(nullptr);
}

// --- operations ---

base::Status RsyncTaskManager::syncFunc(const base::ContextPtr& ctx, std::function<void(const base::ContextPtr&)> fn) {
  // In spite of the name, this does not wait for fn: Ok means that the request was posted. A
  // caller that needs the result must pass a reply along, as getJobMapSize does.
  if (ctx) {
    if (auto e = ctx->Err()) return base::Fail(*e);
  }
  if (!st_->post(funcRequest{std::move(fn)})) return base::Fail(base::ErrCanceled());
  return base::Ok();
}

base::Status RsyncTaskManager::AddJob(const RsyncJobPtr& job) {
  replyBox<JobError> box;
  if (!st_->post(addJobReq{job, box.Sender()})) return base::Fail(base::ErrCanceled());
  auto r = box.Wait();
  // Closed without a verdict: the manager ended before it took the job.
  if (!r) return base::Fail(base::ErrCanceled());
  if (*r) {
    // The refusal is stored on the job as well as returned.
    job->SetErr(**r);
    return base::Fail(**r);
  }
  return base::Ok();
}

namespace {
std::optional<removeAnswer> removeWith(managerState& st, RsyncJob& job, int nextType) {
  replyBox<removeAnswer> box;
  // The bare pointer to the job is enough because the caller holds the job and waits here for the
  // answer. No value means that the mailbox was closed or the request was dropped.
  if (!st.post(removeJobReq{&job, nextType, box.Sender()})) return std::nullopt;
  return box.Wait();
}
}  // namespace

bool RsyncTaskManager::removeJob(RsyncJob& job) {
  auto ans = removeWith(*st_, job, -1);
  return ans && ans->removed;
}

base::Status RsyncTaskManager::closeJob(RsyncJob& job) {
  auto st = job.closeQuiet();
  if (st) {
    workerState* ws = tlsWorker;
    // The next job is asked for only when the job being closed is the one this thread's worker
    // runs, and only once. A second question would take another job off the queue and overwrite
    // the one already handed over.
    bool mine = ws != nullptr && ws->mgr == this && ws->job == &job && !ws->nextAsked;
    auto ans = removeWith(*st_, job, mine ? ws->jobType : -1);
    if (mine && ans && ans->nextAsked) {
      ws->nextAsked = true;
      ws->next = std::move(ans->next);
    }
    // Only now that the key is free are the job's waiters woken.
    job.fireClosed();
    // Not removed means that the job went to the finish checks, had already left, or got no answer
    // from the actor; no end is reported here then.
    if (!ans || !ans->removed) return base::Ok();
  }
  reportJobClosed(job.JobDetail());
  return st;
}

void RsyncTaskManager::reportJobClosed(RsyncJobDetail& detail) {
  // Children are not reported; their state shows in the parent's info.
  if (!jobClosedFn_ || !detail.GetParentKey().empty()) return;
  RsyncJobInfo info = detail.GetInfo();
  if (!info.Err.empty() && info.Err.find(base::ErrCanceled().Text()) == std::string::npos &&
      info.Err != ErrTaskStopped().Text()) {
    // Stored before the callback, so a listener that asks for the job right away finds it.
    closedJobCache_.Set(info.Key, info);
  }
  jobClosedFn_(info);
}

void RsyncTaskManager::reportJobStarted(RsyncJobDetail& detail) {
  if (!jobStartedFn_ || !detail.GetParentKey().empty()) return;
  jobStartedFn_(detail.GetInfo());
}

// Has the actor run the same check as a tick does, without waiting for the next one or for the
// outcome.
void RsyncTaskManager::checkFinishesNow() {
  (void)syncFunc(nullptr, [this](const base::ContextPtr&) { st_->finCheckerMap.checkList(*this); });
}

void RsyncTaskManager::cancelFinCheck(const std::string& key) { (void)st_->post(cancelFinCheckMsg{key}); }

void RsyncTaskManager::addFileRecvJob(const fileRecvJobPtr& entry) {
  (void)syncFunc(nullptr, [this, entry](const base::ContextPtr&) {
    // An entry under the same key is replaced. The function holds its own reference to the entry,
    // since it may run after this call has returned.
    st_->fileRecvJobMap[entry->Key()] = entry;
    entry->updateSpeed(clock_.Now());
  });
  // Called on the caller's thread, possibly before the actor has put the entry in its map.
  if (jobStartedFn_) jobStartedFn_(entry->GetInfo());
}

void RsyncTaskManager::removeFileRecvJob(const fileRecvJobPtr& entry) {
  (void)syncFunc(nullptr, [this, entry](const base::ContextPtr&) {
    auto it = st_->fileRecvJobMap.find(entry->Key());
    // A late removal of a replaced entry must not take out the newer one under the same key.
    if (it == st_->fileRecvJobMap.end() || it->second != entry) return;
    st_->fileRecvJobMap.erase(it);
    entry->updateSpeed(clock_.Now());
  });
}

base::Result<std::vector<fileRecvJobPtr>> RsyncTaskManager::getFileRecvJobs() {
  replyBox<std::vector<fileRecvJobPtr>> box;
  // The two errors tell the cases apart: the post was refused because the mailbox is closed, or it
  // was accepted and the reply was closed without an answer.
  if (!st_->post(fileRecvJobReq{box.Sender()})) return base::Fail(ErrManagerExit());
  auto r = box.Wait();
  if (!r) return base::Fail(ErrGetJobFailed());
  return std::move(*r);
}

base::Result<std::vector<RsyncJobPtr>> RsyncTaskManager::getJobs(const std::string& key) {
  return queryJobs(key, nullptr);
}

base::Result<std::vector<RsyncJobPtr>> RsyncTaskManager::queryJobs(const std::string& key,
                                                                   std::vector<fileRecvJobPtr>* recvOut) {
  replyBox<std::vector<RsyncJobPtr>> box;
  // recvOut may be null; if not, it must stay valid until Wait returns.
  if (!st_->post(rsyncGetJobReq{key, nullptr, box.Sender(), recvOut})) return base::Fail(ErrManagerExit());
  auto r = box.Wait();
  if (!r) return base::Fail(ErrGetJobFailed());
  return std::move(*r);
}

base::Result<std::vector<RsyncJobPtr>> RsyncTaskManager::getJobsByMap(const std::set<std::string>& keys) {
  replyBox<std::vector<RsyncJobPtr>> box;
  // The request owns a copy of the keys, so it does not depend on the caller's set.
  if (!st_->post(rsyncGetJobReq{"", std::make_shared<const std::set<std::string>>(keys), box.Sender()})) return base::Fail(ErrManagerExit());
  auto r = box.Wait();
  if (!r) return base::Fail(ErrGetJobsFailed());
  return std::move(*r);
}

int64_t RsyncTaskManager::getJobMapSize() {
  replyBox<int64_t> box;
  auto reply = sharedSender(box);
  if (!syncFunc(nullptr, [this, reply](const base::ContextPtr&) {
        reply->Send(static_cast<int64_t>(st_->allJobMap.size()));
      })) {
    return 0;
  }
  // Without this reset the local reference would keep the reply open, and Wait would never return
  // if the request were dropped unserved.
  reply.reset();
  return box.Wait().value_or(0);
}

RsyncTaskStat RsyncTaskManager::Stats() {
  RsyncTaskStat s;
  // The counters are read one after another and Maps takes a trip to the actor, so the numbers
  // need not belong to the same instant.
  s.Tasks = statNewTask_.load(std::memory_order_relaxed);
  s.FileJobs = statRunningFile_.load(std::memory_order_relaxed);
  s.Maps = getJobMapSize();
  return s;
}

base::Status RsyncTaskManager::CancelJob(const std::string& key, bool stop) {
  auto jobs = getJobs(key);
  if (!jobs) return base::Fail(jobs.error());
  for (const RsyncJobPtr& j : *jobs) {
    // getJobs also returns the children, hence the key test: just the named job is cancelled here,
    // on the caller's thread rather than the actor's.
    if (j->GetKey() == key) return j->Cancel(*this, stop);
  }
  return base::Fail(ErrJobNotFound());
}

base::Status RsyncTaskManager::CancelJobs(const std::vector<std::string>& keys, bool stop) {
  // The set removes repeated keys. Keys that match no job are passed over, and the results of the
  // single cancellations are not returned.
  std::set<std::string> set(keys.begin(), keys.end());
  auto jobs = getJobsByMap(set);
  if (!jobs) return base::Fail(jobs.error());
  for (const RsyncJobPtr& j : *jobs) (void)j->Cancel(*this, stop);
  return base::Ok();
}

}  // namespace quillora::easyrsync
