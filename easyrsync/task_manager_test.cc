/*
 * Drives a live RsyncTaskManager with scripted jobs and checks its worker limits, key ownership,
 * cancellation, shutdown and tick work. Most tests build a Harness, add jobs, wait for their
 * started signals, release or cancel them, then wait for close reports before reading counters.
 * Those waits matter because workers run on their own threads: a counter read too early would be a
 * race, not a result. Two tests build the manager directly on a manual clock, to cover life before
 * Start and an end that comes from the start context.
 */
#include "easyrsync/task_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "easyrsync/scripted_test.h"

namespace quillora::easyrsync {
namespace {

using namespace testing;

// The set drops order and duplicates, so a comparison through it proves which jobs are present,
// not how often each appears.
std::set<std::string> Keys(const std::vector<RsyncJobInfo>& infos) {
  std::set<std::string> out;
  for (const auto& i : infos) out.insert(i.Key);
  return out;
}

TEST(TaskManager, SixFilePushesRunFiveAtOnceTheSixthOnAFreedWorker) {
  Harness h;
  std::vector<ScriptedPtr> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(ScriptedJob::New("rsync:/BBBB0002/main/f" + std::to_string(i)));
    ASSERT_TRUE(h.mgr->AddJob(jobs.back()->job()));
  }
  // Waiting for the first five proves the workers are full before the sixth is checked. At that
  // point Tasks counts 5 live workers while Maps counts 6 accepted jobs, the queued one included.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fired(jobs[i]->started)) << i;
  ASSERT_TRUE(h.Barrier());
  EXPECT_FALSE(jobs[5]->started.Closed());
  RsyncTaskStat st = h.mgr->Stats();
  EXPECT_EQ(st.Tasks, 5);
  EXPECT_EQ(st.Maps, 6);
  // The queued top-level job is listed with the running ones.
  auto list = h.mgr->RunningJobs(true, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Result.size(), 6u);

  jobs[2]->Release();
  ASSERT_TRUE(Fired(jobs[5]->started));
  // Only jobs[2] has been released, so its worker is the one that can take the queued job. Equal
  // threads show that it went on to the next job of its queue instead of ending and being
  // replaced.
  EXPECT_EQ(jobs[5]->RunThread(), jobs[2]->RunThread());
  for (auto& j : jobs) j->Release();
  ASSERT_TRUE(h.WaitClosedReports(6));
  // Polled, because a worker still has to find its queue empty after its last job has reported, so
  // Tasks can lag behind the close reports.
  ASSERT_TRUE(Eventually([&] { return h.mgr->Stats().Tasks == 0; }));
  EXPECT_EQ(h.mgr->Stats().Maps, 0);
  for (auto& j : jobs) EXPECT_EQ(j->runs, 1);
}

TEST(TaskManager, ThreeDirectoryPushesTwoRunTheThirdWaits) {
  Harness h;
  std::vector<ScriptedPtr> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(ScriptedJob::New("rsync:/BBBB0002/main/d" + std::to_string(i), kJobTypeDirPush));
    ASSERT_TRUE(h.mgr->AddJob(jobs.back()->job()));
  }
  ASSERT_TRUE(Fired(jobs[0]->started));
  ASSERT_TRUE(Fired(jobs[1]->started));
  ASSERT_TRUE(h.Barrier());
  EXPECT_FALSE(jobs[2]->started.Closed());
  EXPECT_EQ(h.mgr->Stats().Tasks, 2);
  // jobs[1] still holds the other of the two directory-push workers, so the third job's start must
  // come from this release.
  jobs[0]->Release();
  ASSERT_TRUE(Fired(jobs[2]->started));
  for (auto& j : jobs) j->Release();
  ASSERT_TRUE(h.WaitClosedReports(3));
}

TEST(TaskManager, AKeyHeldByAnotherJobIsRefused) {
  Harness h;
  auto a = ScriptedJob::New("rsync:/BBBB0002/main/same");
  auto b = ScriptedJob::New("rsync:/BBBB0002/main/same");
  ASSERT_TRUE(h.mgr->AddJob(a->job()));
  // The refused job is closed with the error without ever running, while the holder of the key is
  // unaffected: Maps stays at 1 below.
  auto r = h.mgr->AddJob(b->job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTaskExist());
  EXPECT_EQ(Text(b->jobBase.Err()), "task already exist");
  EXPECT_TRUE(b->jobBase.Closed().Closed());
  // The very same job again: nothing changes.
  EXPECT_TRUE(h.mgr->AddJob(a->job()));
  EXPECT_EQ(h.mgr->Stats().Maps, 1);
  a->Release();
  ASSERT_TRUE(h.WaitClosedReports(1));
  ASSERT_TRUE(h.WaitLeft(a->rec.Key));
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 0);
}

