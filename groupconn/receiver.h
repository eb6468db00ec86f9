// The receiving half of a group stream: reads frames from every member
// connection, puts them back in sequence order in a ring, hands the bytes to
// its reader and acknowledges them to the sender over the members.
//
// The ring and the sequence counters sit under one lock, so that a member
// places the frames it read and a Read takes ready bytes on its own task,
// without a hand-off: the reader is woken only when it had to wait. A Read
// that finds bytes ready takes whole frames out of the ring with their
// buffers and copies them after letting go of the lock, so that members
// place frames meanwhile; a waiting Read finds its bytes copied by the task
// that answered it.
//
// Tasks: the event task (a Read that must wait, the close of the main
// member, the standby signal), reached through one mailbox; the
// acknowledgement task; one read task per installed member connection;
// short dial tasks on the dialing side. All are joined by Close (and by
// the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <variant>
#include <vector>

#include "groupconn/conndie.h"
#include "groupconn/manager.h"
#include "groupconn/pool.h"
#include "groupconn/rand.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::groupconn {

// A frame at or beyond readySeqStart + factor x seqFeatureMax is a protocol
// violation that ends the stream (the reader gets what is ready, then
// "broken pipe"): whatever the peer sends, a receiver holds at most about
// factor x seqFeatureMax payload buffers. An honest sender stays within
// seqFeatureMax of what the reader has taken. Values below 2 count as 2.
inline constexpr int kDefaultReceiveBoundFactor = 4;
void SetReceiveBoundFactor(int factor);
int ReceiveBoundFactor();

// The window a receiver accepts from the request that creates it; outside
// it the receiver is refused with "invalid conn". Members are granted
// frames only while the window exceeds the ready frames by more than 4, so
// it is at least 5; the option sets in use give 320 to 640.
inline constexpr int kMinSeqFeatureMax = 5;
inline constexpr int kMaxSeqFeatureMax = 2048;

// The most whole frames one Read takes out of the ring to copy them after
// letting go of the ring's lock; the rest of a larger Read is copied under
// the lock.
inline constexpr int kMaxFramesPerTake = 32;

// The most pool buffers one receiver with one reader holds, whatever its
// peer sends: the frames up to the bound, at most 16 in each member's
// hands, the frames the reader is copying out and the acknowledgement
// task's buffer, with a margin of 9 batches of 16 (members place their
// batches themselves, under the ring's lock).
inline int64_t ReceiverBufferLimit(int connectionSize, int seqFeatureMax) {
  return static_cast<int64_t>(ReceiveBoundFactor()) * seqFeatureMax + 9 * 16 + 16 * connectionSize +
         kMaxFramesPerTake + 1;
}

class GroupReceiver;
using GroupReceiverPtr = std::shared_ptr<GroupReceiver>;

// Creates a receiver of connectionSize members (1 to 16) whose member 0 is
// mainConn (wrapped in connDie unless it offers a die signal), and starts
// the read task of member 0, the event task and the acknowledgement task.
// connProps has one property per member (missing ones are the default).
// Fails with "invalid conn" for a size or window outside the limits.
base::Result<GroupReceiverPtr> NewGroupReceiver(uint32_t streamId, int connectionSize, int seqFeatureMax,
                                                int seqMustRecv, std::vector<GroupConnProperty> connProps,
                                                base::ConnPtr mainConn, int mainPeerType,
                                                std::weak_ptr<GroupStreamManager> mgr,
                                                base::Clock& clock = base::RealClock(),
                                                std::shared_ptr<Rand> ran = nullptr);

