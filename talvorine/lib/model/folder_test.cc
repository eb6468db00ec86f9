/*
 * Checks when a folder's loop scans, pulls, retries and cleans versions, and how it reports errors
 * and ends. Two plain tests cover the helpers for rescan delays and hasher counts. The rest build
 * a runner with Make(), set it going with Start() and, where time matters, move a manual clock, so
 * that timed work happens only when a test advances it. Results are then read from pull counts,
 * published state events or the stored local records, usually after barrier() has let the loop
 * catch up.
 */
#include "talvorine/lib/model/folder.h"

#include <gtest/gtest.h>

#include "lib/base/duration.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A draw from 0 up to twice the interval must map to 0.75 up to, but not including, 1.25 of it:
// for 3600 s that is 2700 s to just under 4500 s.
TEST(RescanDelay, ThousandDrawsStayWithinAQuarterOfTheInterval) {
  const base::Duration interval = 3600s;
  base::Duration lo = interval, hi{};
  for (int i = 0; i < 1000; i++) {
    base::Duration d = rescanDelay(interval, rand::Intn(2 * interval.count()));
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    ASSERT_GE(d, interval * 3 / 4);
    ASSERT_LT(d, interval * 5 / 4);
  }
  // The draws spread over the window rather than sitting in one spot.
  EXPECT_LT(lo, interval * 8 / 10);
  // The part above 1.2 is a tenth of the window (0.05 of 0.5), so even draws would miss it 1000
  // times running with a chance below 1e-45. The same holds for the part below 0.8.
  EXPECT_GT(hi, interval * 12 / 10);
  EXPECT_EQ(rescanDelay(interval, 0), interval * 3 / 4);
}

// Zero, a negative number and an unknown folder ID all fall back to one hasher, so the result is
// at least 1 in these cases.
TEST(NumHashers, ConfiguredOrOne) {
  auto cfg = config::New(TestDev(1));
  config::FolderConfiguration a, b, c;
  a.ID = "a", a.Hashers = 4;
  b.ID = "b", b.Hashers = 0;
  c.ID = "c", c.Hashers = -3;
  cfg.Folders = {a, b, c};
  auto w = config::Wrap("", cfg, TestDev(1), nullptr);
  EXPECT_EQ(numHashers(*w, "a"), 4);
  EXPECT_EQ(numHashers(*w, "b"), 1);
  EXPECT_EQ(numHashers(*w, "c"), 1);
  EXPECT_EQ(numHashers(*w, "missing"), 1);
}

class RunnerTest : public RunnerFixture {};

TEST_F(RunnerTest, InitialScanThenOnePullWithoutASignal) {
  Make();
  RemoteHas("wanted");
  Start();
  runner->barrier();
  // The initial scan hangs on a timer, and the clock has not moved yet. The folder already counts
  // as running while it waits.
  EXPECT_EQ(runner->pullCount(), 0);
  EXPECT_EQ(model->foldersRunning().load(), 1);
  // Moving by zero is enough to fire a timer that is already due; without this call the initial
  // scan would not begin.
  clock.Advance(base::Duration(0));
  ASSERT_TRUE(runner->waitPulls(1)) << "no pull after the initial scan";
  // One barrier may be served ahead of a surplus pull that is already queued, so a second one
  // gives such a pull another chance to show before the count is read.
  runner->barrier();
  runner->barrier();
  EXPECT_EQ(runner->pullCount(), 1);
  ASSERT_TRUE(Stop());
  EXPECT_EQ(model->foldersRunning().load(), 0);
  EXPECT_EQ(String(std::get<0>(runner->getState())), "idle");
}

// The loop takes ready requests in no set order, so a pull asked for before
// the initial scan is either dropped before the scan or run after it; it
// never runs the type's pull before the scan.
TEST_F(RunnerTest, PullAskedForBeforeTheInitialScanWaitsForIt) {
  Make();
  RemoteHas("wanted");
  runner->SchedulePull();
  Start();
  for (int i = 0; i < 4; i++) runner->barrier();
  EXPECT_EQ(runner->pullCount(), 0);
  clock.Advance(base::Duration(0));
  ASSERT_TRUE(runner->waitPulls(1)) << "no pull after the initial scan";
  runner->barrier();
  runner->barrier();
  // Two pulls are allowed: the one that follows the initial scan, and the early request if the
  // loop took it only after that scan.
  EXPECT_LE(runner->pullCount(), 2);
  ASSERT_TRUE(Stop());
}

TEST_F(RunnerTest, NothingNeededSkipsTheTypesPull) {
  // No RemoteHas() here, so the folder needs nothing and the request must end before it reaches
  // the counted pull.
  Make();
  Start();
  InitialScan();
  runner->SchedulePull();
  runner->barrier();
  runner->barrier();
  EXPECT_EQ(runner->pullCount(), 0);
}

