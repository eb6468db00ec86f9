// Settings from the environment, logged-lock reports with a manual clock,
// and the deadlock detector's reports (in child processes, since it exits).
#include "lib/sync/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/logger/subprocess_testing.h"
#include "lib/sync/deadlock.h"
#include "lib/sync/logged.h"

namespace quillora::sync {
namespace {

using namespace std::chrono_literals;

// Covers the parser alone, with values passed in, so the environment of the test process plays no
// part.
TEST(Settings, FromEnvironmentValues) {
  struct Case {
    const char *tvtrace, *threshold, *deadlock;
    bool logged;
    base::Duration want_threshold;
    bool want_deadlock;
    base::Duration want_timeout;
  };
  // Rejected numbers ("0", "-5", "abc", "10x", "5s") must leave the defaults, not fail. "ALL"
  // shows that the trace names are case-sensitive.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, 100ms, false, 0s},
      {"sync", nullptr, nullptr, true, 100ms, false, 0s},
      {"events,sync", "250", nullptr, true, 250ms, false, 0s},
      {"all", nullptr, nullptr, true, 100ms, false, 0s},
      {"ALL", nullptr, nullptr, false, 100ms, false, 0s},
      {nullptr, "0", "0", false, 100ms, false, 0s},
      {nullptr, "-5", "-5", false, 100ms, false, 0s},
      {nullptr, "abc", "5s", false, 100ms, false, 0s},
      {nullptr, "10x", nullptr, false, 100ms, false, 0s},
      {"sync", nullptr, "5", true, 100ms, true, 5s},
  };
  for (auto& c : cases) {
    Settings s = ParseSettings(c.tvtrace, c.threshold, c.deadlock);
    EXPECT_EQ(s.logged, c.logged) << (c.tvtrace ? c.tvtrace : "-");
    EXPECT_EQ(s.threshold, c.want_threshold) << (c.threshold ? c.threshold : "-");
    EXPECT_EQ(s.deadlock, c.want_deadlock);
    EXPECT_EQ(s.deadlock_timeout, c.want_timeout);
  }
}

// Collects log output in memory. The mutex is needed because several threads of a test may log at
// once, and Text returns a copy for the same reason.
class StringWriter final : public logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu);
    text.append(p);
    return p.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Gives each test a logger writing to memory and a clock that moves only when told to, so
// durations in the expected texts are exact.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::make_shared<StringWriter>();
    root = logger::NewLogger(out, clock);
    root->SetDebug("sync", true);
    // With no flags a line is just "DEBUG: " and the message, which lets tests compare whole
    // lines.
    root->SetFlags(0);
    opts = TraceOptions{100ms, &clock, &root->NewFacility("sync", "Mutexes")};
  }
  // Declared first and so destroyed last, because root and opts refer to it.
  base::ManualClock clock;
  std::shared_ptr<StringWriter> out;
  std::unique_ptr<logger::Logger> root;
  TraceOptions opts;
};

TEST_F(LoggedTest, MutexReportsHoldsAtOrAboveThreshold) {
  auto impl = std::make_unique<LoggedMutex>(opts);
  // Holders is not part of MutexImpl, so a typed pointer is kept before ownership moves into the
  // Mutex.
  LoggedMutex* lm = impl.get();
  Mutex m(std::move(impl));

  // The line number is taken from the line above the call, so the two must stay next to each
  // other.
  int locked_line = __LINE__ + 1;
  m.Lock();
  // "at sync/sync_test.cc:" has 21 characters, so the 22 compared take in the first digit of the
  // line number.
  EXPECT_EQ(lm->Holders().substr(0, 22), "at sync/sync_test.cc:" + std::to_string(locked_line).substr(0, 1));
  // One millisecond below the threshold of 100 ms: nothing may be logged.
  clock.Advance(99ms);
  m.Unlock();
  EXPECT_EQ(out->Text(), "");
  EXPECT_EQ(lm->Holders(), "not held");

  locked_line = __LINE__ + 1;
  m.Lock();
  // Exactly the threshold, which counts as a long hold.
  clock.Advance(100ms);
  int unlocked_line = __LINE__ + 1;
  m.Unlock();
  EXPECT_EQ(out->Text(), fmt::format("DEBUG: Mutex held for 100ms. Locked at sync/sync_test.cc:{} unlocked at "
                                     "sync/sync_test.cc:{}\n",
                                     locked_line, unlocked_line));
}

TEST_F(LoggedTest, HolderTexts) {
  EXPECT_EQ(Holder{}.String(clock), "not held");
  Holder h{"sync/x.cc:3", clock.Now(), 42};
  clock.Advance(1500ms);
  EXPECT_EQ(h.String(clock), "at sync/x.cc:3 goid: 42 for 1.5s");
  EXPECT_GT(Goid(), 0);
}