// Whoever wakes on a job's closed signal finds its key free: the job has
// left the manager before the signal fires (a second compress of the same
// archive, a retry of the same copy).
TEST(TaskManager, AKeyIsFreeOnceTheClosedSignalFires) {
  Harness h;
  // Repeated because a key freed slightly late would show only under some thread timings. Both
  // jobs of a round use one key, so each round also depends on the second job of the round before
  // having freed it.
  for (int i = 0; i < 100; ++i) {
    auto a = ScriptedJob::New("rsync:/BBBB0002/main/again");
    a->waitRelease = false;
    ASSERT_TRUE(h.mgr->AddJob(a->job()));
    ASSERT_TRUE(Fired(a->jobBase.Closed()));
    auto b = ScriptedJob::New("rsync:/BBBB0002/main/again");
    b->waitRelease = false;
    auto r = h.mgr->AddJob(b->job());
    ASSERT_TRUE(r) << "round " << i << ": " << r.error().Text();
    ASSERT_TRUE(Fired(b->jobBase.Closed()));
  }
}

TEST(TaskManager, AJobCancelledWhileQueuedNeverRunsNorReports) {
  Harness h;
  auto d1 = ScriptedJob::New("rsync:/B/main/d1", kJobTypeDirPush);
  auto d2 = ScriptedJob::New("rsync:/B/main/d2", kJobTypeDirPush);
  auto d3 = ScriptedJob::New("rsync:/B/main/d3", kJobTypeDirPush);
  // d1 and d2 take both directory-push workers, which keeps d3 in the queue for the whole first
  // half of the test.
  for (auto& j : {d1, d2, d3}) ASSERT_TRUE(h.mgr->AddJob(j->job()));
  ASSERT_TRUE(Fired(d1->started));
  ASSERT_TRUE(Fired(d2->started));

  // Queued jobs are not matched by CancelJobs, but by CancelJob.
  EXPECT_TRUE(h.mgr->CancelJobs({d3->rec.Key}, false));
  EXPECT_FALSE(d3->jobBase.Closed().Closed());
  EXPECT_TRUE(h.mgr->CancelJob(d3->rec.Key, false));
  EXPECT_TRUE(d3->jobBase.Closed().Closed());
  auto list = h.mgr->RunningJobs(true, true);
  ASSERT_TRUE(list);
  EXPECT_EQ(Keys(list->Result), (std::set<std::string>{d1->rec.Key, d2->rec.Key}));

  d1->Release();  // its worker takes d3 out and does not run it
  ASSERT_TRUE(h.WaitClosedReports(1));
  d2->Release();
  ASSERT_TRUE(h.WaitClosedReports(2));
  ASSERT_TRUE(Eventually([&] { return h.mgr->Stats().Tasks == 0; }));
  EXPECT_EQ(d3->runs, 0);
  EXPECT_EQ(Text(d3->jobBase.Err()), "context canceled");
  EXPECT_EQ(Keys(h.Closed()), (std::set<std::string>{d1->rec.Key, d2->rec.Key}));
  // d3 closed with an error and is top-level, yet it is not found: the 12-second cache is filled
  // by the close report, and a job cancelled in the queue makes none.
  auto got = h.mgr->GetJobByKey(d3->rec.Key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrJobNotFound());
  EXPECT_EQ(h.mgr->RunningJobs(true, true)->Result.size(), 0u);
}

TEST(TaskManager, CancelOfAnUnknownKey) {
  Harness h;
  // The single-key call reports an unknown key, while the list call below ignores it.
  auto r = h.mgr->CancelJob("rsync:/B/main/none", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrJobNotFound());
  EXPECT_TRUE(h.mgr->CancelJobs({"rsync:/B/main/none"}, true));
}

TEST(TaskManager, CancelJobsReachesRunningJobs) {
  Harness h;
  auto a = ScriptedJob::New("rsync:/B/main/a");
  auto b = ScriptedJob::New("rsync:/B/main/b", kJobTypeNetFile);
  auto c = ScriptedJob::New("rsync:/B/main/c", kJobTypeExtand);
  for (auto& j : {a, b, c}) ASSERT_TRUE(h.mgr->AddJob(j->job()));
  for (auto& j : {a, b, c}) ASSERT_TRUE(Fired(j->started));
  // The unknown key must not stop the others from being cancelled, and b, which is left out of the
  // list, must keep running.
  EXPECT_TRUE(h.mgr->CancelJobs({a->rec.Key, c->rec.Key, "rsync:/B/main/none"}, true));
  ASSERT_TRUE(h.WaitClosedReports(2));
  EXPECT_EQ(Text(a->jobBase.Err()), "task stopped");
  EXPECT_EQ(Text(c->jobBase.Err()), "task stopped");
  EXPECT_FALSE(b->jobBase.Closed().Closed());
  b->Release();
  ASSERT_TRUE(h.WaitClosedReports(3));
}

