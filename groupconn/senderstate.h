// What a group stream's sending half keeps on its process task, and only
// there: the ring of frames not yet acknowledged, the flow-control window,
// the acknowledgement state and every member's scheduling state, with the
// policy that chooses the member of each new frame, classifies the members
// from the speeds the receiver reports (balanced, fast, slow-acknowledging,
// zero-speed) and plans resends and clones. Nothing here locks or waits;
// it reaches the rest of the sender through senderHooks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groupconn/pool.h"
#include "groupconn/rand.h"
#include "lib/base/clock.h"
#include "sdkbase/message/groupconn.qpb.h"

namespace quillora::groupconn {

using sdkbase::message::GroupConnAckMessage;

inline constexpr int64_t kInitialBucket = 524288;  // the window before the first acknowledgement
inline constexpr int kMaxReadCount = 8;            // most frames per writer request
inline constexpr int64_t kShareScale = 2048;       // shares are in 2048ths
inline constexpr int64_t kZeroSpeedShare = 128;    // a share below this is zero-speed
inline constexpr int kCloneProbes = 16;            // frames a zero-speed member gets before it pauses
inline constexpr int kTailFrames = 8;              // "the fast members are within 8 frames of seq"

// A frame's payload: a pooled buffer cut to the payload length. The ring
// and the member writers that hold a copy of the frame share it; the
// buffer goes back to the pool when the last of them lets go.
struct framePayload {
  PooledBuffer buf;
  uint32_t len = 0;
  std::string_view view() const { return {buf.data(), len}; }
};
using payloadPtr = std::shared_ptr<const framePayload>;

// A frame handed to a member writer.
struct sentFrame {
  uint32_t seq = 0;
  payloadPtr data;
};
using frameBatch = std::vector<sentFrame>;

// One ring slot.
struct frame {
  int64_t seq = 0;
  payloadPtr data;           // none once acknowledged
  int expectConnId = 0;      // member chosen when the frame was queued
  int firstSentConnId = -1;  // first member that carried it
  uint32_t sentConns = 0;    // members that carried it
  int retryConnId = -1;      // fast member chosen to resend it
  bool sent = false;
  bool acked = false;
};

// Zero-speed state: the member sends its own earlier frames, then clones
// of the fastest member's frames within 2 s windows, pausing after 16.
struct speedZeroState {
  int64_t retrySeqTo = 0;  // end (exclusive) of its own old frames it may still send
  int64_t sentCount = 0;   // frames handed out while zero-speed; never decreases
  int64_t cloneSeqFrom = 0;
  base::TimePoint cloneTimeoutAt{};
  base::TimePoint invalidBoostTime{};  // no clones before this
  base::Duration invalidBoostDur{};    // length of the next pause
};

struct slowAckState {
  bool actived = false;
  bool writerFinished = false;  // resend everything outstanding at once
  int64_t fasterSeq = 0;        // fasterSeq when the last batch was planned
  int64_t retryCount = 0;       // size of the last batch
  int64_t retryTo = 0;          // end (exclusive) of the frames planned so far
  uint32_t retryMask = 0;       // fast members when the last batch was planned; 0: none planned
};

struct fastRetryRange {
  int64_t retryPos = 0;  // next sequence to scan
  int64_t retryEnd = 0;  // end, exclusive
};

// The part of a member that the process task alone reads and writes.
struct memberSched {
  bool markClosed = false;  // no live connection
  int64_t connAckSeq = 1;   // highest sequence the receiver reported for this member
  int64_t sentSeqPos = 1;   // next sequence this member scans for its frames
  int64_t maxExpectSeq = 0;
  base::TimePoint lastCheck{};  // no reconnection check before this
  base::Duration nextCheckDur{};
  uint32_t recvSpeed = 0;
  int readCount = 1;
  int64_t sentSeqUtil = 0;  // slow-acknowledging: new frames below it avoid this member
  int64_t expectRadio = 0;
  int64_t nextBoostSeq = 0;
  std::optional<speedZeroState> speedZero;
  fastRetryRange fastRetry;
  slowAckState slowState;
};

struct balanceItem {
  int64_t from = 0, end = 0;  // range within 0..2048
  int max = 0;                // longest run of consecutive choices
  int connId = 0;
};

struct balanceSel {
  int connId = -1;
  int count = 0;
};

struct senderBalance {
  std::vector<balanceItem> items;
  balanceSel sel;
  std::vector<balanceItem> grabItems;
  int64_t maxSentSeqUtil = 0;
};

struct senderAckInfo {
  int validConns = 0;
  uint64_t totalSpeed = 0;
  uint64_t avgSpeed = 0;  // the fast threshold
  std::vector<bool> fastStates;
  uint32_t fasterMask = 0;
  std::vector<int> fasters;
  int64_t fasterSeq = -1;
  int fasterConnId = -1;
  int64_t fasterMax = -1;
  int maxConnId = -1;
  int minConnId = -1;
  bool writerFinished = false;
  std::vector<balanceItem> fasterItems;
  int64_t fasterSpace = 0;
};

class senderHooks {
 public:
  virtual ~senderHooks() = default;
  // Posts member connId's notify signal without waiting; true when one was
  // pending already.
  virtual bool notify(int connId) = 0;
  // A new frame's member still had a signal pending: its writer may be gone.
  virtual void notifyPending(int connId, base::TimePoint now) = 0;
  // (Re)starts the fast-resend timer.
  virtual void armFastResend(base::Duration d) = 0;
};

class senderState {
 public:
  senderState(int connectionSize, int64_t maxBucket, int fastResentCount, base::Duration fastResentTimeout,
              Rand& ran, senderHooks& hooks);

