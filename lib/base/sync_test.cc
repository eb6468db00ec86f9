// Queues, stop signals, contexts, task groups and the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::base {
namespace {

using namespace std::chrono_literals;

// The timers are armed out of due order, and each callback records the clock's reading as it runs.
// Advancing 25ms must therefore step through 10ms and 20ms rather than jump to the end, and pass
// over the stopped 15ms timer. The last 5ms lands exactly on 30ms, which shows that a timer fires
// when its due time is reached, not only once it has passed.
TEST(ManualClock, FiresTimersInDueOrderWithClockAtDueTime) {
  ManualClock clock;
  TimePoint start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  auto t3 = clock.AfterFunc(30ms, [&] { fired.push_back({3, clock.Now() - start}); });
  auto t1 = clock.AfterFunc(10ms, [&] { fired.push_back({1, clock.Now() - start}); });
  auto t2 = clock.AfterFunc(20ms, [&] { fired.push_back({2, clock.Now() - start}); });
  auto stopped = clock.AfterFunc(15ms, [&] { fired.push_back({9, clock.Now() - start}); });
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(25ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(10ms)));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(20ms)));
  EXPECT_EQ(clock.Now() - start, Duration(25ms));
  clock.Advance(5ms);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].first, 3);
  EXPECT_FALSE(t3->Stop());  // already fired
}

TEST(ManualClock, BoundedWaitForTimersGivesUp) {
  ManualClock clock;
  // Nothing advances the manual clock here, so the 10ms bound has to run out in real time.
  EXPECT_FALSE(clock.WaitForTimers(1, 10ms)) << "no timer is armed";
  auto t = clock.AfterFunc(1s, [] {});
  EXPECT_TRUE(clock.WaitForTimers(1, 10ms));
}

// The first timer fires at 1s and arms another for 1s later. That one is due at 2s, inside the 3s
// advance, so both count. This depends on the callback seeing the clock at 1s: measured from 3s,
// the second would be due at 4s and the count would stay 1.
TEST(ManualClock, TimerArmedByCallbackFiresWithinSameAdvance) {
  ManualClock clock;
  int count = 0;
  // Declared outside the callback so that the second timer's handle outlives the callback that
  // arms it.
  std::unique_ptr<Timer> next;
  auto first = clock.AfterFunc(1s, [&] {
    count++;
    next = clock.AfterFunc(1s, [&] { count++; });
  });
  clock.Advance(3s);
  EXPECT_EQ(count, 2);
}

TEST(ManualClock, ResetMovesDueTime) {
  ManualClock clock;
  bool fired = false;
  auto t = clock.AfterFunc(1s, [&] { fired = true; });
  clock.Advance(900ms);
  // Reset counts from the current time, so the timer moves from 1s to 900ms + 1s = 1.9s. The next
  // advance stops at 1.8s, past the old due time but short of the new one, and the last 100ms
  // reaches it.
  EXPECT_TRUE(t->Reset(1s));
  clock.Advance(900ms);
  EXPECT_FALSE(fired);
  clock.Advance(100ms);
  EXPECT_TRUE(fired);
}

TEST(RealClock, AfterFuncFiresAndStopPrevents) {
  std::promise<void> p;
  auto t = RealClock().AfterFunc(5ms, [&] { p.set_value(); });
  EXPECT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> fired{false};
  auto t2 = RealClock().AfterFunc(1h, [&] { fired = true; });
  EXPECT_TRUE(t2->Stop());
  EXPECT_FALSE(fired);
}

TEST(RealClock, TimersFireWhateverTheTaskSleepsUntil) {
  // The clock's task is woken only for a timer due before its next
  // wake-up: each of these must still fire (a missed wake-up would leave
  // it for the hour-long timers).
  auto far = RealClock().AfterFunc(1h, [] {});
  auto stopped = RealClock().AfterFunc(1h, [] {});
  EXPECT_TRUE(stopped->Stop());
  // Each case arms timers in its own pattern and returns the handle of the one that must fire. The
  // loop holds that handle until the promise is set.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Timer>(std::function<void()>)> arm;
  };
  const Case cases[] = {
      {"sooner than what it sleeps until", [](auto fn) { return RealClock().AfterFunc(5ms, std::move(fn)); }},
      {"a later timer reset to sooner",
       [](auto fn) {
         auto t = RealClock().AfterFunc(2h, std::move(fn));
         t->Reset(5ms);
         return t;
       }},
      {"later than a stopped sooner one",
       [](auto fn) {
         auto sooner = RealClock().AfterFunc(10ms, [] {});
         sooner->Stop();
         return RealClock().AfterFunc(30ms, std::move(fn));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> p;
    auto t = c.arm([&] { p.set_value(); });
    EXPECT_EQ(p.get_future().wait_for(20s), std::future_status::ready);
  }
  far->Stop();
}

// Closing refuses new values but keeps the two already queued, which come out in the order they
// were sent. Only the drained queue reports its end: as nullopt from Receive and as ErrClosed from
// ReceiveFor.
TEST(Queue, BoundedSendAndCloseDrains) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));  // full
  q.Close();
  EXPECT_FALSE(q.Send(4));  // closed
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  auto r = q.ReceiveFor(1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
}

