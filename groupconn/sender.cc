/*
 * Carries one byte stream as frames over a group of member connections and keeps each frame until
 * it is acknowledged. Write cuts the bytes into pooled buffers and hands them as a writeCall to
 * state_; each member's writer asks for batches with frameRequest events, and its reader feeds
 * acknowledgements back. Events are handled under mu_, on the caller's own thread (runHere) or by
 * processLoop from the mailbox, so state_, pendingWrites_ and waits_ have one user at a time.
 * Member 0 is the main connection and its end ends the stream, while the others may be lost and
 * dialled again. However the stream ends, processLoop's last block releases what is left and
 * closes ended_, which Close waits for.
 */
#include "groupconn/sender.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "groupconn/errors.h"
#include "groupconn/frame.h"
#include "groupconn/log.h"
#include "groupconn/stats.h"
#include "sdkbase/message/groupframe.h"

namespace quillora::groupconn {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMailbox = 64;
constexpr size_t kFramesPerCall = 16;  // chunks of one Write submitted together
// A member writer that takes whole batches gets up to this many of them
// per request: the picks of as many requests in a row, for one hand-off.
constexpr int kBatchesPerReply = 4;
// Ceiling of the doubling back-off in checkReconnect.
constexpr base::Duration kMaxCheck = 600s;
// AfterFunc needs some delay to create the flush timer; this one is long enough that it cannot
// fire before the constructor stops it.
constexpr base::Duration kSmallTimerOff = 24h;

// The sender whose task runs on this thread, if any: a task must neither
// join itself nor tell the manager from the middle of its work.
thread_local const GroupSender* t_owner = nullptr;

// The write deadline is kept as a plain nanosecond count so that it can be stored and loaded
// atomically, without the write token.
int64_t ToNanos(base::TimePoint t) { return t.time_since_epoch().count(); }
base::TimePoint FromNanos(int64_t n) { return base::TimePoint(base::Duration(n)); }

// Error detail that carries the byte count of a partly successful Write to WrittenBefore.
struct writtenCount {
  size_t n = 0;
};

// Keeps the text of e and wraps e itself as the cause. With nothing written e is returned as it
// is, and WrittenBefore reads that as 0.
base::Error WithCount(const base::Error& e, size_t n) {
  if (n == 0) return e;
  return base::Error::WithDetail(e.Text(), writtenCount{n}, e);
}

std::string ErrText(const base::Status& st) { return st ? std::string("<nil>") : st.error().Text(); }

}  // namespace

// Bytes of a failed Write that were taken before the failure, so a caller can go on from there. An
// error without the detail gives 0.
size_t WrittenBefore(const base::Error& e) {
  const writtenCount* c = e.As<writtenCount>();
  return c ? c->n : 0;
}

// ---- Creation ----

base::Result<GroupSenderPtr> NewGroupSender(uint32_t streamId, int connectionSize, int64_t writeBucket,
                                            int fastResentCount, int fastResentTimeoutMs,
                                            std::vector<GroupConnProperty> connProps, base::ConnPtr mainConn,
                                            int mainPeerType, std::weak_ptr<GroupStreamManager> mgr,
                                            base::Clock& clock, std::shared_ptr<Rand> ran) {
  if (!ValidConnectionSize(connectionSize) || !mainConn) return base::Fail(ErrInvalidConn());
  // reconnect indexes the properties by member number, so there must be one entry for each,
  // default ones included.
  connProps.resize(static_cast<size_t>(connectionSize));
  if (!ran) {
    ran = NewRand(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  }
  GroupSenderPtr s(new GroupSender(streamId, connectionSize, writeBucket, fastResentCount,
                                   std::chrono::milliseconds(fastResentTimeoutMs), std::move(connProps),
                                   WithDie(std::move(mainConn)), mainPeerType, std::move(mgr), clock,
                                   std::move(ran)));
  // Tasks start only once the shared pointer owns the sender: finishTask relies on weak_from_this
  // to keep it alive.
  s->start();
  return s;
}

GroupSender::GroupSender(uint32_t streamId, int n, int64_t writeBucket, int fastResentCount,
                         base::Duration fastResentTimeout, std::vector<GroupConnProperty> props, ConnDiePtr mainConn,
                         int mainPeerType, std::weak_ptr<GroupStreamManager> mgr, base::Clock& clock,
                         std::shared_ptr<Rand> ran)
    : streamId_(streamId),
      n_(n),
      connProps_(std::move(props)),
      mainPeerType_(mainPeerType),
      mgr_(std::move(mgr)),
      clock_(clock),
      ran_(std::move(ran)),
      local_(mainConn->LocalAddr()),
      remote_(mainConn->RemoteAddr()),
      state_(n, writeBucket, fastResentCount, fastResentTimeout, *ran_, *this),
      mailbox_(kMailbox) {
  // Each member sits in its own allocation, as it holds mutexes and cannot be moved when the
  // vector grows.
  for (int i = 0; i < n; i++) conns_.push_back(std::make_unique<senderConn>());
  waits_.resize(static_cast<size_t>(n));
  // No task runs yet, so the main connection goes straight into its slot. Its addresses were read
  // in the initialisers above, before this move.
  conns_[0]->c = std::move(mainConn);
  (void)writeToken_.TrySend(1);
  writeBuffer_ = PooledBuffer::Take(PoolSide::kSender);
  // Published before the first Write, which would otherwise find no room and have to wait for its
  // frames to be taken.
  publishedRoom_.store(state_.writeBucket());
  // The callback only leaves a token for smallBufferLoop: the flush itself may wait for room and
  // must not hold up the clock's thread.
  flushTimer_ = clock_.AfterFunc(kSmallTimerOff, [this] { (void)flushq_.TrySend(1); });
  flushTimer_->Stop();
}

// Only the main member starts here. The others come through InitStandby or putConnFromListener.
void GroupSender::start() {
  go([this] { processLoop(); });
  go([this] { smallBufferLoop(); });
  startMember(0, conns_[0]->c, 0);
}

// Runs fn as a task of this sender. t_owner stays set through finishTask, so that a Close reached
// from the manager's call there does not wait for the very task it runs on.
void GroupSender::go(std::function<void()> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    t_owner = this;
    fn();
    finishTask();
    t_owner = nullptr;  // the thread may run other tasks next
  });
}

