// Restarts with back-off, fatal errors with exit statuses, no-restart errors,
// stop time-outs and the logging event hook, on the manual clock.
#include "talvorine/lib/svcutil/svcutil.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace talvorine::svcutil {
namespace {

using namespace std::chrono_literals;

// Counts runs and lets the test wait for a number of them.
struct Runs {
  void Inc() {
    std::lock_guard lk(mu);
    n++;
    cv.notify_all();
  }
  void WaitFor(int want) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return n >= want; });
  }
  int Get() {
    std::lock_guard lk(mu);
    return n;
  }
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

// Collects what the event hook reports, from whichever thread calls it. Count takes no lock itself
// because WaitCount calls it from its predicate with mu already held, and locking a std::mutex
// twice on one thread is undefined.
struct Events {
  void Add(const Event& e) {
    std::lock_guard lk(mu);
    list.push_back(e);
    cv.notify_all();
  }
  void WaitCount(EventType t, int want) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return Count(t) >= want; });
  }
  int Count(EventType t) {
    int c = 0;
    for (auto& e : list) c += e.type == t;
    return c;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> list;
};

// The hook keeps a reference to ev, so the Events must be declared before the supervisor that uses
// it and outlive it. NoJitter makes a back-off last exactly 10s, which lets a test end it with one
// Advance of that length.
Spec TestSpec(Events& ev) {
  Spec s;
  s.event_hook = [&ev](const Event& e) { ev.Add(e); };
  s.failure_threshold = 2;
  s.failure_backoff = 10s;
  s.backoff_jitter = NoJitter;
  return s;
}

TEST(Supervisor, RestartsFailingServiceWithBackoff) {
  base::ManualClock clock;
  Events ev;
  Runs runs;
  Supervisor sup("main", TestSpec(ev), clock);
  sup.Add(AsService(
      [&](const base::ContextPtr&) -> base::Status {
        runs.Inc();
        return base::Fail("listen failed");
      },
      "test"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });

  // Failures 1 and 2 restart at once; the third is above the threshold.
  ev.WaitCount(EventType::BackoffEntered, 1);
  // The back-off timer has to be pending before the clock moves; an Advance made earlier would
  // leave a timer set afterwards still 10s away.
  clock.WaitForTimers(1);
  EXPECT_EQ(runs.Get(), 3);
  {
    // The list is read directly here, so the test holds the mutex that the hook's Add takes.
    std::lock_guard lk(ev.mu);
    ASSERT_EQ(ev.Count(EventType::ServiceTerminate), 3);
    EXPECT_EQ(ev.list[0].err->Text(), "listen failed");
    EXPECT_TRUE(ev.list[0].restarting);
    // The manual clock has not moved, so nothing has decayed and the count is exactly 3, above the
    // threshold of 2.
    EXPECT_DOUBLE_EQ(ev.list[2].failures, 3);
  }

  clock.Advance(10s);  // the back-off ends; the service runs again
  ev.WaitCount(EventType::BackoffExited, 1);
  ev.WaitCount(EventType::BackoffEntered, 2);
  // Three more runs fail before the second back-off, so the count starts again after a back-off.
  // Carried on from about 3, it would pass the threshold at the fourth run already.
  EXPECT_EQ(runs.Get(), 6);

  cancel();
  // Ending the context is an ordinary stop: Serve returns a success, even during a back-off.
  EXPECT_TRUE(served.get().has_value());
}