TEST(Queue, CloseWakesBlockedReceiverAndSender) {
  Queue<int> q(1);
  auto recv = std::async(std::launch::async, [&] { return q.Receive(); });
  // Gives the task time to block inside Receive. If it is slower than that, it finds the queue
  // closed and empty and the expected result is the same.
  std::this_thread::sleep_for(10ms);
  q.Close();
  ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(recv.get(), std::nullopt);

  Queue<int> q2(1);
  // Fills the single slot, so the second Send has to block until Close makes it fail.
  ASSERT_TRUE(q2.Send(1));
  auto send = std::async(std::launch::async, [&] { return q2.Send(2); });
  std::this_thread::sleep_for(10ms);
  q2.Close();
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(send.get());
}

TEST(Queue, DeadlinesOnManualClock) {
  ManualClock clock;
  Queue<int> q(1);
  auto recv = std::async(std::launch::async, [&] { return q.ReceiveFor(100ms, clock); });
  // The receiver's deadline must be armed before the clock moves. Armed after an advance, it would
  // be measured from the later time and the steps below would not reach it.
  clock.WaitForTimers(1);
  clock.Advance(99ms);
  // This 20ms is real time, allowed for a wrong early return to show itself; on the manual clock
  // 1ms is still to go.
  EXPECT_EQ(recv.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
  auto r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  ASSERT_TRUE(q.Send(1));
  auto send = std::async(std::launch::async, [&] { return q.SendFor(2, 15ms, clock); });
  clock.WaitForTimers(1);
  clock.Advance(15ms);
  auto s = send.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTimeout()));
  // Only the first value is queued: the send that timed out left nothing behind.
  EXPECT_EQ(q.Size(), 1u);
}

TEST(Queue, ZeroCapacityHandsOff) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TrySend(1));  // nobody receives
  auto recv = std::async(std::launch::async, [&] { return q.Receive(); });
  EXPECT_TRUE(q.Send(7));
  EXPECT_EQ(recv.get(), 7);
  auto s = q.SendFor(8, 10ms);
  EXPECT_FALSE(s);
  EXPECT_EQ(q.Size(), 0u);  // the value was withdrawn
  // Each hand-off sender waits on its own wake-up: the manual clock's
  // deadline and Close still reach it.
  ManualClock clock;
  auto timed = std::async(std::launch::async, [&] { return q.SendFor(9, 15ms, clock); });
  clock.WaitForTimers(1);
  clock.Advance(15ms);
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready) << "the deadline did not wake the sender";
  EXPECT_TRUE(timed.get().error().Is(ErrTimeout()));
  EXPECT_EQ(q.Size(), 0u);
  auto blocked = std::async(std::launch::async, [&] { return q.Send(10); });
  // An offered value counts in Size while its sender waits for a receiver, so a non-zero size
  // shows that the sender is blocked. The loop is bounded, so a sender that never gets there
  // cannot hang the test here.
  for (int i = 0; i < 1000 && q.Size() == 0; i++) std::this_thread::sleep_for(1ms);
  q.Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "close did not wake the sender";
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(q.Size(), 0u);
}

TEST(Queue, ManyProducersOneConsumerLoseNothing) {
  Queue<int> q(4);
  TaskGroup g;
  for (int p = 0; p < 4; p++) {
    g.Go([&, p] {
      for (int i = 0; i < 1000; i++) q.Send(p * 1000 + i);
    });
  }
  long sum = 0;
  for (int i = 0; i < 4000; i++) sum += *q.Receive();
  g.Wait();
  // The producers send 0 to 3999 once each, four blocks of 1000, so the sum is 3999 * 4000 / 2 =
  // 7998000. A lost value would leave the consumer blocked in Receive rather than give a smaller
  // sum.
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}

