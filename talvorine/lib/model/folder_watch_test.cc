#include <gtest/gtest.h>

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
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  runner->barrier();

  int watchEvents = 0;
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

  for (int s : {60, 120, 240, 480, 960, 1920, 3840, 3840}) {
    SCOPED_TRACE(s);
    clock.Advance(std::chrono::seconds(s) - 1ns);
    runner->barrier();
    EXPECT_EQ(drain(), std::vector<std::string>{}) << "retried early";
    clock.Advance(1ns);
    // The attempt fails again and hands the loop a scan due now (which an
    // advance may fire at once), then arms the next attempt.
    std::vector<std::string> states;
    for (int i = 0; i < 1000 && (states.empty() || states.back() != "idle"); i++) {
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

}  // namespace
}  // namespace talvorine::model
