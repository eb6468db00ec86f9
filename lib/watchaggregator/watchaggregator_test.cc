#include "lib/watchaggregator/watchaggregator.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/watchaggregator/harness_test.h"

namespace quillora::watchaggregator {
namespace {

using namespace std::chrono_literals;
using fs::EventType;
using testing::Eventually;
using testing::Strings;

// One aggregation task with the delay 10 s (time-out 60 s) on a manual clock
// and a bus of its own. Every test ends by checking that the counts match
// the events the task holds.
class Fixture : public testing::Harness {
 public:
  Fixture() : bus_(events::NewLogger()), bus_task_([this] { bus_->Serve(); }) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    agg = Aggregate(ctx_, in, out, config::FolderConfiguration{"/r", fs::FilesystemTypeBasic, 10}, *bus_, clock);
    Started();
  }
  ~Fixture() override {
    Finish();
    bus_->Stop();
    bus_task_.join();
  }

  void Put(const std::string& path, EventType t) override { in->Send(fs::Event{path, t}); }
  void Cancel() override {
    cancelled = true;
    cancel_();
  }
  events::Logger& bus() { return *bus_; }

  std::shared_ptr<EventQueue> in = std::make_shared<EventQueue>(512);

 private:
  std::unique_ptr<events::Logger> bus_;
  std::thread bus_task_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

TEST(Aggregator, SettledChangeIsSentAtTheFiring) {
  Fixture f;
  f.Send("a/b");
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"a/b"});
  f.Rearmed();
  EXPECT_TRUE(f.agg->Tracked().empty());
  EXPECT_EQ(f.agg->EventCount(), 0);
}

TEST(Aggregator, ChangeAfterAnIdleFiringRearmsTheDelay) {
  Fixture f;
  f.Advance(10s);  // nothing tracked: the timer goes idle
  f.Advance(3s);
  f.Send("a");
  f.Advance(9s);
  EXPECT_EQ(f.agg->Tracked(), Strings{"a non-remove"});
  f.Advance(1s);  // 10 s after the change
  EXPECT_EQ(f.Batch(), Strings{"a"});
}

TEST(Aggregator, BusyFileIsSentAfterTheTimeout) {
  Fixture f;
  int sentAt = -1;
  f.Send("busy");
  for (int s = 1; s <= 80 && sentAt < 0; ++s) {
    f.Advance(1s);
    if (f.agg->Tracked().empty()) {
      sentAt = s;
      EXPECT_EQ(f.Batch(), Strings{"busy"});
      break;
    }
    f.Send("busy");
  }
  EXPECT_EQ(sentAt, 70);  // the first firing more than 60 s after the first change
}

TEST(Aggregator, RemovalsWaitForChanges) {
  Fixture f;
  f.Send("x", EventType::Remove);
  f.Advance(9s);
  f.Send("y");
  f.Advance(1s);  // y has not settled; x is held back
  EXPECT_EQ(f.agg->Tracked(), (Strings{"x remove", "y non-remove"}));
  f.Rearmed();
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"y"});  // non-remove first
  EXPECT_EQ(f.Batch(), Strings{"x"});  // then remove
}

TEST(Aggregator, RemovalAloneIsSentBySecondPass) {
  Fixture f;
  f.Send("gone", EventType::Remove);
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"gone"});
}

TEST(Aggregator, KindsMergeIntoMixed) {
  Fixture f;
  f.Send("file");
  f.Send("file", EventType::Remove);
  f.Send("d");
  f.Advance(6s);
  f.Send("d/x", EventType::Remove);  // below a tracked path: updates it
  EXPECT_EQ(f.agg->Tracked(), (Strings{"d mixed", "file mixed"}));
  f.Advance(4s);  // d changed 4 s ago: not settled
  EXPECT_EQ(f.Batch(), Strings{"file"});
  f.Rearmed();
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"d"});
}

TEST(Aggregator, DirectoryLevelsCollapse) {
  Fixture f;
  for (int i = 0; i < 128; ++i) f.in->Send(fs::Event{"d/f" + std::to_string(i), EventType::NonRemove});
  f.Send("d/f5", EventType::Remove);
  EXPECT_EQ(f.agg->Tracked().size(), 128u);
  f.Send("d/f128");  // the 129th child
  EXPECT_EQ(f.agg->Tracked(), Strings{"d mixed"});
  // The events of the replaced level leave the count with it.
  EXPECT_EQ(f.agg->EventCount(), 1);
  f.ExpectCountsMatchTheTree();

  // A directory level replaced by an event for it.
  f.Send("e/x/y");
  f.Send("e/x", EventType::Remove);
  EXPECT_EQ(f.agg->Tracked(), (Strings{"d mixed", "e/x mixed"}));
}