// A worker that found its queue empty is at its quit point; a job added
// there gets a worker of its own at once.
TEST(TaskManager, AJobAddedWhileAWorkerQuitsGetsAWorker) {
  // These signals and the flag are declared before the harness because the hook holds references
  // to them. Locals are destroyed in reverse order, so they outlive the workers that may still
  // call the hook.
  base::StopSignal atQuit, proceed;
  std::atomic<bool> armed{false};
  RsyncTaskManager::TestHooks hooks;
  hooks.workerQuit = [&](int jobType) {
    // The exchange lets one worker through to the blocking part. Later directory-push workers that
    // quit, such as those of d2 and d3, return at once.
    if (jobType != kJobTypeDirPush || !armed.exchange(false)) return;
    atQuit.Close();
    EXPECT_TRUE(proceed.WaitFor(kBound)) << "the test never let the worker go";
  };
  Harness h(hooks);
  auto d1 = ScriptedJob::New("rsync:/B/main/d1", kJobTypeDirPush);
  auto d2 = ScriptedJob::New("rsync:/B/main/d2", kJobTypeDirPush);
  auto d3 = ScriptedJob::New("rsync:/B/main/d3", kJobTypeDirPush);
  ASSERT_TRUE(h.mgr->AddJob(d1->job()));
  ASSERT_TRUE(h.mgr->AddJob(d2->job()));
  ASSERT_TRUE(Fired(d1->started));
  ASSERT_TRUE(Fired(d2->started));
  // Armed after both jobs have started and before d1 is released, so the worker caught at its quit
  // point is the one that ran d1.
  armed = true;
  d1->Release();
  ASSERT_TRUE(Fired(atQuit)) << "the worker of d1 never reached its quit point";
  // d2 still holds the other worker, and d1's worker has not ended yet.
  ASSERT_TRUE(h.mgr->AddJob(d3->job()));
  // The limit is 2, d2 occupies one worker and the other is blocked in the hook. d3 can start only
  // if the quitting worker no longer counts against the limit.
  EXPECT_TRUE(Fired(d3->started)) << "the job added at the quit point got no worker";
  proceed.Close();
  d2->Release();
  d3->Release();
  ASSERT_TRUE(h.WaitClosedReports(3));
}

TEST(TaskManager, EveryAnswerAfterStop) {
  Harness h;
  auto running = ScriptedJob::New("rsync:/B/main/run");
  auto queued = ScriptedJob::New("rsync:/B/main/q1", kJobTypeDirPush);
  ASSERT_TRUE(h.mgr->AddJob(running->job()));
  ASSERT_TRUE(Fired(running->started));
  ASSERT_TRUE(h.mgr->Stop());
  // Stop returns at once, so the test waits for the end; the calls below then meet a manager that
  // has ended.
  ASSERT_TRUE(Fired(h.mgr->DoneCh()));
  // Stop ends every running job through its context.
  ASSERT_TRUE(Fired(running->RunCtx()->Done()));
  ASSERT_TRUE(Fired(running->jobBase.Closed()));

  auto add = h.mgr->AddJob(queued->job());
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error(), base::ErrCanceled());
  EXPECT_FALSE(queued->jobBase.Closed().Closed()) << "a job not handed over is left untouched";
  EXPECT_FALSE(queued->jobBase.Err());

  // A query may fail with either error after the end, so both are accepted.
  auto isExit = [](const base::Error& e) { return e == ErrManagerExit() || e == ErrGetJobFailed(); };
  auto one = h.mgr->GetJobByKey(running->rec.Key);
  ASSERT_FALSE(one);
  EXPECT_TRUE(isExit(one.error())) << one.error().Text();
  auto senders = h.mgr->RunningJobs(true, true);
  ASSERT_FALSE(senders);
  EXPECT_TRUE(isExit(senders.error())) << senders.error().Text();
  // Asking for receivers alone succeeds with an empty list, whereas the same call with senders
  // fails.
  auto receivers = h.mgr->RunningJobs(false, true);
  ASSERT_TRUE(receivers);
  EXPECT_TRUE(receivers->Result.empty());
  EXPECT_EQ(h.mgr->Stats().Maps, 0);
  auto cancel = h.mgr->CancelJob(running->rec.Key, false);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), ErrManagerExit());
  auto cancels = h.mgr->CancelJobs({running->rec.Key}, false);
  ASSERT_FALSE(cancels);
  EXPECT_EQ(cancels.error(), ErrManagerExit());
  EXPECT_FALSE(h.mgr->syncFunc(nullptr, [](const base::ContextPtr&) {}));
  EXPECT_TRUE(h.mgr->Stop());
}

