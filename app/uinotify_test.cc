/*
 * Checks the order, the dropping and the ending of the notifier with real threads. Promises hold
 * the task inside a callback or tell that it got there, so the outcome does not rest on timing;
 * the ten-second limits only turn a hang into a failure.
 */
#include "app/uinotify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

TEST(UINotify, RunsInOrderOnOneThread) {
  UINotifier n;
  std::mutex mu;
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(n.UINotify(i, [&, i](const std::any& v) {
      std::lock_guard lk(mu);
      seen.push_back(std::any_cast<int>(v));
      threads.push_back(std::this_thread::get_id());
      if (i == 99) done.set_value();
    }));
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // The last callback sets done while it still holds mu, so taking the lock here waits until it
  // has let go.
  std::lock_guard lk(mu);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  for (auto& t : threads) EXPECT_EQ(t, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(UINotify, FullQueueDropsWithoutWaiting) {
  UINotifier n;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE(n.UINotify(0, [&](const std::any&) {
    entered.set_value();
    gate.wait();
  }));
  // Once the callback has been entered, its pair has left the queue and takes up none of the 256
  // places.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The task is held in the first callback: the queue takes 256 more.
  std::atomic<int> ran{0};
  int accepted = 0;
  // 266 offers are made and each true adds one, so 256 are accepted and 10 refused.
  for (size_t i = 0; i < UINotifier::kQueueSize + 10; ++i) accepted += n.UINotify(1, [&](const std::any&) { ++ran; });
  EXPECT_EQ(accepted, static_cast<int>(UINotifier::kQueueSize));
  release.set_value();
  std::promise<void> last;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The queue stays full until the task takes a pair, so the offer is repeated. This pair is last
  // in line: when it runs, the 256 before it have run.
  while (!n.UINotify(2, [&](const std::any&) { last.set_value(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), static_cast<int>(UINotifier::kQueueSize));
}

TEST(UINotify, NothingRunsAfterClose) {
  UINotifier n;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE(n.UINotify(0, [&](const std::any&) {
    entered.set_value();
    gate.wait();
  }));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<int> ran{0};
  ASSERT_TRUE(n.UINotify(1, [&](const std::any&) { ++ran; }));
  std::thread closer([&] { n.Close(); });
  // Wait until Close has marked the end (offers then fail).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (n.UINotify(3, [](const std::any&) {})) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  release.set_value();
  closer.join();
  EXPECT_FALSE(n.UINotify(2, [&](const std::any&) { ++ran; }));
  // Close joined the task before closer ended, so the count can no longer change.
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace quillora::app
