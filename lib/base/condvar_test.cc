#include "lib/base/condvar.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillora::base {
namespace {

using namespace std::chrono_literals;

// Two tasks hand a turn back and forth many times: a wake-up lost between
// a waiter's look at the state and its sleep leaves both waiting, which
// the bounded waits report instead of hanging.
TEST(CondVar, HandsTurnsBackAndForthWithoutLosingAWakeUp) {
  std::mutex mu;
  CondVar cv;
  int turn = 0;  // guarded by mu
  bool stuck = false;
  constexpr int kRounds = 10000;
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; i++) {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 20s, [&] { return turn % 2 == me || stuck; })) stuck = true;
      if (stuck) {
        cv.notify_all();
        return;
      }
      ++turn;
      // Half the rounds notify after letting go of the mutex.
      if (i % 2 == 0) {
        cv.notify_one();
      } else {
        lk.unlock();
        cv.notify_one();
      }
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_FALSE(stuck) << "a turn was never seen (stopped at " << turn << ")";
  EXPECT_EQ(turn, 2 * kRounds);
}

TEST(CondVar, NotifyAllWakesEveryWaiter) {
  std::mutex mu;
  CondVar cv;
  bool go = false;
  int waiting = 0, woken = 0;  // guarded by mu
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      std::unique_lock lk(mu);
      ++waiting;
      cv.notify_all();
      if (cv.wait_for(lk, 20s, [&] { return go; })) ++woken;
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return waiting == 8; })) << "the waiters never all started";
    go = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 8);
}

// Time limits on both clocks, and limits too far away to add to the
// current time, which must wait (and be woken) instead of wrapping round
// into the past.
TEST(CondVar, TimedWaitsEndAtTheirLimitAndFarLimitsDoNotWrap) {
  std::mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.wait_for(lk, 30ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  const auto wall = std::chrono::system_clock::now() + 30ms;
  EXPECT_EQ(cv.wait_until(lk, wall), std::cv_status::timeout);
  EXPECT_GE(std::chrono::system_clock::now(), wall);
  EXPECT_FALSE(cv.wait_until(lk, std::chrono::system_clock::now() - 1s, [] { return false; }));

  bool set = false;  // guarded by mu
  std::thread setter([&] {
    std::lock_guard g(mu);
    set = true;
    cv.notify_one();
  });
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::nanoseconds::max(), [&] { return set; }));
  set = false;
  lk.unlock();
  setter.join();
  std::thread again([&] {
    std::lock_guard g(mu);
    set = true;
    cv.notify_one();
  });
  lk.lock();
  EXPECT_TRUE(cv.wait_until(lk, std::chrono::system_clock::time_point::max(), [&] { return set; }));
  lk.unlock();
  again.join();
}

}  // namespace
}  // namespace quillora::base
