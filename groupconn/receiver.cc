#include "groupconn/receiver.h"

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

std::atomic<int> bound_factor{kDefaultReceiveBoundFactor};

constexpr size_t kInitialRing = 64;
constexpr size_t kMailbox = 8;
constexpr size_t kMaxBatch = 16;
constexpr base::Duration kFirstCheck = 4s;
constexpr base::Duration kMaxCheck = 10min;
constexpr base::Duration kAckWriteTimeout = 15s;
constexpr base::Duration kAckAfterRead = 500ms;
constexpr base::Duration kAckRetry = 1s;
constexpr int64_t kGrant = 4;

// The receiver whose task runs on this thread, if any: a task must neither
// join itself nor tell the manager from the middle of its work.
thread_local const GroupReceiver* t_owner = nullptr;

int64_t ToNanos(base::TimePoint t) { return t.time_since_epoch().count(); }
base::TimePoint FromNanos(int64_t n) { return base::TimePoint(base::Duration(n)); }

// Reads a member connection through a buffer, so that one system call
// brings in several frames.
class memberReader {
 public:
  static constexpr size_t kSize = 256 * 1024;
  explicit memberReader(base::Reader& c) : c_(c), buf_(new char[kSize]) {}

  size_t Buffered() const { return end_ - pos_; }
  // Reads until n bytes are buffered (n <= kSize): "EOF" when the stream
  // ends before any of them, "unexpected EOF" when it ends among them.
  base::Status Need(size_t n) {
    if (Buffered() >= n) return base::Ok();
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, Buffered());
      end_ -= pos_;
      pos_ = 0;
    }
    const bool at_start = end_ == 0;
    while (end_ < n) {
      auto r = c_.Read(std::span<char>(buf_.get() + end_, kSize - end_));
      if (!r) return base::Fail(r.error());
      if (*r == 0) return base::Fail(at_start && end_ == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF());
      end_ += *r;
    }
    return base::Ok();
  }
  const char* Peek() const { return buf_.get() + pos_; }
  void Skip(size_t n) { pos_ += n; }
  // Copies n bytes into out: what is buffered, the rest straight from the
  // connection.
  base::Status ReadInto(char* out, size_t n) {
    size_t k = std::min(n, Buffered());
    std::memcpy(out, Peek(), k);
    Skip(k);
    if (k == n) return base::Ok();
    auto st = base::ReadFull(c_, std::span<char>(out + k, n - k));
    if (!st && st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
    return st;
  }

 private:
  base::Reader& c_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

void SetReceiveBoundFactor(int factor) { bound_factor.store(std::max(factor, 2)); }
int ReceiveBoundFactor() { return bound_factor.load(); }

bool GroupReceiver::receiverConn::isClosed() {
  std::shared_lock lk(connMu);
  return closed || !c || c->GetDieCh().Closed();
}

base::Result<GroupReceiverPtr> NewGroupReceiver(uint32_t streamId, int connectionSize, int seqFeatureMax,
                                                int seqMustRecv, std::vector<GroupConnProperty> connProps,
                                                base::ConnPtr mainConn, int mainPeerType,
                                                std::weak_ptr<GroupStreamManager> mgr, base::Clock& clock,
                                                std::shared_ptr<Rand> ran) {
  if (!ValidConnectionSize(connectionSize) || seqFeatureMax < kMinSeqFeatureMax ||
      seqFeatureMax > kMaxSeqFeatureMax || !mainConn) {
    return base::Fail(ErrInvalidConn());
  }
  // The properties come from the peer's request: one per member, whatever
  // it sent.
  connProps.resize(static_cast<size_t>(connectionSize));
  if (!ran) {
    ran = NewRand(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  }
  GroupReceiverPtr r(new GroupReceiver(streamId, connectionSize, seqFeatureMax, seqMustRecv, std::move(connProps),
                                       WithDie(std::move(mainConn)), mainPeerType, std::move(mgr), clock,
                                       std::move(ran)));
  r->start();
  return r;
}

GroupReceiver::GroupReceiver(uint32_t streamId, int n, int seqFeatureMax, int seqMustRecv,
                             std::vector<GroupConnProperty> props, ConnDiePtr mainConn, int mainPeerType,
                             std::weak_ptr<GroupStreamManager> mgr, base::Clock& clock, std::shared_ptr<Rand> ran)
    : streamId_(streamId),
      n_(n),
      seqFeatureMax_(seqFeatureMax),
      seqMustRecv_(seqMustRecv),
      bound_(static_cast<int64_t>(ReceiveBoundFactor()) * seqFeatureMax),
      connProps_(std::move(props)),
      mainPeerType_(mainPeerType),
      mgr_(std::move(mgr)),
      clock_(clock),
      ran_(std::move(ran)),
      local_(mainConn->LocalAddr()),
      remote_(mainConn->RemoteAddr()),
      readFrames_(kInitialRing),
      mailbox_(kMailbox),
      ackq_(8) {
  for (int i = 0; i < n; i++) {
    auto m = std::make_unique<receiverConn>(streamId, static_cast<uint32_t>(i));
    m->nextCheckDur = kFirstCheck;
    conns_.push_back(std::move(m));
    shuffles_.push_back(i);
  }
  conns_[0]->c = std::move(mainConn);
}

void GroupReceiver::start() {
  ConnDiePtr main = conns_[0]->c;
  go([this, main] { readLoop(*conns_[0], main); });
  go([this] {
    eventLoop();
    finishTask();
  });
  go([this] {
    sendSeqLoop();
    finishTask();
  });
}

void GroupReceiver::go(std::function<void()> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    t_owner = this;
    fn();
    t_owner = nullptr;  // the thread may run other tasks next
  });
}

