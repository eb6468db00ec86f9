/*
 * Checks the progress arithmetic as a table of plain numbers, then the listings that a running
 * manager gives for scripted jobs and received-file entries. The manager tests build a Harness,
 * add jobs, wait for a start or a closed report, and compare the answers of RunningJobs and
 * GetJobByKey, which fold children in differently. Time is moved through h.clock.Advance, so the
 * edges of the progress windows and of the closed-job cache can be hit exactly. Jobs that wait for
 * Release are held open while the lists are read and let go at the end of the test.
 */
#include <gtest/gtest.h>

#include "easyrsync/scripted_test.h"
#include "easyrsync/task_manager.h"

namespace quillora::easyrsync {
namespace {

using namespace testing;

// The recurring example has 4 of 10 files sent while 2 children still run, at 80 per cent
// together: (4 - 2) * 100 / 10 + 80 / 10 = 20 + 8 = 28.
TEST(EstimateProgress, Table) {
  struct Case {
    const char* name;
    int64_t own, n, s, t, childSum;
    bool hasStart;
    int64_t elapsed, want;
  };
  // The rows follow the order of the rules. An own value of 100 skips the estimate but still meets
  // the cap, so it shows as 10 inside the window. An estimate of exactly 10 passes the cap
  // unchanged, and one of (2 - 2) * 100 / 10 + 5 / 10 = 0 is raised to 1. In the last row both
  // divisions by 3 truncate on their own, giving 33 + 33.
  const Case cases[] = {
      {"the example, after the window", 0, 2, 4, 10, 80, true, 3000, 28},
      {"the example, inside the window", 0, 2, 4, 10, 80, true, 2999, 10},
      {"the example, start unknown", 0, 2, 4, 10, 80, false, 0, 28},
      {"estimate 0 shows as 1", 0, 2, 2, 10, 5, true, 5000, 1},
      {"own 100 is not estimated", 100, 2, 4, 10, 80, true, 5000, 100},
      {"own 100 inside the window", 100, 2, 4, 10, 80, true, 10, 10},
      {"fewer sent than children: own stays", 50, 3, 2, 10, 80, true, 5000, 50},
      {"fewer sent than children: 0 shows as 1", 0, 3, 2, 10, 80, true, 5000, 1},
      {"fewer sent than children: capped", 50, 3, 2, 10, 80, true, 0, 10},
      {"no total", 7, 1, 1, 0, 100, true, 0, 7},
      {"10 is not capped", 0, 1, 1, 10, 100, true, 0, 10},
      {"truncation toward zero", 0, 1, 2, 3, 100, true, 9999, 33 + 33},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateProgress(c.own, c.n, c.s, c.t, c.childSum, c.hasStart, c.elapsed, 3000), c.want) << c.name;
  }
}

// A directory job with 10 files in all, 4 sent and two running children
// at 50 and 30 per cent.
struct ExampleTree {
  // The start of the sent count is taken from the harness clock, so the progress window opens at
  // construction and the tests measure their advances from there.
  explicit ExampleTree(Harness& h) {
    parent = ScriptedJob::New("rsync:/B/main/tree", kJobTypeNetDir);
    parent->isDir = true;
    parent->sent = {4, 10, h.clock.Now()};
    parent->downloadSpeed = 100;
    parent->uploadSpeed = 10;
    c1 = ScriptedJob::New("rsync:/B/main/tree/a", kJobTypeNetFile, parent->rec.Key);
    c2 = ScriptedJob::New("rsync:/B/main/tree/b", kJobTypeNetFile, parent->rec.Key);
    c1->progress = 50;
    c2->progress = 30;
    c1->downloadSpeed = 5;
    c1->uploadSpeed = 1;
    c2->downloadSpeed = 7;
    c2->uploadSpeed = 2;
    // EXPECT is used because the fatal ASSERT macros return from the function, which gtest does
    // not allow in a constructor.
    for (auto& j : {parent, c1, c2}) {
      EXPECT_TRUE(h.mgr->AddJob(j->job()));
      EXPECT_TRUE(Fired(j->started));
    }
  }
  // Declare the tree after the Harness: locals are destroyed in reverse order, so the three jobs
  // are released while the manager still exists.
  ~ExampleTree() {
    for (auto& j : {parent, c1, c2}) j->Release();
  }
  ScriptedPtr parent, c1, c2;
};

// In the list the parent's own speeds are added to those of its children, 100 + 5 + 7 = 112 down,
// and the window is counted in milliseconds.
TEST(TaskList, ProgressEstimateAndSpeedsInTheList) {
  Harness h;
  ExampleTree tree(h);
  auto progress = [&] {
    auto r = h.mgr->RunningJobs(true, true);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Result.size(), 1u) << "children are listed under their parent only";
    return r->Result.at(0);
  };
  RsyncJobInfo i = progress();
  EXPECT_EQ(i.Progress, 10);
  ASSERT_EQ(i.Childs.size(), 2u);
  EXPECT_EQ(i.DownloadSpeed, 100 + 5 + 7);
  EXPECT_EQ(i.UploadSpeed, 10 + 1 + 2);
  // The cap needs an elapsed time strictly below 3,000: at 2,999 ms the estimate of 28 is still
  // shown as 10, and one millisecond later it appears.
  h.clock.Advance(2999ms);
  EXPECT_EQ(progress().Progress, 10);
  h.clock.Advance(1ms);
  EXPECT_EQ(progress().Progress, 28);
}

