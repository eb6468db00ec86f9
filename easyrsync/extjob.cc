/*
 * Runs jobs whose work comes from an input object, and implements the backup input. The job calls
 * the input's OnRun, which repeats rounds until the iterator has no further one. In a round, one
 * task feeds entries through a small queue to the workers, each entry is copied by a child job,
 * and a separate waiter collects the errors of pushes that finish later. Errors of single entries
 * go back to the iterator, while a lasting network failure cancels the whole job.
 */
#include "easyrsync/extjob.h"

#include "easyrsync/file_job.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/wire.h"
#include "lib/base/task.h"
#include "lib/netfs/failure.h"

namespace quillora::easyrsync {

using base::Fail;
using base::Ok;
using base::Status;

namespace {

const base::Error& errContextDone() {
  static const base::Error e("context done");
  return e;
}

// Puts one slash at the seam: "a/" and "/b" give "a/b", "a" and "b" give "a/b". An empty side
// returns the other unchanged, with no slash added.
std::string joinSlash(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.ends_with('/') && b.starts_with('/')) return a + b.substr(1);
  if (a.ends_with('/') || b.starts_with('/')) return a + b;
  return a + "/" + b;
}


}  // namespace

ExtandJob::ExtandJob(std::string copySubAction, JobInfo jobInfo, ExtandJobInputPtr input)
    : jobBase(kJobTypeExtand, this),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)),
      input_(std::move(input)) {}

// The job must be owned by a shared_ptr, because Job() calls shared_from_this.
ExtandJobPtr NewExtandJob(std::string copySubAction, JobInfo jobInfo, ExtandJobInputPtr input) {
  return std::make_shared<ExtandJob>(std::move(copySubAction), std::move(jobInfo), std::move(input));
}

std::string ExtandJob::GetParentKey() const {
  std::lock_guard lk(mu_);
  return jobInfo_.ParentKey;
}

void ExtandJob::SetParentKey(std::string key) {
  std::lock_guard lk(mu_);
  jobInfo_.ParentKey = std::move(key);
}

JobInfo ExtandJob::jobInfoCopy() const {
  std::lock_guard lk(mu_);
  return jobInfo_;
}

// The lock covers the job info alone; progress and transfer are read as separate atomics, so the
// values may stem from slightly different moments.
RsyncJobInfo ExtandJob::GetInfo() {
  RsyncJobInfo info;
  {
    std::lock_guard lk(mu_);
    FillJobInfo(info, jobInfo_);
  }
  info.Progress = progress_.load(std::memory_order_relaxed);
  info.CopySubAction = copySubAction_;
  info.DirTransfer = dirTransfer_.load(std::memory_order_relaxed);
  info.IsDir = input_->IsDir();
  if (JobError e = jobBase.Err()) info.Err = e->Text();
  return info;
}

void ExtandJob::Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  if (auto s = input_->OnRun(ctx, *this, mgr); !s) {
    jobBase.setErrOnly(s.error());
    Log().Debugln("extand job failed, err=", s.error().Text());
  }
}

// One of useNet and useLocal must be set: copyOne prefers useNet and otherwise dereferences
// useLocal unchecked.
ExtandFileSyncInput::ExtandFileSyncInput(app::api::FileSyncJobIteratorPtr iter, std::optional<filesyncNet> useNet,
                                         std::optional<filesyncLocal> useLocal, base::Clock& clock)
    : clock_(clock),
      iter_(std::move(iter)),
      useNet_(std::move(useNet)),
      useLocal_(std::move(useLocal)),
      createdAt_(clock.Now()) {}

// The total is raised to the sent count when the iterator reports less: 7 sent against a count of
// 5 gives 7 of 7.
FileSentCount ExtandFileSyncInput::FileSent() {
  int64_t sent = sentCount_.load(std::memory_order_relaxed);
  return {sent, std::max<int64_t>(sent, iter_->FileCount()), createdAt_};
}

Status ExtandFileSyncInput::OnRun(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr) {
  if (!iter_->TryRun()) return Ok();
  // Calls EndRun on either way out, including the early return when ctx has ended.
  struct endRun {
    app::api::FileSyncJobIterator& it;
    ~endRun() { it.EndRun(); }
  } end{*iter_};
  do {
    (void)runOneRound(ctx, job, mgr);
    // The round's own status is dropped; ctx alone decides here whether another round may be asked
    // for.
    if (auto e = ctx->Err()) return Fail(*e);
  } while (iter_->NextRound());
  job.UpdateProgress(100);
  return Ok();
}