GroupReceiver::~GroupReceiver() {
  (void)closeWith(false);
  tasks_.Wait();
}

// ---- The reader's side ----

base::Result<size_t> GroupReceiver::Read(std::span<char> p) {
  auto stopped = [this]() -> base::Result<size_t> {
    if (eof_.load() == 1) return size_t{0};
    return base::Fail(ErrBrokenPipe());
  };
  if (p.empty()) {
    if (!die_.Closed()) return size_t{0};
    return stopped();
  }
  const base::TimePoint dl = FromNanos(readDeadline_.load());
  const bool has_dl = base::HasDeadline(dl);
  auto remaining = [&] { return dl - clock_.Now(); };
  if (has_dl && remaining() <= base::Duration::zero()) return base::Fail(ErrTimeout());
  // Bytes that are ready are taken here, on the reader's task, unless
  // earlier Reads still wait for theirs.
  if (answerableNow() && !hasParked_.load()) {
    takenFrames taken;
    std::optional<size_t> n;
    {
      std::lock_guard lk(mu_);
      while (!reads_.empty() && reads_.front()->state.load() == ReadCall::kWithdrawn) reads_.pop_front();
      if (!die_.Closed() && reads_.empty() && readySeqEnd_ > readySeqStart_) {
        n = takeReady(p, &taken);
      }
    }
    if (n) {
      copyTaken(p, taken);
      return *n;
    }
  }
  auto call = std::make_shared<ReadCall>(p);
  if (park(call)) {
    // Answered by whoever makes frames ready next.
  } else if (has_dl) {
    auto st = mailbox_.SendFor(call, remaining(), clock_);
    if (!st) {
      if (st.error().Is(base::ErrTimeout())) return base::Fail(ErrTimeout());
      return stopped();
    }
  } else if (!mailbox_.Send(call)) {
    return stopped();
  }
  // The call is answered once bytes are ready or the stream ends; the
  // event task closes the reply queue of a call still waiting when it ends.
  std::optional<ReadReply> reply;
  if (has_dl) {
    auto got = call->ret.ReceiveFor(std::max(remaining(), base::Duration::zero()), clock_);
    if (got) {
      reply = std::move(*got);
    } else if (got.error().Is(base::ErrTimeout())) {
      int pending = ReadCall::kPending;
      if (call->state.compare_exchange_strong(pending, ReadCall::kWithdrawn)) return base::Fail(ErrTimeout());
      reply = call->ret.Receive();  // taken just now: the answer is on its way
    }
  } else {
    reply = call->ret.Receive();
  }
  if (!reply) return stopped();
  switch (reply->kind) {
    case ReadResult::kData: return reply->n;
    case ReadResult::kEndClean:
      (void)closeWith(true);
      return size_t{0};
    case ReadResult::kEndBroken:
      (void)closeWith(true);
      return base::Fail(ErrBrokenPipe());
  }
  return stopped();
}

bool GroupReceiver::answerableNow() const {
  return readyCount_.load() > 0 || ending_.load();
}

bool GroupReceiver::park(const ReadRequest& call) {
  if (answerableNow()) return false;
  {
    std::lock_guard lk(parkMu_);
    if (parkClosed_) return false;
    std::erase_if(parked_, [](const ReadRequest& r) { return r->state.load() == ReadCall::kWithdrawn; });
    parked_.push_back(call);
    hasParked_.store(true);
  }
  // Frames may have become ready just before their placer looked for
  // parked reads: then nobody would come back for this one.
  if (!answerableNow()) return true;
  std::lock_guard lk(parkMu_);
  auto it = std::find(parked_.begin(), parked_.end(), call);
  if (it == parked_.end()) return true;  // taken meanwhile
  parked_.erase(it);
  return false;
}

