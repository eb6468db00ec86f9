/*
 * Draws buffers from one shared pool and counts takes and returns per side; PooledBuffer remembers
 * its side so that Reset picks the matching return.
 */
#include "groupconn/pool.h"

#include <cstdlib>

#include "groupconn/log.h"
#include "groupconn/stats.h"

namespace quillora::groupconn {
namespace {

Buffer Take() {
  Buffer b = sdkbase::message::Get8192();
  // Sized in full so that holders can write through data() up to 8192 bytes.
  b.resize(kBufferSize);
  return b;
}

void Return(Buffer&& b) {
  // A buffer that was reallocated, say to 16384 bytes, stops the process here before it can enter
  // the pool.
  if (b.capacity() != kBufferSize) {
    Log().Warnln("groupconn: buffer of capacity", b.capacity(), "returned to the 8192-byte pool");
    std::abort();
  }
  sdkbase::message::Put(std::move(b));
}

}  // namespace

Buffer TakeSenderBuffer() {
  CountStat(Stat::kSenderBufferTaken);
  return Take();
}

void ReturnSenderBuffer(Buffer&& b) {
  Return(std::move(b));
  // Reached only once Return has accepted the buffer.
  CountStat(Stat::kSenderBufferFreed);
}

Buffer TakeReceiverBuffer() {
  CountStat(Stat::kReceiverBufferTaken);
  return Take();
}

void ReturnReceiverBuffer(Buffer&& b) {
  Return(std::move(b));
  CountStat(Stat::kReceiverBufferFreed);
}

Buffer TakeSetupBuffer() { return Take(); }

void ReturnSetupBuffer(Buffer&& b) { Return(std::move(b)); }

PooledBuffer PooledBuffer::Take(PoolSide side) {
  switch (side) {
    case PoolSide::kSender: return PooledBuffer(side, TakeSenderBuffer());
    case PoolSide::kReceiver: return PooledBuffer(side, TakeReceiverBuffer());
    case PoolSide::kSetup: break;
  }
  return PooledBuffer(side, TakeSetupBuffer());
}

void PooledBuffer::Reset() {
  if (b_.capacity() == 0) return;
  switch (side_) {
    case PoolSide::kSender: ReturnSenderBuffer(std::move(b_)); break;
    case PoolSide::kReceiver: ReturnReceiverBuffer(std::move(b_)); break;
    case PoolSide::kSetup: ReturnSetupBuffer(std::move(b_)); break;
  }
  // Back to zero capacity, so a later Reset or the destructor does not return it twice.
  b_ = Buffer();
}

}  // namespace quillora::groupconn