// No notice to the manager here. closeConns closes the queues the tasks wait on, so Wait can
// return, and the timers go while the queues their callbacks use still exist.
GroupSender::~GroupSender() {
  closeConns(false);
  tasks_.Wait();
  flushTimer_.reset();
  closingTick_.t.reset();
  fastSentTick_.t.reset();
}

// ---- The writer's side ----

base::Result<size_t> GroupSender::Read(std::span<char>) { return base::Fail(ErrNotSupported()); }

// Takes effect with the next Write: a running one read its deadline when it began.
base::Status GroupSender::SetWriteDeadline(base::TimePoint t) {
  writeDeadline_.store(ToNanos(t));
  return base::Ok();
}

// The write lock is a token in a queue rather than a mutex so that waiting for it can have a
// deadline. A free token is granted even when the deadline has passed; false means that it was not
// obtained.
bool GroupSender::lockWrite(base::TimePoint deadline) {
  if (writeToken_.TryReceive()) return true;
  if (!base::HasDeadline(deadline)) return writeToken_.Receive().has_value();
  base::Duration left = deadline - clock_.Now();
  if (left <= base::Duration::zero()) return false;
  return writeToken_.ReceiveFor(left, clock_).has_value();
}

void GroupSender::unlockWrite() { (void)writeToken_.TrySend(1); }

// Hands the call over and waits until its frames are taken or refused. One absolute deadline
// covers both the hand-over and the wait for room. Returns how many chunks were taken, also on
// failure.
std::pair<size_t, base::Status> GroupSender::submit(const writeRequest& c, base::TimePoint deadline) {
  const bool has_dl = base::HasDeadline(deadline);
  auto remaining = [&] { return std::max(deadline - clock_.Now(), base::Duration::zero()); };
  // Setting withdrawn under the call's mutex stops takeFrames from taking more, so the count
  // returned is final. With 16 chunks of which 5 were taken when the time ran out, the result is 5
  // and ErrTimeout.
  auto giveUp = [&](const base::Error& e) -> std::pair<size_t, base::Status> {
    std::lock_guard lk(c->mu);
    c->withdrawn = true;
    // Everything taken just before the wait ended counts as written.
    if (c->accepted == c->lens.size()) return {c->accepted, base::Ok()};
    return {c->accepted, base::Fail(e)};
  };
  if (die_.Closed()) return giveUp(ErrBrokenPipe());
  // ev holds its own reference to the call: handleWrite may move it into pendingWrites_ while c
  // stays usable here.
  if (Event ev = c; runHere(ev)) {
    // Taken, or waiting for room, already.
  } else if (has_dl) {
    auto st = mailbox_.SendFor(c, remaining(), clock_);
    if (!st) return giveUp(st.error().Is(base::ErrTimeout()) ? ErrTimeout() : ErrBrokenPipe());
  } else if (!mailbox_.Send(c)) {
    return giveUp(ErrBrokenPipe());
  }
  if (has_dl) {
    auto got = c->ret.ReceiveFor(remaining(), clock_);
    if (!got) return giveUp(got.error().Is(base::ErrTimeout()) ? ErrTimeout() : ErrBrokenPipe());
    if (!*got) return giveUp(got->error());
  } else {
    auto got = c->ret.Receive();
    if (!got) return giveUp(ErrBrokenPipe());
    if (!*got) return giveUp(got->error());
  }
  std::lock_guard lk(c->mu);
  return {c->accepted, base::Ok()};
}

// Whether a call can be posted without waiting. Bytes posted but not yet taken are still missing
// from the published room, so they are deducted: with room 100000, 50000 posted and 30000 of those
// taken, 20000 are under way and up to 80000 fit. The writer holds the write token, so nobody else
// posts meanwhile.
bool GroupSender::roomFor(int64_t bytes) const {
  // Taken before the room: a call counted taken is in the room read next.
  const int64_t taken = postedTaken_.load(std::memory_order_acquire);
  const int64_t room = publishedRoom_.load(std::memory_order_acquire);
  return bytes <= room - (postedBytes_.load(std::memory_order_relaxed) - taken);
}

// Hands the call over and reports it written at once, without waiting for its frames to be taken.
// If the room has shrunk by then, the call waits in pendingWrites_; if it is refused later,
// lostBytes_ makes Close report it.
std::pair<size_t, base::Status> GroupSender::post(const writeRequest& c, int64_t bytes, base::TimePoint deadline) {
  // Set before the hand-over, as handleWrite, takeFrames and refuse choose their path by it.
  c->posted = true;
  c->bytes = bytes;
  postedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  base::Status st = base::Ok();
  if (die_.Closed()) {
    st = base::Fail(ErrBrokenPipe());
  } else if (Event ev = c; runHere(ev)) {
    // Taken (or waiting for room) already.
  } else if (base::HasDeadline(deadline)) {
    st = mailbox_.SendFor(c, std::max(deadline - clock_.Now(), base::Duration::zero()), clock_);
    if (!st) st = base::Fail(st.error().Is(base::ErrTimeout()) ? ErrTimeout() : ErrBrokenPipe());
  } else if (!mailbox_.Send(c)) {
    st = base::Fail(ErrBrokenPipe());
  }
  if (!st) {
    // Never handed over: nothing of it was taken.
    postedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    return {0, st};
  }
  return {c->lens.size(), base::Ok()};
}