void GroupReceiver::takeParked() {
  if (!hasParked_.load()) return;
  std::lock_guard lk(parkMu_);
  hasParked_.store(false);
  for (auto& r : parked_) {
    if (r->state.load() != ReadCall::kWithdrawn) reads_.push_back(std::move(r));
  }
  parked_.clear();
}

base::Result<size_t> GroupReceiver::Write(std::string_view) { return base::Fail(ErrNotSupported()); }

base::Status GroupReceiver::SetReadDeadline(base::TimePoint t) {
  readDeadline_.store(ToNanos(t));
  return base::Ok();
}

base::Status GroupReceiver::Close() {
  eof_.store(1);
  auto st = closeWith(true);
  joinTasks();
  return st;
}

base::Status GroupReceiver::CloseWithoutManager() {
  eof_.store(1);
  auto st = closeWith(false);
  joinTasks();
  return st;
}

void GroupReceiver::joinTasks() {
  if (t_owner == this) return;  // a task of ours cannot wait for itself
  tasks_.Wait();
}

base::Status GroupReceiver::closeWith(bool notify) {
  {
    std::lock_guard lk(dieMu_);
    if (die_.Closed()) return base::Fail(ErrDie());
    die_.Close();
  }
  mailbox_.Close();
  ackq_.Close();
  {
    std::lock_guard lk(parkMu_);
    parkClosed_ = true;
    for (auto& r : parked_) r->ret.Close();
    parked_.clear();
  }
  {
    std::lock_guard lk(spaceMu_);
    spaceClosed_ = true;
    for (auto& w : spaceWaiters_) w->Close();
    spaceWaiters_.clear();
  }
  closeMembers();
  if (notify) {
    if (t_owner == this) {
      notifyPending_.store(true);  // told when the task ends (finishTask)
    } else {
      notifyManager();
    }
  }
  return base::Ok();
}

void GroupReceiver::closeMembers() {
  for (auto& m : conns_) m->closeForGood();
}

void GroupReceiver::notifyManager() {
  if (auto mgr = mgr_.lock()) mgr->CloseStreamFrom(streamId_, false);
}

void GroupReceiver::finishTask() {
  if (!notifyPending_.exchange(false)) return;
  // The manager forgets the stream and may drop the last reference to this
  // receiver, which then ends on this task: nothing may follow.
  auto self = weak_from_this().lock();
  notifyManager();
}

void GroupReceiver::InitStandby() {
  if (initStandbyDone_.exchange(true)) return;
  (void)mailbox_.Send(InitStandbyEvent{});
}

// ---- Members ----

base::Status GroupReceiver::putConnFromListener(const GroupConnRequest& request, base::ConnPtr conn) {
  if (request.ConnId >= static_cast<uint32_t>(n_) || !conn) return base::Fail(ErrInvalidConn());
  return acceptConn(*conns_[request.ConnId], WithDie(std::move(conn)), request.Unique);
}

base::Status GroupReceiver::acceptConn(receiverConn& m, ConnDiePtr c, uint32_t unique) {
  auto st = m.setConn(c, unique);
  Log().Debugln("receiver acceptConn err=", st ? std::string("<nil>") : st.error().Text(), "connId=", m.connId,
                "streamId=", streamId_, "unique=", unique);
  if (!st) return st;
  go([this, &m, c] { readLoop(m, c); });
  return st;
}

void GroupReceiver::readLoop(receiverConn& m, ConnDiePtr c) {
  base::Error err = readFrames(m, *c);
  (void)c->Close();
  if (m.connId == 0 && !err.Is(base::ErrEOF()) && !err.Is(ErrDie())) {
    if (mailbox_.Send(WriterCloseEvent{})) {
      Log().Debugln("receiver main conn read, streamId=", streamId_, "err=", err.Text());
    }
  }
}

int GroupReceiver::waitSpace(connDieChecker& c) {
  while (true) {
    if (die_.Closed()) return -1;
    if (spaceLeft() > kGrant) return static_cast<int>(kGrant);
    auto wake = std::make_shared<base::Queue<char>>(1);
    {
      std::lock_guard lk(spaceMu_);
      if (spaceClosed_) return -1;
      spaceWaiters_.push_back(wake);
    }
    if (spaceLeft() > kGrant) continue;  // room came meanwhile; the stale entry is harmless
    // A dead connection ends the wait, and its next read fails.
    uint64_t w = c.GetDieCh().OnClose([wake] { wake->Close(); });
    auto got = wake->Receive();
    c.GetDieCh().RemoveOnClose(w);
    if (!got) return die_.Closed() ? -1 : 1;
  }
}

