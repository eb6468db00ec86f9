// The sending half of a group stream: a connection that can only be
// written. It cuts what is written into numbered frames of at most 8192
// bytes, spreads them over the stream's member connections, keeps every
// frame until it is acknowledged, and resends or duplicates frames when
// members are slow, stalled or lost.
//
// The frame ring, the window and the scheduling state (senderState) sit
// under one lock. A writer, a member's writer asking for frames, a member's
// reader with an acknowledgement and Close handle their own request under
// it, on their own task; the process task takes the timers, the standby
// signal and inspection through its mailbox, and closes the stream once it
// ended (on whichever task ended it).
//
// Tasks: the process task, reached through one mailbox; the
// small-buffer task sends small writes 100 ms after the last one; per live
// member connection one reader (acknowledgements) and one writer (frames);
// reconnection tasks on the dialing side. Close and the destructor join
// them all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "groupconn/conndie.h"
#include "groupconn/manager.h"
#include "groupconn/pool.h"
#include "groupconn/rand.h"
#include "groupconn/senderstate.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::groupconn {

// The small buffer is sent this long after the last small write.
inline constexpr base::Duration kSmallWriteDelay = std::chrono::milliseconds(100);
// A closing sender waits this long for room in its window and, after the
// last acknowledgement that released frames, for the rest.
inline constexpr base::Duration kClosingTime = std::chrono::seconds(8);
// Most time one member write may take (real time, set on the connection).
inline constexpr base::Duration kMemberWriteTimeout = std::chrono::seconds(15);

class GroupSender;
using GroupSenderPtr = std::shared_ptr<GroupSender>;

// Creates the sending half of stream streamId with connectionSize members
// (1 to 16; otherwise "invalid conn"): mainConn is member 0 (wrapped in
// connDie unless it offers a die signal). writeBucket bounds the window
// (it starts at 524,288 bytes and follows the measured speed up to it);
// fastResentTimeoutMs is in milliseconds. connProps has one property per
// member (missing ones are the default). Starts the process task, the
// small-buffer task, and member 0's reader and writer.
base::Result<GroupSenderPtr> NewGroupSender(uint32_t streamId, int connectionSize, int64_t writeBucket,
                                            int fastResentCount, int fastResentTimeoutMs,
                                            std::vector<GroupConnProperty> connProps, base::ConnPtr mainConn,
                                            int mainPeerType, std::weak_ptr<GroupStreamManager> mgr,
                                            base::Clock& clock = base::RealClock(),
                                            std::shared_ptr<Rand> ran = nullptr);

// The bytes a failed Write accepted before it failed: 0 unless the error
// carries a count (it then wraps the sentinel, so Is() still finds it).
size_t WrittenBefore(const base::Error& e);

class GroupSender final : public base::Conn, private senderHooks, public std::enable_shared_from_this<GroupSender> {
 public:
  ~GroupSender() override;

