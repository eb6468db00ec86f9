// The engine's front end of the aggregation task: a folder's events on the
// manual clock (settle and time-out windows, deletions after the other
// changes, collapsing into a directory and the whole folder), the paths in
// progress from the event hub, and the delay from a real configuration
// wrapper's commits.
#include "talvorine/lib/watchaggregator/watchaggregator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lib/watchaggregator/harness_test.h"

namespace talvorine::watchaggregator {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using quillora::watchaggregator::testing::Eventually;
using quillora::watchaggregator::testing::Strings;
using Kind = quillora::fs::EventType;

config::DeviceID Me() {
  std::array<uint8_t, 32> a{};
  a.fill(0x11);
  return config::DeviceID(a);
}

// A folder "docs" with the delay 10 s (time-out 60 s), a served event hub
// and a served configuration wrapper holding the folder. The wrapper's
// delayed save runs on a clock of its own, so the aggregation's timer is
// the only one on `clock`.
class Fixture : public quillora::watchaggregator::testing::Harness {
 public:
  Fixture() {
    dir_ = stdfs::temp_directory_path() / ("tvwatchagg_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    folder.ID = "docs";
    folder.Label = "Docs";
    folder.Path = (dir_ / "docs").string();
    folder.FSWatcherDelayS = 10;
    config::Configuration cfg = config::New(Me());
    cfg.SetFolder(folder);
    EXPECT_TRUE(cfg.prepare(Me()));

    std::tie(hub_ctx_, hub_cancel_) = base::WithCancel(base::Background());
    hub_task_ = std::thread([this] { (void)hub->Serve(hub_ctx_); });
    wrapper = config::Wrap((dir_ / "config.xml").string(), cfg, Me(), hub, wrapper_clock_);
    std::tie(wrapper_ctx_, wrapper_cancel_) = base::WithCancel(base::Background());
    wrapper_task_ = std::thread([this] { (void)wrapper->Serve(wrapper_ctx_); });

    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    agg = Aggregate(ctx_, in, out, folder, wrapper, hub, clock);
    Started();
  }
  ~Fixture() override {
    Finish();
    wrapper_cancel_();
    wrapper_task_.join();
    hub_cancel_();
    hub_task_.join();
    stdfs::remove_all(dir_);
  }

  void Put(const std::string& path, Kind t) override {
    in->Send(fs::Event{path, t == Kind::NonRemove ? fs::NonRemove : t == Kind::Remove ? fs::Remove : fs::Mixed});
  }
  void Cancel() override {
    cancelled = true;
    cancel_();
  }

  // A committed change of the folder's delay; true once every committer
  // has returned.
  bool SetFolderDelay(int64_t s) {
    auto w = wrapper->Modify([s](config::Configuration& c) {
      for (auto& f : c.Folders) {
        if (f.ID == "docs") f.FSWatcherDelayS = s;
      }
    });
    if (!w) return false;
    (*w)->Wait();
    return true;
  }

  // Advances the clock a second at a time until `path` has left the tree
  // (taking its batch); the seconds that took, or -1 after `limit`.
  int SecondsUntilSent(const std::string& path, int limit = 200) {
    for (int s = 1; s <= limit; ++s) {
      Advance(1s);
      auto tracked = agg->Tracked();
      bool held = std::any_of(tracked.begin(), tracked.end(),
                              [&](const std::string& t) { return t.substr(0, t.rfind(' ')) == path; });
      if (!held) {
        auto b = Batch();
        EXPECT_NE(std::find(b.begin(), b.end(), path), b.end()) << path << " was not in the batch";
        Rearmed();
        return s;
      }
    }
    return -1;
  }

  config::FolderConfiguration folder;
  events::LoggerPtr hub = events::NewLogger();
  config::WrapperPtr wrapper;
  fs::EventQueue in = std::make_shared<base::Queue<fs::Event>>(512);

 private:
  stdfs::path dir_;
  base::ManualClock wrapper_clock_;
  base::ContextPtr hub_ctx_, wrapper_ctx_, ctx_;
  base::CancelFunc hub_cancel_, wrapper_cancel_, cancel_;
  std::thread hub_task_, wrapper_task_;
};

// A change made `offset` seconds into the first period is sent 5 to 15 s
// after it.
TEST(EngineAggregator, SingleChangeSettlesWithinHalfToOneAndAHalfDelays) {
  for (int offset : {0, 3, 4, 5, 6, 9}) {
    Fixture f;
    if (offset > 0) f.Advance(std::chrono::seconds(offset));
    f.Send("docs/new.txt");
    int after = f.SecondsUntilSent("docs/new.txt");
    EXPECT_GE(after, 5) << "offset " << offset;
    EXPECT_LE(after, 15) << "offset " << offset;
  }
}

TEST(EngineAggregator, FileChangedEveryTwoSecondsGoesOutAfterTheTimeout) {
  Fixture f;
  f.Send("busy");
  int sentAt = -1;
  for (int s = 2; s <= 80 && sentAt < 0; s += 2) {
    f.Advance(1s);
    if (f.agg->Tracked().empty()) sentAt = s - 1;
    f.Advance(1s);
    if (sentAt < 0 && f.agg->Tracked().empty()) sentAt = s;
    if (sentAt < 0) f.Send("busy");
  }
  EXPECT_GE(sentAt, 60);
  EXPECT_LE(sentAt, 70);
  EXPECT_EQ(f.Batch(), Strings{"busy"});
}

// A deletion waits while a change is tracked, but at most 60 s longer than
// a change would. "busy" changes every 2 s from the start (and goes out at
// its time-out, 70 s); "gone" is deleted at 11 s.
TEST(EngineAggregator, DeletionWaitsForChangesAtMostSixtySeconds) {
  Fixture f;
  auto held = [&](const std::string& entry) {
    auto t = f.agg->Tracked();
    return std::find(t.begin(), t.end(), entry) != t.end();
  };
  f.Send("busy");
  int deletedAfter = -1;
  for (int s = 1; s <= 120 && deletedAfter < 0; ++s) {
    f.Advance(1s);
    if (s == 11) f.Send("gone", Kind::Remove);
    bool busyLeft = !held("busy non-remove");
    bool goneLeft = s > 11 && !held("gone remove");
    if (busyLeft) {
      EXPECT_EQ(f.Batch(), Strings{"busy"}) << "at " << s << " s";
    }
    if (goneLeft) {
      EXPECT_EQ(f.Batch(), Strings{"gone"}) << "at " << s << " s";
      deletedAfter = s - 11;
    }
    if (busyLeft || goneLeft) f.Rearmed();
    if (s % 2 == 0 || busyLeft) f.Send("busy");
  }
  EXPECT_GT(deletedAfter, 10);
  EXPECT_LE(deletedAfter, 10 + 60);
}

TEST(EngineAggregator, CreationsComeBeforeDeletionsOfOneFiring) {
  Fixture f;
  f.Send("a/created");
  f.Send("b/deleted", Kind::Remove);
  f.Send("c/both");
  f.Send("c/both", Kind::Remove);
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"a/created"});
  EXPECT_EQ(f.Batch(), Strings{"c/both"});
  EXPECT_EQ(f.Batch(), Strings{"b/deleted"});
}