base::Error GroupReceiver::readFrames(receiverConn& m, connDieChecker& c) {
  memberReader in(c);
  FrameBatch batch;
  // Frames in hand are placed in the ring before anything that may wait: a
  // read on the connection or a wait for room.
  auto flush = [&] {
    if (batch.empty()) return true;
    return placeFrames(batch);
  };
  while (true) {
    // Room for 4 more frames while more than 4 are free; a member that
    // must wait hands over what it holds first.
    int allowance = spaceLeft() > kGrant ? static_cast<int>(kGrant) : 0;
    if (allowance == 0 || batch.size() + kGrant > kMaxBatch) {
      if (!flush()) return ErrDie();
    }
    if (allowance == 0) allowance = waitSpace(c);
    if (allowance < 0) return ErrDie();
    for (int i = 0; i < allowance; i++) {
      if (in.Buffered() < kFrameHeaderSize && !flush()) return ErrDie();
      if (auto st = in.Need(kFrameHeaderSize); !st) return st.error();
      FrameHeader h = ParseFrameHeader(in.Peek());
      in.Skip(kFrameHeaderSize);
      if (h.size > kMaxFramePayload) {
        (void)flush();
        Log().Warnln("dataSize error, dataSize=", h.size);
        return ErrInvalidConn();
      }
      readFrame f;
      f.connId = m.connId;
      f.seq = h.seq;
      f.ackSeq = h.ackEcho;
      f.dataSize = h.size;
      if (h.size > 0) {
        f.data = PooledBuffer::Take(PoolSide::kReceiver);
        if (in.Buffered() < h.size && !flush()) return ErrDie();
        if (auto st = in.ReadInto(f.data.data(), h.size); !st) return st.error();
        if (IsCloseNotice(h, std::string_view(f.data.data(), h.size))) {
          Log().Debugln("got finished frame seq=", h.seq, "streamId=", streamId_);
          readFrame closing;
          closing.connId = m.connId;
          closing.seq = h.seq;
          closing.ackSeq = -1;
          batch.push_back(std::move(closing));
          (void)flush();
          return ErrDie();
        }
      }
      batch.push_back(std::move(f));
    }
  }
}

void GroupReceiver::reconnect(uint32_t connId) {
  receiverConn& m = *conns_[connId];
  base::Result<StandbyStream> r = base::Fail(ErrDie());
  {
    auto mgr = mgr_.lock();
    if (!mgr || !mgr->CheckConnProperty(connId, connProps_[connId])) return;
    r = mgr->OpenStandbyStream(streamId_, connId, n_, mainPeerType_, false, connProps_[connId]);
  }
  if (!r) {
    Log().Debugln("receiver reconnect connId=", connId, "streamId=", streamId_, "err=", r.error().Text());
    return;
  }
  ConnDiePtr c = WithDie(std::move(r->conn));
  if (!c) return;
  if (auto st = m.setConn(c, r->unique); !st) {
    (void)c->Close();
    return;
  }
  Log().Debugln("receiver reconnect OK connId=", connId, "unique=", r->unique, "streamId=", streamId_);
  readLoop(m, c);
}

// ---- The event task ----

void GroupReceiver::eventLoop() {
  CountStat(Stat::kReceiverLoopStarted);
  while (auto ev = mailbox_.Receive()) {
    std::lock_guard lk(mu_);
    if (die_.Closed()) {
      dispose(*ev);
      continue;
    }
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ReadRequest>) {
            // Reads whose deadline passed are dropped here, so a reader
            // polling with deadlines does not pile them up.
            std::erase_if(reads_, [](const ReadRequest& r) { return r->state.load() == ReadCall::kWithdrawn; });
            reads_.push_back(std::move(e));
          } else if constexpr (std::is_same_v<T, InitStandbyEvent>) {
            base::TimePoint now = clock_.Now();
            for (int i = 1; i < n_; i++) {
              go([this, i] { reconnect(static_cast<uint32_t>(i)); });
              conns_[i]->lastCheck = now + conns_[i]->nextCheckDur;
            }
          } else if constexpr (std::is_same_v<T, WriterCloseEvent>) {
            Log().Debugln("receiver closing at main connection frameSize=", frameSize_, "streamId=", streamId_);
            closingSeq_ = -1;
            closeIfReadAll();
          }
        },
        *ev);
    afterChange();
  }
  // The mailbox is closed and drained: the receiver is closed.
  {
    std::lock_guard lk(mu_);
    releaseFrames();
  }
  CountStat(Stat::kReceiverLoopEnded);
}