// The same tree asked for by key: here the children's speeds replace the parent's, so its 100 down
// and 10 up do not count.
TEST(TaskList, ProgressEstimateAndSpeedsOfOneJob) {
  Harness h;
  ExampleTree tree(h);
  auto i = h.mgr->GetJobByKey(tree.parent->rec.Key);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Progress, 10);
  // Only the children's speeds.
  EXPECT_EQ(i->DownloadSpeed, 5 + 7);
  EXPECT_EQ(i->UploadSpeed, 1 + 2);
  ASSERT_EQ(i->Childs.size(), 2u);
  h.clock.Advance(2999us);
  EXPECT_EQ(h.mgr->GetJobByKey(tree.parent->rec.Key)->Progress, 10);
  h.clock.Advance(1us);  // 3 ms: the window of one job's status is 3,000 µs
  EXPECT_EQ(h.mgr->GetJobByKey(tree.parent->rec.Key)->Progress, 28);
  // A child asked for by its own key is a job like any other.
  auto c = h.mgr->GetJobByKey(tree.c1->rec.Key);
  // With no children of its own the child skips the estimate, so its 50 is neither recomputed nor
  // capped.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Progress, 50);
}

// EstimateProgress, which would turn 0 into 1, runs just for jobs with children; a plain job
// therefore still shows 0.
TEST(TaskList, JobsWithoutChildrenKeepTheirOwnValues) {
  Harness h;
  auto j = ScriptedJob::New("rsync:/B/main/plain");
  j->downloadSpeed = 9;
  ASSERT_TRUE(h.mgr->AddJob(j->job()));
  ASSERT_TRUE(Fired(j->started));
  auto list = h.mgr->RunningJobs(true, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Result.size(), 1u);
  EXPECT_EQ(list->Result[0].Progress, 0);
  EXPECT_EQ(list->Result[0].DownloadSpeed, 9);
  EXPECT_EQ(h.mgr->GetJobByKey(j->rec.Key)->Progress, 0);
  EXPECT_EQ(h.mgr->GetJobByKey(j->rec.Key)->DownloadSpeed, 9);
  j->Release();
}

// The listing files a child under its parent's key and attaches it when it meets that parent. With
// no such parent among the results, the child appears nowhere, not even as a top-level entry.
TEST(TaskList, ChildrenWithoutAListedParentAreDropped) {
  Harness h;
  auto orphan = ScriptedJob::New("rsync:/B/main/gone/a", kJobTypeNetFile, "rsync:/B/main/gone");
  ASSERT_TRUE(h.mgr->AddJob(orphan->job()));
  ASSERT_TRUE(Fired(orphan->started));
  EXPECT_TRUE(h.mgr->RunningJobs(true, true)->Result.empty());
  orphan->Release();
}