// Senders and receivers wake only their own side now: with capacity 1 and
// several of each, every value still arrives exactly once.
TEST(Queue, ManyProducersManyConsumersAtCapacityOne) {
  Queue<int> q(1);
  TaskGroup g;
  std::atomic<long> sum{0};
  std::atomic<int> got{0};
  for (int c = 0; c < 4; c++) {
    g.Go([&] {
      while (auto v = q.Receive()) {
        sum += *v;
        ++got;
      }
    });
  }
  // Senders have a group of their own because the receivers' loops end only when the queue closes,
  // and it may close only after the last send. With a single group, Wait would never return.
  TaskGroup senders;
  for (int p = 0; p < 4; p++) {
    senders.Go([&, p] {
      for (int i = 0; i < 2000; i++) ASSERT_TRUE(q.Send(p * 2000 + i));
    });
  }
  senders.Wait();
  // A finished send does not mean that a receiver has counted the value yet. The time limit turns
  // a lost value into failed expectations below instead of an endless wait.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (got.load() < 8000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  q.Close();
  g.Wait();
  EXPECT_EQ(got.load(), 8000);
  // The values are 0 to 7999, so the sum is 31996000. Checked with the count, it also catches a
  // duplicate that makes up for a lost value.
  EXPECT_EQ(sum.load(), 7999L * 8000 / 2);
}

TEST(Queue, ReceiveEndsWithItsContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Background());
  // The task keeps its own copy of the context handle in c, while the queue is captured by
  // reference and outlives the task.
  auto recv = std::async(std::launch::async, [&, c = ctx] { return q.Receive(*c); });
  std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_EQ(recv.wait_for(10s), std::future_status::ready) << "a cancelled context did not wake the receive";
  auto r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  // Already ended: at once. A waiting value is still handed out first.
  r = q.Receive(*ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  ASSERT_TRUE(q.Send(5));
  r = q.Receive(*ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  // A live context: the value, then close.
  auto [live, stop] = WithCancel(Background());
  ASSERT_TRUE(q.Send(6));
  EXPECT_EQ(*q.Receive(*live), 6);
  q.Close();
  r = q.Receive(*live);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  stop();
}

TEST(Queue, SendEndsWithItsContext) {
  // A hand-off nobody takes: the context's end withdraws the value.
  Queue<int> q(0);
  auto [ctx, cancel] = WithCancel(Background());
  auto send = std::async(std::launch::async, [&, c = ctx] { return q.Send(1, *c); });
  std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready) << "a cancelled context did not wake the send";
  auto s = send.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled()));
  EXPECT_EQ(q.Size(), 0u);
  // Already ended: never handed off, even to a waiting receiver.
  auto recv = std::async(std::launch::async, [&] { return q.ReceiveFor(50ms); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(q.Send(2, *ctx));
  EXPECT_FALSE(recv.get());
  // A live context: the hand-off completes once a receiver takes it.
  auto [live, stop] = WithCancel(Background());
  auto taker = std::async(std::launch::async, [&] { return q.Receive(); });
  EXPECT_TRUE(q.Send(3, *live));
  EXPECT_EQ(taker.get(), 3);
  // A full bounded queue waits for room, the context or close.
  Queue<int> b(1);
  // Takes the only slot, so the next send blocks on a live context and only Close can end it. The
  // value queued here must still be received afterwards.
  ASSERT_TRUE(b.Send(4, *live));
  auto blocked = std::async(std::launch::async, [&, c = live] { return b.Send(5, *c); });
  std::this_thread::sleep_for(10ms);
  b.Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "close did not wake the send";
  s = blocked.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrClosed()));
  EXPECT_EQ(*b.Receive(), 4);
  stop();
}

