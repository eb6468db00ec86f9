// The process-wide pool of 8192-byte buffers that both halves of group
// streams share, with a take and a return per side so that the activity
// counters stay per side, and uncounted ones for the set-up exchange.
#pragma once

#include <cstddef>
#include <utility>

#include "sdkbase/message/pool.h"

namespace quillora::groupconn {

using sdkbase::message::Buffer;
inline constexpr size_t kBufferSize = 8192;

// Each take gives a buffer of exactly 8192 bytes. Returning a buffer of
// any other capacity is a programming error that stops the process.
Buffer TakeSenderBuffer();
void ReturnSenderBuffer(Buffer&& b);
Buffer TakeReceiverBuffer();
void ReturnReceiverBuffer(Buffer&& b);
Buffer TakeSetupBuffer();
void ReturnSetupBuffer(Buffer&& b);

enum class PoolSide { kSender, kReceiver, kSetup };

// A pooled buffer that goes back to its side's pool when it is dropped, so
// that no path can lose one.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  static PooledBuffer Take(PoolSide side);
  PooledBuffer(PooledBuffer&& o) noexcept : side_(o.side_), b_(std::move(o.b_)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      Reset();
      side_ = o.side_;
      b_ = std::move(o.b_);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Reset(); }

  explicit operator bool() const { return b_.capacity() != 0; }
  char* data() { return b_.data(); }
  const char* data() const { return b_.data(); }
  size_t capacity() const { return b_.capacity(); }
  // Returns the buffer to its pool; nothing when empty.
  void Reset();

 private:
  PooledBuffer(PoolSide side, Buffer b) : side_(side), b_(std::move(b)) {}
  PoolSide side_ = PoolSide::kSetup;
  Buffer b_;
};

}  // namespace quillora::groupconn
