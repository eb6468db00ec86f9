#include "easyrsync/task_manager.h"

#include <exception>

#include "easyrsync/manager_state.h"
#include "lib/logger/logger.h"

namespace quillora::easyrsync {

namespace {

logger::Logger& l() {
  static logger::Logger& f = logger::Facility("easyrsync", "Rsync log");
  return f;
}

// A reply end shared by a request's function, so that dropping the function
// unserved closes the reply.
template <typename T>
std::shared_ptr<typename replyBox<T>::sender> sharedSender(replyBox<T>& box) {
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
  closedJobCache_.SetTTL(kClosedJobTTL);
  closedJobCache_.SkipTtlExtensionOnHit(true);
}

RsyncTaskManager::~RsyncTaskManager() {
  (void)Stop();
  {
    std::lock_guard lk(poolMu_);
    poolClosed_ = true;
  }
  poolCv_.notify_all();
  tasks_.Wait();
  base::ContextPtr ctx;
  uint64_t watch = 0;
  {
    std::lock_guard lk(mu_);
    ctx = createdCtx_;
    watch = lifeWatch_;
  }
  if (ctx && watch != 0) ctx->Done().RemoveOnClose(watch);
}

void RsyncTaskManager::Start(const base::ContextPtr& ctx) {
  base::ContextPtr life;
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    auto [c, cancel] = base::WithCancel(ctx);
    createdCtx_ = c;
    cancelFn_ = cancel;
    life = c;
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
  std::lock_guard lk(mu_);
  return createdCtx_ ? createdCtx_->Done() : notStarted_;
}

base::ContextPtr RsyncTaskManager::lifeCtx() const {
  std::lock_guard lk(mu_);
  return createdCtx_;
}

base::Status RsyncTaskManager::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return base::Ok();
    stopped_ = true;
    cancel = cancelFn_;
  }
  if (cancel) {
    cancel();
  } else {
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
  while (true) {
    auto msg = mailbox.Receive();
    if (!msg || ctx->Done().Closed()) break;
    handle(m, ctx, *msg);
  }
  auto err = ctx->Err();
  l().Debugln("mgr daemon exit, err=", err ? err->Text() : ErrAlreadyClosed().Text());
  base::CancelFunc cancel;
  {
    std::lock_guard lk(m.mu_);
    cancel = m.cancelFn_;
  }
  if (cancel) cancel();
  {
    std::lock_guard lk(tickMu);
    tick = nullptr;
  }
  ticker->Stop();
  // Requests that were never served are dropped; dropping closes their
  // replies, which releases every waiter.
  mailbox.Close();
  while (mailbox.TryReceive()) {
  }
}

void managerState::handle(RsyncTaskManager& m, const base::ContextPtr& ctx, actorMsg& msg) {
  if (auto* r = std::get_if<rsyncNextJobReq>(&msg)) {
    doNextJob(*r);
  } else if (auto* f = std::get_if<funcRequest>(&msg)) {
    f->fn(ctx);
  } else if (auto* g = std::get_if<rsyncGetJobReq>(&msg)) {
    doGetJobs(*g);
  } else if (std::holds_alternative<tickMsg>(msg)) {
    for (auto& [key, job] : runningJobs) {
      int t = job->JobType();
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
    std::vector<fileRecvJobPtr> all;
    all.reserve(fileRecvJobMap.size());
    for (auto& [key, e] : fileRecvJobMap) all.push_back(e);
    fr->getJobs.Send(std::move(all));
  }
}

void managerState::doNextJob(rsyncNextJobReq& req) {
  rsyncQueue& q = rq[req.jobType];
  if (q.q.empty()) {
    // The worker ends: it stops counting now, so that a job added from here
    // on gets a worker of its own at once.
    q.running--;
    req.nextJob.Close();
    return;
  }
  RsyncJobPtr job = std::move(q.q.front());
  q.q.pop_front();
  std::string key = job->GetKey();
  // A job cancelled while queued has left allJobMap: it is handed out, not
  // run, and never listed as running.
  auto it = allJobMap.find(key);
  if (it != allJobMap.end() && it->second == job) runningJobs[key] = job;
  req.nextJob.Send(std::move(job));
}

void managerState::doAddJob(RsyncTaskManager& m, const base::ContextPtr& ctx, const RsyncJobPtr& job,
                            replyBox<JobError>::sender& reply) {
  std::string key = job->GetKey();
  auto it = allJobMap.find(key);
  if (it != allJobMap.end()) {
    reply.Send(it->second == job ? JobError() : JobError(ErrTaskExist()));
    return;
  }
  int t = job->JobType();
  if (t < 0 || t >= kJobTypeCount) {
    reply.Send(base::Error("unknown job type " + std::to_string(t)));
    return;
  }
  allJobMap.emplace(key, job);
  rsyncQueue& q = rq[t];
  q.q.push_back(job);
  if (q.running < q.max) {
    q.running++;
    m.startWorker(t, ctx);
  }
  reply.Send(JobError());
}

void managerState::doRemoveJob(RsyncJob& job, replyBox<bool>::sender& reply) {
  std::string key = job.GetKey();
  auto it = allJobMap.find(key);
  if (it == allJobMap.end() || it->second.get() != &job) {
    reply.Send(false);
    return;
  }
  RsyncJobPtr jp = it->second;
  allJobMap.erase(it);
  if (auto r = runningJobs.find(key); r != runningJobs.end() && r->second == jp) runningJobs.erase(r);
  RsyncJobDetail& d = jp->JobDetail();
  if (d.needFinCheck()) {
    if (jobFinCheckPtr e = d.finChecker()) {
      if (!e->job) e->job = jp;
      finCheckerMap.add(e);
      reply.Send(false);
      return;
    }
  }
  d.updateSpeed();
  reply.Send(true);
}

void managerState::doGetJobs(rsyncGetJobReq& req) {
  std::vector<RsyncJobPtr> out;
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
      out.push_back(it->second);
      for (auto& [k, j] : runningJobs) {
        if (j->GetParentKey() == req.key) out.push_back(j);
      }
      for (auto& [k, e] : finCheckerMap.entries()) {
        if (!runningJobs.contains(k) && e->job->GetParentKey() == req.key) out.push_back(e->job);
      }
    }
  } else {
    out.reserve(runningJobs.size() + finCheckerMap.entries().size());
    for (auto& [k, j] : runningJobs) out.push_back(j);
    for (auto& [k, e] : finCheckerMap.entries()) {
      if (!runningJobs.contains(k)) out.push_back(e->job);
    }
    for (auto& [k, j] : allJobMap) {
      if (runningJobs.contains(k) || finCheckerMap.entries().contains(k)) continue;
      if (j->GetParentKey().empty()) out.push_back(j);
    }
  }
  req.getJobs.Send(std::move(out));
}