// Requests in flight when the manager ends are answered, none left waiting.
TEST(TaskManager, RequestsInFlightAtStopAllReturn) {
  Harness h;
  constexpr int kTasks = 6;
  std::atomic<int> finished{0};
  std::atomic<int> added{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        auto j = ScriptedJob::New("rsync:/S/main/" + std::to_string(t) + "/" + std::to_string(i));
        j->waitRelease = false;
        bool ok = static_cast<bool>(h.mgr->AddJob(j->job()));
        if (ok) added++;
        // The call stands left of && so that it is made even when an earlier one failed; the other
        // order would skip it and leave that request untested.
        ok = static_cast<bool>(h.mgr->GetJobByKey(j->rec.Key)) && ok;
        ok = static_cast<bool>(h.mgr->RunningJobs(true, true)) && ok;
        (void)h.mgr->Stats();
        // A failure alone does not end the loop: these jobs finish by themselves, so GetJobByKey
        // can miss one that has already left. The manager must have ended as well.
        if (!ok && h.mgr->DoneCh().Closed()) break;
      }
      finished++;
    });
  }
  // Waits for real traffic, so that Stop lands among requests in progress.
  ASSERT_TRUE(Eventually([&] { return added > 100; }));
  h.mgr->Stop();
  bool all = Eventually([&] { return finished == kTasks; });
  if (!all) {
    ADD_FAILURE() << "a request made before the manager ended never returned";
    // Joining a stuck thread would hang the test run, and destroying a joinable std::thread
    // terminates anyway, so the run ends here with the failure recorded.
    std::abort();
  }
  for (auto& t : ts) t.join();
}

TEST(TaskManager, BeforeStartOperationsFailInsteadOfWaiting) {
  base::ManualClock clock;
  RsyncTaskManager mgr(nullptr, nullptr, nullptr, clock);
  auto j = ScriptedJob::New("rsync:/B/main/x");
  auto add = mgr.AddJob(j->job());
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error(), base::ErrCanceled());
  EXPECT_EQ(mgr.GetJobByKey("x").error(), ErrManagerExit());
  EXPECT_EQ(mgr.Stats().Maps, 0);
  EXPECT_FALSE(mgr.DoneCh().Closed());
  // Stop before Start still closes the done signal, so a waiter on DoneCh is released even though
  // no actor ever ran.
  mgr.Stop();
  EXPECT_TRUE(mgr.DoneCh().Closed());
  mgr.Start(base::Background());  // an ended manager does not start again
  EXPECT_FALSE(mgr.AddJob(j->job()));
}

