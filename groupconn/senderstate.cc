/*
 * Holds the sending half's bookkeeping between queued payloads and the member writers. Payloads
 * enter through queuePayload, are numbered into a ring and assigned to a member, and leave through
 * readFrames in batches that share the buffer with the ring. Acknowledgements then free payloads,
 * advance the ring and reopen the window. The code relies on sequence seq_ - 1 sitting just before
 * frameEnd_ and on slots being freed only from the old end.
 */
#include "groupconn/senderstate.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "groupconn/frame.h"
#include "groupconn/log.h"

namespace quillora::groupconn {

using namespace std::chrono_literals;

namespace {

constexpr size_t kInitialRing = 64;
constexpr base::Duration kFirstCheck = 4s;
constexpr base::Duration kFirstPause = 4s;

// Member masks are 32 bits wide, so i must lie in 0..31; a larger shift is undefined.
uint32_t bit(int i) { return 1u << i; }

}  // namespace

senderState::senderState(int connectionSize, int64_t maxBucket, int fastResentCount,
                         base::Duration fastResentTimeout, Rand& ran, senderHooks& hooks)
    : n_(connectionSize),
      maxBucket_(maxBucket),
      needFastResentCount_(fastResentCount),
      fastSentTimeout_(fastResentTimeout),
      ran_(ran),
      hooks_(hooks),
      conns_(static_cast<size_t>(connectionSize)),
      sentFrames_(kInitialRing) {
  for (int i = 0; i < n_; i++) {
    memberSched& m = conns_[static_cast<size_t>(i)];
    m.nextCheckDur = kFirstCheck;
    if (i > 0) {
      // Standby members start unconnected and, once up, prove their speed
      // from the zero-speed state.
      m.markClosed = true;
      m.speedZero = speedZeroState{};
      m.speedZero->invalidBoostDur = kFirstPause;
    }
  }
  // Sized here so that fast(i) can be indexed before the first acknowledgement arrives.
  ackInfo_.fastStates.assign(static_cast<size_t>(n_), false);
}

// Counts back from frameEnd_, the slot that seq_ will take. With 64 slots, frameEnd_ 2 and seq_
// 67, sequence 64 gives (2 + 64 - 3) % 64 = 63. Adding len first keeps the dividend from going
// negative when the ring has wrapped.
size_t senderState::slotOf(int64_t s) const {
  int64_t len = static_cast<int64_t>(sentFrames_.size());
  return static_cast<size_t>((static_cast<int64_t>(frameEnd_) + len + s - seq_) % len);
}

void senderState::queuePayload(PooledBuffer buf, uint32_t len, base::TimePoint now) {
  writeBucket_ -= len;
  if (len == kCloseNoticeBytes.size() && std::memcmp(buf.data(), kCloseNoticeBytes.data(), len) == 0) {
    // Written before the first acknowledgement (ack echo 0) these bytes
    // would read as the close notice: they go as 7 bytes and 1 byte.
    PooledBuffer last = PooledBuffer::Take(PoolSide::kSender);
    last.data()[0] = buf.data()[len - 1];
    putFrame(std::move(buf), len - 1, now);
    putFrame(std::move(last), 1, now);
    return;
  }
  putFrame(std::move(buf), len, now);
}

void senderState::putFrame(PooledBuffer buf, uint32_t len, base::TimePoint now) {
  // Doubles while one slot is still free, so 64 slots hold at most 63 frames. Live frames move to
  // index 0 onward in order, which keeps slotOf valid with the new length.
  if (sentFrames_.size() == frameSize_ + 1) {
    std::vector<frame> ring(sentFrames_.size() * 2);
    for (size_t i = 0; i < frameSize_; i++) ring[i] = std::move(sentFrames_[(frameStart_ + i) % sentFrames_.size()]);
    sentFrames_ = std::move(ring);
    frameStart_ = 0;
    frameEnd_ = frameSize_;
  }
  auto payload = std::make_shared<framePayload>();
  payload->buf = std::move(buf);
  payload->len = len;
  frame& f = sentFrames_[frameEnd_];
  f = frame{};
  f.seq = seq_;
  f.data = std::move(payload);
  f.expectConnId = expectConnId(seq_, now);
  int id = f.expectConnId;
  frameSize_++;
  seq_++;
  frameEnd_ = (frameEnd_ + 1) % sentFrames_.size();
  // Comes last, once the frame is in the ring and seq_ has moved past it, so the hooks see
  // finished state.
  if (hooks_.notify(id)) hooks_.notifyPending(id, now);
}

// Returns the length only the first time. A frame may be acknowledged by its member and later
// cumulatively, and its bytes must be credited to the window once.
int64_t senderState::ackFrame(frame& f) {
  int64_t n = 0;
  if (!f.acked) {
    f.acked = true;
    n = f.data ? f.data->len : 0;
  }
  f.data.reset();  // back to the pool unless a writer still holds it
  return n;
}

bool senderState::processAck(const GroupConnAckMessage& m, base::TimePoint now) {
  // Rejects acknowledgements of frames not yet queued, or with the wrong number of members, before
  // any state changes.
  if (static_cast<int64_t>(m.AckSeq) >= seq_ || m.ConnAckSeqs.size() != static_cast<size_t>(n_) ||
      m.Speeds.size() != static_cast<size_t>(n_)) {
    return false;
  }
  lastReceiverSentSeq_ = std::max(lastReceiverSentSeq_, m.Seq);
  int64_t released = 0;
  const int64_t ackSeq = m.AckSeq;
  // An old or repeated AckSeq skips this part, but the per-member reports below are still applied.
  if (ackSeq > lastRecvSeq_) {
    for (int64_t s = lastRecvSeq_ + 1; s <= ackSeq; s++) {
      released += ackFrame(slot(s));
      frameSize_--;
    }
    frameStart_ = (frameStart_ + static_cast<size_t>(ackSeq - lastRecvSeq_)) % sentFrames_.size();
    lastRecvSeq_ = ackSeq;
  }
  for (int i = 0; i < n_; i++) {
    conns_[static_cast<size_t>(i)].recvSpeed = m.Speeds[static_cast<size_t>(i)];
    doAck(i, m.ConnAckSeqs[static_cast<size_t>(i)], released);
  }
  // Runs after the new speeds are stored and before updateWindow, which reads ackInfo_.totalSpeed.
  balance(now);
  updateWindow(released);
  return true;
}

// Frees payloads that arrived ahead of a gap. Their slots stay in the ring until the cumulative
// acknowledgement passes them, so frameSize_ is unchanged. With lastRecvSeq_ 10, connAckSeq 8, a
// report of 14 and seq_ 13, it scans 11 and 12.
void senderState::doAck(int i, uint32_t a, int64_t& released) {
  memberSched& m = conns_[static_cast<size_t>(i)];
  const int64_t to = a;
  if (lastRecvSeq_ >= to) {
    m.connAckSeq = to;
    return;
  }
  if (m.connAckSeq >= to) return;
  // Frames this member carried up to what it reports have arrived; the
  // report may run past the frames that exist.
  for (int64_t s = std::max(m.connAckSeq, lastRecvSeq_ + 1); s <= std::min(to, seq_ - 1); s++) {
    frame& f = slot(s);
    if (f.sent && !f.acked && (f.sentConns & bit(i)) != 0) released += ackFrame(f);
  }
  m.connAckSeq = to;
}

// Keeps initBucket_ - writeBucket_ equal to the unacknowledged bytes. If the capacity drops from
// 1000000 to 524288 with 100000 free, writeBucket_ becomes -375712; the shortfall goes back into
// capacity, leaving 900000 and a bucket of 0.
void senderState::updateWindow(int64_t released) {
  ackedBytes_ += released;
  writeBucket_ += released;
  const int64_t total = static_cast<int64_t>(ackInfo_.totalSpeed);
  int64_t capacity = maxBucket_ < total ? maxBucket_ : std::max(total, kInitialBucket);
  writeBucket_ += capacity - initBucket_;
  if (writeBucket_ < 0) {
    capacity -= writeBucket_;
    writeBucket_ = 0;
  }
  initBucket_ = capacity;
}

void senderState::connectionState(int connId, bool connected, base::TimePoint now) {
  (void)now;
  memberSched& m = conns_[static_cast<size_t>(connId)];
  m.recvSpeed = 0;
  m.sentSeqUtil = 0;
  m.nextCheckDur = kFirstCheck;
  if (!connected) {
    // Member 0 carries the stream's fate and is never marked closed.
    if (connId != 0) m.markClosed = true;
    return;
  }
  m.markClosed = false;
  m.lastCheck = base::TimePoint{};
  m.expectRadio = 0;
  m.nextBoostSeq = 0;
  m.fastRetry = fastRetryRange{};
  m.readCount = 1;
  m.speedZero = speedZeroState{};
  m.speedZero->invalidBoostDur = kFirstPause;
  // Skips what has been acknowledged either way. With lastRecvSeq_ 10, connAckSeq 12 and
  // sentSeqPos 20, frames 13 to 19 are looked at again.
  const int64_t from = std::max(lastRecvSeq_, m.connAckSeq) + 1;
  const int64_t to = std::max(m.sentSeqPos, m.maxExpectSeq);
  m.speedZero->retrySeqTo = to;
  if (from >= to) {
    m.sentSeqPos = from;
    m.speedZero->retrySeqTo = from;
    return;
  }
  m.sentSeqPos = from;
  // What only this member carried is sent again; what others carried too
  // no longer counts as carried by it.
  for (int64_t s = from; s < std::min(to, seq_); s++) {
    frame& f = slot(s);
    if (f.expectConnId != connId || f.acked) continue;
    if (f.sentConns == bit(connId)) {
      f.sent = false;
      f.sentConns = 0;
      // Back to -1 so that handOut can record a new first carrier.
      f.firstSentConnId = -1;
    } else {
      f.sentConns &= ~bit(connId);
    }
  }
  hooks_.notify(connId);
}

void senderState::handOut(frame& f, int m, bool firstSend, frameBatch& out) {
  f.sent = true;
  f.sentConns |= bit(m);
  if (firstSend && f.firstSentConnId == -1) f.firstSentConnId = m;
  out.push_back(sentFrame{static_cast<uint32_t>(f.seq), f.data});
}

frameBatch senderState::readFrames(int connId, base::TimePoint now, uint32_t* ackEcho) {
  *ackEcho = lastReceiverSentSeq_;
  frameBatch out;
  if (frameSize_ == 0) return out;
  if (conns_[static_cast<size_t>(connId)].speedZero) {
    readFrameInZeroSpeedState(connId, now, out);
    return out;
  }
  // Balanced reading is tried only when the fast pass yields nothing; zero-speed members never
  // reach either.
  readFrameInFastState(connId, out);
  if (out.empty()) readFrameInStateBalance(connId, now, out);
  return out;
}

size_t senderState::releaseFrames() {
  size_t returned = 0;
  for (auto& f : sentFrames_) {
    // A count of 1 means no writer shares the payload, so the reset below returns its buffer at
    // once.
    if (f.data && f.data.use_count() == 1) returned++;
    f.data.reset();
  }
  frameSize_ = 0;
  frameStart_ = frameEnd_;
  return returned;
}

}  // namespace quillora::groupconn