// --- workers ---

void RsyncTaskManager::startWorker(int jobType, const base::ContextPtr& ctx) {
  {
    std::lock_guard lk(poolMu_);
    if (idle_ > 0) {
      idle_--;
      pending_.push_back({jobType, ctx});
      poolCv_.notify_one();
      return;
    }
  }
  tasks_.Go([this, jobType, ctx] { workerThread(jobType, ctx); });
}

void RsyncTaskManager::workerThread(int jobType, base::ContextPtr ctx) {
  while (true) {
    worker(jobType, ctx);
    ctx.reset();
    std::unique_lock lk(poolMu_);
    if (poolClosed_) return;
    idle_++;
    poolCv_.wait(lk, [&] { return !pending_.empty() || poolClosed_; });
    if (pending_.empty()) return;  // closed
    workerSlot s = std::move(pending_.front());
    pending_.pop_front();
    jobType = s.jobType;
    ctx = std::move(s.ctx);
  }
}

void RsyncTaskManager::worker(int jobType, const base::ContextPtr& ctx) {
  statNewTask_.fetch_add(1, std::memory_order_relaxed);
  while (taskOnce(jobType, ctx)) {
  }
  if (hooks_.workerQuit) hooks_.workerQuit(jobType);
  statNewTask_.fetch_sub(1, std::memory_order_relaxed);
}

bool RsyncTaskManager::taskOnce(int jobType, const base::ContextPtr& ctx) {
  if (ctx->Done().Closed()) return false;
  replyBox<RsyncJobPtr> box;
  if (!st_->post(rsyncNextJobReq{jobType, box.Sender()})) return false;
  auto job = box.Wait();
  if (!job) return false;  // "task timeout": the queue was empty
  try {
    (void)(*job)->Run(ctx, *this);
  } catch (const std::exception& e) {
    l().Warnln("job", (*job)->GetKey(), "failed:", e.what());
  }
  return true;
}

// --- operations ---

base::Status RsyncTaskManager::syncFunc(const base::ContextPtr& ctx, std::function<void(const base::ContextPtr&)> fn) {
  if (ctx) {
    if (auto e = ctx->Err()) return base::Fail(*e);
  }
  if (!st_->post(funcRequest{std::move(fn)})) return base::Fail(base::ErrCanceled());
  return base::Ok();
}