TEST_F(LoggedTest, RWMutexHoldersListsWriterAndReaders) {
  LoggedRWMutex rw(opts);
  EXPECT_EQ(rw.Holders(), "not held (writer)");
  int line = __LINE__ + 1;
  rw.RLock(Loc::current());
  // The clock has not moved, hence "0s". The writer's line is present even when no writer holds
  // the lock.
  EXPECT_EQ(rw.Holders(), fmt::format("not held (writer)\nat sync/sync_test.cc:{} goid: {} for 0s (reader)", line, Goid()));
  rw.RUnlock(Loc::current());
  EXPECT_EQ(rw.Holders(), "not held (writer)");
  // Releasing with no recorded read lock just finds an empty list.
  std::thread([&] {
    // This thread has its own id and so its own list, which is empty again after the release.
    rw.RLock(Loc::current());
    rw.RUnlock(Loc::current());
  }).join();
  EXPECT_EQ(rw.Holders(), "not held (writer)");
}

// Holds a read lock, starts a writer, and releases the read lock once the
// clock has moved `wait` while the writer waited.
void SlowWriteLock(LoggedRWMutex& rw, base::ManualClock& clock, base::Duration wait, int* read_line) {
  rw.RLock(Loc::current());
  std::thread writer([&] {
    rw.Lock(Loc::current());
    rw.Unlock(Loc::current());
  });
  while (!rw.WriterWaiting()) std::this_thread::yield();
  // Lock reads its start time before it raises the flag seen by WriterWaiting, so the whole
  // advance counts as waiting time. The writer then unlocks with the clock still, so its hold is 0
  // and is not logged.
  clock.Advance(wait);
  *read_line = __LINE__ + 1;
  rw.RUnlock(Loc::current());
  writer.join();
}

TEST_F(LoggedTest, RWMutexReportsWriteWaitsAboveThreshold) {
  LoggedRWMutex rw(opts);
  int read_line = 0;
  // The read lock's release is queued during this wait, but 100 ms does not exceed the threshold,
  // so the record is left in the queue.
  SlowWriteLock(rw, clock, 100ms, &read_line);
  EXPECT_EQ(out->Text(), "") << "a wait of exactly the threshold is not reported";

  // The clock moves 150 ms further before the second release. The older record therefore reads
  // "for 150ms" and the new one "for 0s": the time counts from each reader's release.
  SlowWriteLock(rw, clock, 150ms, &read_line);
  std::string text = out->Text();
  EXPECT_NE(text.find("DEBUG: RWMutex took 150ms to lock. Locked at sync/sync_test.cc:"), std::string::npos) << text;
  // The unlocker left from the first (short) wait is reported too.
  EXPECT_NE(text.find(fmt::format("RUnlockers while locking:\nat sync/sync_test.cc:{} goid: {} for 150ms\nat "
                                  "sync/sync_test.cc:{} goid: {} for 0s\n",
                                  read_line, Goid(), read_line, Goid())),
            std::string::npos)
      << text;
}

TEST_F(LoggedTest, UnlockersQueueDropsThe1025th) {
  LoggedRWMutex rw(opts);
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  // This reader keeps the writer waiting, and so the flag raised, for as long as the loop below
  // needs.
  std::thread holder([&] {
    rw.RLock(Loc::current());
    holding = true;
    while (!release) std::this_thread::yield();
    rw.RUnlock(Loc::current());
  });
  while (!holding) std::this_thread::yield();
  std::thread writer([&] {
    rw.Lock(Loc::current());
    rw.Unlock(Loc::current());
  });
  while (!rw.WriterWaiting()) std::this_thread::yield();
  // Readers still get in while the writer waits (reader-preferring lock).
  for (int i = 0; i < 1025; ++i) {
    // Each release queues one record, and nothing drains the queue while the writer is blocked.
    // The first 1024 fill it and the last one is logged as dropped.
    rw.RLock(Loc::current());
    rw.RUnlock(Loc::current());
  }
  // Read before the holder is let go, as its own release would meet a full queue and log a second
  // drop.
  std::string text = out->Text();
  size_t first = text.find("DEBUG: Dropped holder at sync/sync_test.cc:");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Dropped holder", first + 20), std::string::npos) << "only the 1025th is dropped";
  release = true;
  holder.join();
  writer.join();
}

