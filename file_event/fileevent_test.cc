/*
 * Exercises the change manager through its public calls, with system watches that stay silent and
 * a clock moved by hand, so no real folder is needed. A Fixture holds the manager and what it
 * refers to, and each Sub is one subscriber with its own queue and closing context. Paths go in
 * through Signal, ProcessEvent or ProcessBatch, and the tests compare the batches that reach the
 * Sub queues. One test keeps the event queue of its own starter, to follow a system event through
 * the aggregation delay.
 */
#include "file_event/fileevent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace quillora::file_event {
namespace {

using namespace std::chrono_literals;

// Upper bound for something that must happen; a passing test goes on as soon as the batch arrives.
constexpr auto kWait = 20s;

// System watches that never deliver anything: enough for the watching
// group's trees and announcements.
WatchStarter QuietWatches() {
  return [](const base::ContextPtr&, const std::string&, MatcherPtr) -> base::Result<fs::WatchQueues> {
    return fs::WatchQueues{std::make_shared<base::Queue<fs::Event>>(0), std::make_shared<base::Queue<base::Error>>(0),
                           nullptr};
  };
}

struct Fixture {
  explicit Fixture(size_t backlog = 0) {
    FileWatchOptions wo;
    wo.clock = &clock;
    wo.start = QuietWatches();
    watches = std::make_unique<FileWatchManager>(wo);
    FileEventOptions o;
    o.watches = watches.get();
    o.clock = &clock;
    o.backlog = backlog;
    m = std::make_unique<FileEventManager>(o);
  }
  // Order matters: m refers to watches and clock, so it must be destroyed first, and members go in
  // reverse order.
  base::ManualClock clock;
  std::unique_ptr<FileWatchManager> watches;
  std::unique_ptr<FileEventManager> m;
};

struct Sub {
  explicit Sub(size_t cap = 64) : ch(std::make_shared<BatchQueue>(cap)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
  }
  // Fires the closeCh given to AddEvent. The tests declare a Sub after the manager, so the manager
  // is still alive here.
  ~Sub() { cancel(); }
  FileEventInfo Add(FileEventManager& m, std::string_view path, bool watch = false) {
    info = m.AddEvent(path, watch, ch, DoneOf(ctx));
    return info;
  }
  Batch Next() {
    auto b = ch->ReceiveFor(kWait);
    // A timeout gives a batch that no test expects, so the comparison fails with readable text.
    return b ? *b : Batch{"<nothing>"};
  }
  // Absence can only be judged by waiting, so a passing call costs the full 50 ms.
  bool Quiet() { return !ch->ReceiveFor(50ms); }
  std::shared_ptr<BatchQueue> ch;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  FileEventInfo info;
};

TEST(FileEvent, AnnouncedPathsReachTheSubscriptionThatHoldsThem) {
  Fixture f;
  Sub a;
  a.Add(*f.m, "/a");
  struct Case {
    std::string signal;
    std::optional<Batch> want;
  } cases[] = {
      {"/a/b/c", Batch{"b/c"}},
      {"/a/", Batch{""}},
      {"/a", std::nullopt},       // not under "/a/"
      {"/ab/c", std::nullopt},    // shares only a prefix
      {"/other", std::nullopt},
      {"a/rel", Batch{"rel"}},    // a "/" is put in front
  };
  for (const auto& c : cases) {
    // Called directly rather than through Signal, which returns no status to check.
    auto s = f.m->ProcessEvent(0, c.signal);
    if (c.want) {
      EXPECT_TRUE(s) << c.signal;
      EXPECT_EQ(a.Next(), *c.want) << c.signal;
    } else {
      ASSERT_FALSE(s) << c.signal;
      EXPECT_TRUE(s.error().Is(base::ErrNotExist())) << s.error().Text();
      EXPECT_TRUE(a.Quiet()) << c.signal;
    }
  }
}

TEST(FileEvent, NestedSubscriptionsGetTheirPart) {
  Fixture f;
  Sub a, ab;
  a.Add(*f.m, "/a");
  ab.Add(*f.m, "/a/b");
  f.m->Signal("/a/b/c");
  EXPECT_EQ(a.Next(), Batch{"b/c"});
  EXPECT_EQ(ab.Next(), Batch{"c"});
  // The folder's own path is "b" to the outer subscription but means the whole folder, ".", to the
  // inner one.
  f.m->Signal("/a/b");
  EXPECT_EQ(a.Next(), Batch{"b"});
  EXPECT_EQ(ab.Next(), Batch{"."});
  f.m->Signal("/a/bc");
  EXPECT_EQ(a.Next(), Batch{"bc"});
  EXPECT_TRUE(ab.Quiet());
}

TEST(FileEvent, WatchBatchIsSplitForNestedSubscriptions) {
  Fixture f;
  Sub a, ab;
  a.Add(*f.m, "/a", true);
  ab.Add(*f.m, "/a/b", true);
  ASSERT_TRUE(f.m->ProcessBatch("/a", Batch{"b/x", "b", "b/y"}));
  EXPECT_EQ(a.Next(), (Batch{"b/x", "b", "b/y"}));
  // "b" names the inner folder itself and becomes ".", which swallows the earlier "x"; "y" comes
  // after it and is kept.
  EXPECT_EQ(ab.Next(), (Batch{".", "y"}));
  EXPECT_FALSE(f.m->ProcessBatch("/a/b", Batch{"z"}));  // nested: no watch of its own
}

TEST(FileEvent, OuterSubscriptionTakesOverAndGivesBack) {
  for (bool watch : {false, true}) {
    Fixture f;
    Sub ab, a;
    // The inner folder comes first, so the outer one must adopt an existing top-level path. watch
    // doubles as the group index, false for 0 and true for 1.
    ab.Add(*f.m, "/a/b", watch);
    a.Add(*f.m, "/a/../a", watch);  // cleaned to /a
    EXPECT_EQ(f.m->TopLevelPaths(watch), std::vector<std::string>{"/a/"});
    ASSERT_TRUE(f.m->RemoveEvent(a.info));
    EXPECT_EQ(f.m->RemoveEvent(a.info).error().Text(), "item not found");
    EXPECT_EQ(f.m->TopLevelPaths(watch), std::vector<std::string>{"/a/b/"});
    // Signals under /a/b now find it directly.
    ASSERT_TRUE(f.m->ProcessEvent(watch, "/a/b/z"));
    EXPECT_EQ(ab.Next(), Batch{"z"});
    EXPECT_FALSE(f.m->ProcessEvent(watch, "/a/q"));
    if (watch) {
      EXPECT_TRUE(f.m->ProcessBatch("/a/b", Batch{"w"}));
      EXPECT_EQ(ab.Next(), Batch{"w"});
    }
  }
}

TEST(FileEvent, OneSignalReachesBothGroupsAndEverySubscriber) {
  Fixture f;
  Sub plain1, plain2, watching;
  plain1.Add(*f.m, "/a");
  plain2.Add(*f.m, "/a");
  watching.Add(*f.m, "/a", true);
  EXPECT_EQ(plain1.info.GetItem(), plain2.info.GetItem());
  EXPECT_FALSE(plain1.info.WatchLocal());
  EXPECT_TRUE(watching.info.WatchLocal());
  f.m->Signal("/a/f");
  EXPECT_EQ(plain1.Next(), Batch{"f"});
  EXPECT_EQ(plain2.Next(), Batch{"f"});
  EXPECT_EQ(watching.Next(), Batch{"f"});
  ASSERT_TRUE(f.m->RemoveEvent(plain1.info));
  // The item lives on through plain2, so it is the output that is missing, not the item.
  EXPECT_EQ(f.m->RemoveEvent(plain1.info).error().Text(), "output not found");
  f.m->Signal("/a/g");
  EXPECT_EQ(plain2.Next(), Batch{"g"});
  EXPECT_TRUE(plain1.Quiet());
}

TEST(FileEvent, WatchedChangesArriveBatchedAfterTheDelay) {
  base::ManualClock clock;
  FileWatchOptions wo;
  wo.clock = &clock;
  std::shared_ptr<base::Queue<fs::Event>> planted;
  std::mutex mu;
  wo.start = [&](const base::ContextPtr&, const std::string&, MatcherPtr) -> base::Result<fs::WatchQueues> {
    std::lock_guard lk(mu);
    planted = std::make_shared<base::Queue<fs::Event>>(16);
    return fs::WatchQueues{planted, std::make_shared<base::Queue<base::Error>>(0), nullptr};
  };
  FileWatchManager watches(wo);
  FileEventOptions o;
  o.watches = &watches;
  o.clock = &clock;
  FileEventManager m(o);
  Sub s;
  s.Add(m, "/w", true);
  // The starter runs on a task of the watch manager, so the queue may not exist yet when Add
  // returns.
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    std::lock_guard lk(mu);
    if (planted) break;
  }
  ASSERT_TRUE(planted);
  planted->Send(fs::Event{"x", fs::EventType::NonRemove});
  std::optional<Batch> got;
  // Time moves in small steps with a real pause after each, since the test can't see when the
  // aggregation sets its timer; one big jump could come too early.
  for (int i = 0; i < 200 && !got; i++) {
    clock.Advance(1s);
    if (auto b = s.ch->ReceiveFor(20ms)) got = *b;
  }
  ASSERT_TRUE(got) << "no batch";
  EXPECT_EQ(*got, Batch{"x"});
}