// The new room is published before the taken count rises, the reverse of the order in which
// roomFor reads them. A reader between the two steps deducts the bytes twice and merely takes the
// waiting path; the other order could make it see room that is already used.
void GroupSender::postedDone(writeCall& c) {
  publishedRoom_.store(state_.writeBucket(), std::memory_order_release);
  postedTaken_.fetch_add(c.bytes, std::memory_order_release);
}

// Takes back the buffers the process task did not take. If no chunk was taken the first buffer is
// returned, since in a call that began with the small buffer it still holds the waiting bytes.
PooledBuffer GroupSender::reclaim(writeCall& c) {
  // The call was withdrawn or refused: the process task no longer touches
  // what it did not take.
  std::lock_guard lk(c.mu);
  PooledBuffer first = c.accepted == 0 && !c.bufs.empty() ? std::move(c.bufs[0]) : PooledBuffer();
  c.bufs.clear();
  return first;
}

// Less data than fills the current frame is only buffered; otherwise full frames go out and the
// rest is buffered. If a frame held 1000 bytes, with 300 waiting and 2500 new, 700 would complete
// the first frame, 1000 make a second and 800 stay in the buffer. On failure the error carries the
// count for WrittenBefore.
base::Result<size_t> GroupSender::Write(std::string_view data) {
  const base::TimePoint dl = FromNanos(writeDeadline_.load());
  if (!lockWrite(dl)) return base::Fail(ErrTimeout());
  struct unlocker {
    GroupSender* s;
    ~unlocker() { s->unlockWrite(); }
  } unlock{this};
  // Checked with the token held: Close sets the flag before it asks for the token, so a Write that
  // waited behind Close stops here.
  if (rstflag_.load() != 0 || die_.Closed()) return base::Fail(ErrBrokenPipe());
  if (data.empty()) return size_t{0};
  const size_t free = kMaxFramePayload - writeSize_;
  if (data.size() < free) {
    std::memcpy(writeBuffer_.data() + writeSize_, data.data(), data.size());
    writeSize_ += data.size();
    // Each small write pushes the flush back by the full delay; a steady trickle goes out when it
    // fills a frame.
    flushTimer_->Reset(kSmallWriteDelay);
    return data.size();
  }
  size_t off = 0;
  size_t written = 0;
  bool small = writeSize_ > 0;
  while (true) {
    // A fresh call each round, because a posted one may still be in use by the process task.
    auto call = std::make_shared<writeCall>();
    if (small) {
      // The waiting bytes and the first of these fill one frame.
      std::memcpy(writeBuffer_.data() + writeSize_, data.data(), free);
      call->bufs.push_back(std::move(writeBuffer_));
      call->lens.push_back(static_cast<uint32_t>(kMaxFramePayload));
      off = free;
    }
    // The limit counts the completed small frame too. What is less than a whole frame is left for
    // the buffer at the end.
    while (call->lens.size() < kFramesPerCall && data.size() - off >= kMaxFramePayload) {
      PooledBuffer b = PooledBuffer::Take(PoolSide::kSender);
      std::memcpy(b.data(), data.data() + off, kMaxFramePayload);
      call->bufs.push_back(std::move(b));
      call->lens.push_back(static_cast<uint32_t>(kMaxFramePayload));
      off += kMaxFramePayload;
    }
    if (call->lens.empty()) break;
    int64_t bytes = 0;
    for (uint32_t n : call->lens) bytes += n;
    // Without enough room submit blocks until the frames are taken, and so the receiver's pace
    // reaches the writer.
    auto [taken, st] = roomFor(bytes) ? post(call, bytes, dl) : submit(call, dl);
    size_t chunks = taken;
    if (small) {
      if (taken == 0) {
        // Not sent: the waiting bytes stay, and none of this call counts.
        writeBuffer_ = reclaim(*call);
        // writeSize_ has not changed, so the new bytes copied behind the waiting ones are simply
        // overwritten by the next Write.
        return base::Fail(st.error());
      }
      writeBuffer_ = PooledBuffer::Take(PoolSide::kSender);
      writeSize_ = 0;
      written += free;
      // The first frame brought only free bytes of this call, the rest having been counted by
      // earlier Writes. With 5 chunks taken, written grows by free plus 4 whole payloads.
      chunks--;
      small = false;
    }
    written += chunks * kMaxFramePayload;
    if (!st) {
      (void)reclaim(*call);
      return base::Fail(WithCount(st.error(), written));
    }
  }
  // The buffer is empty by now, as any waiting bytes left with the first frame, so the rest goes
  // to its start.
  if (off < data.size()) {
    size_t rest = data.size() - off;
    std::memcpy(writeBuffer_.data(), data.data() + off, rest);
    writeSize_ = rest;
    written += rest;
    flushTimer_->Reset(kSmallWriteDelay);
  }
  return written;
}

// Sends the waiting bytes as one short frame; the caller holds the write token. It uses submit
// rather than post so that on failure the bytes can be put back.
base::Status GroupSender::flushSmall(base::TimePoint deadline) {
  // The timer may fire after a later Write has already sent the bytes in a full frame.
  if (writeSize_ == 0) return base::Ok();
  auto call = std::make_shared<writeCall>();
  call->bufs.push_back(std::move(writeBuffer_));
  call->lens.push_back(static_cast<uint32_t>(writeSize_));
  auto [taken, st] = submit(call, deadline);
  if (taken == 0) {
    writeBuffer_ = reclaim(*call);  // the bytes stay where they are
    return st;
  }
  writeBuffer_ = PooledBuffer::Take(PoolSide::kSender);
  writeSize_ = 0;
  return base::Ok();
}

// Runs the delayed flushes. It waits without a deadline, so a flush fails only when the stream is
// closing or over, and the task can end then.
void GroupSender::smallBufferLoop() {
  while (flushq_.Receive()) {
    if (!lockWrite(base::TimePoint{})) return;
    base::Status st = die_.Closed() ? base::Status(base::Fail(ErrDie())) : flushSmall(base::TimePoint{});
    unlockWrite();
    if (!st) return;
  }
}

