// The window of chunks ahead of a relayed download's reads, and the choice
// of each new chunk's path: read directly from the sender or fetched
// through the bucket, in cycles that follow the ratio of the two speeds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "chunkrelay/relay/chunk_file.h"

namespace quillora::chunkrelay::relay {

inline constexpr int kDirect = 0;
inline constexpr int kRelay = 1;
inline constexpr int64_t kWindow = 16;

struct Chunker {
  int64_t chunkID = 0;
  int64_t from = 0;
  int assignTo = kDirect;
  AppenderPtr appender;  // the chunk file, once a fetch of the chunk began
};
using ChunkerPtr = std::shared_ptr<Chunker>;

// [direct speed, relay speed], both above 0.
using SpeedSource = std::function<std::array<int64_t, 2>()>;

class ChunkerBalance {
 public:
  // The window of a read starting at byte `start` of a range ending at
  // rangeMax: only whole chunks are ever placed.
  ChunkerBalance(int64_t start, int64_t rangeMax);

  ChunkerPtr Head() const;
  // The chunker of chunk n when the window holds it; rebalances first when
  // fewer than half of the places are used and chunks remain.
  std::pair<ChunkerPtr, bool> readChunk(int64_t n, const SpeedSource& speeds);
  ChunkerPtr Find(int64_t n) const;
  ChunkerPtr PopHead();
  std::vector<ChunkerPtr> All() const;

  void rebalance(const SpeedSource& speeds);
  void useLefts(int64_t count);

  int64_t Size() const { return size_; }
  int64_t assignFrom() const { return assignFrom_; }
  int64_t assignTotal() const { return assignTotal_; }
  int64_t left0() const { return left0_; }
  int64_t left1() const { return left1_; }
  void setLefts(int64_t l0, int64_t l1) { left0_ = l0, left1_ = l1; }

 private:
  void Append(int assignTo);

  std::array<ChunkerPtr, kWindow> chunks_;
  int64_t head_ = 0, tail_ = 0, size_ = 0;
  int64_t assignFrom_, assignTotal_;
  int64_t left0_ = 0, left1_ = 0;
};

}  // namespace quillora::chunkrelay::relay
