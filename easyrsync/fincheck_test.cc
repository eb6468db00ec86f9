#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

#include "easyrsync/scripted_test.h"
#include "easyrsync/task_manager.h"

namespace quillora::easyrsync {
namespace {

using namespace testing;

// Records what the finish-check hooks report.
struct CheckLog {
  std::mutex mu;
  std::condition_variable cv;
  int checkers = 0;
  std::vector<bool> handed;                                // nextBatch answers
  std::vector<std::pair<std::string, bool>> settled;       // outcome text, timed out

  RsyncTaskManager::TestHooks Hooks() {
    RsyncTaskManager::TestHooks h;
    h.checkerStarted = [this](int) {
      std::lock_guard lk(mu);
      checkers++;
      cv.notify_all();
    };
    h.nextBatch = [this](int, bool got) {
      std::lock_guard lk(mu);
      handed.push_back(got);
      cv.notify_all();
    };
    h.checkSettled = [this](const std::string&, const JobError& outcome, bool timedOut) {
      std::lock_guard lk(mu);
      settled.emplace_back(Text(outcome), timedOut);
      cv.notify_all();
    };
    return h;
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, pred);
  }
  int Checkers() {
    std::lock_guard lk(mu);
    return checkers;
  }
};

// A file push that has sent everything and keeps conn for the marker; it
// is in the finish-check registry and closed when this returns.
ScriptedPtr AddFinishedPush(Harness& h, const std::string& key, std::shared_ptr<ScriptConn> conn,
                            base::TimePoint finAt) {
  auto j = ScriptedJob::New(key);
  j->waitRelease = false;
  j->needFin = true;
  j->finConn = std::move(conn);
  j->finAt = finAt;
  EXPECT_TRUE(h.mgr->AddJob(j->job()));
  EXPECT_TRUE(h.WaitLeft(key));
  // The closed signal fires just after the job left the manager.
  EXPECT_TRUE(Fired(j->jobBase.Closed()));
  return j;
}

TEST(FinishCheck, FirstCheckOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ScriptConn&)> peer;
    const char* want;
  };
  const Case cases[] = {
      {"marker at once", [](ScriptConn& c) { c.Push(kFinishMarker); }, ""},
      {"19 other bytes", [](ScriptConn& c) { c.Push("vezoz-markas-finisH"); }, "unexpected closed"},
      {"silent close", [](ScriptConn& c) { c.CloseRemote(); }, "unexpected closed"},
      {"marker cut short",
       [](ScriptConn& c) {
         c.Push("vezoz-mark");
         c.CloseRemote();
       },
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto conn = std::make_shared<ScriptConn>(h.clock);
    c.peer(*conn);
    const std::string key = "rsync:/B/main/f";
    auto j = AddFinishedPush(h, key, conn, h.clock.Now());
    // Closed and out of the queues, but not reported until the check.
    EXPECT_TRUE(j->jobBase.Closed().Closed());
    EXPECT_FALSE(j->jobBase.Finished().Closed());
    EXPECT_TRUE(h.Closed().empty());
    EXPECT_EQ(h.mgr->GetJobByKey(key).error(), ErrJobNotFound());
    // The running list shows the waiting job.
    EXPECT_EQ(h.mgr->RunningJobs(true, false)->Result.size(), 1u);

    h.clock.Advance(RsyncTaskManager::kTick);
    ASSERT_TRUE(Fired(j->jobBase.Finished()));
    ASSERT_EQ(j->FinOutcomes().size(), 1u);
    EXPECT_EQ(Text(j->FinOutcomes()[0]), c.want);
    EXPECT_EQ(Text(j->jobBase.Err()), c.want);
    EXPECT_TRUE(conn->LocallyClosed());
    ASSERT_TRUE(h.WaitClosedReports(1));
    EXPECT_EQ(h.Closed()[0].Err, c.want);
    EXPECT_EQ(h.Closed()[0].Progress, *c.want ? 0 : 100);
    // A failed check leaves the job readable for a while, a success does not.
    EXPECT_EQ(h.mgr->GetJobByKey(key).has_value(), *c.want != 0);
    ASSERT_TRUE(Eventually([&] { return h.mgr->RunningJobs(true, false)->Result.size() == (*c.want ? 1u : 0u); }));
  }
}