TEST_F(RunnerTest, ZeroIntervalGivesOneTimedScan) {
  Make();
  Start();
  InitialScan();
  // No timer is left: no rescan, no retry, no cleanup.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(RunnerTest, TimedRescansFallWithinAQuarterOfTheInterval) {
  fcfg.RescanIntervalS = 100;
  Make();
  auto sub = hub.ev->Subscribe(events::StateChanged | events::Failure);
  Start();
  InitialScan();
  // Takes the initial scan's events off the subscription, which would otherwise spoil the first
  // empty comparison below.
  StatesUntilMarker(*hub.ev, *sub);
  for (int i = 0; i < 20; i++) {
    // With an interval of 100 s the delay lies between 75 s and 125 s. This step stops 1 ns short
    // of the earliest moment, and the next brings the total to exactly 125 s, by which the rescan
    // must have come.
    clock.Advance(75s - 1ns);
    runner->barrier();
    EXPECT_EQ(StatesUntilMarker(*hub.ev, *sub), std::vector<std::string>{}) << "rescan before 0.75 of the interval";
    clock.Advance(50s + 1ns);
    EXPECT_EQ(StatesUntilIdle(*sub), (std::vector<std::string>{"scan-waiting", "scanning", "idle"}))
        << "no rescan by 1.25 of the interval, round " << i;
    // The idle event can arrive before the loop has set its next timer. Advancing too early would
    // shift the window of the next round.
    runner->barrier();
  }
}

TEST_F(RunnerTest, FailingPullBacksOffAndSuccessResets) {
  Make();
  RemoteHas("wanted");
  runner->fallback = {false, std::nullopt};
  runner->pullTakes = 7s;
  Start();
  clock.Advance(base::Duration(0));
  ASSERT_TRUE(runner->waitPulls(1));
  runner->barrier();
  int n = 1;
  // Checks both edges of a retry: none 1 ns before d, one at d. It counts the pull in n, so calls
  // must follow each other without other pulls in between.
  auto expectRetryAfter = [&](base::Duration d) {
    clock.Advance(d - 1ns);
    runner->barrier();
    ASSERT_EQ(runner->pullCount(), n) << "retried before " << base::FormatDuration(d);
    clock.Advance(1ns);
    ASSERT_TRUE(runner->waitPulls(n + 1)) << "no retry after " << base::FormatDuration(d);
    runner->barrier();
    n++;
  };
  // The expected wait is the pause plus the 7 s a pull takes: 1 min 7 s twice, then 2 min 7 s,
  // doubling up to 64 min 7 s, where it stays.
  for (int m : {1, 1, 2, 4, 8, 16, 32, 64, 64}) expectRetryAfter(std::chrono::minutes(m) + 7s);

  // One success brings the pause back to the base.
  {
    std::lock_guard g(runner->mu);
    runner->results.push_back({true, std::nullopt});
  }
  // The pause set by the last failure still has to run out; the pull that follows it takes the
  // queued success.
  expectRetryAfter(64min + 7s);
  // This pull fails again through the fallback result, and its retry is due after 1 min 7 s
  // instead of 64 min 7 s. It did not go through expectRetryAfter, so n is raised by hand.
  runner->SchedulePull();
  ASSERT_TRUE(runner->waitPulls(n + 1));
  runner->barrier();
  n++;
  expectRetryAfter(1min + 7s);
}

TEST_F(RunnerTest, RepeatedErrorTextsPublishAndLogOnce) {
  // Handlers stay for the process: this one owns what it writes to.
  struct Lines {
    std::mutex m;
    std::vector<std::string> v;
  };
  auto got = std::make_shared<Lines>();
  // The handler also sees lines from other folders, so a label used nowhere else here picks out
  // this test's own.
  fcfg.Label = "Label Of The Error Test";
  Make();
  logger::Default().AddHandler(logger::LevelInfo, [got](logger::LogLevel, const std::string& line) {
    if (line.find("Label Of The Error Test") == std::string::npos) return;
    std::lock_guard g(got->m);
    got->v.push_back(line);
  });
  auto sub = hub.ev->Subscribe(events::StateChanged | events::Failure);
  runner->setError(base::Error("disk on fire"));
  runner->setError(base::Error("disk on fire"));  // another value, the same text
  runner->setError(base::Error("disk flooded"));
  runner->setError(std::nullopt);
  runner->setError(std::nullopt);
  // Five calls give three events, since the repeated text and the second clearing change nothing.
  EXPECT_EQ(StatesUntilMarker(*hub.ev, *sub), (std::vector<std::string>{"error", "error", "idle"}));
  std::lock_guard g(got->m);
  auto& lines = got->v;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Error on folder \"Label Of The Error Test\" (f1): disk on fire"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("changed: \"disk on fire\" -> \"disk flooded\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Cleared error on folder"), std::string::npos) << lines[2];
}

class countingVersioner final : public versioner::Versioner {
 public:
  base::Status Archive(const std::string&) override { return base::Ok(); }
  base::Status Clean(const base::ContextPtr&) override {
    cleans++;
    return base::Ok();
  }
  base::Result<versioner::VersionMap> GetVersions() override { return versioner::VersionMap{}; }
  base::Status Restore(const std::string&, base::TimePoint) override { return base::Ok(); }
  // Atomic because the runner calls Clean() outside the test's thread while the test reads the
  // count.
  std::atomic<int> cleans{0};
};

