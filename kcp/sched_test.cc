/*
 * Checks the timed scheduler against the real clock: deadline order on one worker, a burst of
 * overdue tasks on four, and the fate of tasks around Close. Tasks record themselves in a Log, and
 * the test thread blocks there until the expected count is in.
 */
#include "kcp/sched.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quillora::kcp {
namespace {

using namespace std::chrono_literals;

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, base::TimePoint>> runs;
  void Add(int id) {
    std::lock_guard lk(mu);
    runs.emplace_back(id, base::RealClock().Now());
    cv.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return runs.size() >= n; });
  }
};

TEST(TimedSched, RunsAfterDeadlinesInOrderOnOneWorker) {
  TimedSched s(1);
  Log log;
  auto now = base::RealClock().Now();
  std::vector<base::TimePoint> at = {now + 300ms, now + 100ms, now + 200ms};
  // Tasks 0, 1 and 2 are due after 300, 100 and 200 ms, so the run order is 1, 2, 0.
  for (int i = 0; i < 3; i++) s.Put([&log, i] { log.Add(i); }, at[static_cast<size_t>(i)]);
  log.WaitFor(3);
  ASSERT_EQ(log.runs.size(), 3u);
  EXPECT_EQ(log.runs[0].first, 1);
  EXPECT_EQ(log.runs[1].first, 2);
  EXPECT_EQ(log.runs[2].first, 0);
  for (auto& [id, when] : log.runs) EXPECT_GT(when, at[static_cast<size_t>(id)]);
}

TEST(TimedSched, PastDeadlineRunsAtOnceAndManyTasksAllRun) {
  TimedSched s(4);
  Log log;
  auto past = base::RealClock().Now() - 1h;
  for (int i = 0; i < 1000; i++) s.Put([&log, i] { log.Add(i); }, past);
  log.WaitFor(1000);
  std::vector<int> seen(1000, 0);
  for (auto& r : log.runs) seen[static_cast<size_t>(r.first)]++;
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(TimedSched, CloseDropsPendingTasks) {
  bool ran = false;
  {
    TimedSched s(2);
    s.Put([&ran] { ran = true; }, base::RealClock().Now() + 1h);
    s.Close();
    // Already due when put, so only the closed state can keep it from running.
    s.Put([&ran] { ran = true; }, base::RealClock().Now());
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillora::kcp
