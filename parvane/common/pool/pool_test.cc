/*
 * Checks the allocator's rounding, its refusal of foreign capacities, the reuse of returned
 * storage and exclusive ownership under concurrent use. Each test that allocates makes its own
 * Allocator, so no free list carries over from another test.
 */
#include "parvane/common/pool/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace parvane::pool {
namespace {

TEST(Pool, GetSizes) {
  struct Case {
    size_t ask, len, cap;
  } cases[] = {
      {1, 1, 1},         {2, 2, 2},         {3, 3, 4},          {1024, 1024, 1024},
      {1025, 1025, 2048}, {1504, 1504, 2048}, {20480, 20480, 32768}, {65536, 65536, 65536},
      {65537, 0, 0},     {0, 0, 0},
  };
  Allocator a;
  for (const auto& c : cases) {
    Buffer b = a.Get(c.ask);
    EXPECT_EQ(b.size(), c.len) << c.ask;
    EXPECT_EQ(b.capacity(), c.cap) << c.ask;
    if (c.cap > 0) {
      // The whole capacity is writable storage.
      b.data()[c.cap - 1] = 'x';
    }
  }
}

TEST(Pool, PutChecksCapacityAndRecycles) {
  Allocator a;
  auto bad = a.Put(Buffer(10, 1500));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "allocator Put() incorrect buffer size");
  EXPECT_FALSE(a.Put(Buffer()));
  // 131072 is a power of two but lies above the 65536 limit, so this covers a different condition
  // from the 1500 case.
  EXPECT_FALSE(a.Put(Buffer(0, 131072)));

  Buffer b(10, 2048);
  const char* storage = b.data();
  ASSERT_TRUE(a.Put(std::move(b)));
  Buffer again = a.Get(2000);
  // 2000 rounds up to 2048, the class b went back to, so the same storage must return with the new
  // length.
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 2000u);
  EXPECT_EQ(again.capacity(), 2048u);
}

TEST(Pool, Msb) {
  EXPECT_EQ(msb(1), 0);
  EXPECT_EQ(msb(1024), 10);
  EXPECT_EQ(msb(1025), 10);
  EXPECT_EQ(msb(65536), 16);
}

TEST(Pool, ManyTasks) {
  // Every taker owns its buffer until it puts it back: no two tasks see the
  // same storage at once.
  Allocator a;
  std::vector<std::thread> ts;
  std::atomic<int> clashes{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Buffer b = a.Get(1500);
        // Each task writes its own number; the yield then gives the others a chance to overwrite
        // it if storage were shared.
        std::fill(b.data(), b.data() + b.size(), static_cast<char>(t));
        std::this_thread::yield();
        for (size_t k = 0; k < b.size(); ++k) {
          if (b.data()[k] != static_cast<char>(t)) {
            clashes++;
            break;
          }
        }
        ASSERT_TRUE(a.Put(std::move(b)));
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
}  // namespace parvane::pool
