/*
 * Counts activity in process-wide atomics that callers can raise without a lock. Taking a buffer
 * also works out how many that side holds now, takes less returns, and lifts the side's peak to
 * it. The gauges read the same counters again, so a held count and its peak are separate loads and
 * not one snapshot.
 */
#include "groupconn/stats.h"

#include <atomic>

namespace quillora::groupconn {
namespace {

std::atomic<uint64_t> counters[kStatCount];
std::atomic<int64_t> sender_peak{0};
std::atomic<int64_t> receiver_peak{0};

int64_t Held(Stat taken, Stat freed) {
  // Read the returns first, so a concurrent take/return pair never shows
  // as a negative count.
  int64_t f = static_cast<int64_t>(counters[static_cast<int>(freed)].load());
  int64_t t = static_cast<int64_t>(counters[static_cast<int>(taken)].load());
  return t - f;
}

// A failed exchange reloads p, so the loop ends once v is stored or another thread has set a peak
// at least as high: after a 7 is stored, a late 6 changes nothing.
void RaisePeak(std::atomic<int64_t>& peak, int64_t v) {
  int64_t p = peak.load(std::memory_order_relaxed);
  while (v > p && !peak.compare_exchange_weak(p, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void CountStat(Stat s) {
  counters[static_cast<int>(s)].fetch_add(1);
  if (s == Stat::kSenderBufferTaken) RaisePeak(sender_peak, Held(Stat::kSenderBufferTaken, Stat::kSenderBufferFreed));
  if (s == Stat::kReceiverBufferTaken) {
    RaisePeak(receiver_peak, Held(Stat::kReceiverBufferTaken, Stat::kReceiverBufferFreed));
  }
}

uint64_t StatValue(Stat s) { return counters[static_cast<int>(s)].load(); }

std::vector<std::string> GetStats() {
  std::vector<std::string> out;
  out.reserve(kStatCount);
  for (auto& c : counters) out.push_back(std::to_string(c.load()));
  return out;
}

BufferGauge SenderBuffers() {
  return {Held(Stat::kSenderBufferTaken, Stat::kSenderBufferFreed), sender_peak.load()};
}

BufferGauge ReceiverBuffers() {
  return {Held(Stat::kReceiverBufferTaken, Stat::kReceiverBufferFreed), receiver_peak.load()};
}

void ResetBufferPeaks() {
  sender_peak.store(Held(Stat::kSenderBufferTaken, Stat::kSenderBufferFreed));
  receiver_peak.store(Held(Stat::kReceiverBufferTaken, Stat::kReceiverBufferFreed));
}

}  // namespace quillora::groupconn
