// The listening end of group streams, one per remote device (and per user
// of the links its members arrive on). Every member connection that
// arrives is handed to GotNewConn, which reads its request and asks the
// listener's loop where it belongs: the loop alone owns the table of
// streams and the ring of half-joined ones. The two main members of a
// stream come on separate connections within 15 seconds of each other;
// once both halves stand, the two-way stream is handed out by Accept.
// Standby members join the half their request names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "groupconn/manager.h"
#include "groupconn/rwconn.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::groupconn {

// How long the first main member of a stream waits for the other.
inline constexpr base::Duration kPendingTimeout = std::chrono::seconds(15);

// The listener under a group listener: its address and its close.
class streamListener {
 public:
  virtual ~streamListener() = default;
  virtual base::Addr Addr() = 0;
  virtual base::Status Close() = 0;
};

class GroupConnListener;
using GroupConnListenerPtr = std::shared_ptr<GroupConnListener>;

// Starts the listener's loop; the halves it makes run on clock. onEmpty,
// when given, is called on the loop's task each time the last stream the
// listener held leaves (closed by its halves or its user, or forgotten when
// its other half never came); it must not wait for the listener, whose
// Shutdown joins that task.
GroupConnListenerPtr NewGroupListener(std::shared_ptr<streamListener> lis, base::Clock& clock = base::RealClock(),
                                      std::function<void()> onEmpty = nullptr);

class GroupConnListener final : public GroupStreamManager, public std::enable_shared_from_this<GroupConnListener> {
 public:
  ~GroupConnListener() override;

  // Serves one member connection that has just arrived, on the caller's
  // task, until it is placed or refused (a refusal is answered with its
  // text and the connection closed). The first main member of a stream
  // waits here for the other, at most 15 seconds.
  void GotNewConn(base::ConnPtr conn);
  // The next two-way stream whose halves both stand; "die" once stopped.
  base::Result<base::ConnPtr> Accept();
  base::Addr Addr() { return lis_->Addr(); }
  // Closes the inner listener only.
  base::Status Close() { return lis_->Close(); }
  // Stops the loop and joins it: members still waiting are closed, the
  // halves of every stream it holds and the streams not yet accepted are
  // closed, and Accept gives "die". Twice is harmless.
  void Shutdown();

  // An owner that looked the listener up is about to hand it a member:
  // the listener counts as busy from Reserve to Release, so that an
  // owner's expiry sweep never ends it in between.
  void Reserve() { inflight_.fetch_add(1); }
  void Release() { inflight_.fetch_sub(1); }
  // Nothing is held: no stream (joined, accepted or with a half waiting
  // for the other) and no member between Reserve and Release. The count of
  // streams changes before any member is answered, so an owner that finds
  // the listener empty while no one can Reserve it knows it stays empty.
  bool Empty() const { return inflight_.load() == 0 && held_.load() == 0; }

  // --- GroupStreamManager
  bool CheckConnProperty(uint32_t, const GroupConnProperty&) override { return false; }
  void CloseStreamFrom(uint32_t streamId, bool fromSender) override;
  bool IsDialer() override { return false; }
  base::Result<StandbyStream> OpenStandbyStream(uint32_t, uint32_t, int, int, bool,
                                                const GroupConnProperty&) override;

 private:
  friend GroupConnListenerPtr NewGroupListener(std::shared_ptr<streamListener>, base::Clock&,
                                               std::function<void()>);
  friend class streamForgetter;
  GroupConnListener(std::shared_ptr<streamListener> lis, base::Clock& clock, std::function<void()> onEmpty);

  struct setStreamResult {
    base::ConnPtr sender, receiver;
    base::Status err;
  };
  using replyQueue = base::Queue<setStreamResult>;
  using replyPtr = std::shared_ptr<replyQueue>;
  struct setStreamRequest {
    GroupConnRequest req;
    base::ConnPtr c;
    replyPtr ret;
  };
  struct closeStreamRequest {
    uint32_t streamId = 0;
    // When set, the stream is removed only while its receiving half is this
    // one (a two-way stream forgetting itself).
    const base::Conn* only = nullptr;
    replyPtr ret;
  };
  struct timerEvent {};
  using Event = std::variant<setStreamRequest, closeStreamRequest, timerEvent>;

  struct groupStream {
    base::ConnPtr sender, receiver;
    int64_t pendingPos = 0;  // -1 once its joining window has closed
  };
  struct pendingStream {
    uint32_t streamId = 0;
    base::TimePoint timeoutAt{};
    int status = 0;  // 0 waiting, 1 joined
    replyPtr senderRet, receiverRet;
    int64_t pos = 0;  // the position the stream was given
  };

  // Loop task.
  void loop();
  void dispatch(setStreamRequest& r);
  using halfMaker = base::Result<base::ConnPtr> (GroupConnListener::*)(const setStreamRequest&);
  void joinHalf(setStreamRequest& r, bool sendingHalf, halfMaker make);
  base::Result<base::ConnPtr> rawHalf(const setStreamRequest& r);
  base::Result<base::ConnPtr> newSender(const setStreamRequest& r);
  base::Result<base::ConnPtr> newReceiver(const setStreamRequest& r);
  void standby(setStreamRequest& r, bool sendingHalf);
  void closeStream(closeStreamRequest& r);
  void addPending(uint32_t streamId, bool sendingHalf, replyPtr ret, groupStream& s);
  size_t pendingSlot(int64_t pos) const;
  void processTimeouts();
  void startTimer(base::Duration d);
  static void reply(const replyPtr& ret, setStreamResult res);

  // Sends a close request to the loop and waits for its answer.
  std::optional<setStreamResult> askClose(uint32_t streamId, const base::Conn* only);
  void forget(uint32_t streamId, const base::Conn* receiver);

  const std::shared_ptr<streamListener> lis_;
  base::Clock& clock_;
  const std::function<void()> onEmpty_;

  // Loop task only: the streams and the pending ring.
  std::map<uint32_t, groupStream> streams_;
  std::vector<pendingStream> pendings_;
  size_t pendingStart_ = 0, pendingEnd_ = 0, pendingSize_ = 0;
  int64_t pendingPosEnd_ = 1;
  std::unique_ptr<base::Timer> timer_;

  // The number of streams, written by the loop whenever it changes (before
  // any reply), read by Empty.
  std::atomic<size_t> held_{0};
  std::atomic<int> inflight_{0};
  void countStreams() { held_.store(streams_.size()); }

  std::atomic<bool> timerFired_{false};
  base::Queue<Event> mailbox_{8};
  base::Queue<base::ConnPtr> acceptCh_{8};
  std::mutex dieMu_;  // orders Shutdown
  base::StopSignal die_;
  base::TaskGroup tasks_;
};

}  // namespace quillora::groupconn