// A subscriber that never reads holds nobody up: 100,000 announcements from
// 8 tasks all return, the other subscriber gets every path, and the slow
// one learns of everything through "." once it reads.
TEST(FileEvent, SlowSubscriberHoldsNobodyUp) {
  Fixture f;
  Sub slow(0), fast(0);
  slow.Add(*f.m, "/s");
  fast.Add(*f.m, "/s");
  // 100,000 paths in all exceed the default backlog of 65,536, so the subscriber that never reads
  // must overflow.
  constexpr int kTasks = 8, kEach = 12500;
  // The reader only keeps the batches, so that it never falls behind.
  std::vector<Batch> batches;
  std::thread reader([&] {
    size_t n = 0;
    while (n < kTasks * kEach) {
      auto b = fast.ch->ReceiveFor(kWait);
      if (!b) return;
      n += b->size();
      batches.push_back(std::move(*b));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kTasks; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) f.m->Signal("/s/" + std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait) << "announcing waited on the slow subscriber";
  reader.join();
  std::set<std::string> seen;
  for (auto& b : batches) seen.insert(b.begin(), b.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTasks * kEach));
  // A "." here would mean that the fast subscriber's backlog overflowed too.
  EXPECT_EQ(seen.count("."), 0u);
  // What the slow one was being handed, then "." for the rest.
  Batch last;
  while (auto b = slow.ch->ReceiveFor(200ms)) last = *b;
  EXPECT_EQ(last, Batch{"."});
}

TEST(FileEvent, EmptyPathAttachesToTheRoot) {
  Fixture f;
  Sub e;
  e.Add(*f.m, "");
  // The root isn't found as an item, so this handle can't be removed, and no announced path is
  // routed to it.
  EXPECT_EQ(f.m->RemoveEvent(e.info).error().Text(), "item not found");
  EXPECT_FALSE(f.m->ProcessEvent(0, "/x"));
  EXPECT_TRUE(e.Quiet());
}

}  // namespace
}  // namespace quillora::file_event