// Once a collapsed level is sent nothing stays counted: the timer idles,
// and a later burst that fits is tracked path by path instead of
// collapsing into the root early.
TEST(Aggregator, CountsFollowACollapsedLevel) {
  Fixture f;
  for (int i = 0; i <= 128; ++i) f.in->Send(fs::Event{"d/f" + std::to_string(i), EventType::NonRemove});
  f.agg->Sync();
  EXPECT_EQ(f.agg->Tracked(), Strings{"d non-remove"});
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"d"});
  f.Rearmed();
  EXPECT_EQ(f.agg->EventCount(), 0);
  f.Advance(10s);  // nothing held: the timer goes idle
  EXPECT_EQ(f.clock.Pending(), 0u);
  for (int i = 0; i < 511; ++i) f.in->Send(fs::Event{"g" + std::to_string(i), EventType::NonRemove});
  f.agg->Sync();
  EXPECT_EQ(f.agg->Tracked().size(), 511u);
  EXPECT_EQ(f.agg->EventCount(), 511);
}

TEST(Aggregator, FloodCollapsesIntoTheRoot) {
  Fixture f;
  for (int i = 0; i < 512; ++i) f.in->Send(fs::Event{"f" + std::to_string(i), EventType::NonRemove});
  f.agg->Sync();
  EXPECT_EQ(f.agg->EventCount(), 512);
  f.Send("f0", EventType::Remove);  // even an already tracked path
  EXPECT_EQ(f.agg->Tracked(), Strings{". mixed"});
  EXPECT_EQ(f.agg->EventCount(), 1);
  f.Send("later");  // dropped until "." is sent
  EXPECT_EQ(f.agg->Tracked(), Strings{". mixed"});
  f.Advance(10s);
  EXPECT_EQ(f.Batch(), Strings{"."});
  f.Rearmed();
  f.Send("later");
  EXPECT_EQ(f.agg->Tracked(), Strings{"later non-remove"});
  f.Send(".");
  f.Send("");  // the root as a watch names it
  EXPECT_EQ(f.agg->Tracked(), Strings{". non-remove"});
}

TEST(Aggregator, PathsInProgressAreSkipped) {
  Fixture f;
  f.bus().Log(events::ItemStarted, {{"item", "busy"}});
  ASSERT_TRUE(Eventually([&] { return f.agg->InProgress("busy"); }, "ItemStarted to reach the task"));
  f.bus().Log(events::ItemStarted, 42);  // not a map: ignored
  f.Send("busy");
  EXPECT_TRUE(f.agg->Tracked().empty());
  f.bus().Log(events::ItemFinished, {{"item", "busy"}});
  ASSERT_TRUE(Eventually([&] { return !f.agg->InProgress("busy"); }, "ItemFinished to reach the task"));
  f.Send("busy");
  EXPECT_EQ(f.agg->Tracked(), Strings{"busy non-remove"});
}

TEST(Aggregator, SlowReaderShortensTheNextPeriod) {
  Fixture f;
  f.Send("a");
  f.Advance(10s);  // the sending of a now waits for the reader
  f.Advance(6s);
  f.Send("b");
  f.Advance(5s);
  EXPECT_EQ(f.Batch(), Strings{"a"});  // took 11 s: next period 1 ms
  f.Rearmed();
  f.Advance(1ms);
  EXPECT_EQ(f.Batch(), Strings{"b"});
}

TEST(Aggregator, CancelEndsTheTaskDuringASending) {
  Fixture f;
  f.Send("a");
  f.Advance(10s);
  // "a" has left the tree for a sending that now waits for a reader, and the
  // timer stays idle until that sending reports.
  EXPECT_TRUE(f.agg->Tracked().empty());
  EXPECT_EQ(f.clock.Pending(), 0u);
  f.ExpectCountsMatchTheTree();
  f.Cancel();
  EXPECT_TRUE(f.agg->Done().WaitFor(10s)) << "the task and its sending did not end within 10 s of the cancel";
  EXPECT_FALSE(f.out->TryReceive()) << "a batch was delivered after the cancel";
}

}  // namespace
}  // namespace quillora::watchaggregator
