// The file push job on a manager with a manual clock: its info and speed
// windows, the verdict of its finish check, and the reports of top-level
// and child jobs. The transfers themselves run between two processes in
// tests/rsyncpeer.
#include "easyrsync/file_job.h"

#include <gtest/gtest.h>

#include "easyrsync/scripted_test.h"
#include "easyrsync/wiretest.h"

namespace quillora::easyrsync {
namespace {

using namespace testing;
using namespace wiretest;

JobInfo Record(std::string key, std::string parent = "") {
  JobInfo ji;
  ji.Key = std::move(key);
  ji.ParentKey = std::move(parent);
  ji.FromRelPath = "main/a.txt";
  ji.ToRelPath = "main/b.txt";
  ji.BasicInfo = std::make_shared<JobBasicInfo>();
  ji.BasicInfo->FromDevice = "AAAA0001";
  ji.BasicInfo->ToDevice = "BBBB0002";
  ji.BasicInfo->UserToken = "user-1";
  return ji;
}

TEST(FileJob, InfoBeforeStartAndSpeedWindows) {
  Harness h;
  auto job = NewFileJob("/src/a.txt", "/dst/b.txt", "move", Record("rsync:/BBBB0002/main/b.txt"), h.clock);
  auto info = job->GetInfo();
  EXPECT_EQ(info.Key, "rsync:/BBBB0002/main/b.txt");
  EXPECT_EQ(info.FromDevice, "AAAA0001");
  EXPECT_EQ(info.ToDevice, "BBBB0002");
  EXPECT_EQ(info.UserToken, "user-1");
  EXPECT_EQ(info.FromRelPath, "main/a.txt");
  EXPECT_EQ(info.CopySubAction, "move");
  EXPECT_EQ(info.Progress, 0);
  EXPECT_EQ(info.WriteTotal, 0u);
  EXPECT_EQ(info.TotalSize, 0u);
  EXPECT_EQ(info.Err, "");
  EXPECT_FALSE(info.IsDir);
  EXPECT_EQ(job->GetAcceptSize(), 17592186023936);

  // Before the transfer has counters nothing changes.
  h.clock.Advance(std::chrono::milliseconds(500));
  job->updateSpeed();
  EXPECT_EQ(job->GetSpeed(), std::make_pair(int64_t{0}, int64_t{0}));

  job->startTransfer(1 << 20);
  job->AddWritten(1000);
  h.clock.Advance(std::chrono::milliseconds(50));
  job->updateSpeed();  // window from creation: 550 ms + 1
  EXPECT_EQ(job->GetSpeed().second, 1000 * 1000 / 551);
  job->AddWritten(1000);
  h.clock.Advance(std::chrono::milliseconds(30));
  job->updateSpeed();  // 30 ms later: the window goes on
  EXPECT_EQ(job->GetSpeed().second, 1000 * 1000 / 31);
  h.clock.Advance(std::chrono::milliseconds(60));
  job->updateSpeed();  // 90 ms: still the same window
  EXPECT_EQ(job->GetSpeed().second, 1000 * 1000 / 91);
  h.clock.Advance(std::chrono::milliseconds(20));
  job->updateSpeed();  // 110 ms: a new window starts after this one
  EXPECT_EQ(job->GetSpeed().second, 1000 * 1000 / 111);
  h.clock.Advance(std::chrono::milliseconds(10));
  job->updateSpeed();
  EXPECT_EQ(job->GetSpeed(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(job->GetInfo().WriteTotal, 2000u);
  EXPECT_EQ(job->GetInfo().TotalSize, uint64_t{1} << 20);
}

// A confirmed "move" removes the source, once; a second verdict changes
// nothing.
TEST(FileJob, ConfirmationSettlesOnce) {
  Harness h;
  TempDir d;
  WriteFile(d / "a", "data");
  auto job = NewFileJob(d / "a", "/dst/a", "move", Record("rsync:/BBBB0002/main/a"), h.clock);
  auto [c, s] = TcpPair();
  job->setFinish(c, h.clock.Now());
  ASSERT_TRUE(job->needFinCheck());
  auto entry = job->finChecker();
  EXPECT_EQ(entry->c, c);
  EXPECT_FALSE(job->finished()->Closed());
  job->finChecked(*h.mgr, std::nullopt);
  EXPECT_TRUE(job->finished()->Closed());
  EXPECT_FALSE(job->needFinCheck());
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_FALSE(Exists(d / "a"));
  char x;
  auto r = s->Read(std::span<char>(&x, 1));
  EXPECT_TRUE(!r || *r == 0) << "the finish stream was closed";
  ASSERT_EQ(h.Closed().size(), 1u);
  EXPECT_EQ(h.Closed()[0].Err, "");
  job->finChecked(*h.mgr, ErrUnexpectedClosed());
  EXPECT_FALSE(job->jobBase.Err());
  EXPECT_EQ(h.Closed().size(), 1u);
}

// A failed confirmation keeps a "move" source and is kept for the task list.
TEST(FileJob, FailedConfirmationKeepsTheSource) {
  Harness h;
  TempDir d;
  WriteFile(d / "a", "data");
  auto job = NewFileJob(d / "a", "/dst/a", "move", Record("rsync:/BBBB0002/main/a"), h.clock);
  job->UpdateProgress(99);
  auto [c, s] = TcpPair();
  job->setFinish(c, h.clock.Now());
  job->finChecked(*h.mgr, ErrUnexpectedClosed());
  EXPECT_EQ(ReadFile(d / "a"), "data");
  EXPECT_EQ(job->Progress(), 99);
  ASSERT_TRUE(job->jobBase.Err());
  EXPECT_TRUE(job->jobBase.Err()->Is(ErrUnexpectedClosed()));
  ASSERT_EQ(h.Closed().size(), 1u);
  EXPECT_EQ(h.Closed()[0].Err, "unexpected closed");
  auto kept = h.mgr->GetJobByKey("rsync:/BBBB0002/main/a");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Err, "unexpected closed");
}

// A top-level push reports its start and its close; a child of a
// directory push or a backup run reports neither and is never cached.
TEST(FileJob, ChildJobsRaiseNoEvents) {
  Harness h;
  TempDir d;
  struct Case {
    std::string key, parent;
    size_t reports;
  } cases[] = {{"rsync:/BBBB0002/main/top", "", 1}, {"rsync:/BBBB0002/main/dir/child", "rsync:/BBBB0002/main/dir", 0}};
  for (const auto& c : cases) {
    size_t started = h.Started().size(), closed = h.Closed().size();
    // A missing source ends the push at once.
    auto job = NewFileJob(d / "missing", "/dst/x", "copy", Record(c.key, c.parent), h.clock);
    ASSERT_TRUE(h.mgr->AddJob(JobOf(job)));
    ASSERT_TRUE(Fired(job->jobBase.Finished()));
    ASSERT_TRUE(job->jobBase.Err());
    ASSERT_TRUE(h.Barrier());
    EXPECT_EQ(h.Started().size() - started, c.reports) << c.key;
    EXPECT_TRUE(Eventually([&] { return h.Closed().size() - closed == c.reports; })) << c.key;
    EXPECT_EQ(h.mgr->GetJobByKey(c.key).has_value(), c.reports == 1) << c.key;
  }
}

}  // namespace
}  // namespace quillora::easyrsync