bool GroupReceiver::placeFrames(FrameBatch& batch) {
  std::lock_guard lk(mu_);
  if (die_.Closed()) {
    batch.clear();  // their buffers go back
    return false;
  }
  for (auto& f : batch) {
    if (die_.Closed()) break;  // the rest go back with the batch
    gotNewFrame(std::move(f));
  }
  batch.clear();
  afterChange();
  return true;
}

void GroupReceiver::afterChange() {
  // Published before the parked reads are looked at: a reader that parks
  // after the look sees what this change made ready.
  publishReady();
  ending_.store(closingSeq_ != 0 || violated_);
  takeParked();
  // A waiting Read is answered once it can be filled, once the stream has
  // ended, or once nothing else waits in the mailbox.
  while (!reads_.empty() && reads_.front()->state.load() == ReadCall::kWithdrawn) reads_.pop_front();
  if (!reads_.empty() && (mailbox_.Size() == 0 || readyBytes_ >= static_cast<int64_t>(reads_.front()->p.size()) ||
                          (readyBytes_ == 0 && readAnswerable()))) {
    serveReads();
  }
}

void GroupReceiver::dispose(Event& ev) {
  // Requests left at the end get their reply queue closed; frames go back.
  std::visit(
      [](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ReadRequest>) {
          e->ret.Close();
        }
      },
      ev);
}

size_t GroupReceiver::slotOf(int64_t seq) const {
  return (frameStart_ + static_cast<size_t>(seq - readySeqStart_)) % readFrames_.size();
}

void GroupReceiver::growRing(size_t slots) {
  std::vector<readFrame> ring(slots);
  size_t size = readFrames_.size();
  for (size_t i = 0; i < frameSize_; i++) ring[i] = std::move(readFrames_[(frameStart_ + i) % size]);
  readFrames_ = std::move(ring);  // the old slots hold no buffer any more
  frameStart_ = 0;
  frameEnd_ = frameSize_;
}

void GroupReceiver::gotNewFrame(readFrame f) {
  if (violated_) return;  // the stream is ending: nothing more is taken
  if (f.dataSize == 0 && f.ackSeq == -1) {
    Log().Debugln("receiver closing at gotNewFrame frameSize=", frameSize_, "closingSeq=", f.seq,
                  "streamId=", streamId_);
    closingSeq_ = f.seq;
    closeIfReadAll();
    return;
  }
  if (f.seq == 0 || f.dataSize == 0) {
    (void)closeWith(true);
    return;
  }
  localSeqAcked_ = std::max(localSeqAcked_, static_cast<uint32_t>(f.ackSeq));
  receiverConn& m = *conns_[f.connId];
  m.speed.fetch_add(f.dataSize);
  m.lastRecvSeq = std::max(m.lastRecvSeq, static_cast<uint32_t>(f.seq));
  if (f.seq >= readySeqStart_ + bound_) {
    protocolViolation(f);
    return;
  }
  if (f.seq == readySeqEnd_) {
    ackReadyFrame(std::move(f));
  } else if (f.seq < readySeqEnd_) {
    return;  // a duplicate: its buffer goes back with f
  } else {
    putFeatureFrame(std::move(f));
  }
  if (++needAck_ > seqMustRecv_) {
    needAck_ = 0;
    signalAckNow();
  }
}

void GroupReceiver::protocolViolation(const readFrame& f) {
  // An honest sender never gets this far ahead of the reader; holding on
  // would let the peer pin any amount of memory.
  Log().Warnln("receiver frame beyond the bound seq=", f.seq, "readySeqStart=", readySeqStart_,
               "bound=", bound_, "connId=", f.connId, "streamId=", streamId_);
  violated_ = true;
  closingSeq_ = -1;
  closeMembers();
  closeIfReadAll();
}

void GroupReceiver::ackReadyFrame(readFrame f) {
  readyBytes_ += f.dataSize;
  readFrames_[slotOf(readySeqEnd_)] = std::move(f);
  readySeqEnd_++;
  if (lastMaxSeqEnd_ < readySeqEnd_) {
    frameEnd_ = (frameEnd_ + 1) % readFrames_.size();
    frameSize_++;
    lastMaxSeqEnd_ = readySeqEnd_;
    if (frameSize_ == readFrames_.size() - 1) growRing(readFrames_.size() * 2);
    return;
  }
  // The frame closed a gap: the run goes on over the frames already held.
  while (readySeqEnd_ < lastMaxSeqEnd_) {
    const readFrame& next = readFrames_[slotOf(readySeqEnd_)];
    if (!next.data) break;
    readyBytes_ += next.dataSize;
    readySeqEnd_++;
  }
}