base::Status GroupSender::Close() {
  int open = 0;
  // Only the first closer flushes and sends the closing code; later callers go straight to waiting
  // for the end. readLoop sets the same flag when the main connection is lost, and then there is
  // nothing to flush either.
  if (rstflag_.compare_exchange_strong(open, 1)) {
    Log().Debugln("sender closing in rstflag", streamId_);
    // The waiting bytes get the closing time to find room, not forever.
    const base::TimePoint limit = clock_.Now() + kClosingTime;
    bool locked = lockWrite(limit);
    if (!locked) {
      // A flush holds the lock and waits for room: the closing code
      // refuses it, and it lets go.
      (void)send(closingEvent{1});
      (void)lockWrite(base::TimePoint{});
    }
    if (writeSize_ > 0) {
      // If the token came only after the closing code was sent, an unposted write would be
      // refused, so the buffered bytes count as lost without a try.
      if (!locked || !flushSmall(limit)) lostBytes_.store(true);
      writeSize_ = 0;
    }
    writeBuffer_.Reset();
    // Sent after the flush, so that the last short frame is queued before the stream stops
    // accepting writes. Without the lock the code has already gone out above.
    if (locked) (void)send(closingEvent{1});
    unlockWrite();
  }
  // Closed as the last step of processLoop, when the outcome is settled.
  ended_.Wait();
  joinTasks();
  return result();
}

// Delivery counts as success only if no byte reported as written was dropped. A reset and a failed
// close notice both give ErrBrokenPipe.
base::Status GroupSender::result() const {
  switch (outcome_.load()) {
    case kDelivered:
      if (lostBytes_.load()) return base::Fail(ErrTimeout());
      return base::Ok();
    case kTimedOut: return base::Fail(ErrTimeout());
    default: return base::Fail(ErrBrokenPipe());
  }
}

void GroupSender::joinTasks() {
  if (t_owner == this) return;  // a task of ours cannot wait for itself
  tasks_.Wait();
}

// ---- The process task ----

void GroupSender::processLoop() {
  CountStat(Stat::kSenderLoopStarted);
  bool end = false;
  // mu_ is taken only after an event arrives, so while the loop sleeps other threads can handle
  // their own events in runHere. Timers are checked after each event, which is why a firing timer
  // sends a wake event.
  while (!end) {
    auto ev = mailbox_.Receive();
    if (!ev) break;  // the stream ended under the task
    std::lock_guard lk(mu_);
    if (stopped_) {
      dispose(*ev);  // the stream ended on another task
      break;
    }
    // The queue can still hold events after it is closed. Each is disposed of so that nobody is
    // left waiting for its answer.
    if (die_.Closed()) {
      dispose(*ev);
      continue;
    }
    const base::TimePoint now = clock_.Now();
    handle(*ev, now, end);
    if (end) {
      stopped_ = true;
      break;
    }
    afterEvent(now);
    // The closing time ran out with frames still unacknowledged or writes still waiting.
    if (due(closingTick_)) {
      Log().Debugln("closing at tick frameSize=", state_.frameSize(), "streamId=", streamId_);
      setOutcome(kTimedOut);
      stopped_ = true;
      break;
    }
    if (due(fastSentTick_)) {
      state_.fastResendTimer(clock_.Now());
      serveWaiting(clock_.Now());
    }
  }
  // Whatever ended the task, the stream ends with it.
  std::lock_guard lk(mu_);
  stopped_ = true;
  // Takes effect only if no outcome was recorded before.
  setOutcome(kReset);
  disarm(closingTick_);
  disarm(fastSentTick_);
  // Closes the mailbox before it is drained, so no event can slip in behind the last TryReceive
  // and keep its sender waiting.
  closeConns(true);
  while (auto ev = mailbox_.TryReceive()) dispose(*ev);
  for (auto& c : pendingWrites_) refuse(*c, ErrBrokenPipe());
  pendingWrites_.clear();
  for (auto& w : waits_) {
    if (w.held) w.held->Close();
    w.held.reset();
  }
  size_t frames = state_.frameSize();
  size_t released = state_.releaseFrames();
  Log().Debugln("groupconn releaseFrames frameSize=", frames, "release=", released);
  CountStat(Stat::kSenderLoopEnded);
  // Last, because Close reads the outcome and lostBytes_ once this opens.
  ended_.Close();
}

// Dispatches one event; the caller holds mu_. end is set when the stream is finished. A wakeEvent
// matches no branch: it only brings processLoop round to its timer checks.
void GroupSender::handle(Event& ev, base::TimePoint now, bool& end) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, writeRequest>) {
          handleWrite(std::move(e));
        } else if constexpr (std::is_same_v<T, frameRequest>) {
          handleFrameRequest(e, now);
        } else if constexpr (std::is_same_v<T, ackEvent>) {
          handleAck(e.msg, now, end);
        } else if constexpr (std::is_same_v<T, connStateEvent>) {
          processConnectionState(e, now);
        } else if constexpr (std::is_same_v<T, closingEvent>) {
          handleClosing(e.code, end);
        } else if constexpr (std::is_same_v<T, inspectEvent>) {
          (*e.fn)(View{state_, markClosed_, pendingWrites_.size()});
          (void)e.done->TrySend(1);
        } else if constexpr (std::is_same_v<T, standbyEvent>) {
          // Member 0 has its connection from the start. Dialling gets tasks of its own because it
          // can block and ends in send, which takes the mu_ held here.
          for (int i = 1; i < n_; i++) {
            go([this, i] { reconnect(i); });
            memberSched& m = state_.member(i);
            // Keeps checkReconnect from dialling a second time while this first attempt is under
            // way.
            m.lastCheck = now + m.nextCheckDur;
          }
        }
      },
      ev);
}