// With two halvings a minute the counts after each failure are 1, then 1/4 + 1 = 1.25, then about
// 1.31 and 1.33, all below the threshold of 2.
TEST(Supervisor, FailuresDecayOverTime) {
  base::ManualClock clock;
  Events ev;
  Runs runs;
  Supervisor sup("main", TestSpec(ev), clock);
  std::promise<void> gate[4];
  sup.Add(AsService(
      [&](const base::ContextPtr& c) -> base::Status {
        // The number is read before Inc, so the first run gets gate[0]. There are four gates for
        // runs 0 to 3; the fifth run must wait for its context instead of indexing past the array.
        int n = runs.Get();
        runs.Inc();
        if (n >= 4) {
          c->Done().Wait();
          return base::Ok();
        }
        gate[n].get_future().wait();
        return base::Fail("flaky");
      },
      "test"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });
  // One failure a minute halves the count twice between failures: never
  // above the threshold.
  for (int i = 0; i < 4; i++) {
    // The order matters: the run must have begun before the minute passes, and the gate opens only
    // after that, so that each failure falls a full minute after the one before it. Waiting for
    // the terminate event keeps the next Advance from overtaking the handling of this failure.
    runs.WaitFor(i + 1);
    clock.Advance(60s);
    gate[i].set_value();
    ev.WaitCount(EventType::ServiceTerminate, i + 1);
  }
  EXPECT_EQ(ev.Count(EventType::BackoffEntered), 0);
  cancel();
  EXPECT_TRUE(served.get().has_value());
}

// The fatal error starts in a service of the child supervisor and has to come out of the parent's
// Serve with its text and status intact, stopping the sibling service on the way.
TEST(Supervisor, FatalErrorStopsTreeWithStatus) {
  Events ev;
  std::atomic<bool> other_stopped{false};
  auto child = std::make_shared<Supervisor>("child", TestSpec(ev));
  Supervisor parent("parent", TestSpec(ev));
  child->Add(AsService(
      [&](const base::ContextPtr& ctx) -> base::Status {
        ctx->Done().Wait();
        other_stopped = true;
        return base::Ok();
      },
      "long"));
  std::promise<void> go;
  // ServeFunc is a std::function and needs a copyable callable. A shared_future can be copied into
  // the lambda, while a plain future can only be moved.
  auto go_f = go.get_future().share();
  child->Add(AsService(
      [go_f](const base::ContextPtr&) -> base::Status {
        go_f.wait();
        return base::Fail(NewFatalErr(base::Error("database reset"), ExitStatus::Restart));
      },
      "db"));
  parent.Add(child);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return parent.Serve(ctx); });
  go.set_value();
  auto r = served.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "database reset");
  EXPECT_EQ(ExitStatusOf(r.error()), ExitStatus::Restart);
  EXPECT_EQ(AsInt(ExitStatusOf(r.error())), 3);
  // cancel() has not been called yet, so only the fatal error can have ended the context of the
  // long service. That the flag is set by now also shows that Serve waited for it.
  EXPECT_TRUE(other_stopped);
  // An error without a FatalErr in its chain reads as the general failure status.
  EXPECT_EQ(ExitStatusOf(base::Error("other")), ExitStatus::Error);
  cancel();
}

TEST(Supervisor, NoRestartErrorEndsService) {
  Events ev;
  Runs runs;
  Supervisor sup("main", TestSpec(ev));
  sup.Add(AsService(
      [&](const base::ContextPtr&) -> base::Status {
        runs.Inc();
        return base::Fail(NoRestartErr(base::Error("not needed")));
      },
      "once"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });
  ev.WaitCount(EventType::ServiceTerminate, 1);
  {
    std::lock_guard lk(ev.mu);
    EXPECT_FALSE(ev.list[0].restarting);
  }
  // Another service still gets started while the first stays ended.
  Runs other;
  // Adding to a supervisor that is already serving starts the service. Once it runs, the
  // supervisor has gone on working after the first service ended, which gives the check for a
  // single run its meaning.
  sup.Add(AsService(
      [&](const base::ContextPtr& c) -> base::Status {
        other.Inc();
        c->Done().Wait();
        return base::Ok();
      },
      "other"));
  other.WaitFor(1);
  EXPECT_EQ(runs.Get(), 1);
  cancel();
  EXPECT_TRUE(served.get().has_value());
}