Status ExtandFileSyncInput::runOneRound(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr) {
  base::Queue<app::api::FileBackupItemPtr> entries(4);
  base::Queue<RsyncJobPtr> finWait(128);
  base::Queue<base::Error> result(1);
  base::TaskGroup tasks, waiter;
  tasks.Go([&] {
    while (iter_->Next()) {
      if (!entries.Send(iter_->Entry(), *ctx)) break;
    }
    entries.Close();
  });
  // The waiter has its own group because it ends after finWait is closed, which happens after
  // tasks.Wait(); in the same group that wait would block on it.
  waiter.Go([&] {
    std::optional<base::Error> first;
    while (auto j = finWait.Receive(*ctx)) {
      if (!WaitClosedOrDone((*j)->Finished(), *ctx)) break;
      if (auto e = (*j)->Err(); e && !first) first = *e;
    }
    if (first) (void)result.TrySend(*first);
    result.Close();
  });
  for (int w = 0; w < kWorkers; w++) {
    tasks.Go([&] {
      while (auto e = entries.Receive(*ctx)) {
        if (!copyOne(ctx, job, mgr, *e, finWait)) break;
      }
    });
  }
  tasks.Wait();
  finWait.Close();
  // Blocks until the waiter sends its first error, closes the queue empty, meaning no error, or
  // ctx ends.
  auto r = result.Receive(*ctx);
  waiter.Wait();
  if (r) {
    job.jobBase.cancelWithError(*r);
    return Fail(*r);
  }
  return Ok();
}

// Ok lets the worker take its next entry, even if this one failed and was reported through Done.
// An error is returned when ctx ends or the network stays down.
Status ExtandFileSyncInput::copyOne(const base::ContextPtr& ctx, ExtandJob& job, RsyncTaskManager& mgr,
                                    const app::api::FileBackupItemPtr& e, base::Queue<RsyncJobPtr>& finWait) {
  // Counts the entry on every return, so failed entries add to the sent count too.
  struct counted {
    std::atomic<uint32_t>& n;
    ~counted() { n.fetch_add(1, std::memory_order_relaxed); }
  } count{sentCount_};
  netfs::NetFileSystem& fromFs = useNet_ ? *useNet_->fromFs : *useLocal_->fromFs;
  std::string s = joinSlash(e->FromBase(), e->Target());
  auto st = fromFs.StatNetFile(ctx, s);
  if (!st) {
    iter_->Done(e, st.error().Text(), nullptr);
    return Ok();
  }
  std::string r = joinSlash("/", e->Target());
  JobInfo jobInfo = job.jobInfoCopy();
  base::Error last("");
  bool contextDone = false;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    // Each attempt gets a new child, with a context derived from ctx so that ending the backup
    // also ends the copy.
    auto make = [&]() -> RsyncJobPtr {
      JobInfo child = jobInfo.Clone(r);
      child.ParentKey = jobInfo.Key;
      RsyncJobPtr c;
      RsyncJobBase* cb;
      if (useNet_) {
        auto j = NewNetFileJob(useNet_->fromFs, useNet_->destFs, *st, (*st)->Path(), joinSlash(useNet_->toRel, r),
                               "copy", std::move(child), clock_);
        cb = &j->jobBase;
        c = JobOf(j);
      } else {
        auto j = NewFileJob(s, joinSlash(useLocal_->toAbs, r), "rsync", std::move(child), clock_);
        cb = &j->jobBase;
        c = JobOf(j);
      }
      auto [cctx, cancel] = base::WithCancel(ctx);
      cb->SetContext(cctx, cancel);
      return c;
    };
    RsyncJobPtr c;
    if (attempt == 0) {
      c = make();
      (void)mgr.AddJob(c);
    } else {
      // The failed child of the last attempt may still hold the key.
      c = AddChildJob(mgr, ctx, make);
    }
    if (!WaitClosedOrDone(c->Closed(), *ctx)) {
      contextDone = true;
      break;
    }
    JobError err = c->Err();
    if (!err) {
      iter_->Done(e, "", *st);
      // A push is closed at this point but may not be finished; the waiter takes over that wait
      // and the worker moves on.
      if (useLocal_ && !finWait.Send(c, *ctx)) return Fail(errContextDone());
      return Ok();
    }
    last = *err;
    if (err->Is(base::ErrCanceled()) || err->Is(ErrTaskStopped())) break;
    if (err->Is(ErrTaskExist())) return Ok();
    // Other failures are retried at once. Network failures pause 8 seconds each, the last one
    // included, so three of them take 24 seconds before the job is cancelled.
    if (!netfs::IsNetworkFailed(*err)) continue;
    if (!PauseOrDone(clock_, kNetworkPause, *ctx)) {
      contextDone = true;
      break;
    }
  }
  if (contextDone) return Fail(errContextDone());
  if (netfs::IsNetworkFailed(last)) {
    job.jobBase.cancelWithError(last);
    return Fail("network error");
  }
  iter_->Done(e, last.Text(), nullptr);
  return Ok();
}

}  // namespace quillora::easyrsync