// Senders whose contexts end at random moments beside receivers: every
// value reported sent arrives exactly once, and no value reported not sent
// arrives at all (a withdrawn value is never also received).
TEST(Queue, SendWithContextNeverBothWithdrawsAndDelivers) {
  // Capacity 0 exercises the direct hand-off and capacity 1 the buffered path, which withdraw a
  // value under different conditions.
  for (size_t cap : {size_t{0}, size_t{1}}) {
    Queue<int> q(cap);
    constexpr int kSenders = 4, kEach = 500;
    // Both vectors are indexed by the value itself. With p * kEach + i each of the 2000 values is
    // unique, so every slot of sent has one writer and received counts duplicates.
    std::vector<std::atomic<int>> received(kSenders * kEach);
    std::vector<std::atomic<bool>> sent(kSenders * kEach);
    TaskGroup receivers;
    for (int c = 0; c < 3; c++) {
      receivers.Go([&] {
        while (auto v = q.Receive()) received[*v]++;
      });
    }
    TaskGroup senders;
    for (int p = 0; p < kSenders; p++) {
      senders.Go([&, p] {
        for (int i = 0; i < kEach; i++) {
          auto [ctx, cancel] = WithCancel(Background());
          int v = p * kEach + i;
          std::thread canceller;
          // Even i races the cancel against the send, so either outcome is valid. When i % 4 is 1
          // the context has ended before the send, and when i % 4 is 3 it stays live throughout.
          // Per sender that makes 250 raced, 125 ended and 125 live sends.
          if (i % 2 == 0) canceller = std::thread([c = cancel] { c(); });
          if (i % 4 == 1) cancel();
          sent[v] = q.Send(v, *ctx).has_value();
          // The thread must be joined before it goes out of scope, since destroying a joinable
          // std::thread terminates the program.
          if (canceller.joinable()) canceller.join();
          cancel();
        }
      });
    }
    senders.Wait();
    // Closed only after all senders are done, so a failed send can be put down to its context and
    // not to the queue. The close is also what lets the receivers leave their loops.
    q.Close();
    receivers.Wait();
    int delivered = 0;
    for (int v = 0; v < kSenders * kEach; v++) {
      ASSERT_EQ(received[v].load(), sent[v] ? 1 : 0) << "value " << v << " at capacity " << cap;
      delivered += sent[v];
    }
    // Values of contexts that had ended before the send are never handed off.
    for (int p = 0; p < kSenders; p++) {
      for (int i = 1; i < kEach; i += 4) EXPECT_FALSE(sent[p * kEach + i]) << "capacity " << cap;
    }
    // Guards against passing with nothing delivered: the sends with a live context alone should
    // account for 4 * 125 = 500 values.
    EXPECT_GT(delivered, 0);
  }
}

// The removed watcher would add 100, so n is 1 after Close, and the second Close adds nothing.
// Registering on the closed signal runs the watcher inside OnClose, which makes n 11 by the next
// line.
TEST(StopSignal, WatchersRunOnceAndLateWatcherRunsAtOnce) {
  StopSignal s;
  int n = 0;
  auto id = s.OnClose([&] { n += 1; });
  auto removed = s.OnClose([&] { n += 100; });
  s.RemoveOnClose(removed);
  (void)id;
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(n, 1);
  s.OnClose([&] { n += 10; });
  EXPECT_EQ(n, 11);
  s.Wait();
  // A zero wait still reports true, because the closed state is checked before any waiting.
  EXPECT_TRUE(s.WaitFor(0s));
}

// Cancelling the child ends the grandchild below it and leaves its parent and sibling running.
// Cancelling the parent then reaches the sibling, while the shared background context stays open.
TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(grandchild->Done().Closed());
  EXPECT_TRUE(grandchild->Err()->Is(ErrCanceled()));
  EXPECT_FALSE(parent->Done().Closed());
  EXPECT_FALSE(sibling->Done().Closed());
  cancel_parent();
  EXPECT_TRUE(sibling->Done().Closed());
  EXPECT_FALSE(Background()->Done().Closed());
}

// The child has no timeout of its own and takes both the deadline and the error from its parent.
// The steps of 4s and 1s add up to exactly 5s, so the context ends on reaching its deadline, with
// ErrDeadlineExceeded rather than ErrCanceled.
TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child->Deadline(), clock.Now() + 5s);
  clock.Advance(4s);
  EXPECT_FALSE(child->Done().Closed());
  clock.Advance(1s);
  ASSERT_TRUE(child->Done().Closed());
  EXPECT_TRUE(child->Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child->Err()->Timeout());
  // A child of a done context is done at once.
  auto [late, c3] = WithCancel(ctx);
  EXPECT_TRUE(late->Done().Closed());
}

// The chain is root, a (u1), b, c (u2). A lookup goes towards the root and stops at the first
// match: b finds the u1 of a, c finds its own u2, and root does not see values set below it.
TEST(Context, ValuesFlowToDescendantsAndNearestWins) {
  auto [root, cancel_root] = WithCancel(Background());
  auto a = WithValue(root, "USER", std::string("u1"));
  auto [b, cancel_b] = WithCancel(a);
  auto c = WithValue(b, "USER", std::string("u2"));
  EXPECT_EQ(root->Value("USER"), nullptr);
  ASSERT_NE(b->ValueAs<std::string>("USER"), nullptr);
  EXPECT_EQ(*b->ValueAs<std::string>("USER"), "u1");
  EXPECT_EQ(*c->ValueAs<std::string>("USER"), "u2");
  EXPECT_EQ(c->ValueAs<int>("USER"), nullptr) << "a value of another type is not handed out";
  EXPECT_EQ(c->Value("OTHER"), nullptr);
  // A value context still ends with its parent.
  cancel_root();
  EXPECT_TRUE(c->Done().Closed());
}