void GroupReceiver::putFeatureFrame(readFrame f) {
  if (f.seq >= lastMaxSeqEnd_ + seqFeatureMax_) return;  // too far ahead: dropped
  if (f.seq >= lastMaxSeqEnd_) {
    int64_t d = f.seq - readySeqStart_;
    if (static_cast<size_t>(d) + 2 >= readFrames_.size()) growRing(2 * (static_cast<size_t>(d) + 2));
    lastMaxSeqEnd_ = f.seq + 1;
    frameEnd_ = (frameStart_ + static_cast<size_t>(d) + 1) % readFrames_.size();
    frameSize_ = static_cast<size_t>(d) + 1;
  }
  readFrames_[slotOf(f.seq)] = std::move(f);  // a copy held there goes back
}

bool GroupReceiver::readAnswerable() const {
  return readySeqEnd_ > readySeqStart_ || closingSeq_ == -1 ||
         (closingSeq_ > 0 && readySeqStart_ == closingSeq_);
}

void GroupReceiver::serveReads() {
  while (!reads_.empty() && !die_.Closed() && readAnswerable()) {
    ReadRequest r = std::move(reads_.front());
    reads_.pop_front();
    int pending = ReadCall::kPending;
    if (!r->state.compare_exchange_strong(pending, ReadCall::kTaken)) continue;  // withdrawn by its reader
    receiveFrames(std::move(r));
  }
}

void GroupReceiver::receiveFrames(ReadRequest r) {
  if (readySeqEnd_ == readySeqStart_) {
    // Nothing ready and nothing more to come: the end marker.
    bool clean = closingSeq_ > 0 && readySeqStart_ == closingSeq_;
    if (clean) eof_.store(1);
    Log().Debugln("receiver closing receiveFrames frameSize=", frameSize_);
    (void)r->ret.TrySend(ReadReply{clean ? ReadResult::kEndClean : ReadResult::kEndBroken, 0});
    r->ret.Close();
    return;
  }
  // Copied here, by the task that made the frames ready and runs already:
  // the reader it wakes finds its bytes in place.
  const size_t copied = takeReady(r->p, nullptr);
  (void)r->ret.TrySend(ReadReply{ReadResult::kData, copied});
  r->ret.Close();
}

size_t GroupReceiver::takeReady(std::span<char> p, takenFrames* out) {
  // A frame p takes whole leaves the ring with its buffer, which nobody
  // else reaches then: its bytes are copied after mu_ is let go. Only the
  // frame p ends in is copied here, since the rest of it stays ready.
  size_t copied = 0;
  int64_t taken = 0;
  if (out) out->reserve(std::min<size_t>(p.size() / kMaxFramePayload + 2, kMaxFramesPerTake));
  while (copied < p.size() && readySeqStart_ < readySeqEnd_) {
    readFrame& f = readFrames_[frameStart_];
    size_t n = std::min<size_t>(f.dataSize - f.readOffset, p.size() - copied);
    if (!out || f.readOffset + n < f.dataSize || out->size() >= static_cast<size_t>(kMaxFramesPerTake)) {
      std::memcpy(p.data() + copied, f.data.data() + f.readOffset, n);
    } else {
      out->push_back(takenFrame{std::move(f.data), f.readOffset, static_cast<uint32_t>(n), copied});
    }
    copied += n;
    f.readOffset += static_cast<uint32_t>(n);
    if (f.readOffset < f.dataSize) break;
    readFrames_[frameStart_] = readFrame{};  // the buffer goes back unless out holds it
    frameStart_ = (frameStart_ + 1) % readFrames_.size();
    readySeqStart_++;
    frameSize_--;
    taken++;
  }
  readyBytes_ -= static_cast<int64_t>(copied);
  if (taken == 0) return copied;
  if (readySeqStart_ > lastAckSeqSent_ + seqMustRecv_ || lastMaxSeqEnd_ - readySeqEnd_ > seqMustRecv_) {
    signalAckNow();
  } else {
    signalAckTimerReset();
  }
  publishReady();
  if (spaceLeft() > kGrant) wakeSpaceWaiters();
  return copied;
}

void GroupReceiver::copyTaken(std::span<char> p, takenFrames& frames) {
  for (const takenFrame& t : frames) std::memcpy(p.data() + t.to, t.buf.data() + t.from, t.len);
  frames.clear();  // the buffers go back
}

void GroupReceiver::publishReady() { readyCount_.store(readySeqEnd_ - readySeqStart_); }

void GroupReceiver::wakeSpaceWaiters() {
  // Every waiting member goes on, not just one: a member left waiting may
  // hold the very frame the reader needs next.
  std::vector<std::shared_ptr<base::Queue<char>>> waiters;
  {
    std::lock_guard lk(spaceMu_);
    waiters.swap(spaceWaiters_);
  }
  for (auto& w : waiters) (void)w->TrySend(1);
}

