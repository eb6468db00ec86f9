/*
 * Checks which path new chunks get and where placing stops, then the order kept by the ring of
 * chunk numbers. Most window tests use a range of 1000 chunks so that its end doesn't interfere,
 * and equal speeds, which give a cycle of two direct and two relay chunks.
 */
#include "chunkrelay/relay/balance.h"

#include <gtest/gtest.h>

#include "chunkrelay/relay/circular_queue.h"

namespace quillora::chunkrelay::relay {
namespace {

constexpr int64_t MiB = 1 << 20;

SpeedSource Speeds(int64_t d, int64_t r) {
  return [d, r] { return std::array<int64_t, 2>{d, r}; };
}

// The paths from head to tail; 0 is direct and 1 is relay.
std::vector<int> Assignments(const ChunkerBalance& b) {
  std::vector<int> out;
  for (auto& c : b.All()) out.push_back(c->assignTo);
  return out;
}

TEST(ChunkerBalance, CyclesFollowTheRatioOfTheSpeeds) {
  struct Case {
    int64_t d, r;
    std::vector<int> cycle;  // the first chunks placed into an empty window
  } cases[] = {
      {10, 10, {0, 0, 1, 1}},
      {10, 6, {0, 0, 0, 1, 1}},
      {10, 5, {0, 0, 1}},
      {10, 4, std::vector<int>(16, 0)},  // every new chunk direct
      {10, 15, {0, 0, 1, 1, 1}},
      {10, 25, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    // A new window for each case, since leftover counts would otherwise lead the next cycle.
    ChunkerBalance b(0, 1000 * types::kChunkSize);
    b.rebalance(Speeds(c.d, c.r));
    EXPECT_EQ(Assignments(b), c.cycle) << c.d << " vs " << c.r;
    for (size_t i = 0; i < b.All().size(); ++i) EXPECT_EQ(b.All()[i]->chunkID, static_cast<int64_t>(i));
  }
}

TEST(ChunkerBalance, RebalancesOnlyWhenLessThanHalfFullAndChunksRemain) {
  ChunkerBalance b(0, 1000 * types::kChunkSize);
  auto s = Speeds(MiB, MiB);
  auto [c, rb] = b.readChunk(0, s);
  EXPECT_TRUE(rb);
  ASSERT_TRUE(c);
  // One cycle of 4 per call, although 16 places were free.
  EXPECT_EQ(b.Size(), 4);
  std::tie(c, rb) = b.readChunk(0, s);
  EXPECT_TRUE(rb);
  EXPECT_EQ(b.Size(), 8);
  EXPECT_EQ(Assignments(b), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1}));
  std::tie(c, rb) = b.readChunk(0, s);  // 8 held: not rebalanced
  EXPECT_FALSE(rb);
  EXPECT_EQ(b.Size(), 8);
  b.PopHead();  // 7 held
  // Chunk 0 has left, so the window now starts at 1; 7 is below half of 16 and another cycle of 4
  // goes in.
  std::tie(c, rb) = b.readChunk(1, s);
  EXPECT_TRUE(rb);
  EXPECT_EQ(b.Size(), 11);
  // Outside the window: none.
  EXPECT_FALSE(b.readChunk(0, s).first);
  // Chunks 1 to 11 are held, so 12 is just outside and 11 is the last. With 11 held these calls
  // don't rebalance, and Size() stays put.
  EXPECT_FALSE(b.readChunk(1 + b.Size(), s).first);
  EXPECT_EQ(b.readChunk(b.Size(), s).first->chunkID, b.Size());
}

TEST(ChunkerBalance, AnUnfinishedCycleIsPlacedBeforeANewOne) {
  ChunkerBalance b(0, 1000 * types::kChunkSize);
  // 7 chunkers held, so 9 places free.
  b.setLefts(7, 0);
  b.useLefts(7);
  ASSERT_EQ(b.Size(), 7);
  b.setLefts(1, 2);
  b.rebalance(Speeds(MiB, MiB));
  auto a = Assignments(b);
  // The leftover 0, 1, 1 takes 3 of the 9 free places, then a new cycle takes 4, which makes 14
  // held.
  EXPECT_EQ(std::vector<int>(a.begin() + 7, a.end()), (std::vector<int>{0, 1, 1, 0, 0, 1, 1}));
}

TEST(ChunkerBalance, OnlyWholeChunksOfTheRangeArePlaced) {
  ChunkerBalance b(0, 10 * MiB);
  // Chunks are 4 MiB, so 10 MiB has two whole ones and a 2 MiB rest that is left out.
  EXPECT_EQ(b.assignTotal(), 2);
  b.rebalance(Speeds(MiB, MiB));
  EXPECT_EQ(b.Size(), 2);
  EXPECT_EQ(b.assignFrom(), 2);
  // An unfinished cycle near the end stops at the last whole chunk too.
  ChunkerBalance e(0, 5 * types::kChunkSize);
  e.setLefts(3, 0);
  e.useLefts(3);
  // Chunks 0 to 2 are placed; of the four relay chunks still due, 3 and 4 fit before the end.
  e.setLefts(0, 4);
  e.rebalance(Speeds(MiB, MiB));
  EXPECT_EQ(e.assignFrom(), 5);
  for (auto& c : e.All()) EXPECT_LT(c->chunkID, 5);
  // A window made for a later offset starts at its chunk.
  ChunkerBalance later(6 * types::kChunkSize + 5, 100 * types::kChunkSize);
  later.rebalance(Speeds(MiB, MiB));
  EXPECT_EQ(later.Head()->chunkID, 6);
  // The chunker begins at the chunk's start, not at the read's offset 5 bytes in.
  EXPECT_EQ(later.Head()->from, 6 * types::kChunkSize);
}

TEST(CircularQueue, DropsWhenFullAndKeepsArrivalOrderAcrossTheWrap) {
  CircularQueue q(32);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.Enqueue(i));
  EXPECT_TRUE(q.IsFull());
  EXPECT_FALSE(q.Enqueue(99));
  EXPECT_EQ(q.Size(), 32u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(q.Dequeue(), std::make_pair(int64_t{i}, true));
  // 12 values remain after the 20 taken, and 18 more make 30. The ring has 32 slots, so these
  // writes go round to the front.
  for (int i = 32; i < 50; ++i) ASSERT_TRUE(q.Enqueue(i));
  auto all = q.GetDatas();
  ASSERT_EQ(all.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(all[i], 20 + i);
  EXPECT_EQ(q.Head(), std::make_pair(int64_t{20}, true));
  while (!q.IsEmpty()) q.Dequeue();
  // The flag tells an empty queue from a queued 0.
  EXPECT_EQ(q.Dequeue(), std::make_pair(int64_t{0}, false));
  EXPECT_TRUE(q.GetDatas().empty());
}

}  // namespace
}  // namespace quillora::chunkrelay::relay
