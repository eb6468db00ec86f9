// Finish checks: a file push leaves its queue once it has sent everything,
// and the manager waits here, on checker tasks of its own, for the
// receiver's finish marker, with growing read time-outs.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "easyrsync/manager_state.h"
#include "easyrsync/task_manager.h"
#include "lib/logger/logger.h"

namespace quillora::easyrsync {

namespace {
logger::Logger& l() {
  static logger::Logger& f = logger::Facility("easyrsync", "Rsync log");
  return f;
}
}  // namespace

void jobFinMap::add(const jobFinCheckPtr& entry) {
  maps_[entry->job->GetKey()] = entry;
  jobLists_[0].list.push_back(entry);
}

void jobFinMap::cancelJob(const std::string& key) { maps_.erase(key); }

RsyncJobPtr jobFinMap::find(const std::string& key) const {
  auto it = maps_.find(key);
  return it == maps_.end() ? nullptr : it->second->job;
}

void jobFinMap::checkList(RsyncTaskManager& mgr) {
  for (int i = 0; i < kLists; ++i) {
    jobFinList& lst = jobLists_[i];
    if (lst.list.empty() || lst.running) continue;
    std::vector<jobFinCheckPtr> batch;
    batch.swap(lst.list);
    lst.list.reserve(batch.size());
    lst.running = true;
    mgr.tasks_.Go([&mgr, batch = std::move(batch), i]() mutable { checkOneList(mgr, std::move(batch), i); });
    if (mgr.hooks_.checkerStarted) mgr.hooks_.checkerStarted(i);
  }
}

void jobFinMap::doNextJobList(RsyncTaskManager& mgr, nextJobListReq& req) {
  if (req.idx < 0 || req.idx >= kLists) {
    req.jobListRet.Close();
    return;
  }
  jobFinList& lst = jobLists_[req.idx];
  bool handed = !lst.list.empty();
  if (mgr.hooks_.nextBatch) mgr.hooks_.nextBatch(req.idx, handed);
  if (!handed) {
    lst.running = false;  // no checker owns the list any more
    req.jobListRet.Close();
    return;
  }
  if (!lst.running) l().Debugln("Job started but not in running state");
  std::vector<jobFinCheckPtr> batch;
  batch.swap(lst.list);
  lst.running = true;
  req.jobListRet.Send(std::move(batch));
}

void jobFinMap::checkDone(RsyncTaskManager& mgr, checkRetMsg& ret) {
  const jobFinCheckPtr& e = ret.entry;
  std::string key = e->job->GetKey();
  auto it = maps_.find(key);
  bool wanted = it != maps_.end() && it->second == e;
  if (ret.timedOut) {
    if (wanted) {
      e->check++;
      jobLists_[std::min(e->check, kLists - 1)].list.push_back(e);
    } else {
      // Abandoned by a cancel (or replaced): settle it as cancelled.
      mgr.tasks_.Go([&mgr, e] { e->job->JobDetail().finChecked(mgr, base::ErrCanceled()); });
    }
  } else if (wanted) {
    maps_.erase(it);
  }
  if (mgr.hooks_.checkSettled) mgr.hooks_.checkSettled(key, ret.outcome, ret.timedOut);
}

// What a checker task shares with the watcher of the manager's end: the
// stream it reads, so that the end of the manager cuts the read short
// instead of holding the manager's shutdown for up to 30 seconds.
struct jobFinMap::checkerState {
  std::mutex mu;
  base::ConnPtr reading;  // guarded by mu
  bool ended = false;     // guarded by mu
};

void jobFinMap::checkOneList(RsyncTaskManager& mgr, std::vector<jobFinCheckPtr> batch, int idx) {
  l().Debugln("Checking job list", idx, "len=", batch.size());
  checkerState cs;
  base::ContextPtr life = mgr.lifeCtx();
  uint64_t watch = life->Done().OnClose([&] {
    std::lock_guard lk(cs.mu);
    cs.ended = true;
    if (cs.reading) (void)cs.reading->SetReadDeadline(mgr.clock().Now());
  });
  char buf[kFinishMarker.size()];
  while (true) {
    for (jobFinCheckPtr& e : batch) {
      checkRetMsg ret = checkJob(mgr, cs, e, kTimeouts[idx], buf);
      e.reset();
      // The manager may have ended meanwhile: then the result is dropped.
      (void)mgr.st_->post(std::move(ret));
    }
    batch.clear();
    replyBox<std::vector<jobFinCheckPtr>> box;
    if (!mgr.st_->post(nextJobListReq{idx, box.Sender()})) break;
    auto next = box.Wait();
    if (!next) break;
    batch = std::move(*next);
  }
  life->Done().RemoveOnClose(watch);
}

checkRetMsg jobFinMap::checkJob(RsyncTaskManager& mgr, checkerState& cs, const jobFinCheckPtr& entry,
                                base::Duration timeout, std::span<char> buf) {
  checkRetMsg ret{entry, std::nullopt, false};
  if (!entry->c) {
    ret.outcome = ErrUnexpectedClosed();
  } else {
    bool ended;
    {
      std::lock_guard lk(cs.mu);
      ended = cs.ended;
      cs.reading = entry->c;
      // After the manager's end the batch in hand is finished at once.
      (void)entry->c->SetReadDeadline(mgr.clock().Now() + (ended ? base::Duration::zero() : timeout));
    }
    auto st = base::ReadFull(*entry->c, buf);
    {
      std::lock_guard lk(cs.mu);
      cs.reading = nullptr;
      ended = cs.ended;
    }
    if (st) {
      if (std::memcmp(buf.data(), kFinishMarker.data(), kFinishMarker.size()) != 0) {
        ret.outcome = ErrUnexpectedClosed();
      }
    } else if (st.error() == base::ErrEOF()) {
      ret.outcome = ErrUnexpectedClosed();
    } else if (st.error().Timeout() && ended) {
      ret.outcome = base::ErrCanceled();
    } else if (st.error().Timeout()) {
      if (mgr.clock().Since(entry->finAt) > kGiveUp) {
        ret.outcome = ErrUnexpectedClosed();
      } else {
        ret.outcome = ErrTaskTimeout();
        ret.timedOut = true;
      }
    } else {
      ret.outcome = st.error();
    }
  }
  if (!ret.timedOut) entry->job->JobDetail().finChecked(mgr, ret.outcome);
  return ret;
}

}  // namespace quillora::easyrsync