// A silent receiver: reads time out after 3, 8, 15 and 30 seconds, then 30
// again, until the first time-out that ends more than 60 seconds after the
// job finished sending.
TEST(FinishCheck, SilenceWalksTheListsAndFailsPastSixtySeconds) {
  struct Case {
    base::Duration finishedAfterAdd;  // when the job says it finished sending
    std::vector<base::Duration> waits;
  };
  const Case cases[] = {
      {0s, {3s, 8s, 15s, 30s}},
      {10s, {3s, 8s, 15s, 30s, 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waits.size());
    CheckLog log;
    Harness h(log.Hooks());
    auto conn = std::make_shared<ScriptConn>(h.clock);
    base::TimePoint finAt = h.clock.Now() + c.finishedAfterAdd;
    auto j = AddFinishedPush(h, "rsync:/B/main/silent", conn, finAt);
    std::vector<base::Duration> waits;
    bool readPending = false;
    base::TimePoint lastTimeout;
    for (int step = 0; step < 100; ++step) {
      if (!readPending) {
        int before = log.Checkers();
        h.clock.Advance(RsyncTaskManager::kTick);
        ASSERT_TRUE(h.Barrier());
        if (log.Checkers() == before) continue;
      }
      ASSERT_TRUE(conn->WaitBlocked(waits.size() + 1)) << "no read began";
      waits.push_back(conn->Limits().back());
      size_t settled, handed;
      {
        std::lock_guard lk(log.mu);
        settled = log.settled.size();
        handed = log.handed.size();
      }
      lastTimeout = h.clock.Now();
      h.clock.Advance(waits.back());
      ASSERT_TRUE(log.Wait([&] { return log.settled.size() > settled; }));
      std::pair<std::string, bool> last;
      {
        std::lock_guard lk(log.mu);
        last = log.settled.back();
      }
      if (!last.second) {
        EXPECT_EQ(last.first, "unexpected closed");
        break;
      }
      ASSERT_TRUE(log.Wait([&] { return log.handed.size() > handed; }));
      std::lock_guard lk(log.mu);
      readPending = log.handed.back();  // the same list got the entry back
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_GT(h.clock.Now() - finAt, 60s);
    EXPECT_LE(lastTimeout - finAt, 60s);  // the time-out before did not end past 60 s
    ASSERT_TRUE(Fired(j->jobBase.Finished()));
    EXPECT_EQ(Text(j->jobBase.Err()), "unexpected closed");
  }
}

// A job cancelled while it waits: its finish check is abandoned; the
// check still runs once, and the cancel's error stays the job's error.
TEST(FinishCheck, AbandonedEntries) {
  struct Case {
    const char* name;
    bool stop;
    bool markerComes;
    const char* wantOutcome;
    const char* wantErr;
  };
  const Case cases[] = {
      {"marker after a cancel", false, true, "", "context canceled"},
      {"time-out after a stop", true, false, "context canceled", "task stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckLog log;
    Harness h(log.Hooks());
    auto conn = std::make_shared<ScriptConn>(h.clock);
    auto j = AddFinishedPush(h, "rsync:/B/main/abandoned", conn, h.clock.Now());
    auto r = j->jobBase.Cancel(*h.mgr, c.stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrAlreadyClosed());
    ASSERT_TRUE(h.Barrier());
    // No longer listed as waiting.
    EXPECT_TRUE(h.mgr->RunningJobs(true, false)->Result.empty());
    if (c.markerComes) conn->Push(kFinishMarker);
    h.clock.Advance(RsyncTaskManager::kTick);
    if (!c.markerComes) {
      ASSERT_TRUE(conn->WaitBlocked(1));
      h.clock.Advance(conn->Limits().back());
    }
    ASSERT_TRUE(Fired(j->finCh));
    ASSERT_EQ(j->FinOutcomes().size(), 1u);
    EXPECT_EQ(Text(j->FinOutcomes()[0]), c.wantOutcome);
    EXPECT_EQ(Text(j->jobBase.Err()), c.wantErr);
    // Neither a cancel nor a stop is kept as a failure.
    EXPECT_EQ(h.mgr->GetJobByKey(j->rec.Key).error(), ErrJobNotFound());
  }
}

TEST(FinishCheck, EntriesOfOneBatchAreReadOneAfterAnother) {
  Harness h;
  auto silent = std::make_shared<ScriptConn>(h.clock);
  auto ready = std::make_shared<ScriptConn>(h.clock);
  ready->Push(kFinishMarker);
  auto j1 = AddFinishedPush(h, "rsync:/B/main/one", silent, h.clock.Now());
  auto j2 = AddFinishedPush(h, "rsync:/B/main/two", ready, h.clock.Now());
  h.clock.Advance(RsyncTaskManager::kTick);
  ASSERT_TRUE(silent->WaitBlocked(1));
  ASSERT_TRUE(h.Barrier());
  EXPECT_FALSE(j2->finCh.Closed()) << "the second entry was read before the first's time-out";
  h.clock.Advance(silent->Limits().back());
  ASSERT_TRUE(Fired(j2->finCh));
  EXPECT_EQ(Text(j2->FinOutcomes()[0]), "");
  EXPECT_FALSE(j1->finCh.Closed());  // only moved on to the next list
}

// The end of the manager cuts a waiting read short: the checker settles the
// job as cancelled instead of holding the shutdown for its time-out.
TEST(FinishCheck, TheEndOfTheManagerCutsAWaitingReadShort) {
  Harness h;
  auto conn = std::make_shared<ScriptConn>(h.clock);
  auto j = AddFinishedPush(h, "rsync:/B/main/late", conn, h.clock.Now());
  h.clock.Advance(RsyncTaskManager::kTick);
  ASSERT_TRUE(conn->WaitBlocked(1));
  ASSERT_TRUE(h.mgr->Stop());
  bool settled = Fired(j->finCh);
  if (!settled) h.clock.Advance(1h);  // let the read go, so that the test ends
  ASSERT_TRUE(settled) << "the read waited for its time-out after the manager ended";
  ASSERT_EQ(j->FinOutcomes().size(), 1u);
  EXPECT_EQ(Text(j->FinOutcomes()[0]), "context canceled");
}

TEST(FinishCheck, ChildrenWaitingForTheirCheckAreListedUnderTheirParent) {
  Harness h;
  auto parent = ScriptedJob::New("rsync:/B/main/dir", kJobTypeDirPush);
  ASSERT_TRUE(h.mgr->AddJob(parent->job()));
  ASSERT_TRUE(Fired(parent->started));
  auto conn = std::make_shared<ScriptConn>(h.clock);
  auto child = ScriptedJob::New("rsync:/B/main/dir/a", kJobTypeFilePush, "rsync:/B/main/dir");
  child->waitRelease = false;
  child->needFin = true;
  child->finConn = conn;
  child->finAt = h.clock.Now();
  ASSERT_TRUE(h.mgr->AddJob(child->job()));
  ASSERT_TRUE(h.WaitLeft(child->rec.Key));  // now in the finish-check registry
  auto info = h.mgr->GetJobByKey(parent->rec.Key);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Childs.size(), 1u);
  EXPECT_EQ(info->Childs[0].Key, child->rec.Key);
  // Cancelling by key reaches a job that waits for its check.
  EXPECT_TRUE(h.mgr->CancelJobs({child->rec.Key}, false));
  ASSERT_TRUE(h.Barrier());
  EXPECT_TRUE(h.mgr->GetJobByKey(parent->rec.Key)->Childs.empty());
  parent->Release();
}

}  // namespace
}  // namespace quillora::easyrsync