  int size() const { return n_; }

  // ---- Frames and the window ----
  // Whether a payload of len bytes fits the window now.
  bool fits(size_t len) const { return static_cast<int64_t>(len) <= writeBucket_; }
  // Takes len bytes off the window and queues the payload (1 to 8192
  // bytes) as a frame, notifying its member. A payload that is exactly
  // the close notice's eight bytes goes as two frames of 7 and 1 bytes, so
  // that data never reads as the end of the stream.
  void queuePayload(PooledBuffer buf, uint32_t len, base::TimePoint now);

  // ---- Acknowledgements ----
  // Processes one acknowledgement; false when it was ignored as a whole.
  bool processAck(const GroupConnAckMessage& m, base::TimePoint now);

  // ---- Members ----
  // A member connection came up or went down (its generation was checked).
  void connectionState(int connId, bool connected, base::TimePoint now);
  // Frames for member connId's writer, and the ack echo to write with them.
  frameBatch readFrames(int connId, base::TimePoint now, uint32_t* ackEcho);

  // ---- Policy ----
  int expectConnId(int64_t seq, base::TimePoint now);
  void balance(base::TimePoint now);
  void fastResendTimer(base::TimePoint now);

  // Drops every frame of the ring; answers how many payloads went back to
  // the pool at once (the others go back when their writers let go).
  size_t releaseFrames();

  // ---- Read access ----
  int64_t seq() const { return seq_; }
  int64_t lastRecvSeq() const { return lastRecvSeq_; }
  size_t frameSize() const { return frameSize_; }
  int64_t writeBucket() const { return writeBucket_; }
  int64_t initBucket() const { return initBucket_; }
  uint32_t lastReceiverSentSeq() const { return lastReceiverSentSeq_; }
  // Payload bytes acknowledged so far, cumulatively or per member.
  int64_t ackedBytes() const { return ackedBytes_; }
  int cloneFasterId() const { return cloneFasterId_; }
  int64_t fastSentFrom() const { return fastSentFrom_; }
  memberSched& member(int i) { return conns_[static_cast<size_t>(i)]; }
  const memberSched& member(int i) const { return conns_[static_cast<size_t>(i)]; }
  const senderAckInfo& ackInfo() const { return ackInfo_; }
  const senderBalance& table() const { return balanceSent_; }
  // The slot of sequence s, which must lie in lastRecvSeq+1 .. seq-1.
  const frame& frameAt(int64_t s) const { return sentFrames_[slotOf(s)]; }
  // The table and the classification as text, for logs.
  std::string describe() const;

 private:
  size_t slotOf(int64_t s) const;
  frame& slot(int64_t s) { return sentFrames_[slotOf(s)]; }
  void putFrame(PooledBuffer buf, uint32_t len, base::TimePoint now);
  // Marks a frame acknowledged and lets go of its payload; its length.
  int64_t ackFrame(frame& f);
  void doAck(int i, uint32_t a, int64_t& released);
  void updateWindow(int64_t released);
  void handOut(frame& f, int m, bool firstSend, frameBatch& out);
  bool fast(int i) const { return ackInfo_.fastStates[static_cast<size_t>(i)]; }

  // The policy (schedule.cc).
  void zeroSpeedUpdate(base::TimePoint now);
  void readAckInfo(base::TimePoint now);
  void reBalance();
  void buildFasterItems();
  void processRetry(base::TimePoint now);
  int64_t processSlowAckState(int m);
  int64_t processZeroSpeedBlocked(int m);
  int64_t blockedEnd(const memberSched& m) const;
  void assignResenders(int m, int64_t from, int64_t to);
  int chooseResender();
  int findRand2(const std::vector<balanceItem>& items, int64_t size);
  void readFrameInFastState(int m, frameBatch& out);
  void readFrameInStateBalance(int m, base::TimePoint now, frameBatch& out);
  void readFrameInZeroSpeedState(int m, base::TimePoint now, frameBatch& out);

  const int n_;
  const int64_t maxBucket_;
  const int64_t needFastResentCount_;
  const base::Duration fastSentTimeout_;
  Rand& ran_;
  senderHooks& hooks_;

  std::vector<memberSched> conns_;
  std::vector<frame> sentFrames_;
  size_t frameStart_ = 0, frameEnd_ = 0, frameSize_ = 0;
  int64_t seq_ = 1;
  int64_t lastRecvSeq_ = 0;
  uint32_t lastReceiverSentSeq_ = 0;
  int64_t initBucket_ = kInitialBucket;
  int64_t writeBucket_ = kInitialBucket;
  int64_t ackedBytes_ = 0;

  int cloneFasterId_ = -1;
  base::TimePoint checkFinishTime_{};
  int64_t checkFinishSeq_ = 0;
  int64_t fastSentFrom_ = 0;  // oldest unacknowledged frame when the fast-resend timer was armed
  senderAckInfo ackInfo_;
  senderBalance balanceSent_;
};

}  // namespace quillora::groupconn