  // Always "not supported": a sender can only be written.
  base::Result<size_t> Read(std::span<char> p) override;
  // Takes all of data, or fails: "broken pipe" once Close has begun or the
  // stream has ended, "i/o timeout" when the write deadline passes while
  // it waits (for the write lock, the process task or room in the
  // window). A failure after some bytes were taken says how many
  // (WrittenBefore). Frames that fit the window as the process task last
  // published it are handed over without waiting for its answer; bytes a
  // Write reported and the stream then dropped make Close fail.
  base::Result<size_t> Write(std::string_view data) override;
  // Sends what waits in the small buffer, waits for every frame to be
  // acknowledged, then writes the close notice on member 0 and ends.
  // Answers no error only when the receiver got everything and the end:
  // "i/o timeout" when frames stayed unacknowledged for 8 s (or the small
  // buffer found no room within 8 s), "broken pipe" when the stream was
  // reset (member 0 lost) or the notice could not be written. A second
  // Close answers the same. Joins the sender's tasks.
  base::Status Close() override;
  base::Addr LocalAddr() const override { return local_; }
  base::Addr RemoteAddr() const override { return remote_; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  // Deadlines are time points of the sender's clock.
  base::Status SetWriteDeadline(base::TimePoint t) override;
  base::Status SetDeadline(base::TimePoint t) override { return SetWriteDeadline(t); }

  // A member connection that arrived at the listener: installed with the
  // request's generation number. "invalid conn" for a member id out of
  // range or an older generation, "conn die" once the stream has ended.
  base::Status putConnFromListener(const GroupConnRequest& request, base::ConnPtr conn);
  // The dialer's one signal, once the group stream stands, to open the
  // standby members.
  void InitStandby();

  uint32_t StreamId() const { return streamId_; }

  // What the process task holds, as Inspect shows it.
  struct View {
    const senderState& state;
    int markClosed;        // 0 open, 1 closing, 2 reset
    size_t pendingWrites;  // submissions waiting for room in the window
  };
  // Runs fn on the process task and returns once it ran; false once the
  // task has ended. For tests and diagnostics.
  bool Inspect(const std::function<void(const View&)>& fn);

 private:
  friend base::Result<GroupSenderPtr> NewGroupSender(uint32_t, int, int64_t, int, int,
                                                     std::vector<GroupConnProperty>, base::ConnPtr, int,
                                                     std::weak_ptr<GroupStreamManager>, base::Clock&,
                                                     std::shared_ptr<Rand>);

  struct senderConn : memberConn {
    std::mutex writeMu;  // one write at a time on the connection: frames or the close notice
  };
  // Frames submitted by one Write (or a flush), taken by the process task
  // in order while the window has room.
  struct writeCall {
    std::mutex mu;  // guards everything below
    std::vector<PooledBuffer> bufs;
    std::vector<uint32_t> lens;
    size_t accepted = 0;
    bool withdrawn = false;  // the writer gave up: nothing more is taken
    // Posted by a Write that found room in the window as last published:
    // its writer has counted it written and waits for no answer.
    bool posted = false;
    int64_t bytes = 0;  // of a posted call
    base::Queue<base::Status> ret{1};
  };
  using writeRequest = std::shared_ptr<writeCall>;
  struct frameReply {
    frameBatch frames;
    uint32_t ackEcho = 0;
  };
  struct frameRequest {
    int connId = 0;
    std::shared_ptr<base::Queue<frameReply>> ret;
  };
  // Under mu_, per member: the writer's request waiting for frames
  // (answered once there are some, so that an idle writer costs nothing),
  // whether frames may have come for it since, and whether it was told so
  // while it was away writing (its notify signal).
  struct memberWait {
    std::shared_ptr<base::Queue<frameReply>> held;
    bool dirty = false;
    bool pending = false;
  };
  struct closingEvent {
    int code = 0;
  };
  struct connStateEvent {
    int connId = 0;
    uint32_t unique = 0;
    bool connected = false;
  };
  struct ackEvent {
    GroupConnAckMessage msg;
  };
  struct standbyEvent {};
  struct wakeEvent {};
  struct inspectEvent {
    const std::function<void(const View&)>* fn = nullptr;
    std::shared_ptr<base::Queue<char>> done;
  };
  using Event = std::variant<writeRequest, frameRequest, ackEvent, connStateEvent, closingEvent, standbyEvent,
                             wakeEvent, inspectEvent>;

  // A timer of the process task: the callback only raises a flag and
  // wakes the task, which acts if the timer is still the armed one.
  struct loopTimer {
    std::unique_ptr<base::Timer> t;
    bool armed = false;     // under mu_
    base::TimePoint due{};  // under mu_
    std::atomic<bool> fired{false};
  };

  // How the process task ended, for Close.
  enum Outcome : int { kRunning = 0, kDelivered, kNoticeFailed, kTimedOut, kReset };

  GroupSender(uint32_t streamId, int n, int64_t writeBucket, int fastResentCount, base::Duration fastResentTimeout,
              std::vector<GroupConnProperty> props, ConnDiePtr mainConn, int mainPeerType,
              std::weak_ptr<GroupStreamManager> mgr, base::Clock& clock, std::shared_ptr<Rand> ran);
  void start();
  void go(std::function<void()> fn);

  // senderHooks (process task).
  bool notify(int connId) override;
  void notifyPending(int connId, base::TimePoint now) override;
  void armFastResend(base::Duration d) override;

  // Process task.
  void processLoop();
  void dispose(Event& ev);
  // Under mu_: one event, as the process task handles it, and what follows
  // every event.
  void handle(Event& ev, base::TimePoint now, bool& end);
  void afterEvent(base::TimePoint now);
  // Handles ev on the calling task until the stream has ended; timers,
  // the standby signal and inspection go through the mailbox.
  // runHere: true when handled here (ev is then used up).
  bool send(Event ev);
  bool runHere(Event& ev);
  void handleClosing(int code, bool& end);
  void handleAck(GroupConnAckMessage& m, base::TimePoint now, bool& end);
  void handleWrite(writeRequest call);
  void takePendingWrites();
  bool takeFrames(writeCall& c);
  void refuse(writeCall& c, const base::Error& e);
  void processConnectionState(const connStateEvent& e, base::TimePoint now);
  void handleFrameRequest(const frameRequest& r, base::TimePoint now);
  // The frames for one request of member connId's writer.
  frameBatch pickFrames(int connId, base::TimePoint now, uint32_t* ackEcho);
  // Answers the held requests of the members told about frames.
  void serveWaiting(base::TimePoint now);
  void checkReconnect(int connId, base::TimePoint now);
  void notifyCloseToRemote(bool& end);
  void arm(loopTimer& t, base::Duration d);
  void disarm(loopTimer& t);
  bool due(loopTimer& t);
  void wake();
  void setOutcome(Outcome o);

  // Writers of the stream.
  bool lockWrite(base::TimePoint deadline);
  void unlockWrite();
  // Submits the frames of c; answers how many the process task took and
  // how the submission ended.
  std::pair<size_t, base::Status> submit(const writeRequest& c, base::TimePoint deadline);
  // Whether bytes more fit the window as the process task last published
  // it, less what was posted and not yet taken.
  bool roomFor(int64_t bytes) const;
  // Hands c to the process task without waiting for its answer: all of it
  // counts as taken once it is in the mailbox.
  std::pair<size_t, base::Status> post(const writeRequest& c, int64_t bytes, base::TimePoint deadline);
  // The process task: a posted call left its hands (taken or refused).
  void postedDone(writeCall& c);
  base::Status flushSmall(base::TimePoint deadline);
  // Frees what a failed submission left; answers its first buffer when the
  // process task took none.
  PooledBuffer reclaim(writeCall& c);
  void smallBufferLoop();

  // Members.
  void writeLoop(int connId, uint32_t unique, ConnDiePtr c);
  base::Error writeFrames(int connId, connDieChecker& c);
  void readLoop(int connId, ConnDiePtr c);
  base::Error readAcks(connDieChecker& c, PooledBuffer& buf);
  void reconnect(int connId);
  base::Status acceptConn(int connId, ConnDiePtr c, uint32_t unique);
  void startMember(int connId, ConnDiePtr c, uint32_t unique);

  void closeConns(bool notify);
  void notifyManager();
  void finishTask();
  void joinTasks();
  base::Status result() const;

  const uint32_t streamId_;
  const int n_;
  const std::vector<GroupConnProperty> connProps_;
  const int mainPeerType_;
  const std::weak_ptr<GroupStreamManager> mgr_;
  base::Clock& clock_;
  const std::shared_ptr<Rand> ran_;
  const base::Addr local_, remote_;
  std::vector<std::unique_ptr<senderConn>> conns_;  // fixed after creation

  // Guards state_, markClosed_, stopped_, pendingWrites_, waits_ and the
  // loop timers' fields marked so.
  std::mutex mu_;
  senderState state_;
  int markClosed_ = 0;    // 0 open, 1 closing, 2 reset
  bool stopped_ = false;  // the process task has ended or is ending
  std::deque<writeRequest> pendingWrites_;  // waiting for room
  std::vector<memberWait> waits_;           // one per member

  // The write lock: one token, so that a writer waits for it on the
  // sender's clock and within its deadline. It guards the small buffer.
  base::Queue<char> writeToken_{1};
  PooledBuffer writeBuffer_;
  size_t writeSize_ = 0;
  std::atomic<int64_t> writeDeadline_{0};  // nanoseconds of the clock's epoch; 0: none
  base::Queue<char> flushq_{1};
  std::atomic<bool> lostBytes_{false};  // bytes a Write took were never sent
  // The window room as the process task last published it, and the bytes
  // of posted calls: posted by Write, and taken (or refused) by the
  // process task, which publishes the room before it counts a call taken.
  std::atomic<int64_t> publishedRoom_{0};
  std::atomic<int64_t> postedBytes_{0}, postedTaken_{0};

  std::atomic<int> rstflag_{0};
  std::atomic<int> outcome_{kRunning};

  std::mutex dieMu_;  // makes the end happen once
  base::StopSignal die_;
  base::StopSignal ended_;  // the process task has ended
  base::Queue<Event> mailbox_;
  std::atomic<bool> initStandbyDone_{false};
  std::atomic<bool> notifyPending_{false};  // a task of ours still has to tell the manager
  // Declared after the mailbox they post to, so they go first.
  std::unique_ptr<base::Timer> flushTimer_;
  loopTimer closingTick_, fastSentTick_;

  base::TaskGroup tasks_;
};

}  // namespace quillora::groupconn