TEST(EngineAggregator, BusyDirectoryAndFolderCollapse) {
  Fixture f;
  for (int i = 0; i < 128; ++i) f.Put("d/f" + std::to_string(i), Kind::NonRemove);
  f.agg->Sync();
  EXPECT_EQ(f.agg->EventCount(), 128);
  f.Send("d/f128");  // the 129th child
  EXPECT_EQ(f.agg->Tracked(), Strings{"d non-remove"});
  EXPECT_EQ(f.agg->EventCount(), 1);

  for (int i = 0; i < 511; ++i) f.Put("top" + std::to_string(i), Kind::NonRemove);
  f.agg->Sync();
  EXPECT_EQ(f.agg->EventCount(), 512);
  f.Send("one/more", Kind::Remove);  // the 513th path
  EXPECT_EQ(f.agg->Tracked(), Strings{". mixed"});
  EXPECT_EQ(f.agg->EventCount(), 1);
}

TEST(EngineAggregator, WholeFolderBlocksEverythingUntilSent) {
  Fixture f;
  f.Send("x");
  f.Send(".");
  f.Send("y", Kind::Remove);
  EXPECT_EQ(f.agg->Tracked(), Strings{". non-remove"});
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"."});
  f.Rearmed();
  f.Send("y", Kind::Remove);
  EXPECT_EQ(f.agg->Tracked(), Strings{"y remove"});
}

