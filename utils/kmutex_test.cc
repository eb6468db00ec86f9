/*
 * Checks per-key exclusion across threads, first with direct locks, then through locker objects.
 */
#include "utils/kmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillora::utils {
namespace {

TEST(Kmutex, DifferentKeysProceedSameKeyWaits) {
  Kmutex<> km;
  km.Lock("a");
  km.Lock("b");  // a different key does not wait
  std::atomic<bool> got{false};
  std::thread t([&] {
    km.Lock("a");
    got = true;
    km.Unlock("a");
  });
  km.Unlock("b");
  // Holds whether or not t has started: "a" is still held, and releasing "b" must not let it in.
  EXPECT_FALSE(got);
  km.Unlock("a");
  t.join();
  EXPECT_TRUE(got);
}

TEST(Kmutex, LockerSerialisesOneKey) {
  Kmutex<> km;
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // Each thread has its own locker; exclusion comes from the shared km, and without it the
      // plain counter could lose increments.
      auto l = km.Locker("k");
      for (int j = 0; j < 1000; ++j) {
        std::lock_guard g(l);
        ++counter;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 4000);
  km.Unlock("never-held");  // only wakes waiters
}

}  // namespace
}  // namespace quillora::utils
