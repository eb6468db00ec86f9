/*
 * Runs a folder with its filesystem watch enabled and checks how the watch feeds the index, how a
 * failing watch is retried, and how a full database disk stops and restarts it. The folder's
 * timers follow a test clock, so a test first waits until a timer is armed and then advances the
 * clock to fire it. Outcomes are read from the event stream, the watch error and the contexts
 * handed to a watch hook.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/runner_test.h"

namespace talvorine::model {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class WatchTest : public RunnerFixture {};

TEST_F(WatchTest, WrittenFileReachesTheIndexThroughTheWatch) {
  fcfg.FSWatcherEnabled = true;
  fcfg.FSWatcherDelayS = 1;
  Make();
  Start();
  InitialScan();
  auto sub = hub.ev->Subscribe(events::LocalIndexUpdated);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) {
    // The file is written anew in each round, because a write made before the watch is running
    // would go unnoticed. Each step of 2 seconds passes the watcher delay of 1 second.
    Write("watched", "round " + std::to_string(i));
    clock.Advance(2s);
    while (auto e = sub->Poll(100ms)) {
      auto names = std::get<std::vector<std::string>>(MapOf(*e).values.at("filenames"));
      if (std::find(names.begin(), names.end(), "watched") != names.end()) seen = true;
    }
  }
  EXPECT_TRUE(seen) << "the written file never reached LocalIndexUpdated";
  EXPECT_FALSE(runner->WatchError());
}

TEST_F(WatchTest, FailingWatchIsRetriedWithDoublingPausesAndOneEvent) {
  fcfg.FSWatcherEnabled = true;
  fcfg.FilesystemType = fs::FilesystemTypeFake;
  fcfg.Path = "watch-fails-" + std::to_string(::getpid()) + "?content=true";
  ASSERT_TRUE(fcfg.CreateRoot());
  ASSERT_TRUE(fcfg.CreateMarker());
  Make();
  auto sub = hub.ev->Subscribe(events::FolderWatchStateChanged | events::StateChanged | events::Failure);
  Start();
  runner->barrier();
  // The scan timer and the watch's first attempt, both due now.
  ASSERT_TRUE(clock.WaitForTimers(2, 10s)) << "the watch never armed its first attempt";
  clock.Advance(base::Duration(0));
  ASSERT_TRUE(runner->Scan({}));  // the initial scan is over
  ASSERT_TRUE(Eventually([&] { return runner->WatchError().has_value(); }));
  EXPECT_TRUE(runner->WatchError()->Is(fs::ErrWatchNotSupported()));
  // The retry timer has to be armed before the clock moves, or the advance would not count towards
  // its pause.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  runner->barrier();

  int watchEvents = 0;
  // Logs a failure event of its own as a marker and reads up to it, so all events published
  // earlier have been seen without waiting for a timeout. It returns the state changes and adds
  // the watch events to the shared count.
  auto drain = [&] {
    hub.ev->Log(events::Failure, events::Map({{"marker", std::string("marker")}}));
    std::vector<std::string> states;
    for (;;) {
      auto e = Next(*sub);
      if (!e || e->Type == events::Failure) return states;
      if (e->Type == events::FolderWatchStateChanged) watchEvents++;
      if (e->Type == events::StateChanged) states.push_back(Text(MapOf(*e), "to"));
    }
  };
  drain();
  EXPECT_EQ(watchEvents, 1);

  // The pause doubles from 60 seconds six times, to 60 * 64 = 3840. The repeated last value shows
  // that it then stays there.
  for (int s : {60, 120, 240, 480, 960, 1920, 3840, 3840}) {
    SCOPED_TRACE(s);
    // One nanosecond short of the pause nothing may happen; the last nanosecond makes the attempt
    // due.
    clock.Advance(std::chrono::seconds(s) - 1ns);
    runner->barrier();
    EXPECT_EQ(drain(), std::vector<std::string>{}) << "retried early";
    clock.Advance(1ns);
    // The attempt fails again and hands the loop a scan due now (which an
    // advance may fire at once), then arms the next attempt.
    std::vector<std::string> states;
    for (int i = 0; i < 1000 && (states.empty() || states.back() != "idle"); i++) {
      // Advancing by zero fires only what is due now, so these rounds use up nothing of the next
      // pause.
      clock.Advance(base::Duration(0));
      while (auto e = sub->Poll(10ms)) {
        if (e->Type == events::FolderWatchStateChanged) watchEvents++;
        if (e->Type == events::StateChanged) states.push_back(Text(MapOf(*e), "to"));
      }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"scan-waiting", "scanning", "idle"})) << "no scan after the attempt";
    runner->barrier();
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the next attempt was not armed";
  }
  drain();
  EXPECT_EQ(watchEvents, 1) << "the repeated error was published again";
}

// The database on a small tmpfs that the test fills and frees.
class LowDiskTest : public RunnerFixture {
 protected:
  void PrepareData() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for the database needs root";
    if (::mount("tmpfs", tmp.Join("data").c_str(), "tmpfs", 0, "size=16m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // Set only once the mount has succeeded, so a skipped test neither clears a hook nor unmounts
    // anything.
    mounted = true;
    // The folder's watches, seen through the host's watch hook.
    fs::SetWatchHook([w = watches](const base::ContextPtr& ctx, const std::string&, fs::MatcherPtr) {
      std::lock_guard g(w->m);
      w->ctxs.push_back(ctx);
      return base::Result<fs::WatchQueues>(fs::WatchQueues{std::make_shared<base::Queue<fs::Event>>(0),
                                                           std::make_shared<base::Queue<base::Error>>(0)});
    });
  }
  struct Watches {
    std::mutex m;
    std::vector<base::ContextPtr> ctxs;  // guarded by m
  };
  // How many watches were opened, and whether the last one still runs.
  std::pair<size_t, bool> LastWatch() {
    std::lock_guard g(watches->m);
    if (watches->ctxs.empty()) return {0, false};
    // A watch counts as running until its context is cancelled.
    return {watches->ctxs.size(), !watches->ctxs.back()->Done().Closed()};
  }
  std::shared_ptr<Watches> watches = std::make_shared<Watches>();
  // With 8 MB as the minimum on a 16 MiB disk, the 12 MiB filler leaves 4 MiB at most and crosses
  // the limit.
  void Options(config::OptionsConfiguration& o) override { o.MinHomeDiskFree = config::Size{8, "MB"}; }
  void TearDown() override {
    // The fixture goes down first, while the database directory is still mounted. MNT_DETACH then
    // detaches the mount even if something still has it open.
    RunnerFixture::TearDown();
    if (mounted) {
      fs::ClearWatchHookForTest();
      ::umount2(tmp.Join("data").c_str(), MNT_DETACH);
    }
  }
  bool mounted = false;
};

TEST_F(LowDiskTest, FullDatabaseDiskStopsTheWatchUntilFreed) {
  struct Lines {
    std::mutex m;
    std::vector<std::string> v;
  };
  // The log handler shares ownership of the lines, so it does not depend on this test's stack
  // frame.
  auto got = std::make_shared<Lines>();
  fcfg.Label = "Low Disk Folder";
  fcfg.FSWatcherEnabled = true;
  fcfg.FSWatcherDelayS = 1;
  Make();
  logger::Default().AddHandler(logger::LevelInfo, [got](logger::LogLevel, const std::string& line) {
    if (line.find("Low Disk Folder") == std::string::npos) return;
    std::lock_guard g(got->m);
    got->v.push_back(line);
  });
  RemoteHas("wanted");
  Start();
  InitialScan();
  ASSERT_TRUE(runner->waitPulls(1));
  // A watch opens on its first attempt, due at once.
  ASSERT_TRUE(Eventually([&] {
    // The clock is nudged on every try, as the timer may be armed only after an earlier one.
    clock.Advance(base::Duration(0));
    return LastWatch() == std::pair<size_t, bool>{1, true};
  })) << "the watch did not start";

  {
    std::string block(1 << 20, 'f');
    std::ofstream filler(tmp.Join("data/filler"), std::ios::binary);
    for (int i = 0; i < 12; i++) filler << block;
  }
  auto st = runner->Scan({});
  ASSERT_FALSE(st);
  const std::string want = "insufficient space on disk for database (" + tmp.Join("data/index-v0.14.0.db") + "): ";
  EXPECT_TRUE(st.error().Text().starts_with(want)) << st.error().Text();
  runner->barrier();
  EXPECT_EQ(String(std::get<0>(runner->getState())), "error");
  // Still one watch opened, now with its context cancelled: it was stopped, not replaced.
  EXPECT_TRUE(Eventually([&] { return LastWatch() == std::pair<size_t, bool>{1, false}; })) << "the watch kept running";

  std::filesystem::remove(tmp.Join("data/filler"));
  // Read before the scan, so the wait below can be met only by a further pull.
  int pulls = runner->pullCount();
  auto sub = hub.ev->Subscribe(events::StateChanged | events::LocalIndexUpdated | events::Failure);
  StatesUntilMarker(*hub.ev, *sub);
  // The name need not exist. The scan request makes the folder check its disk space again, and
  // that clears the error.
  ASSERT_TRUE(runner->Scan({"nothing-here"}));
  ASSERT_TRUE(runner->waitPulls(pulls + 1)) << "no pull after the error cleared";
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(base::Duration(0));
    return LastWatch() == std::pair<size_t, bool>{2, true};
  })) << "the watch did not restart";
  {
    std::lock_guard g(got->m);
    bool cleared = false;
    for (const auto& l : got->v) cleared = cleared || l.find("Cleared error on folder") != std::string::npos;
    EXPECT_TRUE(cleared);
  }
  // The restart scans the whole folder: a second scan follows the
  // requested one.
  int scans = 0;
  bool idleAfter = false;
  for (int i = 0; i < 1000 && !idleAfter; i++) {
    while (auto e = sub->Poll(10ms)) {
      if (e->Type != events::StateChanged) continue;
      std::string to = Text(MapOf(*e), "to");
      if (to == "scanning") scans++;
      // The idle state after the first scan does not count, only one that follows the second.
      if (to == "idle" && scans >= 2) idleAfter = true;
    }
  }
  ASSERT_GE(scans, 2) << "no full scan after the watch restart";
}

}  // namespace
}  // namespace talvorine::model