TEST(EngineAggregator, PathsTheEngineWritesAreDropped) {
  Fixture f;
  f.hub->Log(events::ItemStarted, events::Map({{"item", "sub/file"}, {"folder", "other"}, {"type", "file"}}));
  ASSERT_TRUE(Eventually([&] { return f.agg->InProgress("sub/file"); }, "ItemStarted to reach the task"));
  f.hub->Log(events::ItemStarted, events::Map({{"item", int64_t{7}}}));  // not a text: ignored
  f.hub->Log(events::ItemStarted, nullptr);                                // no data: ignored
  f.Send("sub/file");
  EXPECT_TRUE(f.agg->Tracked().empty());
  f.hub->Log(events::ItemFinished, events::Map({{"item", "sub/file"}, {"error", int64_t{0}}}));
  ASSERT_TRUE(Eventually([&] { return !f.agg->InProgress("sub/file"); }, "ItemFinished to reach the task"));
  f.Send("sub/file");
  EXPECT_EQ(f.agg->Tracked(), Strings{"sub/file non-remove"});
}

TEST(EngineAggregator, DelayFollowsTheConfiguration) {
  Fixture f;
  ASSERT_TRUE(f.SetFolderDelay(5));
  EXPECT_EQ(f.agg->Delays(), std::make_pair(base::Duration(5s), base::Duration(30s)));
  ASSERT_TRUE(f.SetFolderDelay(90));
  EXPECT_EQ(f.agg->Delays(), std::make_pair(base::Duration(90s), base::Duration(90s)));
  EXPECT_FALSE(f.wrapper->RequiresRestart());

  // The running timer keeps its 10 s; the periods after it are 90 s.
  f.Send("a");
  EXPECT_EQ(f.SecondsUntilSent("a"), 100);

  // A configuration without the folder changes nothing.
  auto w = f.wrapper->RemoveFolder("docs");
  ASSERT_TRUE(w);
  (*w)->Wait();
  EXPECT_EQ(f.agg->Delays(), std::make_pair(base::Duration(90s), base::Duration(90s)));
  EXPECT_FALSE(f.wrapper->RequiresRestart());
}

// A subtree replaced by an event for its directory leaves the counts with
// it: once that event is sent nothing is counted and the timer goes idle.
TEST(EngineAggregator, TimerIdlesAfterACollapsedSubtreeIsSent) {
  Fixture f;
  f.Send("e/x/y");
  f.Send("e/x/z", Kind::Remove);
  f.Send("e/w");
  f.Send("e", Kind::NonRemove);
  EXPECT_EQ(f.agg->Tracked(), Strings{"e mixed"});
  EXPECT_EQ(f.agg->Count(Kind::NonRemove), 0);
  EXPECT_EQ(f.agg->Count(Kind::Remove), 0);
  EXPECT_EQ(f.agg->Count(Kind::Mixed), 1);
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"e"});
  f.Rearmed();
  EXPECT_EQ(f.agg->EventCount(), 0);
  f.Advance(10s);
  EXPECT_EQ(f.clock.Pending(), 0u) << "the timer should wait for the next event";
  f.Send("later");
  EXPECT_EQ(f.clock.Pending(), 1u);
}

// After the context ends the aggregator has left the hub and the wrapper:
// later changes commit without it and nothing more is sent.
TEST(EngineAggregator, CancelLeavesTheWrapperAndTheHub) {
  Fixture f;
  f.Send("a");
  f.Cancel();
  ASSERT_TRUE(f.agg->Done().WaitFor(10s)) << "the task did not end within 10 s of the cancel";
  EXPECT_TRUE(f.SetFolderDelay(30));
  f.hub->Log(events::ItemStarted, events::Map({{"item", "a"}}));
  f.clock.Advance(20s);
  EXPECT_FALSE(f.out->TryReceive());
}

}  // namespace
}  // namespace talvorine::watchaggregator
