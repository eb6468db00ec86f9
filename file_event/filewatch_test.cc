/*
 * Runs the manager against fake system watches and a manual clock, so a test decides which starts
 * fail, which events arrive and when time passes. Fixture hands the manager a starter from
 * FakeWatches; a start that succeeds becomes a Run, the test plants events into it, and the
 * manager routes them to the queues of the subscribers, where the test reads them. The manager
 * works on tasks of its own, so tests wait for a live run before planting and for a pending retry
 * timer before moving the clock up to it.
 */
#include "file_event/filewatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fsevents/fsevents.h"
#include "talvorine/lib/fs/basicfs.h"

namespace quillora::file_event {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kWait = 20s;

// Waits for cond, failing the test with what after a generous bound.
#define WAIT_FOR(cond, what)                                              \
  do {                                                                    \
    auto until_ = std::chrono::steady_clock::now() + kWait;               \
    while (!(cond) && std::chrono::steady_clock::now() < until_) {        \
      std::this_thread::sleep_for(2ms);                                   \
    }                                                                     \
    ASSERT_TRUE(cond) << "timed out waiting for " << what;                \
  } while (0)

// System watches the test plants events into. A path listed in fail does
// not start, with that error.
class FakeWatches {
 public:
  // One started watch. It stays in the list after its context ends, and Live tells it from its
  // successors on the same path.
  struct Run {
    std::string path;
    base::ContextPtr ctx;
    fs::WatchQueues q;
    bool Live() const { return !ctx->Done().Closed(); }
    void Plant(std::string name, fs::EventType t = fs::EventType::NonRemove) {
      // The queue has no room, so this returns once the manager has taken the event; if the run's
      // context ends first, the send fails and so does the test.
      EXPECT_TRUE(q.events->Send(fs::Event{std::move(name), t}, *ctx));
    }
  };