TEST(TaskManager, TheEndOfTheStartContextEndsTheManager) {
  base::ManualClock clock;
  RsyncTaskManager mgr(nullptr, nullptr, nullptr, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  mgr.Start(ctx);
  auto j = ScriptedJob::New("rsync:/B/main/x");
  ASSERT_TRUE(mgr.AddJob(j->job()));
  ASSERT_TRUE(Fired(j->started));
  // Ends the parent context without calling Stop; the running job must close and later additions
  // must fail just the same.
  cancel();
  ASSERT_TRUE(Fired(mgr.DoneCh()));
  ASSERT_TRUE(Fired(j->jobBase.Closed()));
  EXPECT_FALSE(mgr.AddJob(ScriptedJob::New("rsync:/B/main/y")->job()));
}

TEST(TaskManager, TicksUpdateSpeedsOfFileJobsOnly) {
  Harness h;
  auto push = ScriptedJob::New("rsync:/B/main/p", kJobTypeFilePush);
  auto copy = ScriptedJob::New("rsync:/B/main/c", kJobTypeNetFile);
  auto dir = ScriptedJob::New("rsync:/B/main/d", kJobTypeDirPush);
  for (auto& j : {push, copy, dir}) ASSERT_TRUE(h.mgr->AddJob(j->job()));
  for (auto& j : {push, copy, dir}) ASSERT_TRUE(Fired(j->started));
  JobInfo rec;
  rec.Key = "rsync:/A/main/in";
  rec.BasicInfo = std::make_shared<JobBasicInfo>();
  auto in = std::make_shared<fileRecvJob>(rec, 1000, h.clock.Now());
  h.mgr->addFileRecvJob(in);
  ASSERT_EQ(h.Started().size(), 1u);  // the received-file entry's start report
  // 500 of the entry's 1000 bytes gives the progress of 50 expected after the tick.
  in->AddRead(500);
  h.clock.Advance(RsyncTaskManager::kTick);
  ASSERT_TRUE(h.Barrier());
  EXPECT_EQ(push->speedUpdates, 1);
  EXPECT_EQ(copy->speedUpdates, 1);
  EXPECT_EQ(dir->speedUpdates, 0);
  EXPECT_EQ(in->GetInfo().Progress, 50);
  h.clock.Advance(RsyncTaskManager::kTick);
  ASSERT_TRUE(h.Barrier());
  EXPECT_EQ(push->speedUpdates, 2);
  // One last update as each leaves.
  dir->Release();
  ASSERT_TRUE(h.WaitLeft(dir->rec.Key));
  // The two ticks gave the directory push no update, so this 1 comes entirely from its leaving.
  EXPECT_EQ(dir->speedUpdates, 1);
  h.mgr->removeFileRecvJob(in);
  ASSERT_TRUE(h.Barrier());
  auto entries = h.mgr->getFileRecvJobs();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  push->Release();
  copy->Release();
}

// Jobs added, cancelled, stopped and listed from 8 tasks at once; run under
// ThreadSanitizer too.
TEST(TaskManager, ManyTasksAtOnce) {
  Harness h;
  constexpr int kTasks = 8, kPerTask = 125;
  std::vector<std::vector<ScriptedPtr>> jobs(kTasks);
  std::atomic<int> addFailures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) {
        std::string parent = "rsync:/S/main/t" + std::to_string(t);
        std::string key = parent + "/j" + std::to_string(i);
        // The remainders mix the cases. For i = 9 the job is a child of j0 (9 % 5 is 4), ends
        // without a release (9 % 3 is 0), has no scripted failure and is stopped by the user (9 %
        // 4 is 1). The parent j0 may already have left by then, and the addition must still
        // succeed.
        auto j = ScriptedJob::New(key, (t + i) % kJobTypeCount, i % 5 == 4 ? parent + "/j0" : "");
        j->waitRelease = i % 3 != 0;
        if (i % 7 == 0) j->failWith = base::Error("scripted failure");
        // Each thread appends to its own inner vector, and the outer one is sized beforehand, so
        // no lock is needed; the main thread reads them after the joins.
        jobs[t].push_back(j);
        if (!h.mgr->AddJob(j->job())) addFailures++;
        switch (i % 4) {
          case 0: (void)h.mgr->CancelJob(key, false); break;
          case 1: (void)h.mgr->CancelJob(key, true); break;
          case 2: break;
          case 3: (void)h.mgr->CancelJobs({key, parent + "/j" + std::to_string(i - 1)}, i % 2 == 0); break;
        }
        if (i % 10 == 0) {
          (void)h.mgr->RunningJobs(true, true);
          (void)h.mgr->GetJobByKey(parent + "/j0");
          (void)h.mgr->Stats();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(addFailures, 0);
  // Jobs such as i = 2 wait for a release and cancel nothing themselves, so without this step some
  // could hold their workers and keep queued jobs from closing.
  for (auto& per : jobs) {
    for (auto& j : per) j->Release();
  }
  for (auto& per : jobs) {
    for (auto& j : per) ASSERT_TRUE(Fired(j->jobBase.Closed())) << j->rec.Key;
  }
  ASSERT_TRUE(Eventually([&] { return h.mgr->Stats().Maps == 0; }));
  ASSERT_TRUE(Eventually([&] { return h.mgr->Stats().Tasks == 0; }));
  auto list = h.mgr->RunningJobs(true, true);
  ASSERT_TRUE(list);
  // The test does not advance the clock, so failed top-level jobs have not expired and may still
  // be listed. An entry without an error would be a job that ended but was not removed.
  for (const auto& i : list->Result) EXPECT_FALSE(i.Err.empty()) << i.Key << " left listed";
  // Children close without a report of their own, so a parent key here would mean that one slipped
  // through.
  for (const auto& r : h.Closed()) EXPECT_TRUE(r.ParentKey.empty());
}

}  // namespace
}  // namespace quillora::easyrsync