void GroupReceiver::closeIfReadAll() {
  bool all_read = (closingSeq_ == -1 && readySeqStart_ == readySeqEnd_) ||
                  (closingSeq_ > 0 && readySeqStart_ == closingSeq_);
  if (!all_read) return;  // the end marker ends the reader once the ready frames are read
  if (closingSeq_ > 0) eof_.store(1);
  (void)closeWith(true);
}

void GroupReceiver::releaseFrames() {
  // Every held buffer goes back, the first slot's too: a reader copies
  // outside the lock only from frames it took out of the ring.
  size_t released = 0;
  for (auto& f : readFrames_) {
    if (f.data) released++;
    f = readFrame{};
  }
  frameSize_ = 0;
  readyBytes_ = 0;
  for (auto& r : reads_) r->ret.Close();
  reads_.clear();
  if (released > 0) Log().Debugln("receiver releaseFrames streamId=", streamId_, "release=", released);
}

// ---- Acknowledgements ----

void GroupReceiver::signalAckNow() {
  if (!ackNowPending_.exchange(true)) (void)ackq_.TrySend(AckEvent{AckEvent::kNow, 0});
}

void GroupReceiver::signalAckTimerReset() {
  lastReadAt_.store(ToNanos(clock_.Now()));
  // An armed after-read timer looks at the time of the last read when it
  // fires and waits on as long as it must: no word, no re-arming per read.
  if (afterReadArmed_.load()) return;
  if (!ackResetPending_.exchange(true)) (void)ackq_.TrySend(AckEvent{AckEvent::kReset, 0});
}

void GroupReceiver::receiverSentAck(AckRequest& r) {
  receiverAckResult res;
  res.lastAckSeqSent = lastAckSeqSent_;
  int64_t ackSeq = readySeqStart_ - (readySeqEnd_ == readySeqStart_ ? 1 : 0);
  uint32_t sentConns = r.rec.sentConns;
  if (localSeqAcked_ >= r.rec.lastSent) {
    sentConns = 0;
    sentSeq_++;
  }
  res.connAckSeqs.resize(static_cast<size_t>(n_));
  res.speeds.resize(static_cast<size_t>(n_));
  for (int i = 0; i < n_; i++) {
    res.connAckSeqs[i] = conns_[i]->lastRecvSeq;
    res.speeds[i] = conns_[i]->speed.load();
  }
  for (int i = 0; i < n_; i++) std::swap(shuffles_[i], shuffles_[ran_->Intn(i + 1)]);

  base::TimePoint now = clock_.Now();
  bool halve = speedCalcTime_ < now;
  int a = -1, b = -1;
  uint32_t speedA = 0, speedB = 0;
  for (int id : shuffles_) {
    receiverConn& m = *conns_[id];
    if (m.isClosed()) {
      if (id == 0) {
        (void)r.ret->TrySend(std::move(res));  // no result: member 0 cannot carry it
        r.ret->Close();
        return;
      }
      checkReconnect(m, now);
    } else {
      uint32_t sp = m.speed.load();
      if ((sentConns & (1u << id)) == 0 && (a < 0 || sp >= speedA)) {
        a = id;
        speedA = sp;
      }
      if (b < 0 || sp >= speedB) {
        b = id;
        speedB = sp;
      }
    }
    if (halve) m.speed.store(m.speed.load() / 2);
  }
  if (halve) speedCalcTime_ = now + 1s;
  if (a < 0) {
    if (b < 0) {
      (void)r.ret->TrySend(std::move(res));
      r.ret->Close();
      return;
    }
    sentConns = 0;
    sentSeq_++;
    a = b;
  }
  res.ok = true;
  res.sentSeq = sentSeq_;
  res.ackSeq = static_cast<uint32_t>(ackSeq);
  res.chooseConnId = a;
  res.sentConns = sentConns | (1u << a);
  lastAckSeqSent_ = ackSeq;
  needAck_ = 0;
  (void)r.ret->TrySend(std::move(res));
  r.ret->Close();
}

void GroupReceiver::checkReconnect(receiverConn& m, base::TimePoint now) {
  auto mgr = mgr_.lock();
  if (!mgr || !mgr->IsDialer()) return;
  if (!(m.lastCheck < now)) return;
  bool dial = false;
  ConnDiePtr dead;
  {
    std::unique_lock lk(m.connMu);
    if (m.closed) return;
    if (!m.c) {
      dial = true;
    } else if (m.c->GetDieCh().Closed()) {
      dead = std::move(m.c);
      m.speed.store(0);
      dial = true;
    }
  }
  if (dead) (void)dead->Close();
  if (dial) go([this, id = m.connId] { reconnect(id); });
  m.nextCheckDur = std::min(m.nextCheckDur * 2, kMaxCheck);
  m.lastCheck = now + m.nextCheckDur;
}