base::Status RsyncTaskManager::AddJob(const RsyncJobPtr& job) {
  replyBox<JobError> box;
  auto reply = sharedSender(box);
  auto st = syncFunc(nullptr, [this, job, reply](const base::ContextPtr& ctx) {
    st_->doAddJob(*this, ctx, job, *reply);
  });
  if (!st) return st;
  reply.reset();
  auto r = box.Wait();
  // Closed without a verdict: the manager ended before it took the job.
  if (!r) return base::Fail(base::ErrCanceled());
  if (*r) {
    job->SetErr(**r);
    return base::Fail(**r);
  }
  return base::Ok();
}

bool RsyncTaskManager::removeJob(RsyncJob& job) {
  replyBox<bool> box;
  auto reply = sharedSender(box);
  RsyncJob* jp = &job;
  if (!syncFunc(nullptr, [this, jp, reply](const base::ContextPtr&) { st_->doRemoveJob(*jp, *reply); })) {
    return false;
  }
  reply.reset();
  return box.Wait().value_or(false);
}

base::Status RsyncTaskManager::closeJob(RsyncJob& job) {
  auto st = job.doExit();
  if (st && !removeJob(job)) return base::Ok();
  reportJobClosed(job.JobDetail());
  return st;
}

void RsyncTaskManager::reportJobClosed(RsyncJobDetail& detail) {
  if (!jobClosedFn_ || !detail.GetParentKey().empty()) return;
  RsyncJobInfo info = detail.GetInfo();
  if (!info.Err.empty() && info.Err.find(base::ErrCanceled().Text()) == std::string::npos &&
      info.Err != ErrTaskStopped().Text()) {
    closedJobCache_.Set(info.Key, info);
  }
  jobClosedFn_(info);
}

void RsyncTaskManager::cancelFinCheck(const std::string& key) { (void)st_->post(cancelFinCheckMsg{key}); }

void RsyncTaskManager::addFileRecvJob(const fileRecvJobPtr& entry) {
  (void)syncFunc(nullptr, [this, entry](const base::ContextPtr&) {
    st_->fileRecvJobMap[entry->Key()] = entry;
    entry->updateSpeed(clock_.Now());
  });
  if (jobStartedFn_) jobStartedFn_(entry->GetInfo());
}

void RsyncTaskManager::removeFileRecvJob(const fileRecvJobPtr& entry) {
  (void)syncFunc(nullptr, [this, entry](const base::ContextPtr&) {
    auto it = st_->fileRecvJobMap.find(entry->Key());
    if (it == st_->fileRecvJobMap.end() || it->second != entry) return;
    st_->fileRecvJobMap.erase(it);
    entry->updateSpeed(clock_.Now());
  });
}

base::Result<std::vector<fileRecvJobPtr>> RsyncTaskManager::getFileRecvJobs() {
  replyBox<std::vector<fileRecvJobPtr>> box;
  if (!st_->post(fileRecvJobReq{box.Sender()})) return base::Fail(ErrManagerExit());
  auto r = box.Wait();
  if (!r) return base::Fail(ErrGetJobFailed());
  return std::move(*r);
}

base::Result<std::vector<RsyncJobPtr>> RsyncTaskManager::getJobs(const std::string& key) {
  replyBox<std::vector<RsyncJobPtr>> box;
  if (!st_->post(rsyncGetJobReq{key, std::nullopt, box.Sender()})) return base::Fail(ErrManagerExit());
  auto r = box.Wait();
  if (!r) return base::Fail(ErrGetJobFailed());
  return std::move(*r);
}

base::Result<std::vector<RsyncJobPtr>> RsyncTaskManager::getJobsByMap(const std::set<std::string>& keys) {
  replyBox<std::vector<RsyncJobPtr>> box;
  if (!st_->post(rsyncGetJobReq{"", keys, box.Sender()})) return base::Fail(ErrManagerExit());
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
  reply.reset();
  return box.Wait().value_or(0);
}

RsyncTaskStat RsyncTaskManager::Stats() {
  RsyncTaskStat s;
  s.Tasks = statNewTask_.load(std::memory_order_relaxed);
  s.FileJobs = statRunningFile_.load(std::memory_order_relaxed);
  s.Maps = getJobMapSize();
  return s;
}

base::Status RsyncTaskManager::CancelJob(const std::string& key, bool stop) {
  auto jobs = getJobs(key);
  if (!jobs) return base::Fail(jobs.error());
  for (const RsyncJobPtr& j : *jobs) {
    if (j->GetKey() == key) return j->Cancel(*this, stop);
  }
  return base::Fail(ErrJobNotFound());
}

base::Status RsyncTaskManager::CancelJobs(const std::vector<std::string>& keys, bool stop) {
  std::set<std::string> set(keys.begin(), keys.end());
  auto jobs = getJobsByMap(set);
  if (!jobs) return base::Fail(jobs.error());
  for (const RsyncJobPtr& j : *jobs) (void)j->Cancel(*this, stop);
  return base::Ok();
}

}  // namespace quillora::easyrsync
