// Lock kinds, the logging thresholds on the manual clock, the deadlock
// reports and TimeoutCond.
#include "talvorine/lib/sync/sync.h"

#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>
#include <thread>

namespace talvorine::sync {
namespace {

using namespace std::chrono_literals;

// Collects what the logger writes into one text. Both methods take mu because the timed-out lock
// may log from a thread other than the test's; Text returns a copy, so callers search it after the
// lock is gone.
class Capture final : public logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text += b;
    return b.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// A manual clock that tells when a watched task first reads the time.
class WatchClock final : public base::Clock {
 public:
  base::TimePoint Now() const override {
    // The time is taken before the promise is set. A test that waits on read can then advance the
    // clock without changing the value this call returns.
    auto t = m.Now();
    // exchange lets a single call through to set_value, which would throw on a second use. A
    // default-constructed watched matches no running thread, so the signal is off until a test
    // sets it.
    if (std::this_thread::get_id() == watched && !told.exchange(true)) read.set_value();
    return t;
  }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return m.AfterFunc(d, std::move(fn));
  }
  base::ManualClock m;
  std::thread::id watched;
  mutable std::atomic<bool> told{false};
  mutable std::promise<void> read;
};

class SyncTest : public ::testing::Test {
 protected:
  // Points the process-wide sync settings at this fixture's log and clock. Call it before a lock
  // is made: the factories pick the kind from the settings in force at that moment.
  void Trace(const char* traces, const char* threshold, const char* deadlock) {
    log = logger::NewLogger(&out, traces, clock);
    Settings s = LoadSettings(*log, threshold, deadlock);
    Configure(s, log->NewFacility("sync", "Mutexes"));
    SetClock(clock);
  }
  // The settings and the clock outlive the test, while out and clock are members that die with the
  // fixture, so both are put back here.
  void TearDown() override {
    Configure(Settings{}, logger::NewLogger(&logger::Discard(), ""));
    SetClock(base::RealClock());
  }
  Capture out;
  WatchClock clock;
  logger::LoggerPtr log;
};

TEST_F(SyncTest, SettingsFromEnvironmentTexts) {
  auto l = logger::NewLogger(&logger::Discard(), "sync");
  // The threshold text counts milliseconds and the deadlock text seconds: "20" and "3" give 20ms
  // and 3s. Null, zero, negative and non-numeric texts fall back to 100ms and no deadlock
  // detection.
  struct Case {
    const char* threshold;
    const char* deadlock;
    base::Duration want_threshold;
    bool want_deadlock;
  } cases[] = {
      {nullptr, nullptr, 100ms, false}, {"50", nullptr, 50ms, false}, {"0", "0", 100ms, false},
      {"-5", "-1", 100ms, false},       {"x", "abc", 100ms, false},   {"20", "3", 20ms, true},
  };
  for (const auto& c : cases) {
    Settings s = LoadSettings(*l, c.threshold, c.deadlock);
    EXPECT_TRUE(s.tracing);
    EXPECT_EQ(s.threshold, c.want_threshold);
    EXPECT_EQ(s.deadlock, c.want_deadlock);
    if (c.want_deadlock) {
      EXPECT_EQ(s.deadlock_timeout, 3s);
    }
  }
  auto quiet = logger::NewLogger(&logger::Discard(), "model");
  EXPECT_FALSE(LoadSettings(*quiet, "50", nullptr).tracing);
}

TEST_F(SyncTest, FactoriesChooseKinds) {
  Trace("model", "50", nullptr);
  EXPECT_EQ(dynamic_cast<HolderReporter*>(NewMutex().get()), nullptr);  // plain without "sync"
  Trace("sync", "50", nullptr);
  EXPECT_NE(dynamic_cast<HolderReporter*>(NewMutex().get()), nullptr);
  EXPECT_NE(dynamic_cast<HolderReporter*>(NewRWMutex().get()), nullptr);
  Trace("sync", "50", "5");
  EXPECT_EQ(dynamic_cast<HolderReporter*>(NewMutex().get()), nullptr);  // deadlock detection wins
  EXPECT_EQ(dynamic_cast<PlainWaitGroup*>(NewWaitGroup().get()), nullptr);  // wait groups follow tracing
  Trace("", "50", nullptr);
  EXPECT_NE(dynamic_cast<PlainWaitGroup*>(NewWaitGroup().get()), nullptr);
}

// The limit is inclusive for a held mutex: 49ms leaves no line, 50ms does. Holders names the place
// of the Lock call while the mutex is held and "not held" otherwise.
TEST_F(SyncTest, MutexHeldAtThresholdIsLogged) {
  Trace("sync", "50", nullptr);
  auto mu = NewMutex();
  auto* rep = dynamic_cast<HolderReporter*>(mu.get());
  EXPECT_EQ(rep->Holders(), "not held");
  mu->Lock();
  EXPECT_NE(rep->Holders().find("at sync/sync_test.cc:"), std::string::npos);
  clock.m.Advance(49ms);
  mu->Unlock();
  EXPECT_EQ(out.Text().find("Mutex held"), std::string::npos);
  mu->Lock();
  clock.m.Advance(50ms);
  mu->Unlock();
  EXPECT_NE(out.Text().find("DEBUG: Mutex held for 50ms. Locked at sync/sync_test.cc:"), std::string::npos);
  EXPECT_EQ(rep->Holders(), "not held");
}

TEST_F(SyncTest, WaitGroupWaitAtThresholdIsLogged) {
  Trace("sync", "50", nullptr);
  auto wg = NewWaitGroup();
  wg->Add(1);
  // Set after Add, so that the first watched clock read is the one made in Wait. The helper thread
  // must not advance earlier, or the measured wait would be shorter than 50ms.
  clock.watched = std::this_thread::get_id();
  auto read = clock.read.get_future();
  std::thread t([&] {
    read.wait();  // Wait took its start time
    clock.m.Advance(50ms);
    wg->Done();
  });
  wg->Wait();
  t.join();
  // Lines read "WaitGroup took 50ms at at dir/file:line goid: N for ...".
  EXPECT_NE(out.Text().find("WaitGroup took 50ms at at sync/sync_test.cc:"), std::string::npos) << out.Text();
}

// Makes a writer wait for exactly the given time on the manual clock: a read lock blocks it, the
// clock moves once its start time is taken, then the read lock goes.
void WriterWaits(SyncTest* t, WatchClock& clock, RWMutex& rw, base::Duration wait) {
  rw.RLock();
  clock.watched = {};
  clock.told = false;
  // A promise gives out one future and takes one value, so a second call in the same test needs a
  // fresh one. watched is cleared first so that no thread signals during the change.
  clock.read = {};
  auto read = clock.read.get_future();
  std::thread writer([&] {
    clock.watched = std::this_thread::get_id();
    rw.Lock();
    rw.Unlock();
  });
  read.wait();  // the writer took its start time
  clock.m.Advance(wait);
  rw.RUnlock();
  writer.join();
  (void)t;
}

// Unlike the mutex and the wait group, the limit is exclusive here: a wait of 50ms is silent and
// one of 51ms is logged.
TEST_F(SyncTest, RWMutexLogsOnlyWaitsAboveThreshold) {
  Trace("sync", "50", nullptr);
  auto rw = NewRWMutex();
  WriterWaits(this, clock, *rw, 50ms);
  EXPECT_EQ(out.Text().find("RWMutex took"), std::string::npos);
  WriterWaits(this, clock, *rw, 51ms);
  EXPECT_NE(out.Text().find("RWMutex took 51ms to lock. Locked at sync/sync_test.cc:"), std::string::npos)
      << out.Text();
}

TEST_F(SyncTest, ReadHoldersPerTask) {
  Trace("sync", "50", nullptr);
  auto rw = NewRWMutex();
  auto* rep = dynamic_cast<HolderReporter*>(rw.get());
  rw->RLock();
  rw->RLock();
  rw->RUnlock();
  std::string h = rep->Holders();
  // rfind with position 0 tests for a prefix. Two read locks less one unlock, all by this thread,
  // must leave a single "(reader)" entry.
  EXPECT_EQ(h.rfind("not held (writer)", 0), 0u);
  size_t readers = 0;
  for (size_t p = h.find("(reader)"); p != std::string::npos; p = h.find("(reader)", p + 1)) readers++;
  EXPECT_EQ(readers, 1u);
  rw->RUnlock();
}

TEST_F(SyncTest, DeadlockDetectionEndsProcessWithStatus2) {
  // The threadsafe style runs the test binary afresh for the dying statement, which matters as
  // these statements start threads and block on locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Trace("", nullptr, nullptr);
  // Settings are given directly because the text form counts whole seconds, too coarse for a 20ms
  // limit.
  Configure(Settings{.deadlock = true, .deadlock_timeout = 20ms}, log);
  EXPECT_EXIT(
      {
        auto mu = NewMutex();
        mu->Lock();
        mu->Lock();
      },
      ::testing::ExitedWithCode(2), "POTENTIAL DEADLOCK: recursive locking");
  // Nothing blocks in this case: one thread takes a then b, lets both go, and takes b then a. The
  // reversed order alone has to be reported.
  EXPECT_EXIT(
      {
        auto a = NewMutex();
        auto b = NewMutex();
        a->Lock();
        b->Lock();
        b->Unlock();
        a->Unlock();
        b->Lock();
        a->Lock();
      },
      ::testing::ExitedWithCode(2), "POTENTIAL DEADLOCK: inconsistent locking");
  // Joining the reader first makes sure the read lock is held, by a thread other than the writer,
  // before Lock is tried.
  EXPECT_EXIT(
      {
        auto rw = NewRWMutex();
        std::thread t([&] { rw->RLock(); });
        t.join();
        rw->Lock();  // the reader never lets go
      },
      ::testing::ExitedWithCode(2), "POTENTIAL DEADLOCK: lock at .* waited more than 20ms");
}

TEST(TimeoutCond, BroadcastWakesAndTimeoutEnds) {
  base::ManualClock clock;
  auto l = NewMutex();
  TimeoutCond cond(*l, clock);
  bool ready = false;

  std::promise<bool> result;
  std::thread waiter([&] {
    l->Lock();
    auto w = cond.SetupWait(1s);
    bool ok = true;
    // The flag is tested again after every wake-up, and a false from Wait means the time ran out.
    while (!ready) {
      if (!w->Wait()) {
        ok = false;
        break;
      }
    }
    w->Stop();
    l->Unlock();
    result.set_value(ok);
  });
  // The waiter took l before it set its timer, so once the timer exists the Lock below succeeds
  // only when Wait has let l go. The broadcast therefore cannot come too early.
  clock.WaitForTimers(1);
  l->Lock();
  ready = true;
  cond.Broadcast();
  l->Unlock();
  EXPECT_TRUE(result.get_future().get());
  waiter.join();

  // No broadcast: the wait ends when the time-out passes, with L held again.
  std::promise<bool> timed;
  std::thread waiter2([&] {
    l->Lock();
    auto w = cond.SetupWait(1s);
    bool ok = w->Wait();
    ready = false;  // L is held here
    l->Unlock();
    timed.set_value(ok);
  });
  clock.WaitForTimers(1);
  // The clock may move before waiter2 has reached Wait. The result is false either way, as the
  // last block checks for a timer that fired beforehand.
  clock.Advance(1s);
  EXPECT_FALSE(timed.get_future().get());
  waiter2.join();

  // A waiter whose timer already fired returns false at once.
  l->Lock();
  auto w = cond.SetupWait(10ms);
  clock.Advance(10ms);
  EXPECT_FALSE(w->Wait());
  l->Unlock();
}

}  // namespace
}  // namespace talvorine::sync