// A service that ignores its context must not hold Serve up for ever: after the stop time-out
// Serve returns a success and reports the service in one StopTimeout event.
TEST(Supervisor, StopTimeoutReported) {
  base::ManualClock clock;
  Events ev;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  Runs started;
  {
    // The inner scope destroys the supervisor while the promise and the counter, which the service
    // still uses, are alive.
    Supervisor sup("main", TestSpec(ev), clock);
    sup.Add(AsService(
        [&, release_f](const base::ContextPtr&) -> base::Status {
          started.Inc();
          release_f.wait();  // ignores its context
          return base::Ok();
        },
        "stubborn"));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });
    // Without this wait the stop could come before the service runs, leaving nothing to time out.
    started.WaitFor(1);
    cancel();
    // As with the back-off, the stop timer must exist before the clock is advanced, or Serve would
    // go on waiting.
    clock.WaitForTimers(1);  // waiting for the service to stop
    clock.Advance(10s);
    EXPECT_TRUE(served.get().has_value());
    EXPECT_EQ(ev.Count(EventType::StopTimeout), 1);
    release.set_value();  // the supervisor joins the task when it goes
  }
}

// An exception thrown by a service is reported as ServicePanic and then handled like a returned
// error. One failure is below the threshold, so the restart needs no back-off and the real clock
// will do.
TEST(Supervisor, CaughtExceptionCountsAsFailure) {
  Events ev;
  Runs runs;
  Supervisor sup("main", TestSpec(ev));
  sup.Add(AsService(
      [&](const base::ContextPtr& ctx) -> base::Status {
        runs.Inc();
        if (runs.Get() == 1) throw std::runtime_error("boom");
        ctx->Done().Wait();
        return base::Ok();
      },
      "thrower"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });
  runs.WaitFor(2);
  EXPECT_EQ(ev.Count(EventType::ServicePanic), 1);
  cancel();
  EXPECT_TRUE(served.get().has_value());
}

TEST(Svcutil, ErrorsAndServices) {
  base::Error fatal = NewFatalErr(base::Error("boom"), ExitStatus::Restart);
  base::Error wrapped = base::Wrap("folder", fatal);
  // The status passed here is only a fallback: the chain already holds a FatalErr with Restart,
  // and that one wins over Error.
  base::Error again = AsFatalErr(wrapped, ExitStatus::Error);
  EXPECT_EQ(ExitStatusOf(again), ExitStatus::Restart);
  EXPECT_EQ(fatal.Text(), "boom");
  EXPECT_TRUE(IsTerminateTree(fatal));
  EXPECT_FALSE(IsDoNotRestart(fatal));
  EXPECT_EQ(ExitStatusOf(AsFatalErr(base::Error("x"), ExitStatus::Error)), ExitStatus::Error);

  // Without a cause the result equals the signal itself; with one, the text and the identity of
  // the cause are kept and only the mark is added.
  EXPECT_EQ(NoRestartErr(), ErrDoNotRestart());
  base::Error cause("gone");
  base::Error nr = NoRestartErr(cause);
  EXPECT_EQ(nr.Text(), "gone");
  EXPECT_TRUE(nr.Is(cause));
  EXPECT_TRUE(IsDoNotRestart(nr));
  EXPECT_FALSE(IsTerminateTree(nr));

  // in_run tells the test that the second run has begun and finish holds it there, so that Error()
  // can be read in the middle of a run.
  std::promise<void> in_run, finish;
  bool fail = true;
  auto svc = AsService(
      [&](const base::ContextPtr&) -> base::Status {
        if (fail) return base::Fail("first");
        in_run.set_value();
        finish.get_future().wait();
        return base::Ok();
      },
      "creator");
  EXPECT_NE(svc->String().find(" created by creator"), std::string::npos);
  EXPECT_EQ(svc->String().rfind("Service@0x", 0), 0u);
  (void)svc->Serve(base::Background());
  EXPECT_EQ(svc->Error()->Text(), "first");
  // The first Serve has returned and the second has not been launched, so no other thread reads
  // the flag while it changes.
  fail = false;
  auto run = std::async(std::launch::async, [&] { return svc->Serve(base::Background()); });
  in_run.get_future().wait();
  EXPECT_FALSE(svc->Error().has_value());  // cleared while running
  finish.set_value();
  run.get();
}

