// The package's eight process-wide activity counters and the gauges of
// pooled buffers held by each side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillora::groupconn {

enum class Stat : int {
  kSenderBufferTaken = 0,    // 1: buffers taken from the pool by the sending side
  kSenderBufferFreed,        // 2: buffers returned by the sending side
  kSenderLoopStarted,        // 3: sender process loops started
  kSenderLoopEnded,          // 4: sender process loops ended
  kReceiverBufferTaken,      // 5: buffers taken by the receiving side
  kReceiverBufferFreed,      // 6: buffers returned by the receiving side
  kReceiverLoopStarted,      // 7: receiver read loops started
  kReceiverLoopEnded,        // 8: receiver read loops ended
};
inline constexpr int kStatCount = 8;

void CountStat(Stat s);
uint64_t StatValue(Stat s);

// The eight counters in the order above, each as a decimal number.
std::vector<std::string> GetStats();

// Pooled buffers one side holds now (taken less returned) and the most it
// held since the process started or the last ResetBufferPeaks.
struct BufferGauge {
  int64_t held = 0;
  int64_t peak = 0;
};
BufferGauge SenderBuffers();
BufferGauge ReceiverBuffers();
// Starts both peaks again from what is held now.
void ResetBufferPeaks();

}  // namespace quillora::groupconn