// Frames are handed out here, after the event, since notify only marks members while state_ is in
// the middle of its work.
void GroupSender::afterEvent(base::TimePoint now) {
  serveWaiting(now);
  publishedRoom_.store(state_.writeBucket(), std::memory_order_release);
}

// Handles the event on the calling thread, which saves a switch to the process task. False leaves
// ev untouched for the mailbox; true means it has been dealt with, even if that ended the stream.
bool GroupSender::runHere(Event& ev) {
  // Timers, the standby signal and inspection stay with the process task.
  if (!std::holds_alternative<writeRequest>(ev) && !std::holds_alternative<frameRequest>(ev) &&
      !std::holds_alternative<ackEvent>(ev) && !std::holds_alternative<connStateEvent>(ev) &&
      !std::holds_alternative<closingEvent>(ev)) {
    return false;
  }
  std::lock_guard lk(mu_);
  if (stopped_ || die_.Closed()) return false;
  const base::TimePoint now = clock_.Now();
  bool end = false;
  handle(ev, now, end);
  if (end) {
    // The stream ended here: the process task closes it.
    stopped_ = true;
    // processLoop may be asleep in Receive; woken, it sees stopped_ and runs the final block.
    wake();
    return true;
  }
  afterEvent(now);
  return true;
}

// False only when the mailbox is closed, that is, when the stream has ended.
bool GroupSender::send(Event ev) { return runHere(ev) || mailbox_.Send(std::move(ev)); }

// Drops an event of an ended stream but releases whoever waits on it: a writer gets an error, a
// member writer and Inspect a closed queue. The other events have nobody waiting.
void GroupSender::dispose(Event& ev) {
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, writeRequest>) {
          refuse(*e, ErrBrokenPipe());
        } else if constexpr (std::is_same_v<T, frameRequest>) {
          e.ret->Close();
        } else if constexpr (std::is_same_v<T, inspectEvent>) {
          e.done->Close();
        }
      },
      ev);
}

// The first outcome stands, so the general kReset at the end of processLoop cannot overwrite a
// delivery or a timeout.
void GroupSender::setOutcome(Outcome o) {
  int running = kRunning;
  (void)outcome_.compare_exchange_strong(running, o);
}

// Code 1 closes gracefully: what is queued is still sent and must be acknowledged within the
// closing time. Code 2 ends the stream at once.
void GroupSender::handleClosing(int code, bool& end) {
  Log().Debugln("closing frameSize=", state_.frameSize(), "closingCode=", code, "streamId=", streamId_,
                "initBucket=", state_.initBucket());
  // A reset overrides a graceful close, but not the other way round.
  if (markClosed_ == 0 || code == 2) markClosed_ = code;
  // Posted writes were reported written: a graceful close still sends
  // them as room comes. The others are refused.
  std::erase_if(pendingWrites_, [&](const writeRequest& c) {
    if (code != 2 && c->posted) return false;
    refuse(*c, ErrBrokenPipe());
    return true;
  });
  if (code == 2) {
    setOutcome(kReset);
    end = true;
    return;
  }
  if (state_.frameSize() > 0 || !pendingWrites_.empty()) {
    arm(closingTick_, kClosingTime);
    return;
  }
  // Nothing is outstanding, so the close notice can go out now.
  notifyCloseToRemote(end);
}

void GroupSender::handleAck(GroupConnAckMessage& m, base::TimePoint now, bool& end) {
  // Read before processAck so that progress can be told from a repeated acknowledgement below.
  const int64_t acked = state_.ackedBytes();
  if (!state_.processAck(m, now)) return;
  // A lost standby member gets no new frames, so nothing else would bring
  // it back: it is looked at with every acknowledgement, at most once per
  // back-off period.
  for (int i = 1; i < n_; i++) {
    if (state_.member(i).markClosed) checkReconnect(i, now);
  }
  // Acknowledged frames free room, and the calls that waited longest get it first.
  if (state_.writeBucket() > 0) takePendingWrites();
  if (markClosed_ == 1) {
    if (state_.frameSize() == 0 && pendingWrites_.empty()) {
      Log().Debugln("sender closing, processAck frameSize=", state_.frameSize(), "streamId=", streamId_);
      notifyCloseToRemote(end);
      return;
    }
    // Only an acknowledgement that moves the stream on gives it more time:
    // a receiver whose reader stopped repeats itself every second.
    if (state_.ackedBytes() > acked) {
      arm(closingTick_, kClosingTime);
    }
  }
}

// Once a call waits, later ones queue behind it even if they would fit; otherwise the stream's
// bytes would change order. Posted calls pass a graceful close because they were already reported
// written.
void GroupSender::handleWrite(writeRequest call) {
  if (markClosed_ == 2 || (markClosed_ == 1 && !call->posted)) {
    refuse(*call, ErrBrokenPipe());
    return;
  }
  if (!pendingWrites_.empty()) {
    pendingWrites_.push_back(std::move(call));
    return;
  }
  if (!takeFrames(*call)) pendingWrites_.push_back(std::move(call));
}

void GroupSender::takePendingWrites() {
  while (!pendingWrites_.empty() && takeFrames(*pendingWrites_.front())) pendingWrites_.pop_front();
}

// Takes as many chunks as fit and returns true when the call needs no more attention. With three
// chunks and room for two, accepted becomes 2 and the result is false; the call waits, and a later
// acknowledgement lets the third in.
bool GroupSender::takeFrames(writeCall& c) {
  std::unique_lock lk(c.mu);
  if (c.withdrawn) return true;  // its writer gave up: dropped
  const base::TimePoint now = clock_.Now();
  while (c.accepted < c.lens.size() && state_.fits(c.lens[c.accepted])) {
    state_.queuePayload(std::move(c.bufs[c.accepted]), c.lens[c.accepted], now);
    c.accepted++;
  }
  if (c.accepted < c.lens.size()) return false;  // waits for room
  // The writer woken below locks the same mutex to read the count.
  lk.unlock();
  if (c.posted) {
    postedDone(c);
    return true;
  }
  (void)c.ret.TrySend(base::Ok());
  c.ret.Close();
  return true;
}