void GroupReceiver::sendSeqLoop() {
  PooledBuffer buf = PooledBuffer::Take(PoolSide::kReceiver);
  AckRecord rec;
  std::unique_ptr<base::Timer> timer;
  uint64_t gen = 0;
  // afterRead: the timer runs until 500 ms after the last read.
  auto arm = [&](base::Duration d, bool afterRead) {
    afterReadArmed_.store(afterRead);
    timer.reset();
    uint64_t g = ++gen;
    timer = clock_.AfterFunc(d, [this, g] { (void)ackq_.TrySend(AckEvent{AckEvent::kTimer, g}); });
  };
  while (auto ev = ackq_.Receive()) {
    if (ev->kind == AckEvent::kReset) {
      ackResetPending_.store(false);
      arm(kAckAfterRead, true);
      continue;
    }
    if (ev->kind == AckEvent::kNow) ackNowPending_.store(false);
    if (ev->kind == AckEvent::kTimer) {
      if (ev->gen != gen) continue;  // replaced meanwhile
      // Cleared before the time of the last read is looked at: a read
      // that finds it set is seen here.
      if (afterReadArmed_.exchange(false)) {
        const base::TimePoint due = FromNanos(lastReadAt_.load()) + kAckAfterRead;
        const base::TimePoint now = clock_.Now();
        if (now < due) {
          arm(due - now, true);  // read again since: 500 ms from that read
          continue;
        }
      }
    }
    SendResult r = sendSeqToConnection(rec, buf);
    if (!r.st) Log().Debugln("sendSeqOnce err=", r.st.error().Text());
    if (r.rearm) arm(kAckRetry, false);
  }
  timer.reset();
  buf.Reset();
  (void)closeWith(true);
}

GroupReceiver::SendResult GroupReceiver::sendSeqToConnection(AckRecord& rec, PooledBuffer& buf) {
  while (true) {
    auto ret = std::make_shared<base::Queue<receiverAckResult>>(1);
    {
      // Settled here under the ring's lock: no hand-off to the event task.
      std::lock_guard lk(mu_);
      if (die_.Closed()) return {base::Fail(ErrDie()), false};
      AckRequest req{rec, ret};
      receiverSentAck(req);
    }
    auto res = ret->Receive();
    if (!res) return {base::Fail(ErrDie()), false};
    if (!res->ok) {
      Log().Debugln("receiver sendSeq not OK, lastSend=", rec.lastSent, "lastAckSeqSent=", res->lastAckSeqSent);
      return {base::Ok(), true};
    }
    sdkbase::message::GroupConnAckMessage msg;
    msg.Seq = res->sentSeq;
    msg.AckSeq = res->ackSeq;
    msg.Choose = res->chooseConnId;
    msg.ConnAckSeqs = res->connAckSeqs;
    msg.Speeds = res->speeds;
    auto frame = sdkbase::message::PackGroupFrame(sdkbase::message::kGroupFrameAck, msg);
    if (!frame || frame->size() > buf.capacity()) {
      base::Error e = frame ? ErrInvalidProtocolVersion() : frame.error();
      (void)closeWith(true);
      Log().Warnln("groupconn recv, packMsg err=", e.Text());
      return {base::Fail(e), false};
    }
    rec.lastSent = res->sentSeq;
    rec.sentConns = res->sentConns;
    std::memcpy(buf.data(), frame->data(), frame->size());
    receiverConn& m = *conns_[res->chooseConnId];
    ConnDiePtr c = m.conn();
    bool written = false;
    if (c) {
      // Connections keep real time, whatever clock the receiver runs on.
      (void)c->SetWriteDeadline(base::RealClock().Now() + kAckWriteTimeout);
      written = c->Write(std::string_view(buf.data(), frame->size())).has_value();
    }
    if (written) {
      bool behind = std::any_of(res->connAckSeqs.begin(), res->connAckSeqs.end(),
                                [&](uint32_t s) { return s > res->ackSeq; });
      return {base::Ok(), behind};
    }
    if (res->chooseConnId == 0) return {base::Fail(ErrDie()), false};
    // A standby member that cannot carry it: drop its connection and try the
    // next member (this one now sits in sentConns or is closed).
    if (c) {
      {
        std::unique_lock lk(m.connMu);
        if (m.c == c) m.c.reset();
      }
      (void)c->Close();
    }
    m.speed.store(0);
  }
}

}  // namespace quillora::groupconn