class GroupReceiver final : public base::Conn,
                            public WithoutManagerCloser,
                            public std::enable_shared_from_this<GroupReceiver> {
 public:
  ~GroupReceiver() override;

  // At least one byte in sequence order; 0 at the clean end of the stream
  // (and for an empty buffer while open); "broken pipe" when the stream
  // broke or was closed before its end; "i/o timeout" past the read
  // deadline, which a waiting Read takes from when it started.
  base::Result<size_t> Read(std::span<char> p) override;
  // Always "not supported": a receiver can only be read.
  base::Result<size_t> Write(std::string_view data) override;
  // Closes with notice to the manager; "die" when already closed. Joins
  // the receiver's tasks.
  base::Status Close() override;
  base::Status CloseWithoutManager() override;
  base::Addr LocalAddr() const override { return local_; }
  base::Addr RemoteAddr() const override { return remote_; }
  // Deadlines are time points of the receiver's clock.
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetDeadline(base::TimePoint t) override { return SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

  // A standby member that arrived at the listener: installs conn with the
  // request's generation number and starts reading it. "invalid conn" for a
  // member id out of range or an older generation, "conn die" once closed.
  base::Status putConnFromListener(const GroupConnRequest& request, base::ConnPtr conn);
  // The dialer's one signal, once the group stream stands, to dial the
  // standby members.
  void InitStandby();

  uint32_t StreamId() const { return streamId_; }

 private:
  friend base::Result<GroupReceiverPtr> NewGroupReceiver(uint32_t, int, int, int, std::vector<GroupConnProperty>,
                                                         base::ConnPtr, int, std::weak_ptr<GroupStreamManager>,
                                                         base::Clock&, std::shared_ptr<Rand>);
  // One member: its current connection and what the event task knows of it.
  struct receiverConn : memberConn {
    receiverConn(uint32_t streamId, uint32_t connId) : streamId(streamId), connId(connId) {}
    const uint32_t streamId, connId;
    uint32_t lastRecvSeq = 0;           // under mu_
    std::atomic<uint32_t> speed{0};     // payload bytes, halved at most once a second
    base::TimePoint lastCheck{};        // under mu_: no re-check before this
    base::Duration nextCheckDur{};      // under mu_: re-check interval
    bool isClosed();                    // closed, no connection, or its die signal fired
  };
  // One received frame; the payload sits in a pooled buffer.
  struct readFrame {
    uint32_t connId = 0;
    int64_t seq = 0;
    int64_t ackSeq = 0;  // the ack echo; -1 marks the closing event of a close notice
    uint32_t readOffset = 0;
    uint32_t dataSize = 0;
    PooledBuffer data;
  };
  struct receiverAckResult {
    bool ok = false;
    uint32_t sentSeq = 0;
    uint32_t ackSeq = 0;
    std::vector<uint32_t> connAckSeqs;
    int chooseConnId = 0;
    uint32_t sentConns = 0;
    std::vector<uint32_t> speeds;
    int64_t lastAckSeqSent = 0;  // for the log line of an attempt without result
  };
  struct AckRecord {
    uint32_t lastSent = 0;
    uint32_t sentConns = 0;
  };
  // Mailbox requests of the event task.
  // Frames one member read in a row without waiting on its connection.
  using FrameBatch = std::vector<readFrame>;
  enum class ReadResult { kData, kEndClean, kEndBroken };
  // A whole frame a Read took from the ring: its bytes go to offset `to`
  // of the Read's buffer once the ring's lock is let go.
  struct takenFrame {
    PooledBuffer buf;
    uint32_t from = 0, len = 0;
    size_t to = 0;
  };
  using takenFrames = std::vector<takenFrame>;
  struct ReadReply {
    ReadResult kind = ReadResult::kData;
    size_t n = 0;
  };
  // One Read waiting for bytes. It waits in reads_ until frames are ready
  // (or the stream ends); whoever made them ready copies into p under mu_
  // and answers; a reader whose deadline passes withdraws it first, so p
  // is never written after its Read returned.
  struct ReadCall {
    explicit ReadCall(std::span<char> p) : p(p) {}
    enum State : int { kPending, kTaken, kWithdrawn };
    std::span<char> p;
    std::atomic<int> state{kPending};
    base::Queue<ReadReply> ret{1};
  };
  using ReadRequest = std::shared_ptr<ReadCall>;
  struct AckRequest {
    AckRecord rec;
    std::shared_ptr<base::Queue<receiverAckResult>> ret;
  };
  struct InitStandbyEvent {};
  struct WriterCloseEvent {};
  using Event = std::variant<ReadRequest, InitStandbyEvent, WriterCloseEvent>;
  // Events of the acknowledgement task.
  struct AckEvent {
    enum Kind { kNow, kReset, kTimer } kind;
    uint64_t gen = 0;
  };
  struct SendResult {
    base::Status st;
    bool rearm = false;  // try again (or repeat) in a second
  };

  GroupReceiver(uint32_t streamId, int n, int seqFeatureMax, int seqMustRecv, std::vector<GroupConnProperty> props,
                ConnDiePtr mainConn, int mainPeerType, std::weak_ptr<GroupStreamManager> mgr, base::Clock& clock,
                std::shared_ptr<Rand> ran);
  void start();
  void go(std::function<void()> fn);

  // Event task.
  void eventLoop();
  void dispose(Event& ev);
  // Under mu_, on whichever task holds it.
  // A member's frames, placed on its own task; false once the receiver
  // is closed (the frames' buffers go back).
  bool placeFrames(FrameBatch& batch);
  // What follows every change: publishes the ready frames and answers
  // the waiting reads that can be answered.
  void afterChange();
  // Takes ready bytes for p and lets the members and the acknowledgements
  // know; the byte count. With out, whole frames leave the ring in it, to
  // be copied by copyTaken once mu_ is let go, and only a frame that p
  // cannot hold whole is copied here; without, all is copied here.
  size_t takeReady(std::span<char> p, takenFrames* out);
  static void copyTaken(std::span<char> p, takenFrames& frames);
  void gotNewFrame(readFrame f);
  void ackReadyFrame(readFrame f);
  void putFeatureFrame(readFrame f);
  void protocolViolation(const readFrame& f);
  void growRing(size_t slots);
  size_t slotOf(int64_t seq) const;
  void receiveFrames(ReadRequest r);
  void serveReads();
  bool readAnswerable() const;
  void publishReady();
  // Reader side: leaves call for the event task's next event when nothing
  // could answer it now; false when it must go through the mailbox.
  bool park(const ReadRequest& call);
  bool answerableNow() const;
  // Event task: takes the parked reads.
  void takeParked();
  void wakeSpaceWaiters();
  void receiverSentAck(AckRequest& r);
  void checkReconnect(receiverConn& m, base::TimePoint now);
  void closeIfReadAll();
  void releaseFrames();
  // Frames of room for the members: the window less the ready frames.
  int64_t spaceLeft() const { return seqFeatureMax_ - readyCount_.load(std::memory_order_acquire); }

  // Member tasks.
  void readLoop(receiverConn& m, ConnDiePtr c);
  base::Error readFrames(receiverConn& m, connDieChecker& c);
  int waitSpace(connDieChecker& c);
  void reconnect(uint32_t connId);
  base::Status acceptConn(receiverConn& m, ConnDiePtr c, uint32_t unique);

  // Acknowledgement task.
  void sendSeqLoop();
  SendResult sendSeqToConnection(AckRecord& rec, PooledBuffer& buf);
  void signalAckNow();
  void signalAckTimerReset();

  base::Status closeWith(bool notify);
  void closeMembers();
  void notifyManager();
  void finishTask();
  void joinTasks();

  const uint32_t streamId_;
  const int n_;
  const int64_t seqFeatureMax_;
  const int64_t seqMustRecv_;
  const int64_t bound_;  // frames at or beyond readySeqStart + bound_ are a violation
  const std::vector<GroupConnProperty> connProps_;
  const int mainPeerType_;
  const std::weak_ptr<GroupStreamManager> mgr_;
  base::Clock& clock_;
  const std::shared_ptr<Rand> ran_;  // under mu_
  const base::Addr local_, remote_;

  std::vector<std::unique_ptr<receiverConn>> conns_;  // fixed after creation
  std::vector<int> shuffles_;                         // under mu_

  // Guards the reorder ring, the sequence counters, reads_, shuffles_ and
  // ran_ and the members' fields marked so: whoever places or takes frames
  // holds it (a member, a reader, the event or acknowledgement task).
  std::mutex mu_;
  std::vector<readFrame> readFrames_;
  size_t frameStart_ = 0, frameEnd_ = 0, frameSize_ = 0;
  int64_t readySeqStart_ = 1, readySeqEnd_ = 1, lastMaxSeqEnd_ = 0;
  int64_t readyBytes_ = 0;  // unread bytes of the ready frames
  int64_t closingSeq_ = 0;  // -1: the main connection failed; > 0: the announced end
  bool violated_ = false;   // the peer crossed the bound: no frame is taken any more
  uint32_t localSeqAcked_ = 0;
  uint32_t sentSeq_ = 1;
  int64_t needAck_ = 0;
  int64_t lastAckSeqSent_ = 1;
  base::TimePoint speedCalcTime_{};
  std::deque<ReadRequest> reads_;  // Reads waiting for bytes, in order

  // Ready frames (readySeqEnd - readySeqStart) as last published under
  // mu_; members take their room from it.
  std::atomic<int64_t> readyCount_{0};
  // Whether the stream is ending (closingSeq set), as last published.
  std::atomic<bool> ending_{false};
  // Reads made while nothing could answer them wait here instead of
  // waking the event task; whoever makes frames ready next takes them.
  std::mutex parkMu_;  // guards parked_ and parkClosed_
  std::vector<ReadRequest> parked_;
  bool parkClosed_ = false;
  std::atomic<bool> hasParked_{false};
  std::mutex spaceMu_;  // guards spaceWaiters_ and spaceClosed_
  std::vector<std::shared_ptr<base::Queue<char>>> spaceWaiters_;  // members waiting for room
  bool spaceClosed_ = false;

  std::atomic<int64_t> readDeadline_{0};  // nanoseconds of the clock's epoch; 0: none
  std::atomic<uint32_t> eof_{0};          // 1: the stream ended cleanly

  std::mutex dieMu_;  // makes the close happen once
  base::StopSignal die_;
  base::Queue<Event> mailbox_;
  base::Queue<AckEvent> ackq_;
  std::atomic<bool> ackNowPending_{false}, ackResetPending_{false}, initStandbyDone_{false};
  // The acknowledgement timer runs until 500 ms after the last read
  // (lastReadAt_, nanoseconds of the clock's epoch), so reads meanwhile
  // need not restart it.
  std::atomic<bool> afterReadArmed_{false};
  std::atomic<int64_t> lastReadAt_{0};
  std::atomic<bool> notifyPending_{false};  // a close on a task of ours still has to tell the manager

  base::TaskGroup tasks_;
};

}  // namespace quillora::groupconn
