/*
 * Exercises the byte limiter in two ways. A table runs takes, gives and resizes on one thread and
 * compares the available units after each step, while the other tests run takes on further threads
 * that must block, wake up or end with the error of a cancelled context. A blocked take is seen
 * through its future: a timeout means that it still waits, ready means that it has ended. The
 * concurrent tests finish by reading the available units, so units lost or counted twice show up
 * there.
 */
#include "talvorine/lib/model/bytesemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace talvorine::model {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;

// One step of a table: an operation and the available units after it.
struct Step {
  // For SetCap, n is the new capacity; for the other two it is an amount of units.
  enum Op { Take, Give, SetCap } op;
  int64_t n;
  int64_t avail;
};

TEST(ByteSemaphore, Table) {
  struct Case {
    const char* name;
    int64_t cap;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"over-capacity take takes all, over-give restores only the capacity",
       100,
       {{Step::Take, 150, 0}, {Step::Give, 150, 100}}},
      {"shrink below what is in use, grow back: units in use stay counted",
       100,
       {{Step::Take, 70, 30}, {Step::SetCap, 40, 0}, {Step::SetCap, 100, 30}, {Step::Give, 70, 100}}},
      {"giving back after a shrink frees what was taken", 100, {{Step::Take, 70, 30}, {Step::SetCap, 40, 0},
                                                               {Step::Give, 70, 40}}},
      {"zero capacity: no limit", 0, {{Step::Take, 1000, 0}, {Step::Take, 5, 0}, {Step::Give, 5, 0}}},
      {"negative capacity counts as zero", -5, {{Step::Take, 10, 0}, {Step::SetCap, -1, 0}}},
      {"grow while nothing is taken", 10, {{Step::SetCap, 50, 50}, {Step::Take, 20, 30}}},
  };
  for (const Case& c : cases) {
    // The limiter is made per case, so the steps of a case build on each other but not on the case
    // before.
    byteSemaphore s(c.cap);
    for (const Step& st : c.steps) {
      switch (st.op) {
        case Step::Take: s.take(st.n); break;
        case Step::Give: s.give(st.n); break;
        case Step::SetCap: s.setCapacity(st.n); break;
      }
      // With capacity 0 the expected value stays 0 although the takes return at once, so 0
      // available does not by itself mean that a take would wait.
      EXPECT_EQ(s.available(), st.avail) << c.name << " after op " << st.op << " " << st.n;
    }
  }
}

TEST(ByteSemaphore, NeverMoreThanCapacityTakenAtOnceAcrossResizes) {
  // 100 with 70 out, shrunk and grown back: a take of 60 must wait for the
  // 70 to come back (130 would otherwise be out at once).
  byteSemaphore s(100);
  s.take(70);
  s.setCapacity(40);
  s.setCapacity(100);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> started;
  auto taker = std::async(std::launch::async, [&] {
    started.set_value();
    return s.takeWithContext(ctx, 60);
  });
  // The 50ms below start once the task is running, so a slow thread start is not mistaken for a
  // waiting take.
  started.get_future().wait();
  // 100 - 70 leaves 30, too few for 60, so running into the timeout is the wanted outcome.
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  s.give(70);
  ASSERT_EQ(taker.wait_for(10s), std::future_status::ready) << "take did not end after the give";
  EXPECT_TRUE(taker.get().has_value());
  // The 70 came back and the 60 went out: 100 - 60 = 40.
  EXPECT_EQ(s.available(), 40);
}

TEST(ByteSemaphore, TakeCancelledBeforeTheCallTakesNothing) {
  byteSemaphore s(10);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto st = s.takeWithContext(ctx, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_EQ(s.available(), 10);
}

TEST(ByteSemaphore, TakeCancelledWhileWaitingReturnsTheContextError) {
  byteSemaphore s(10);
  // Takes the whole capacity, so that the take of 5 below has to wait.
  s.take(10);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto taker = std::async(std::launch::async, [&] { return s.takeWithContext(ctx, 5); });
  EXPECT_EQ(taker.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(taker.wait_for(10s), std::future_status::ready) << "cancel did not wake the take";
  auto st = taker.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  // Had the cancelled take kept its 5 units, giving back 10 would leave 5 available and not 10.
  s.give(10);
  EXPECT_EQ(s.available(), 10);
}

TEST(ByteSemaphore, ManyTasksNeverExceedCapacity) {
  byteSemaphore s(7);
  std::atomic<int64_t> out{0}, peak{0};
  std::vector<std::thread> ts;
  // This context is not cancelled while the tasks run, so a take that fails below is an error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 200; j++) {
        // Amounts run from 1 to 4, for example i=2, j=5 gives 1 + 7 % 4 = 4; eight tasks together
        // ask for more than 7 and have to wait for each other.
        int64_t n = 1 + (i + j) % 4;
        if (j % 3 == 0) {
          s.take(n);
        } else if (!s.takeWithContext(ctx, n)) {
          ADD_FAILURE() << "take failed";
          return;
        }
        // The count goes up after the take and down before the give, so it never exceeds the units
        // really held. The other order could report a peak above 7 that did not happen.
        int64_t now = out += n;
        int64_t p = peak.load();
        // A failed exchange reloads p, so the loop ends once this value is stored or another task
        // has stored one at least as high.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        out -= n;
        s.give(n);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 7);
  EXPECT_EQ(s.available(), 7);
}

TEST(ByteSemaphore, CancelRacingWithGiveLeavesNothingBehind) {
  // Many takes, each cancelled about when room appears: whatever the
  // outcome, a successful take owns its units and a failed one none.
  for (int round = 0; round < 100; round++) {
    byteSemaphore s(1);
    s.take(1);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto taker = std::async(std::launch::async, [&] { return s.takeWithContext(ctx, 1); });
    std::thread giver([&] { s.give(1); });
    cancel();
    // The give must have landed before the units are read, or a failed take could be seen with 0
    // available.
    giver.join();
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    bool took = taker.get().has_value();
    EXPECT_EQ(s.available(), took ? 0 : 1) << "round " << round;
  }
}

}  // namespace
}  // namespace talvorine::model
