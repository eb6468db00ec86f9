/*
 * Checks the block orders through block offsets. Blocks numbers its blocks from 0, and Offsets
 * turns a result back into plain numbers that can be compared with a list. The standard order gets
 * Reverse in place of the random shuffle, which makes its result predictable; the random order is
 * checked by sorting its result.
 */
#include "talvorine/lib/model/blockpullreorderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace talvorine::model {
namespace {

// IDs differ in their first byte alone, so sorting devices means sorting these numbers.
protocol::DeviceID Dev(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  return protocol::DeviceID(b);
}

std::vector<protocol::BlockInfo> Blocks(int n) {
  std::vector<protocol::BlockInfo> out(n);
  for (int i = 0; i < n; i++) out[i].Offset = i;
  return out;
}

std::vector<int64_t> Offsets(const std::vector<protocol::BlockInfo>& bs) {
  std::vector<int64_t> out;
  for (const auto& b : bs) out.push_back(b.Offset);
  return out;
}

// Reverses the chunk positions, so the order after the own chunk is known.
void Reverse(std::vector<int>& v) { std::reverse(v.begin(), v.end()); }

// In the first case the devices sort to 1, 2, 3, so device 2 has position 1. The chunks are 0-3,
// 4-7 and 8-9; its own 4-7 comes first, and the remaining positions 0 and 2, reversed, give 8-9
// and then 0-3. Where a device has no chunk of its own, the reversal covers the whole list.
TEST(StandardBlockPullReorderer, Table) {
  struct Case {
    const char* name;
    uint8_t me;
    std::vector<uint8_t> others;
    int blocks;
    int wantIndex, wantCount;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"10 blocks over 3 devices, middle device", 2, {1, 3}, 10, 1, 3, {4, 5, 6, 7, 8, 9, 0, 1, 2, 3}},
      {"10 blocks over 3 devices, first device", 1, {2, 3}, 10, 0, 3, {0, 1, 2, 3, 8, 9, 4, 5, 6, 7}},
      {"10 blocks over 3 devices, last device", 9, {2, 3}, 10, 2, 3, {8, 9, 4, 5, 6, 7, 0, 1, 2, 3}},
      {"3 blocks over 5 devices, no own chunk", 4, {1, 2, 3, 5}, 3, 3, 5, {2, 1, 0}},
      {"3 blocks over 5 devices, last position", 5, {1, 2, 3, 4}, 3, 4, 5, {2, 1, 0}},
      {"single device: all in order", 7, {}, 4, 0, 1, {0, 1, 2, 3}},
      {"own device listed too: it counts twice", 2, {1, 2}, 6, 1, 3, {2, 3, 4, 5, 0, 1}},
      {"empty list", 2, {1, 3}, 0, 1, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<protocol::DeviceID> others;
    for (uint8_t o : c.others) others.push_back(Dev(o));
    standardBlockPullReorderer r(Dev(c.me), others, Reverse);
    EXPECT_EQ(r.myIndex(), c.wantIndex) << c.name;
    EXPECT_EQ(r.count(), c.wantCount) << c.name;
    EXPECT_EQ(Offsets(r.Reorder(Blocks(c.blocks))), c.want) << c.name;
  }
}

TEST(StandardBlockPullReorderer, SortsByUnsignedBytes) {
  // 0x80 sorts after 0x7f: bytes compare unsigned.
  standardBlockPullReorderer r(Dev(0x80), {Dev(0x7f)}, Reverse);
  EXPECT_EQ(r.myIndex(), 1);
}

TEST(BlockPullReorderer, ByOrderSetting) {
  auto blocks = Blocks(50);
  auto in = newBlockPullReorderer(config::BlockPullOrderInOrder, Dev(1), {Dev(2)});
  EXPECT_EQ(Offsets(in->Reorder(blocks)), Offsets(blocks));
  auto rnd = newBlockPullReorderer(config::BlockPullOrderRandom, Dev(1), {Dev(2)});
  auto shuffled = Offsets(rnd->Reorder(blocks));
  auto sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  // Equal after sorting means that no block was lost or doubled by the shuffle.
  EXPECT_EQ(sorted, Offsets(blocks));
  EXPECT_NE(shuffled, Offsets(blocks)) << "50 blocks kept their order (chance 1/50!)";
  // A value outside the named orders must end in the default branch; the cast confirms the type.
  auto stdr = newBlockPullReorderer(static_cast<config::BlockPullOrder>(42), Dev(2), {Dev(1)});
  ASSERT_NE(dynamic_cast<standardBlockPullReorderer*>(stdr.get()), nullptr);
  // Device at position 1 of 2 starts with the second half.
  EXPECT_EQ(Offsets(stdr->Reorder(Blocks(4))), (std::vector<int64_t>{2, 3, 0, 1}));
}

}  // namespace
}  // namespace talvorine::model
