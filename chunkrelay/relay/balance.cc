/*
 * Keeps a ring of up to 16 consecutive chunks and decides for each whether it is read directly or
 * through the bucket. readChunk tops the ring up through rebalance when it runs low, and PopHead
 * lets the oldest go. Counts of a cycle that did not fit stay in left0_ and left1_ and are placed
 * first next time.
 */
#include "chunkrelay/relay/balance.h"

#include <algorithm>

namespace quillora::chunkrelay::relay {

// assignTotal_ is exclusive: the chunk holding rangeMax is not placed.
ChunkerBalance::ChunkerBalance(int64_t start, int64_t rangeMax)
    : assignFrom_(types::ChunkOf(start)), assignTotal_(types::ChunkOf(rangeMax)) {}

ChunkerPtr ChunkerBalance::Head() const { return size_ > 0 ? chunks_[head_] : nullptr; }

ChunkerPtr ChunkerBalance::Find(int64_t n) const {
  if (size_ == 0) return nullptr;
  int64_t first = chunks_[head_]->chunkID;
  if (n < first || n >= first + size_) return nullptr;
  // Works because held numbers have no gaps: with head_ 14 holding chunk 30, chunk 33 is in slot
  // (14 + 3) % 16 = 1.
  return chunks_[(head_ + n - first) % kWindow];
}

// The flag says that rebalance ran, not that it placed anything; the chunk may be null either way.
std::pair<ChunkerPtr, bool> ChunkerBalance::readChunk(int64_t n, const SpeedSource& speeds) {
  bool rebalanced = false;
  if (size_ < kWindow / 2 && assignFrom_ < assignTotal_) {
    rebalance(speeds);
    rebalanced = true;
  }
  return {Find(n), rebalanced};
}

ChunkerPtr ChunkerBalance::PopHead() {
  if (size_ == 0) return nullptr;
  ChunkerPtr c = std::move(chunks_[head_]);
  head_ = (head_ + 1) % kWindow;
  --size_;
  return c;
}

std::vector<ChunkerPtr> ChunkerBalance::All() const {
  std::vector<ChunkerPtr> out;
  for (int64_t i = 0; i < size_; ++i) out.push_back(chunks_[(head_ + i) % kWindow]);
  return out;
}

// Needs a free place: on a full ring it would overwrite the head.
void ChunkerBalance::Append(int assignTo) {
  auto c = std::make_shared<Chunker>();
  c->chunkID = assignFrom_;
  c->from = types::ChunkStart(assignFrom_);
  c->assignTo = assignTo;
  chunks_[tail_] = std::move(c);
  tail_ = (tail_ + 1) % kWindow;
  ++size_;
  ++assignFrom_;
}

void ChunkerBalance::useLefts(int64_t count) {
  // Chunks at or past assignTotal are not whole: an unfinished cycle near
  // the end of the range stops there.
  int64_t i = 0;
  // Both loops share i, so count limits direct and relay chunks together.
  for (; left0_ > 0 && i < count && assignFrom_ < assignTotal_; ++i, --left0_) Append(kDirect);
  for (; left1_ > 0 && i < count && assignFrom_ < assignTotal_; ++i, --left1_) Append(kRelay);
}

void ChunkerBalance::rebalance(const SpeedSource& speeds) {
  int64_t freePlaces = kWindow - size_;
  const int64_t remaining = assignTotal_ - assignFrom_;
  if (left0_ > 0 || left1_ > 0) {
    useLefts(freePlaces);
    freePlaces = kWindow - size_;
    if (freePlaces == 0) return;
  }
  auto [d, r] = speeds();
  int64_t n = std::min(freePlaces, remaining);
  // Integer halves: for d = 10, a relay speed of 4 sends everything direct, while 5 still gets a
  // cycle.
  if (r > 0 && r < d / 2) {
    for (int64_t i = 0; i < n && assignFrom_ < assignTotal_; ++i) Append(kDirect);
    return;
  }
  if (d <= 0 || r <= 0) return;
  if (r < d) {
    int64_t q = d / r;
    // When the quotient rounds to 1, doubling keeps more of the ratio: 10 to 6 gives 20 / 6 = 3
    // direct and 2 relay, where 10 to 5 gives 2 and 1.
    if (q == 1) {
      left0_ = 2 * d / r, left1_ = 2;
    } else {
      left0_ = q, left1_ = 1;
    }
  } else {
    int64_t q = r / d;
    if (q == 1) {
      left0_ = 2, left1_ = 2 * r / d;
    } else {
      left0_ = 1, left1_ = q;
    }
  }
  useLefts(n);
}

}  // namespace quillora::chunkrelay::relay