TEST(TaskList, AFailedTopLevelJobStaysTwelveSeconds) {
  Harness h;
  auto failed = ScriptedJob::New("rsync:/B/main/failed");
  failed->waitRelease = false;
  failed->failWith = base::Error("write /x: no space left on device");
  ASSERT_TRUE(h.mgr->AddJob(failed->job()));
  // The manager stores the failed info in its cache before it calls the closed callback, so after
  // this report the reads below are bound to find it.
  ASSERT_TRUE(h.WaitClosedReports(1));
  // Four rounds move the clock 4 * 2,999 = 11,996 ms, just short of the 12 s.
  for (int i = 0; i < 4; ++i) {
    auto got = h.mgr->GetJobByKey(failed->rec.Key);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Err, "write /x: no space left on device");
    auto list = h.mgr->RunningJobs(true, false);
    ASSERT_EQ(list->Result.size(), 1u);
    EXPECT_EQ(list->Result[0].Key, failed->rec.Key);
    h.clock.Advance(2999ms);  // reads do not extend its stay
  }
  h.clock.Advance(4ms + 1ns);  // 12 s and a bit since it closed
  EXPECT_EQ(h.mgr->GetJobByKey(failed->rec.Key).error(), ErrJobNotFound());
  // The list drops it once the cache's expiry task has collected it; that
  // task may have armed its timer a step of the clock late.
  ASSERT_TRUE(Eventually([&] {
    if (h.mgr->RunningJobs(true, false)->Result.empty()) return true;
    h.clock.Advance(1s);
    return false;
  }));
}

