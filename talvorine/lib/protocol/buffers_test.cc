/*
 * Checks the size ladder and how buffers travel through the pool, telling reuse from fresh storage
 * by comparing data pointers. Each pool test has its own BufferPool, so no test sees another's
 * free buffers.
 */
#include "talvorine/lib/protocol/buffers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace talvorine::protocol {
namespace {

TEST(Buffers, Ladder) {
  const auto& s = StandardBlockSizes();
  EXPECT_EQ(s.size(), 8u);
  EXPECT_EQ(s.front(), 131072u);
  EXPECT_EQ(s.back(), 16777216u);
  EXPECT_TRUE(EmptyBlockHash(131072));
  EXPECT_FALSE(EmptyBlockHash(1000));
}

TEST(Buffers, GetPut) {
  BufferPool p;
  Buffer a = p.Get(100);
  EXPECT_EQ(a.capacity(), 100u);
  p.Put(std::move(a));
  EXPECT_EQ(p.Get(100).capacity(), 100u);  // nothing was kept

  Buffer b = p.Get(2048);
  EXPECT_EQ(b.size(), 2048u);
  EXPECT_EQ(b.capacity(), 131072u);

  Buffer c = p.Get(200000);
  EXPECT_EQ(c.capacity(), 262144u);
  char* storage = c.data();
  p.Put(std::move(c));
  // The 128 KiB list is empty, so the search moves up and finds the 256 KiB storage just returned.
  Buffer d = p.Get(1);
  EXPECT_EQ(d.data(), storage);
  EXPECT_EQ(d.size(), 1u);

  EXPECT_EQ(p.Get(16777216).capacity(), 16777216u);
  Buffer huge = p.Get(16777217);
  EXPECT_EQ(huge.capacity(), 16777217u);
  p.Put(std::move(huge));
  // Capacities below and above the class range are dropped quietly.
  p.Put(Buffer(10, 65536));
  p.Put(Buffer(10, 33554432));
  EXPECT_EQ(p.Get(16777217).capacity(), 16777217u);
}

TEST(Buffers, Upgrade) {
  BufferPool p;
  Buffer a = p.Get(131072);
  std::memcpy(a.data(), "keep", 4);
  char* storage = a.data();
  a = p.Upgrade(std::move(a), 100000);
  EXPECT_EQ(a.data(), storage);
  EXPECT_EQ(std::memcmp(a.data(), "keep", 4), 0);
  EXPECT_EQ(a.size(), 100000u);
  // One byte past the 128 KiB capacity forces a move to the next class.
  a = p.Upgrade(std::move(a), 131073);
  EXPECT_EQ(a.capacity(), 262144u);
}

TEST(BuffersDeathTest, ImpossibleCapacity) {
  BufferPool p;
  // 200000 lies inside the class range but matches no class, so Put stops the process.
  EXPECT_DEATH(p.Put(Buffer(1, 200000)), "bug: tried to put impossible block cap 200000");
}

}  // namespace
}  // namespace talvorine::protocol