TEST(TaskGroup, WaitJoinsAndReaps) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 50; i++) g.Go([&] { n++; });
  g.Wait();
  EXPECT_EQ(n, 50);
  EXPECT_EQ(g.Running(), 0u);
  Once once;
  for (int i = 0; i < 3; i++) once.Do([&] { n++; });
  // The 50 tasks add one each, and of the three Do calls only the first runs its function.
  EXPECT_EQ(n, 51);
  EXPECT_TRUE(once.Done());
}

TEST(TaskGroup, OwnerEndedFromItsOwnTask) {
  // The task holds the owner's last reference and drops it as it ends: the
  // group's destructor runs on that task, joins the other task and lets
  // the calling one finish.
  struct Owner {
    TaskGroup g;
    // The test copies this pointer before giving up the owner, so the signal outlives the Owner
    // whose destruction it reports.
    std::shared_ptr<StopSignal> gone = std::make_shared<StopSignal>();
    ~Owner() {
      g.Wait();
      gone->Close();
    }
  };
  StopSignal go, other_done;
  auto owner = std::make_shared<Owner>();
  auto gone = owner->gone;
  owner->g.Go([&] { other_done.Wait(); });
  owner->g.Go([&go, keep = owner] { go.Wait(); });
  // Dropped before go is closed, so the reference in keep is the last one and the destructor has
  // to run on the group's own task.
  owner.reset();
  other_done.Close();
  go.Close();
  // Also keeps go and other_done in scope while the tasks use them, since both are locals captured
  // by reference.
  ASSERT_TRUE(gone->WaitFor(10s)) << "owner not destroyed";
}

// Identity survives two layers of wrapping, and the text is built outermost first. Equal text
// alone does not make two errors the same, while an errno value such as EPIPE maps to its matching
// error.
TEST(Error, WrapKeepsIdentityAndText) {
  Error e = Wrap("read header", Wrap("read tcp a->b", ErrTimeout()));
  EXPECT_EQ(e.Text(), "read header: read tcp a->b: i/o timeout");
  EXPECT_TRUE(e.Is(ErrTimeout()));
  EXPECT_TRUE(e.Timeout());
  EXPECT_FALSE(e.Is(ErrEOF()));
  EXPECT_FALSE(Error("EOF").Is(ErrEOF()));  // same text, other identity
  EXPECT_TRUE(ErrnoError("send", EPIPE).Is(ErrBrokenPipe()));
}

}  // namespace
}  // namespace quillora::base

namespace quillora::base {
namespace {

TEST(StopSignal, RemoveWaitsForRunningWatcher) {
  for (int round = 0; round < 20; round++) {
    StopSignal s;
    std::atomic<bool> entered{false}, release{false}, finished{false};
    // Once entered is set, Close has taken the watcher out of firing_ and recorded it as running.
    // RemoveOnClose then finds nothing to erase and has to wait on running_id_. It is called from
    // a thread other than the closer, so the early return for watchers does not apply.
    uint64_t id = s.OnClose([&] {
      entered = true;
      while (!release) std::this_thread::yield();
      finished = true;
    });
    std::thread closer([&] { s.Close(); });
    while (!entered) std::this_thread::yield();
    std::thread remover([&] {
      s.RemoveOnClose(id);
      EXPECT_TRUE(finished);  // never returns while the watcher runs
    });
    // The remover may or may not have reached its wait by now. Both orders must satisfy the check,
    // and the 20 rounds give each a chance to occur.
    release = true;
    remover.join();
    closer.join();
  }
}

TEST(StopSignal, RemovingAWatcherThatRanAtOnceReturns) {
  StopSignal s;
  s.Close();
  int ran = 0;
  // OnClose returns 0 here because nothing was registered, and RemoveOnClose returns at once for
  // that id.
  uint64_t id = s.OnClose([&] { ran++; });  // closed already: runs now
  EXPECT_EQ(ran, 1);
  s.RemoveOnClose(id);  // must not wait for anything
}

// The ids are 1 and 2, and Close moves both watchers to firing_. Watcher 1 runs with the lock
// released and erases 2 from there, so the loop finds nothing left. The removal does not wait,
// because it is made on the closing thread.
TEST(StopSignal, RemovedBeforeItsTurnNeverRuns) {
  StopSignal s;
  int ran = 0;
  // Captured by reference, as the id is assigned only after the first watcher is registered. It is
  // read when Close runs that watcher.
  uint64_t second = 0;
  s.OnClose([&] { s.RemoveOnClose(second); });  // ids run in order: first removes second
  second = s.OnClose([&] { ran++; });
  s.Close();
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace quillora::base