  WatchStarter Starter() {
    // The matcher is dropped, so the default ignore rules play no part for planted names. The
    // lambda keeps a pointer to this object, which must outlive the manager.
    return [this](const base::ContextPtr& ctx, const std::string& path, MatcherPtr) -> base::Result<fs::WatchQueues> {
      std::lock_guard lk(mu);
      // Recorded before the failure check, so Starts counts failed attempts too.
      starts.push_back(path);
      if (auto f = fail.find(path); f != fail.end()) return base::Fail(f->second);
      auto r = std::make_shared<Run>();
      r->path = path;
      r->ctx = ctx;
      r->q.events = std::make_shared<base::Queue<fs::Event>>(0);
      r->q.errors = std::make_shared<base::Queue<base::Error>>(0);
      runs.push_back(r);
      return r->q;
    };
  }
  std::vector<std::string> LivePaths() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& r : runs) {
      if (r->Live()) out.push_back(r->path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Paths are compared as the subscriber spelled them, "/a" or "/a/", unlike TopLevelPaths, which
  // answers the normalized form. The result is null when no run on the path is live.
  std::shared_ptr<Run> LiveRun(const std::string& path) {
    std::lock_guard lk(mu);
    for (auto& r : runs) {
      if (r->path == path && r->Live()) return r;
    }
    return nullptr;
  }
  size_t Starts(const std::string& path) {
    std::lock_guard lk(mu);
    return std::count(starts.begin(), starts.end(), path);
  }
  // Affects later starts only; a run already live goes on. Passing no error lets the path start
  // again.
  void SetFail(const std::string& path, std::optional<base::Error> e) {
    std::lock_guard lk(mu);
    if (e) {
      fail.insert_or_assign(path, *e);
    } else {
      fail.erase(path);
    }
  }

  // Guards the containers below, since the starter runs on the manager's tasks while the test
  // reads them.
  std::mutex mu;
  std::vector<std::string> starts;
  std::map<std::string, base::Error> fail;
  std::vector<std::shared_ptr<Run>> runs;
};

// One subscriber with a queue it reads from the test.
struct Sub {
  // Subscribing is left to Add, so a test can put a queue of another size into ch first.
  Sub() : ch(std::make_shared<base::Queue<fs::Event>>(512)) { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  ~Sub() { cancel(); }
  FileWatchInfo Add(FileWatchManager& m, std::string_view path, MatcherPtr matcher = zeroMatcher(),
                    std::shared_ptr<base::Queue<base::Error>> errs = nullptr) {
    info = m.AddWatch(DoneOf(ctx), path, std::move(matcher), std::make_shared<eventSender>(ch), std::move(errs));
    return info;
  }
  std::string Next() {
    auto e = ch->ReceiveFor(kWait);
    return e ? e->Name : "<nothing>";
  }
  // Nothing more has arrived (after the senders were given time to run).
  bool Quiet() { return !ch->ReceiveFor(50ms); }

  std::shared_ptr<base::Queue<fs::Event>> ch;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  FileWatchInfo info;
};

struct Fixture {
  Fixture(size_t backlog = 0) {
    FileWatchOptions o;
    o.clock = &clock;
    o.start = fake.Starter();
    o.backlog = backlog;
    m = std::make_unique<FileWatchManager>(o);
  }
  base::ManualClock clock;
  FakeWatches fake;
  // Declared last so that it is destroyed first: its tasks use the clock and the fake until they
  // are joined.
  std::unique_ptr<FileWatchManager> m;
};

TEST(FileWatch, NormalizedPaths) {
  EXPECT_EQ(NormalizeWatchPath(""), "");
  EXPECT_EQ(NormalizeWatchPath("a"), "/a/");
  EXPECT_EQ(NormalizeWatchPath("/a/b"), "/a/b/");
  EXPECT_EQ(NormalizeWatchPath("/a/b/"), "/a/b/");
  EXPECT_EQ(NormalizeWatchPath("/a/b/../c"), "/a/c/");
  EXPECT_EQ(NormalizeWatchPath("/a//b/./"), "/a/b/");
  EXPECT_EQ(NormalizeWatchPath("/../x"), "/x/");
  EXPECT_EQ(NormalizeWatchPath("/a/../a"), "/a/");
  EXPECT_EQ(NormalizeWatchPath("/"), "/");
}

TEST(FileWatch, NestedPathRidesOnTheOuterWatchWithItsOwnNames) {
  Fixture f;
  Sub ab, a;
  ab.Add(*f.m, "/a/b");
  WAIT_FOR(f.fake.LiveRun("/a/b"), "the watch of /a/b");
  a.Add(*f.m, "/a");
  // /a takes the place of /a/b: one system watch, on /a.
  WAIT_FOR(f.fake.LivePaths() == std::vector<std::string>{"/a"}, "one watch on /a");
  EXPECT_EQ(f.m->TopLevelPaths(), std::vector<std::string>{"/a/"});
  auto run = f.fake.LiveRun("/a");
  run->Plant("b/c");
  EXPECT_EQ(a.Next(), "b/c");
  EXPECT_EQ(ab.Next(), "c");
  run->Plant("b");
  EXPECT_EQ(a.Next(), "b");
  EXPECT_EQ(ab.Next(), ".");
  // A name that only shares a prefix with b is not b's.
  run->Plant("bc/d");
  EXPECT_EQ(a.Next(), "bc/d");
  EXPECT_TRUE(ab.Quiet());
}

TEST(FileWatch, SiblingsGetOnlyTheirSubtree) {
  Fixture f;
  Sub a, ab, ac;
  a.Add(*f.m, "/a/");
  ab.Add(*f.m, "/a/b/");
  ac.Add(*f.m, "/a/c/");
  WAIT_FOR(f.fake.LiveRun("/a/"), "the watch of /a");
  f.fake.LiveRun("/a/")->Plant("b/x");
  EXPECT_EQ(a.Next(), "b/x");
  EXPECT_EQ(ab.Next(), "x");
  // The nested paths get "." as well, since a change of the root may concern everything under it.
  f.fake.LiveRun("/a/")->Plant("");  // the root itself
  EXPECT_EQ(a.Next(), ".");
  EXPECT_EQ(ab.Next(), ".");
  EXPECT_EQ(ac.Next(), ".");
  f.fake.LiveRun("/a/")->Plant("", fs::EventType::Remove);  // dropped
  // Planted after the dropped removal, so reading "c/y" next proves that nothing was sent for that
  // one.
  f.fake.LiveRun("/a/")->Plant("c/y");
  EXPECT_EQ(a.Next(), "c/y");
  EXPECT_EQ(ac.Next(), "y");
  EXPECT_TRUE(ab.Quiet());
  EXPECT_EQ(f.fake.LivePaths().size(), 1u);
}

TEST(FileWatch, LastSubscriberLeavingGivesNestedPathsTheirOwnWatch) {
  Fixture f;
  Sub a1, a2, ab;
  a1.Add(*f.m, "/a");
  a2.Add(*f.m, "/a");
  ab.Add(*f.m, "/a/b");
  WAIT_FOR(f.fake.LiveRun("/a"), "the watch of /a");
  EXPECT_EQ(a1.info.GetItem(), a2.info.GetItem());
  EXPECT_NE(a1.info.GetOutputId(), a2.info.GetOutputId());
  // One of two subscribers leaves: the watch stays.
  ASSERT_TRUE(f.m->RemoveWatch(a1.info));
  // The item still lives through a2, so only the output is missing; once a2 has left as well, the
  // item itself is gone and the error changes.
  EXPECT_EQ(f.m->RemoveWatch(a1.info).error().Text(), "output not found");
  f.fake.LiveRun("/a")->Plant("z");
  EXPECT_EQ(a2.Next(), "z");
  EXPECT_TRUE(a1.Quiet());
  ASSERT_TRUE(f.m->RemoveWatch(a2.info));
  EXPECT_EQ(f.m->RemoveWatch(a2.info).error().Text(), "item not found");
  WAIT_FOR(f.fake.LivePaths() == std::vector<std::string>{"/a/b"}, "/a/b watched on its own");
  EXPECT_EQ(f.m->TopLevelPaths(), std::vector<std::string>{"/a/b/"});
  f.fake.LiveRun("/a/b")->Plant("q");
  EXPECT_EQ(ab.Next(), "q");
}

TEST(FileWatch, SubscriptionEndsWithItsDoneSignalOnAQuietTree) {
  Fixture f;
  Sub a;
  a.Add(*f.m, "/quiet");
  WAIT_FOR(f.fake.LiveRun("/quiet"), "the watch");
  EXPECT_EQ(f.m->WatchTasks(), 1u);
  a.cancel();
  // No event was planted, so the done signal alone must wake the watch task.
  WAIT_FOR(f.m->WatchTasks() == 0, "the watch task to end");
  EXPECT_TRUE(f.fake.LivePaths().empty());
  EXPECT_EQ(f.m->RemoveWatch(a.info).error().Text(), "item not found");
}

TEST(FileWatch, EmptyPathNeverReceivesAndCannotBeRemoved) {
  Fixture f;
  Sub e;
  e.Add(*f.m, "");
  // An empty path stays empty when normalized and leaves no item to find, so the removal fails and
  // no system watch is started.
  EXPECT_EQ(f.m->RemoveWatch(e.info).error().Text(), "item not found");
  EXPECT_TRUE(f.fake.starts.empty());
  Sub a;
  a.Add(*f.m, "/a");
  WAIT_FOR(f.fake.LiveRun("/a"), "the watch of /a");
  f.fake.LiveRun("/a")->Plant("x");
  EXPECT_EQ(a.Next(), "x");
  EXPECT_TRUE(e.Quiet());
}

TEST(FileWatch, DefaultIgnoreRules) {
  struct Case {
    std::string name;
    bool ignored;
  } cases[] = {
      {"f.syn", true},
      {"dir/f.ops", true},
      {"f.syn.txt", false},
      {"x/.zidov_data", true},
      {"x/a.zidov_data.tmp", true},
      {".zidov_data/inner", false},  // only the last component counts
      {".mutagen-x", true},
      {".quillora_data/a", true},
      {"d/.quillora_recycle/b", true},
      {".quillora_data", false},  // the folder itself is reported
      {"plain.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultMatcher()->ShouldIgnore(c.name), c.ignored) << c.name;
  EXPECT_FALSE(zeroMatcher()->ShouldIgnore("f.syn"));
}

TEST(FileWatch, FailedStartsAreRetriedOnADoublingScheduleUpTo512Minutes) {
  Fixture f;
  f.fake.SetFail("/r", base::Error("no such folder"));
  Sub s;
  s.Add(*f.m, "/r");
  WAIT_FOR(f.fake.Starts("/r") == 1, "the first start");
  std::vector<int> minutes;
  // Ten delays from 1 to 512, then 512 twice more to show the cap: twelve retries after the first
  // start, so n ends at 13.
  for (int d = 1; d <= 512; d *= 2) minutes.push_back(d);
  minutes.push_back(512);
  minutes.push_back(512);
  size_t n = 1;
  for (int m : minutes) {
    // The timer must be pending before the clock moves. Advancing to one second short of the delay
    // must leave it pending, and the last second must fire it: for the third retry that is 3 min
    // 59 s, then 1 s.
    f.clock.WaitForTimers(1);
    f.clock.Advance(std::chrono::minutes(m) - 1s);
    EXPECT_EQ(f.clock.Pending(), 1u) << "retried before " << m << " min";
    f.clock.Advance(1s);
    n++;
    WAIT_FOR(f.fake.Starts("/r") == n, "the retry after " << m << " min");
  }
  // It comes up at the next retry and then delivers.
  f.fake.SetFail("/r", std::nullopt);
  f.clock.WaitForTimers(1);
  f.clock.Advance(512min);
  WAIT_FOR(f.fake.LiveRun("/r"), "the watch once it starts");
  f.fake.LiveRun("/r")->Plant("up");
  EXPECT_EQ(s.Next(), "up");
}

TEST(FileWatch, ErrorsEndTheSubscriptionsThatTakeThemAndTheWatchRestarts) {
  Fixture f;
  auto errs = std::make_shared<base::Queue<base::Error>>(1);
  Sub withErr, without;
  withErr.Add(*f.m, "/e", zeroMatcher(), errs);
  without.Add(*f.m, "/e");
  WAIT_FOR(f.fake.LiveRun("/e"), "the watch");
  auto run = f.fake.LiveRun("/e");
  // Failing at once after the start: retried after what is left of 60 s.
  f.clock.Advance(10s);
  ASSERT_TRUE(run->q.errors->Send(base::Error("boom"), *run->ctx));
  auto e = errs->ReceiveFor(kWait);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "boom");
  WAIT_FOR(!run->Live(), "the failed run to be stopped");
  f.clock.WaitForTimers(1);
  // The watch ran for 10 s, so 50 s of the 60 remain: nothing may start after 49 s, and the next
  // second brings the restart.
  f.clock.Advance(49s);
  EXPECT_EQ(f.fake.Starts("/e"), 1u);
  f.clock.Advance(1s);
  WAIT_FOR(f.fake.LiveRun("/e"), "the restart");
  f.fake.LiveRun("/e")->Plant("after");
  EXPECT_EQ(without.Next(), "after");
  EXPECT_TRUE(withErr.Quiet());
  EXPECT_EQ(f.m->RemoveWatch(withErr.info).error().Text(), "output not found");
  // A watch that ran longer than the delay restarts at once.
  f.clock.Advance(10min);
  run = f.fake.LiveRun("/e");
  ASSERT_TRUE(run->q.errors->Send(base::Error("later"), *run->ctx));
  // The third start, after the first and the one at 60 s; it comes without the clock moving again.
  WAIT_FOR(f.fake.Starts("/e") == 3, "the restart at once");
}

TEST(FileWatch, WatchLimitStealsTheTreeSoItsSubtreesAreWatched) {
  Fixture f;
  // ENOSPC is what inotify reports when no watches are left; the manager recognizes the resulting
  // text and steals the item.
  auto limit = platform::fsevents::WatchLimitError("/big/deep", ENOSPC);
  Sub s1, s2, big;
  s1.Add(*f.m, "/big/s1");
  s2.Add(*f.m, "/big/s2");
  WAIT_FOR(f.fake.LiveRun("/big/s1") && f.fake.LiveRun("/big/s2"), "the small watches");
  f.fake.SetFail("/big", limit);
  big.Add(*f.m, "/big");
  // /big took them over, failed for lack of watches, and gave them back.
  WAIT_FOR(f.m->StolenPaths() == std::vector<std::string>{"/big/"}, "/big stolen");
  // The inner parentheses keep the comma of the list from splitting the macro's argument.
  WAIT_FOR((f.fake.LivePaths() == std::vector<std::string>{"/big/s1", "/big/s2"}), "the subtrees watched again");
  EXPECT_TRUE(f.m->IsWatchingError("/big"));
  // True for an ancestor as well, since /big lies under it; false for /big/s1, which has a working
  // watch of its own although its parent is stolen.
  EXPECT_TRUE(f.m->IsWatchingError("/"));
  EXPECT_FALSE(f.m->IsWatchingError("/big/s1"));
  EXPECT_FALSE(f.m->IsWatchingError("/other"));
  f.fake.LiveRun("/big/s1")->Plant("f");
  EXPECT_EQ(s1.Next(), "f");
  // Another subscriber of /big joins the stolen item.
  Sub big2;
  big2.Add(*f.m, "/big");
  EXPECT_EQ(big2.info.GetItem(), big.info.GetItem());
  // The limit raised: the next retry gives /big back.
  f.fake.SetFail("/big", std::nullopt);
  f.clock.WaitForTimers(1);
  // The failure is cleared first, or this retry would fail and the next would come only after 2
  // more minutes.
  f.clock.Advance(60s);
  WAIT_FOR(f.fake.LivePaths() == std::vector<std::string>{"/big"}, "/big watched whole again");
  EXPECT_FALSE(f.m->IsWatchingError("/big"));
  f.fake.LiveRun("/big")->Plant("s1/g");
  EXPECT_EQ(big.Next(), "s1/g");
  EXPECT_EQ(big2.Next(), "s1/g");
  EXPECT_EQ(s1.Next(), "g");
}

TEST(FileWatch, SlowSubscriberHoldsNobodyUpAndGetsTheWholeFolderOnceItReads) {
  // The fast subscriber's queue takes everything at once, so its backlog
  // never grows near the limit; the slow one never reads while events come.
  Fixture f(3000);
  // With no room, an event passes only while someone reads, so events for this subscriber pile up
  // in its backlog.
  auto slowCh = std::make_shared<base::Queue<fs::Event>>(0);
  auto [slowCtx, slowCancel] = base::WithCancel(base::Background());
  f.m->AddWatch(DoneOf(slowCtx), "/s", zeroMatcher(), std::make_shared<eventSender>(slowCh), nullptr);
  Sub fast;
  fast.ch = std::make_shared<base::Queue<fs::Event>>(10000);
  fast.Add(*f.m, "/s");
  WAIT_FOR(f.fake.LiveRun("/s"), "the watch");
  auto run = f.fake.LiveRun("/s");
  // 4000 events against a limit of 3000 force an overflow. Planting waits for the manager to take
  // each event, so the loop would stall here if routing waited on the slow subscriber.
  for (int i = 0; i < 4000; i++) run->Plant("f" + std::to_string(i));
  for (int i = 0; i < 4000; i++) ASSERT_EQ(fast.Next(), "f" + std::to_string(i));
  // The slow one: what it was being handed first, then "." for the rest.
  std::vector<std::string> got;
  while (auto e = slowCh->ReceiveFor(200ms)) got.push_back(e->Name);
  ASSERT_FALSE(got.empty());
  // At most one event in hand plus a backlog of 3000.
  EXPECT_LE(got.size(), 3001u);
  EXPECT_EQ(got.back(), ".");
  slowCancel();
}

TEST(FileWatch, ASubscriberThatFallsBehindAndCatchesUpGetsEveryEventInOrder) {
  // A small queue read in bursts: events go straight into it while it has
  // room and through the backlog while it is full; the two ways must never
  // overtake each other.
  Fixture f;
  Sub s;
  s.ch = std::make_shared<base::Queue<fs::Event>>(4);
  s.Add(*f.m, "/o");
  WAIT_FOR(f.fake.LiveRun("/o"), "the watch");
  auto run = f.fake.LiveRun("/o");
  constexpr int kEvents = 5000;
  std::thread planter([&] {
    for (int i = 0; i < kEvents; i++) run->Plant("f" + std::to_string(i));
  });
  for (int i = 0; i < kEvents; i++) {
    // The pause lets the queue of four fill up, so that events switch between the direct way and
    // the backlog.
    if (i % 97 == 0) std::this_thread::sleep_for(1ms);
    std::string got = s.Next();
    if (got != "f" + std::to_string(i)) {
      // Not an ASSERT: returning while planter is still joinable would terminate the process in
      // its destructor.
      ADD_FAILURE() << "event " << i << " arrived as " << got;
      break;
    }
  }
  // Also ends after an early break, because routing does not wait for s to read.
  planter.join();
  EXPECT_TRUE(s.Quiet());
}

TEST(FileWatch, EngineHookWatchesTheFolderRootAndDeliversRelativeNames) {
  Fixture f;
  InstallWatchHook(*f.m);
  std::string dir = stdfs::temp_directory_path() / ("fw-hook-" + std::to_string(::getpid()));
  stdfs::create_directories(dir + "/x/y");
  {
    talvorine::fs::BasicFilesystem efs(dir + "/x/y", {});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto q = efs.Watch(".", nullptr, ctx, false);
    ASSERT_TRUE(q) << q.error().Text();
    // The engine watches the resolved path, which differs from dir when the temporary folder is a
    // symlink.
    std::string real = stdfs::canonical(dir).string();
    WAIT_FOR(f.fake.LiveRun(real + "/x/y/"), "the engine's folder watched as " << real << "/x/y/");
    f.fake.LiveRun(real + "/x/y/")->Plant("sub/file");
    auto ev = q->events->ReceiveFor(kWait);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Name, "sub/file");
    cancel();
    WAIT_FOR(f.m->WatchTasks() == 0, "the engine's watch to end with its context");
  }
  // The hook refers to the manager in f, so it is removed before f is destroyed.
  talvorine::fs::ClearWatchHookForTest();
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace quillora::file_event