// The writer of an unposted call gets the error through ret and then reads accepted, so chunks
// taken before the refusal still count.
void GroupSender::refuse(writeCall& c, const base::Error& e) {
  if (c.posted) {
    // Its writer counted it written: the stream did not deliver all.
    lostBytes_.store(true);
    postedDone(c);
    // postedDone has already removed the bytes from those under way, and nobody waits on ret.
    return;
  }
  (void)c.ret.TrySend(base::Fail(e));
  c.ret.Close();
}

void GroupSender::processConnectionState(const connStateEvent& e, base::TimePoint now) {
  {
    std::shared_lock lk(conns_[static_cast<size_t>(e.connId)]->connMu);
    // A member may have been replaced before the event of its old connection arrives. If
    // connection 5 gave way to 6, a late "lost" event from 5 must not mark the new one as closed.
    if (conns_[static_cast<size_t>(e.connId)]->unique != e.unique) {
      Log().Debugln("sender member state of an older connection ignored connId=", e.connId, "unique=", e.unique,
                    "streamId=", streamId_);
      return;
    }
  }
  if (e.connected) {
    Log().Debugln("reconnected connId=", e.connId, "streamId=", streamId_);
  } else {
    Log().Debugln("reconnected markClosed connId=", e.connId, "streamId=", streamId_);
  }
  if (!e.connected) {
    // Otherwise the next frames would be handed to a queue whose reader has gone.
    memberWait& w = waits_[static_cast<size_t>(e.connId)];
    if (w.held) w.held->Close();
    w.held.reset();
  }
  state_.connectionState(e.connId, e.connected, now);
}

// Ends the stream whether or not the notice can be written. The notice carries the next free
// sequence number, one past the last frame.
void GroupSender::notifyCloseToRemote(bool& end) {
  end = true;
  senderConn& m = *conns_[0];
  ConnDiePtr c = m.conn();
  base::Status st = base::Fail(ErrConnDie());
  if (c) {
    // The main member's writer may be in the middle of a batch; the lock keeps the notice from
    // landing inside it.
    std::lock_guard lk(m.writeMu);
    (void)c->SetWriteDeadline(base::RealClock().Now() + kMemberWriteTimeout);
    auto w = c->Write(CloseNoticeFrame(static_cast<uint32_t>(state_.seq())));
    st = w ? base::Ok() : base::Status(base::Fail(w.error()));
  }
  Log().Debugln("notifyClose to remote err=", ErrText(st));
  setOutcome(st ? kDelivered : kNoticeFailed);
}

// ---- Timers of the process task ----

void GroupSender::wake() { (void)mailbox_.TrySend(wakeEvent{}); }

// Starts the timer or moves it. due is stored as well because a firing that was already on its way
// cannot be told from the new one by the flag alone.
void GroupSender::arm(loopTimer& t, base::Duration d) {
  t.armed = true;
  t.due = clock_.Now() + d;
  if (!t.t) {
    t.t = clock_.AfterFunc(d, [this, &t] {
      // Set before the wake so that the loop finds it. If the mailbox is full the wake is dropped,
      // but the events queued there bring the loop to due anyway.
      t.fired.store(true);
      wake();
    });
  } else {
    t.t->Reset(d);
  }
}

void GroupSender::disarm(loopTimer& t) {
  t.armed = false;
  if (t.t) t.t->Stop();
}

bool GroupSender::due(loopTimer& t) {
  // A flag left by an earlier arming is dropped; the armed timer fires
  // again when it is due.
  if (!t.fired.exchange(false) || !t.armed || clock_.Now() < t.due) return false;
  t.armed = false;
  return true;
}

void GroupSender::armFastResend(base::Duration d) { arm(fastSentTick_, d); }

// ---- Members ----

bool GroupSender::notify(int connId) {
  // Called by state_ while an event is being handled, so no frames are picked here. True means
  // that the member was already told of frames and has not asked for any since.
  memberWait& w = waits_[static_cast<size_t>(connId)];
  if (w.held) {
    w.dirty = true;  // answered once this event is handled
    return false;
  }
  // Its writer is away writing (or gone): it asks again when done.
  bool was = w.pending;
  w.pending = true;
  return was;
}

// A member writer asks for its next batch. If there is none its queue is held, and serveWaiting
// answers on it once notify has marked the member.
void GroupSender::handleFrameRequest(const frameRequest& r, base::TimePoint now) {
  memberWait& w = waits_[static_cast<size_t>(r.connId)];
  w.pending = false;
  if (w.held && w.held != r.ret) w.held->Close();  // an earlier writer's: it has ended
  w.held.reset();
  w.dirty = false;
  frameReply reply;
  reply.frames = pickFrames(r.connId, now, &reply.ackEcho);
  if (reply.frames.empty()) {
    w.held = r.ret;
    return;
  }
  (void)r.ret->TrySend(std::move(reply));
}