// Children: the process's kind of lock is fixed at start.
TEST(SyncChild, Kind) {
  if (!testing::InChild()) GTEST_SKIP() << "runs as a child process";
  Mutex m;
  RWMutex rw;
  const char* kind = "plain";
  // Both locks must be of the same kind; a mixed pair would leave the name at "plain" and fail the
  // parent's check.
  if (dynamic_cast<DeadlockMutex*>(m.Impl()) && dynamic_cast<DeadlockRWMutex*>(rw.Impl())) kind = "deadlock";
  if (dynamic_cast<LoggedMutex*>(m.Impl()) && dynamic_cast<LoggedRWMutex*>(rw.Impl())) kind = "logged";
  // Goes through the chosen implementation once, to show that it also works.
  m.Lock();
  m.Unlock();
  // Sent to standard error, while the parent looks for the logger's lines on standard output.
  fmt::print(stderr, "kind={}\n", kind);
}

TEST(SyncChild, RecursiveLock) {
  if (!testing::InChild()) GTEST_SKIP();
  Mutex m;
  m.Lock();
  // BeforeLock finds m among this task's locks and ends the process, so the call does not return.
  m.Lock();
}

TEST(SyncChild, OppositeOrder) {
  if (!testing::InChild()) GTEST_SKIP();
  Mutex a, b;
  // Records the order a, then b. Both are released again, so nothing blocks the thread below.
  a.Lock();
  b.Lock();
  b.Unlock();
  a.Unlock();
  std::thread([&] {
    b.Lock();
    // The lock is free, so there is no real deadlock here; the report comes from the recorded
    // order alone.
    a.Lock();
  }).join();
}

TEST(SyncChild, WaitTimeout) {
  if (!testing::InChild()) GTEST_SKIP();
  RWMutex m;
  std::atomic<bool> held{false};
  std::thread t([&] {
    m.RLock();
    held = true;
    // The read lock is never released, so the writer below can only time out. The thread is not
    // joined because the report ends the process.
    for (;;) std::this_thread::sleep_for(1s);
  });
  while (!held) std::this_thread::yield();
  m.Lock();
}

TEST(SyncKinds, FromEnvironment) {
  if (testing::InChild()) GTEST_SKIP();
  struct Case {
    std::map<std::string, std::string> env;
    const char* kind;
    const char* logged_line;
  };
  // The third case sets both variables and expects "deadlock", which fixes the precedence. The
  // fourth sets only the time-out and expects no debug lines.
  const Case cases[] = {
      {{}, "plain", nullptr},
      {{{"TVTRACE", "sync"}, {"TVLOCKTHRESHOLD", "250"}}, "logged", "DEBUG: Enabling lock logging at 250ms threshold"},
      {{{"TVTRACE", "sync"}, {"TVDEADLOCKTIMEOUT", "5"}}, "deadlock", "DEBUG: Enabling lock deadlocking at 5s"},
      {{{"TVDEADLOCKTIMEOUT", "5"}}, "deadlock", nullptr},
      {{{"TVTRACE", "events"}}, "plain", nullptr},
  };
  for (auto& c : cases) {
    std::vector<std::string> unset = {"TVTRACE", "TVLOCKTHRESHOLD", "TVDEADLOCKTIMEOUT", "LOGGER_DISCARD"};
    // Each case needs a fresh process, since the settings are read once and kept.
    auto r = testing::RunChildTest("SyncChild.Kind", c.env, unset);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(fmt::format("kind={}", c.kind)), std::string::npos) << r.err;
    if (c.logged_line) {
      EXPECT_NE(r.out.find(c.logged_line), std::string::npos) << r.out;
      // The threshold line is logged whenever "sync" is traced, even if the locks are of the
      // deadlock kind.
      EXPECT_NE(r.out.find("Enabling lock logging at"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("DEBUG:"), std::string::npos) << r.out;
    }
  }
}

TEST(SyncKinds, DeadlocksReportedWithExitStatus2) {
  if (testing::InChild()) GTEST_SKIP();
  struct Case {
    const char* test;
    const char* seconds;
    const char* text;
  };
  // The first two are caught before any wait, so their 5 s never run out. The last has to sit
  // through its time-out, so it uses 1 s.
  const Case cases[] = {
      {"SyncChild.RecursiveLock", "5", "Recursive locking"},
      {"SyncChild.OppositeOrder", "5", "Inconsistent locking"},
      {"SyncChild.WaitTimeout", "1", "trying to lock it for more than 1 s"},
  };
  for (auto& c : cases) {
    auto r = testing::RunChildTest(c.test, {{"TVDEADLOCKTIMEOUT", c.seconds}}, {"TVTRACE", "LOGGER_DISCARD"});
    EXPECT_EQ(r.exit_code, 2) << c.test << "\n" << r.err;
    EXPECT_NE(r.err.find("POTENTIAL DEADLOCK:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // The places must name this file, not the header: the default Loc argument is evaluated at the
    // caller.
    EXPECT_NE(r.err.find("sync/sync_test.cc:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quillora::sync