// A close is kept in the cache when it carries an error that is neither a stop nor a cancellation.
// The cancellation is searched for as text inside the error, which is why the wrapped one is left
// out too.
TEST(TaskList, JobsThatEndedWellOrWereStoppedLeaveAtOnce) {
  struct Case {
    const char* name;
    std::optional<base::Error> fail;
    int cancel;  // 0 none, 1 cancel, 2 stop
  };
  const Case cases[] = {
      {"no error", std::nullopt, 0},
      {"stopped", std::nullopt, 2},
      {"cancelled", std::nullopt, 1},
      {"wrapped cancellation", base::Wrap("read", base::ErrCanceled()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto j = ScriptedJob::New("rsync:/B/main/j");
    j->failWith = c.fail;
    ASSERT_TRUE(h.mgr->AddJob(j->job()));
    ASSERT_TRUE(Fired(j->started));
    if (c.cancel) {
      ASSERT_TRUE(h.mgr->CancelJob(j->rec.Key, c.cancel == 2));
    } else {
      j->Release();
    }
    ASSERT_TRUE(h.WaitClosedReports(1));
    EXPECT_EQ(h.mgr->GetJobByKey(j->rec.Key).error(), ErrJobNotFound());
    EXPECT_TRUE(h.mgr->RunningJobs(true, true)->Result.empty());
  }
}

// Without the callback reportJobClosed returns before it reaches the cache. There is no report to
// wait for either, so the test waits for the key to leave and for the job's own closed signal.
TEST(TaskList, WithoutACloseCallbackNothingIsKept) {
  Harness h({}, /*withClosedFn=*/false);
  auto j = ScriptedJob::New("rsync:/B/main/failed");
  j->waitRelease = false;
  j->failWith = base::Error("boom");
  ASSERT_TRUE(h.mgr->AddJob(j->job()));
  ASSERT_TRUE(h.WaitLeft(j->rec.Key));
  ASSERT_TRUE(Fired(j->jobBase.Closed()));
  EXPECT_EQ(h.mgr->GetJobByKey(j->rec.Key).error(), ErrJobNotFound());
}

TEST(TaskList, SendersReceiversAndOrder) {
  Harness h;
  auto entry = [&](const std::string& key, uint64_t size) {
    JobInfo rec;
    rec.Key = key;
    rec.FromRelPath = "main/from";
    rec.ToRelPath = "main/to";
    rec.BasicInfo = std::make_shared<JobBasicInfo>();
    rec.BasicInfo->FromDevice = "A";
    rec.BasicInfo->ToDevice = "B";
    rec.BasicInfo->UserToken = "u";
    auto e = std::make_shared<fileRecvJob>(rec, size, h.clock.Now());
    h.mgr->addFileRecvJob(e);
    return e;
  };
  auto in1 = entry("rsync:/B/main/in-b", 100);
  auto in2 = entry("rsync:/B/main/in-a", 200);
  // 50 of 200 bytes read gives the 25 per cent expected below.
  in2->AddRead(50);
  auto zeta = ScriptedJob::New("rsync:/B/main/zeta");
  auto alpha = ScriptedJob::New("rsync:/B/main/Alpha", kJobTypeExtand);
  auto failed = ScriptedJob::New("rsync:/B/main/failed");
  failed->waitRelease = false;
  failed->failWith = base::Error("boom");
  for (auto& j : {zeta, alpha, failed}) ASSERT_TRUE(h.mgr->AddJob(j->job()));
  // The one report belongs to the failed job; the other two are still held, so the list below
  // mixes running jobs, a cached failure and received entries.
  ASSERT_TRUE(h.WaitClosedReports(1));
  ASSERT_TRUE(Fired(zeta->started));
  ASSERT_TRUE(Fired(alpha->started));
  h.clock.Advance(RsyncTaskManager::kTick);  // entries update their progress on the tick
  ASSERT_TRUE(h.Barrier());

  auto keys = [](const RsyncJobResult& r) {
    std::vector<std::string> out;
    for (auto& i : r.Result) out.push_back(i.Key);
    return out;
  };
  auto both = h.mgr->RunningJobs(true, true);
  ASSERT_TRUE(both);
  // All parent keys are empty, so the keys alone decide, byte by byte: the capital A sorts before
  // the lower-case letters.
  EXPECT_EQ(keys(*both), (std::vector<std::string>{"rsync:/B/main/Alpha", "rsync:/B/main/failed",
                                                   "rsync:/B/main/in-a", "rsync:/B/main/in-b",
                                                   "rsync:/B/main/zeta"}));
  EXPECT_EQ(both->Success, 0);
  EXPECT_TRUE(both->Error.empty());
  auto receivers = h.mgr->RunningJobs(false, true);
  EXPECT_EQ(keys(*receivers), (std::vector<std::string>{"rsync:/B/main/in-a", "rsync:/B/main/in-b"}));
  const RsyncJobInfo& a = receivers->Result[0];
  EXPECT_EQ(a.Progress, 25);
  EXPECT_EQ(a.TotalSize, 200u);
  EXPECT_EQ(a.FromDevice, "A");
  EXPECT_EQ(a.ToRelPath, "main/to");
  // With both flags off no request is sent and the result is empty without an error.
  EXPECT_TRUE(h.mgr->RunningJobs(false, false)->Result.empty());
  EXPECT_EQ(keys(*h.mgr->RunningJobs(true, false)),
            (std::vector<std::string>{"rsync:/B/main/Alpha", "rsync:/B/main/failed", "rsync:/B/main/zeta"}));
  // addFileRecvJob reports its entry as started, which accounts for the two.
  EXPECT_EQ(h.Started().size(), 2u);
  // The call returns once the removal is posted, not once it is done.
  h.mgr->removeFileRecvJob(in1);
  ASSERT_TRUE(h.Barrier());
  EXPECT_EQ(keys(*h.mgr->RunningJobs(false, true)), std::vector<std::string>{"rsync:/B/main/in-a"});
  zeta->Release();
  alpha->Release();
}

}  // namespace
}  // namespace quillora::easyrsync