// Joins up to kBatchesPerReply picks into one reply. With a readCount of 3, full picks give 3, 6,
// 9 and then 12 frames; if the second brings only 2, the total is 5 instead of 6 and the loop
// stops.
frameBatch GroupSender::pickFrames(int connId, base::TimePoint now, uint32_t* ackEcho) {
  frameBatch out = state_.readFrames(connId, now, ackEcho);
  for (int i = 1; i < kBatchesPerReply; i++) {
    const memberSched& m = state_.member(connId);
    // Only a member whose last pick was a whole batch of its own frames
    // gets another: a zero-speed member's probes stay as they are.
    if (m.speedZero || out.size() != static_cast<size_t>(i * m.readCount)) break;
    frameBatch more = state_.readFrames(connId, now, ackEcho);
    if (more.empty()) break;
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

void GroupSender::serveWaiting(base::TimePoint now) {
  // Handing out frames may tell other members about theirs (clones).
  bool again = true;
  // Repeats until a pass hands out nothing, since serving a later member can mark an earlier one.
  // It ends because a served member has no held queue until it asks again.
  while (again) {
    again = false;
    for (int i = 0; i < n_; i++) {
      memberWait& w = waits_[static_cast<size_t>(i)];
      if (!w.dirty || !w.held) {
        w.dirty = false;
        continue;
      }
      w.dirty = false;
      frameReply reply;
      reply.frames = pickFrames(i, now, &reply.ackEcho);
      if (reply.frames.empty()) continue;
      (void)w.held->TrySend(std::move(reply));
      w.held.reset();
      again = true;
    }
  }
}

void GroupSender::notifyPending(int connId, base::TimePoint now) { checkReconnect(connId, now); }

void GroupSender::checkReconnect(int connId, base::TimePoint now) {
  memberSched& s = state_.member(connId);
  // lastCheck holds the time up to which no further check is made, not the time of the previous
  // one.
  if (!(s.lastCheck < now)) return;
  {
    auto mgr = mgr_.lock();
    // Only the dialling side opens connections; the other side gets its members through
    // putConnFromListener.
    if (!mgr || !mgr->IsDialer()) return;
  }
  senderConn& m = *conns_[static_cast<size_t>(connId)];
  if (s.markClosed) {
    ConnDiePtr dead;
    {
      // The dead connection is taken out under the lock but closed after it. A live one in the
      // slot means a replacement is already there, so no dial is needed.
      std::unique_lock lk(m.connMu);
      if (m.c && m.c->GetDieCh().Closed()) {
        dead = std::move(m.c);
      } else if (m.c) {
        s.markClosed = false;
      }
    }
    if (dead) (void)dead->Close();
  }
  if (s.markClosed) {
    Log().Debugln("reconnect to connId=", connId);
    go([this, connId] { reconnect(connId); });
    // The wait doubles with each attempt: from 100 s it would go to 200 s, 400 s and then stay at
    // 600 s.
    s.nextCheckDur = std::min(s.nextCheckDur * 2, kMaxCheck);
  }
  s.lastCheck = now + s.nextCheckDur;
}

// Dials a standby member and, if that works, stays on as its writer. A failure just ends the task;
// checkReconnect starts the next attempt.
void GroupSender::reconnect(int connId) {
  const GroupConnProperty& prop = connProps_[static_cast<size_t>(connId)];
  base::Result<StandbyStream> r = base::Fail(ErrDie());
  {
    // The manager is held only while dialling. This task may go on writing for as long as the
    // connection lives and should not keep the manager alive.
    auto mgr = mgr_.lock();
    if (!mgr || !mgr->CheckConnProperty(static_cast<uint32_t>(connId), prop)) return;
    r = mgr->OpenStandbyStream(streamId_, static_cast<uint32_t>(connId), n_, mainPeerType_, true, prop);
  }
  if (!r) {
    Log().Debugln("sender reconnect connId=", connId, "streamId=", streamId_, "err=", r.error().Text());
    return;
  }
  ConnDiePtr c = WithDie(std::move(r->conn));
  if (!c) return;
  if (auto st = conns_[static_cast<size_t>(connId)]->setConn(c, r->unique); !st) {
    (void)c->Close();
    return;
  }
  Log().Debugln("sender reconnect OK connId=", connId, "unique=", r->unique, "streamId=", streamId_);
  go([this, connId, c] { readLoop(connId, c); });
  writeLoop(connId, r->unique, c);
}

base::Status GroupSender::putConnFromListener(const GroupConnRequest& request, base::ConnPtr conn) {
  // The number comes from the peer's request, so it is checked before it is narrowed to int and
  // used as an index.
  if (request.ConnId >= static_cast<uint32_t>(n_) || !conn) return base::Fail(ErrInvalidConn());
  return acceptConn(static_cast<int>(request.ConnId), WithDie(std::move(conn)), request.Unique);
}

base::Status GroupSender::acceptConn(int connId, ConnDiePtr c, uint32_t unique) {
  // The slot is filled before the writer starts: processConnectionState ignores a "connected"
  // event whose unique does not match the slot.
  auto st = conns_[static_cast<size_t>(connId)]->setConn(c, unique);
  Log().Debugln("sender acceptConn err=", ErrText(st), "connId=", connId, "streamId=", streamId_, "unique=", unique);
  if (!st) return st;
  startMember(connId, std::move(c), unique);
  return st;
}

void GroupSender::startMember(int connId, ConnDiePtr c, uint32_t unique) {
  go([this, connId, c] { readLoop(connId, c); });
  go([this, connId, c, unique] { writeLoop(connId, unique, c); });
}

// Announces a standby member before its first frame request and reports it lost afterwards. Member
// 0 does neither, as its end is handled in readLoop. Closing c also ends the member's reader.
void GroupSender::writeLoop(int connId, uint32_t unique, ConnDiePtr c) {
  if (connId != 0 && !send(connStateEvent{connId, unique, true})) {
    (void)c->Close();
    return;
  }
  base::Error err = writeFrames(connId, *c);
  Log().Debugln("sender member writer ended connId=", connId, "streamId=", streamId_, "err=", err.Text());
  (void)c->Close();
  if (connId != 0) (void)send(connStateEvent{connId, unique, false});
}

base::Error GroupSender::writeFrames(int connId, connDieChecker& c) {
  senderConn& m = *conns_[static_cast<size_t>(connId)];
  // One slot is enough: the next request is sent only after the previous reply was received, so
  // the process task's TrySend finds it free.
  auto ret = std::make_shared<base::Queue<frameReply>>(1);
  // The process task answers when it has frames for this member; the end
  // of the stream or of the connection ends the wait.
  uint64_t w1 = die_.OnClose([ret] { ret->Close(); });
  uint64_t w2 = c.GetDieCh().OnClose([ret] { ret->Close(); });
  std::string headers;
  std::vector<std::string_view> pieces;
  base::Error err = ErrDie();
  if (!send(frameRequest{connId, ret})) return err;
  while (true) {
    auto r = ret->Receive();
    if (!r) {
      // If the whole stream ended, err stays ErrDie; only a connection that died alone gives
      // ErrConnDie.
      if (!die_.Closed() && c.GetDieCh().Closed()) err = ErrConnDie();
      break;
    }
    // The next batch is asked for before this one is written, so that it
    // is ready (or the request waits in the process task) when the write
    // returns: no round trip between two writes.
    if (!send(frameRequest{connId, ret})) break;
    // Sized in full before any header is written, because pieces points into this string and a
    // later resize could move it. The payload views stay valid as r keeps the frames until the
    // write returns.
    headers.resize(r->frames.size() * kFrameHeaderSize);
    pieces.clear();
    for (size_t i = 0; i < r->frames.size(); i++) {
      const sentFrame& f = r->frames[i];
      char* h = headers.data() + i * kFrameHeaderSize;
      PutFrameHeader(h, FrameHeader{static_cast<uint16_t>(f.data->len), f.seq, r->ackEcho});
      pieces.emplace_back(h, kFrameHeaderSize);
      pieces.push_back(f.data->view());
    }
    // Shared with notifyCloseToRemote, which writes to the main connection from another task.
    std::lock_guard lk(m.writeMu);
    (void)c.SetWriteDeadline(base::RealClock().Now() + kMemberWriteTimeout);
    auto w = c.WriteBuffers(pieces);
    if (!w) {
      err = w.error();
      break;
    }
  }
  // die_ outlives this connection, so without removal each reconnect would leave another callback
  // on it.
  die_.RemoveOnClose(w1);
  c.GetDieCh().RemoveOnClose(w2);
  return err;
}

void GroupSender::readLoop(int connId, ConnDiePtr c) {
  PooledBuffer buf = PooledBuffer::Take(PoolSide::kSender);
  base::Error err = readAcks(*c, buf);
  (void)c->Close();
  buf.Reset();
  // A lost standby member is reported by its writer, which the Close above wakes.
  if (connId != 0) return;
  // The stream cannot outlive its main member.
  Log().Debugln("sender main conn read ended streamId=", streamId_, "err=", err.Text());
  int open = 0;
  // If a close had already begun the flag is set, and the reset code is not sent on top of it.
  if (rstflag_.compare_exchange_strong(open, 1)) (void)send(closingEvent{2});
  // The process task settles how the stream ended: it may be writing the
  // close notice that made the receiver close this connection.
  closeConns(true);
}

// Reads frames until something fails and returns that error. The head is two little-endian 16-bit
// numbers, length and then type: length bytes 05 01 mean 0x0105, or 261.
base::Error GroupSender::readAcks(connDieChecker& c, PooledBuffer& buf) {
  char head[4];
  while (true) {
    if (auto st = base::ReadFull(c, head); !st) return st.error();
    size_t len = static_cast<uint8_t>(head[0]) | (static_cast<size_t>(static_cast<uint8_t>(head[1])) << 8);
    uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(head[2]) | (static_cast<uint8_t>(head[3]) << 8));
    // The length comes from the peer and must fit the buffer before the payload is read into it.
    if (len > buf.capacity()) return ErrInvalidProtocolVersion();
    if (len > 0) {
      if (auto st = base::ReadFull(c, std::span<char>(buf.data(), len)); !st) {
        // An end of stream inside a payload is a cut-off frame, not an orderly end.
        return st.error().Is(base::ErrEOF()) ? base::ErrUnexpectedEOF() : st.error();
      }
    }
    // Skipped only after the payload was read, so the next head is read from the right place.
    if (type != sdkbase::message::kGroupFrameAck) continue;
    ackEvent ev;
    if (auto st = ev.msg.Unmarshal(std::string_view(buf.data(), len)); !st) return st.error();
    if (!send(std::move(ev))) return ErrDie();
  }
}

// ---- The end ----

void GroupSender::closeConns(bool notify) {
  {
    // Check and close are one step under the lock, so only the first caller goes on, and its
    // notify argument decides whether the manager is told.
    std::lock_guard lk(dieMu_);
    if (die_.Closed()) return;
    die_.Close();
  }
  mailbox_.Close();
  flushq_.Close();
  for (auto& m : conns_) m->closeForGood();
  if (notify) {
    if (t_owner == this) {
      // The process task gets here with mu_ held, and the manager may drop the sender when told.
      notifyPending_.store(true);  // told when the task ends (finishTask)
    } else {
      notifyManager();
    }
  }
}

void GroupSender::notifyManager() {
  if (auto mgr = mgr_.lock()) mgr->CloseStreamFrom(streamId_, true);
}

// Runs at the end of each task. The exchange lets just one of them, whichever finishes first, pass
// the notice on.
void GroupSender::finishTask() {
  if (!notifyPending_.exchange(false)) return;
  // The manager forgets the stream and may drop the last reference to this
  // sender, which then ends on this task: nothing may follow.
  auto self = weak_from_this().lock();
  notifyManager();
}

// Runs fn on the process task with mu_ held, so fn must not call back into the sender. Passing its
// address is sound because the caller waits here. False means the stream ended before fn ran.
bool GroupSender::Inspect(const std::function<void(const View&)>& fn) {
  auto done = std::make_shared<base::Queue<char>>(1);
  if (!mailbox_.Send(inspectEvent{&fn, done})) return false;
  return done->Receive().has_value();
}

void GroupSender::InitStandby() {
  // Standby members are dialled once however often this is called; later attempts are up to
  // checkReconnect.
  if (initStandbyDone_.exchange(true)) return;
  (void)mailbox_.Send(standbyEvent{});
}

}  // namespace quillora::groupconn