TEST_F(RunnerTest, VersionCleanup) {
  struct Case {
    const char* name;
    bool withVersioner;
    int64_t interval;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no versioner", false, 10, {}},
      {"zero interval", true, 0, {}},
      {"runs every interval", true, 10, {"clean-waiting", "cleaning", "idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a new runner on the same fixture, so the one from the case before has to
    // end first.
    Stop();
    fcfg.Versioning.CleanupIntervalS = c.interval;
    auto ver = c.withVersioner ? std::make_shared<countingVersioner>() : nullptr;
    Make(ver);
    auto sub = hub.ev->Subscribe(events::StateChanged | events::Failure);
    Start();
    InitialScan();
    StatesUntilMarker(*hub.ev, *sub);
    for (int round = 0; round < 3; round++) {
      clock.Advance(10s);
      if (!c.want.empty()) {
        // Waits for the cleanup's own idle event. The cases without cleanup skip this, as no such
        // event would come.
        EXPECT_EQ(StatesUntilIdle(*sub), c.want);
      }
      runner->barrier();
      EXPECT_EQ(StatesUntilMarker(*hub.ev, *sub), std::vector<std::string>{});
    }
    if (ver) {
      // Three rounds of 10 s at an interval of 10 s make three cleanups.
      EXPECT_EQ(ver->cleans.load(), c.want.empty() ? 0 : 3);
    }
    sub->Unsubscribe();
  }
}

TEST_F(RunnerTest, WaitingCallersReturnWhenTheRunnerStops) {
  Make();
  Start();
  // Scan waits for an initial scan that never comes (the clock stands).
  auto scan = std::async(std::launch::async, [&] { return runner->Scan({"a"}); });
  // Shows that Scan() is still blocked. A slow machine cannot fail this check, as a thread that
  // has not started yet times out too.
  EXPECT_EQ(scan.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(Stop());
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
  auto st = scan.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  // After the end every request returns at once.
  runner->DelayScan(1s);
  EXPECT_FALSE(runner->Scan({}));
}

TEST_F(RunnerTest, WaitingCallersReturnWhenTheLoopEndsFatally) {
  Make();
  Start();
  InitialScan();
  // Hold the loop in a request, queue callers behind it, then end the
  // loop with a fatal error.
  std::promise<void> inLoop, release;
  auto holder = std::async(std::launch::async, [&] {
    return runner->doInSync([&] {
      inLoop.set_value();
      release.get_future().wait();
      return base::Status(base::Fail(svcutil::NewFatalErr(base::Error("database gone"), svcutil::ExitStatus::Error)));
    });
  });
  // The callers below must start only once the loop is held; otherwise they could be served before
  // the fatal error.
  inLoop.get_future().wait();
  auto delay = std::async(std::launch::async, [&] { runner->DelayScan(5s); });
  auto scan = std::async(std::launch::async, [&] { return runner->Scan({}); });
  EXPECT_EQ(delay.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto st = served.get();
  ASSERT_FALSE(st);
  ASSERT_NE(svcutil::FindFatalErr(st.error()), nullptr);
  EXPECT_EQ(st.error().Text(), "database gone");
  // The caller whose function ended the loop gets the failure back as well.
  EXPECT_FALSE(holder.get());
  ASSERT_EQ(delay.wait_for(10s), std::future_status::ready) << "DelayScan still waits on a dead loop";
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready) << "Scan still waits on a dead loop";
}

TEST_F(RunnerTest, ForcedRescans) {
  Make();
  Write("a", "aaaa");
  Write("b", "bbbb");
  Start();
  InitialScan();
  auto before = Local();
  ASSERT_TRUE(before.contains("a") && before.contains("b"));
  // Inside the loop, so that nothing runs in between: b is stored again
  // after its forced rescan was asked for, which drops it from the set.
  ASSERT_TRUE(runner->doInSync([&] {
    runner->ScheduleForceRescan("a");
    runner->ScheduleForceRescan("b");
    runner->ScheduleForceRescan("missing");
    runner->updateLocalsFromScanning({before["b"]});
    return base::Ok();
  }));
  // The forced rescan runs after doInSync() has returned, so its result has to be polled for.
  ASSERT_TRUE(Eventually([&] { return Local()["a"].Sequence == before["a"].Sequence + 2; }))
      << "a was not rescanned";
  // Lets the loop finish its work before the records are read again, so that a wrong rescan of b
  // would show.
  runner->barrier();
  auto after = Local();
  // a was marked for rescan and hashed again: two new sequence numbers,
  // and the same content as before.
  EXPECT_EQ(after["a"].Sequence, before["a"].Sequence + 2) << "a was not rescanned";
  // The mark that forced the rescan must be gone once the file has been hashed again.
  EXPECT_EQ(after["a"].LocalFlags, 0u);
  EXPECT_EQ(after["a"].Size, 4);
  EXPECT_EQ(after["a"].BlocksHash, before["a"].BlocksHash);
  EXPECT_EQ(after["b"].Sequence, before["b"].Sequence) << "b was rescanned although it had just been stored";
  EXPECT_FALSE(after.contains("missing"));
}

}  // namespace
}  // namespace talvorine::model