TEST(Svcutil, OnSupervisorDoneRunsAtStop) {
  Events ev;
  Supervisor sup("main", TestSpec(ev));
  std::atomic<int> done{0};
  OnSupervisorDone(sup, [&] { done++; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });
  cancel();
  // Serve must have returned before done is read, since the callback runs on a thread of the
  // supervisor.
  served.get();
  EXPECT_EQ(done, 1);
}

// Reports every byte as written, so the logger sees no short write, and keeps the text for
// searching.
class Capture final : public logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

// The hook remembers just the last failure, as service and error together. The five events give
// a/x info, a/x debug, a/y info, b/y info and a/y info again, because b/y replaced the remembered
// pair.
TEST(Svcutil, InfoHookLogsRepeatedFailureAtDebug) {
  Capture out;
  auto l = logger::NewLogger(&out, "");
  Spec spec = SpecWithInfoLogger(l);
  EXPECT_EQ(spec.timeout, 10s);
  EXPECT_TRUE(spec.pass_through_panics);
  EXPECT_EQ(spec.failure_threshold, 0);  // the tree's defaults apply
  auto terminate = [](std::string svc, std::string err) {
    return Event{.type = EventType::ServiceTerminate, .supervisor = "sup", .service = svc, .err = base::Error(err)};
  };
  spec.event_hook(terminate("a", "x"));
  spec.event_hook(terminate("a", "x"));
  spec.event_hook(terminate("a", "y"));
  spec.event_hook(terminate("b", "y"));
  spec.event_hook(terminate("a", "y"));
  std::string text = out.text;
  auto count = [&](std::string s) {
    int n = 0;
    // The search resumes one character after each match, so every occurrence is counted.
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("INFO: sup: service a failed: x"), 1);
  EXPECT_EQ(count("DEBUG: sup: service a failed: x"), 1);
  EXPECT_EQ(count("INFO: sup: service a failed: y"), 2);  // another service failed in between
  EXPECT_EQ(count("INFO: sup: service b failed: y"), 1);
  // The counters line is written for each of the four failures of service a, whatever level the
  // failure itself was logged at.
  EXPECT_EQ(count("DEBUG: sup: Failed service 'a'"), 4);  // the counters, at debug level
}

}  // namespace
}  // namespace talvorine::svcutil

namespace talvorine::svcutil {
namespace {

// Remove stops one service without waiting for it and never restarts it;
// the others keep running, and the supervisor still stops cleanly.
TEST(Supervisor, RemoveStopsOneServiceWithoutWaiting) {
  Events ev;
  Runs runs, others;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::promise<void> told;
  Supervisor sup("main", TestSpec(ev));
  uint64_t token = sup.Add(AsService(
      [&, release_f](const base::ContextPtr& ctx) -> base::Status {
        runs.Inc();
        ctx->Done().Wait();
        // A promise can be set only once, which fits a service that must run only once.
        told.set_value();
        release_f.wait();  // slow to finish after being told
        return base::Ok();
      },
      "removed"));
  sup.Add(AsService(
      [&](const base::ContextPtr& ctx) -> base::Status {
        others.Inc();
        ctx->Done().Wait();
        return base::Ok();
      },
      "kept"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return sup.Serve(ctx); });
  runs.WaitFor(1);
  others.WaitFor(1);

  // The service cannot finish before release is set further down, so a Remove that waited for it
  // would hang here.
  EXPECT_TRUE(sup.Remove(token));  // returns while the service still runs
  ASSERT_EQ(told.get_future().wait_for(10s), std::future_status::ready) << "the removed service was not told to stop";
  EXPECT_FALSE(sup.Remove(token)) << "a token is removed once";
  release.set_value();
  // The removed service's end is no failure and starts nothing again.
  for (int i = 0; i < 50 && runs.Get() == 1; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runs.Get(), 1);
  EXPECT_EQ(others.Get(), 1);
  EXPECT_EQ(ev.Count(EventType::ServiceTerminate), 0);

  cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  // The removed service was released before the stop, and it must not be reported as one that
  // failed to end in time.
  EXPECT_EQ(ev.Count(EventType::StopTimeout), 0);
}

}  // namespace
}  // namespace talvorine::svcutil
