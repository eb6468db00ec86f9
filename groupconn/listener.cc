#include "groupconn/listener.h"

#include "groupconn/errors.h"
#include "groupconn/log.h"
#include "groupconn/receiver.h"
#include "groupconn/sender.h"
#include "groupconn/setup.h"

namespace quillora::groupconn {

namespace {

constexpr size_t kInitialPendings = 8;

std::string ErrText(const base::Status& st) { return st ? std::string("<nil>") : st.error().Text(); }

// Requests the loop never sees: the listener refuses them outright, and
// serves on.
std::optional<base::Error> CheckRequest(const GroupConnRequest& req) {
  // Every half has 1 to kMaxConnectionSize members.
  if (!ValidConnectionSize(req.ConnSize)) return ErrInvalidConn();
  // A single member is always the main one.
  if (req.ConnSize == 1 && req.ConnId != 0) return ErrInvalidConn();
  // A main member of several brings the options of the half it makes.
  if (req.ConnSize > 1 && req.ConnId == 0 && (req.Sender ? !req.SenderOption : !req.ReceiverOption)) {
    return ErrInvalidConn();
  }
  return std::nullopt;
}

}  // namespace

// The closer of a two-way stream the listener handed out: once its user
// closed it, the listener forgets the stream (a receiving half closed
// through the two-way stream does not tell its manager), so that the entry
// neither stays for good nor refuses a later stream of the same id.
class streamForgetter final : public RWConnCloser {
 public:
  streamForgetter(std::weak_ptr<GroupConnListener> l, const base::Conn* receiver)
      : l_(std::move(l)), receiver_(receiver) {}
  void CloseStreamAfterClosed(uint32_t streamId) override {
    if (auto l = l_.lock()) l->forget(streamId, receiver_);
  }

 private:
  const std::weak_ptr<GroupConnListener> l_;
  const base::Conn* const receiver_;  // identity only
};

GroupConnListenerPtr NewGroupListener(std::shared_ptr<streamListener> lis, base::Clock& clock,
                                      std::function<void()> onEmpty) {
  GroupConnListenerPtr l(new GroupConnListener(std::move(lis), clock, std::move(onEmpty)));
  l->tasks_.Go([raw = l.get()] { raw->loop(); });
  return l;
}

GroupConnListener::GroupConnListener(std::shared_ptr<streamListener> lis, base::Clock& clock,
                                     std::function<void()> onEmpty)
    : lis_(std::move(lis)), clock_(clock), onEmpty_(std::move(onEmpty)), pendings_(kInitialPendings) {}

GroupConnListener::~GroupConnListener() { Shutdown(); }

// ---- Member arrival (the caller's task) ----

void GroupConnListener::GotNewConn(base::ConnPtr conn) {
  if (!conn) return;
  if (die_.Closed()) {
    (void)conn->Close();
    return;
  }
  GroupConnRequest req;
  base::Status st = ReadSetupMessage(*conn, req);
  Log().Debugln("unpackMsg, err=", ErrText(st), "sender=", req.Sender, "streamId=", req.StreamId,
                "connSize=", req.ConnSize, "connId=", req.ConnId);
  if (!st) {
    (void)conn->Close();
    return;
  }
  (void)conn->SetReadDeadline(base::TimePoint{});

  setStreamResult res;
  if (auto bad = CheckRequest(req)) {
    res.err = base::Fail(*bad);
  } else {
    auto ret = std::make_shared<replyQueue>(1);
    uint64_t watch = die_.OnClose([ret] { ret->Close(); });
    std::optional<setStreamResult> got;
    if (mailbox_.Send(setStreamRequest{req, conn, ret})) got = ret->Receive();
    die_.RemoveOnClose(watch);
    if (!got) {
      (void)conn->Close();
      return;
    }
    res = std::move(*got);
  }

  GroupConnResponse resp;
  if (!res.err) {
    resp.Err = res.err.error().Text();
    (void)WriteSetupMessage(*conn, resp);
    (void)conn->Close();
    return;
  }
  resp.Err = std::string(kSetupOK);
  if (auto w = WriteSetupMessage(*conn, resp); !w) {
    (void)conn->Close();
    return;
  }
  // A member that is a half by itself is written by its user, who may set
  // no deadline at all: the one of the response must not stay.
  if (req.ConnSize == 1) (void)conn->SetWriteDeadline(base::TimePoint{});

  if (req.ConnId != 0) {
    base::Status put = base::Fail(ErrInvalidConn());
    if (req.Sender) {
      if (auto s = std::dynamic_pointer_cast<GroupSender>(res.sender)) put = s->putConnFromListener(req, conn);
    } else {
      if (auto r = std::dynamic_pointer_cast<GroupReceiver>(res.receiver)) put = r->putConnFromListener(req, conn);
    }
    if (!put) (void)conn->Close();
    return;
  }
  if (!req.Sender) return;  // the sender direction's main member belongs to its half now
  auto rw = std::make_shared<RWConn>(res.receiver, res.sender, req.StreamId,
                                     std::make_shared<streamForgetter>(weak_from_this(), res.receiver.get()));
  if (!acceptCh_.Send(rw)) (void)rw->Close();
}

base::Result<base::ConnPtr> GroupConnListener::Accept() {
  if (die_.Closed()) return base::Fail(ErrDie());
  auto c = acceptCh_.Receive();
  if (!c) return base::Fail(ErrDie());
  return std::move(*c);
}

base::Result<StandbyStream> GroupConnListener::OpenStandbyStream(uint32_t, uint32_t, int, int, bool,
                                                                 const GroupConnProperty&) {
  return base::Fail(ErrInvalidConn());
}

// ---- Closing streams (the halves' tasks) ----

std::optional<GroupConnListener::setStreamResult> GroupConnListener::askClose(uint32_t streamId,
                                                                              const base::Conn* only) {
  auto ret = std::make_shared<replyQueue>(1);
  uint64_t watch = die_.OnClose([ret] { ret->Close(); });
  std::optional<setStreamResult> got;
  if (mailbox_.Send(closeStreamRequest{streamId, only, ret})) got = ret->Receive();
  die_.RemoveOnClose(watch);
  return got;
}

void GroupConnListener::CloseStreamFrom(uint32_t streamId, bool fromSender) {
  auto got = askClose(streamId, nullptr);
  if (!got || !got->err) return;
  if (fromSender) {
    CloseReceivingHalf(got->receiver);
  } else if (got->sender) {
    (void)got->sender->Close();
  }
}

void GroupConnListener::forget(uint32_t streamId, const base::Conn* receiver) { (void)askClose(streamId, receiver); }

// ---- The loop ----

void GroupConnListener::reply(const replyPtr& ret, setStreamResult res) {
  if (!ret) return;
  (void)ret->TrySend(std::move(res));
  ret->Close();
}

void GroupConnListener::loop() {
  auto drop = [](Event& ev) {
    if (auto* r = std::get_if<setStreamRequest>(&ev)) r->ret->Close();
    if (auto* c = std::get_if<closeStreamRequest>(&ev)) c->ret->Close();
  };
  while (auto ev = mailbox_.Receive()) {
    if (die_.Closed()) {
      drop(*ev);
      break;
    }
    const size_t before = streams_.size();
    if (auto* r = std::get_if<setStreamRequest>(&*ev)) {
      Log().Debugln("got from reqestCh streamId=", r->req.StreamId, "connSize=", r->req.ConnSize,
                    "sender=", r->req.Sender);
      dispatch(*r);
    } else if (auto* c = std::get_if<closeStreamRequest>(&*ev)) {
      closeStream(*c);
    }
    if (timerFired_.exchange(false)) processTimeouts();
    if (before > 0 && streams_.empty() && onEmpty_) onEmpty_();
  }
  timer_.reset();
  // Requests that came too late: their members are closed by their callers.
  mailbox_.Close();
  while (auto ev = mailbox_.TryReceive()) drop(*ev);
  for (size_t i = 0; i < pendingSize_; i++) {
    pendingStream& p = pendings_[(pendingStart_ + i) % pendings_.size()];
    if (p.senderRet) p.senderRet->Close();
    if (p.receiverRet) p.receiverRet->Close();
  }
}

void GroupConnListener::dispatch(setStreamRequest& r) {
  const GroupConnRequest& q = r.req;
  if (q.ConnSize == 1) {
    joinHalf(r, q.Sender, &GroupConnListener::rawHalf);
  } else if (q.ConnId != 0) {
    standby(r, q.Sender);
  } else {
    joinHalf(r, q.Sender, q.Sender ? &GroupConnListener::newSender : &GroupConnListener::newReceiver);
  }
}

base::Result<base::ConnPtr> GroupConnListener::rawHalf(const setStreamRequest& r) { return r.c; }

base::Result<base::ConnPtr> GroupConnListener::newSender(const setStreamRequest& r) {
  const auto& o = *r.req.SenderOption;
  auto s = NewGroupSender(r.req.StreamId, r.req.ConnSize, o.WriteBucket, o.FastResentCount, o.FastResentTimeout,
                          o.Props, WithDie(r.c), 0, weak_from_this(), clock_);
  if (!s) return base::Fail(s.error());
  return base::ConnPtr(*s);
}

base::Result<base::ConnPtr> GroupConnListener::newReceiver(const setStreamRequest& r) {
  const auto& o = *r.req.ReceiverOption;
  auto g = NewGroupReceiver(r.req.StreamId, r.req.ConnSize, o.SeqFeatureMax, o.SeqMustRecv, o.Props, WithDie(r.c),
                            0, weak_from_this(), clock_);
  if (!g) return base::Fail(g.error());
  return base::ConnPtr(*g);
}

void GroupConnListener::joinHalf(setStreamRequest& r, bool sendingHalf, halfMaker make) {
  const uint32_t id = r.req.StreamId;
  auto it = streams_.find(id);
  if (r.req.ConnSize == 1) {
    Log().Debugln(sendingHalf ? "got sender request, streamOk=" : "got receiver request, streamOk=",
                  it != streams_.end(), "streamId=", id);
  }
  // A request that is refused makes no half: a half made for nothing would
  // end when its connection is closed and take the stream of its id along.
  if (it != streams_.end()) {
    groupStream& s = it->second;
    if (s.pendingPos == -1 || (sendingHalf ? s.sender : s.receiver)) {
      reply(r.ret, {nullptr, nullptr, base::Fail(ErrDuplicateConn())});
      return;
    }
  }
  auto half = (this->*make)(r);
  if (!half) {
    reply(r.ret, {nullptr, nullptr, base::Fail(half.error())});
    return;
  }
  if (it == streams_.end()) {
    groupStream& s = streams_[id];
    countStreams();
    (sendingHalf ? s.sender : s.receiver) = *half;
    addPending(id, sendingHalf, r.ret, s);
    return;
  }
  groupStream& s = it->second;
  (sendingHalf ? s.sender : s.receiver) = *half;
  setStreamResult res{s.sender, s.receiver, base::Ok()};
  pendingStream& p = pendings_[pendingSlot(s.pendingPos)];
  p.status = 1;
  replyPtr other = sendingHalf ? p.receiverRet : p.senderRet;
  p.senderRet.reset();
  p.receiverRet.reset();
  reply(r.ret, res);
  reply(other, res);
}

void GroupConnListener::standby(setStreamRequest& r, bool sendingHalf) {
  const uint32_t id = r.req.StreamId;
  auto it = streams_.find(id);
  bool ok = false;
  if (it != streams_.end()) {
    // Only a group half takes standby members.
    ok = sendingHalf ? dynamic_cast<GroupSender*>(it->second.sender.get()) != nullptr
                     : dynamic_cast<GroupReceiver*>(it->second.receiver.get()) != nullptr;
  }
  if (sendingHalf) {
    Log().Debugln("got sender standby connection ok=", ok, "streamId=", id, "connId=", r.req.ConnId);
  }
  if (!ok) {
    reply(r.ret, {nullptr, nullptr, base::Fail(ErrInvalidConn())});
    return;
  }
  reply(r.ret, {it->second.sender, it->second.receiver, base::Ok()});
}

void GroupConnListener::closeStream(closeStreamRequest& r) {
  auto it = streams_.find(r.streamId);
  if (it == streams_.end() || (r.only != nullptr && it->second.receiver.get() != r.only)) {
    reply(r.ret, {nullptr, nullptr, base::Fail(ErrInvalidConn())});
    return;
  }
  setStreamResult res{std::move(it->second.sender), std::move(it->second.receiver), base::Ok()};
  streams_.erase(it);
  countStreams();
  reply(r.ret, std::move(res));
}

size_t GroupConnListener::pendingSlot(int64_t pos) const {
  // Entries leave from the front only, so a stream whose entry is still
  // there lies within the last pendingSize_ positions given out.
  const int64_t n = static_cast<int64_t>(pendings_.size());
  return static_cast<size_t>((static_cast<int64_t>(pendingEnd_) + n + pos - pendingPosEnd_) % n);
}

void GroupConnListener::addPending(uint32_t streamId, bool sendingHalf, replyPtr ret, groupStream& s) {
  if (pendingSize_ + 1 == pendings_.size()) {
    std::vector<pendingStream> grown(2 * (pendingSize_ + 1));
    for (size_t i = 0; i < pendingSize_; i++) {
      grown[i] = std::move(pendings_[(pendingStart_ + i) % pendings_.size()]);
    }
    pendings_ = std::move(grown);
    pendingStart_ = 0;
    pendingEnd_ = pendingSize_;
  }
  pendingStream& p = pendings_[pendingEnd_];
  p = pendingStream{};
  p.streamId = streamId;
  p.timeoutAt = clock_.Now() + kPendingTimeout;
  p.status = 0;
  (sendingHalf ? p.senderRet : p.receiverRet) = std::move(ret);
  p.pos = pendingPosEnd_;
  s.pendingPos = pendingPosEnd_;
  pendingEnd_ = (pendingEnd_ + 1) % pendings_.size();
  pendingSize_++;
  pendingPosEnd_++;
  if (pendingSize_ == 1) startTimer(kPendingTimeout);
}

void GroupConnListener::startTimer(base::Duration d) {
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  timer_ = clock_.AfterFunc(d, [this] {
    timerFired_.store(true);
    // A full mailbox wakes the loop anyway, which then sees the flag.
    (void)mailbox_.TrySend(timerEvent{});
  });
}

void GroupConnListener::processTimeouts() {
  const base::TimePoint now = clock_.Now();
  while (pendingSize_ > 0) {
    pendingStream& p = pendings_[pendingStart_];
    if (p.timeoutAt > now) {
      startTimer(p.timeoutAt - now);
      return;
    }
    pendingStream e = std::move(p);
    p = pendingStream{};
    pendingStart_ = (pendingStart_ + 1) % pendings_.size();
    pendingSize_--;
    Log().Debugln("processTimeouts pending.StreamId=", e.streamId, "status=", e.status);
    auto it = streams_.find(e.streamId);
    setStreamResult timeout{nullptr, nullptr, base::Fail(ErrTimeout())};
    // A stream closed meanwhile, or a later one of the same id, is not this
    // entry's.
    if (it != streams_.end() && it->second.pendingPos == e.pos) {
      it->second.pendingPos = -1;
      if (e.status == 1) continue;
      // The half goes to its waiter, whose task lets it go: a half that ends
      // calls back into this loop, which must not wait for it.
      timeout.sender = std::move(it->second.sender);
      timeout.receiver = std::move(it->second.receiver);
      streams_.erase(it);
      countStreams();
    }
    // A waiter is answered even when its stream is gone: its half may have
    // ended (and closed the stream) while it waited for the other.
    reply(e.senderRet ? e.senderRet : e.receiverRet, std::move(timeout));
  }
}

// ---- Stopping ----

void GroupConnListener::Shutdown() {
  {
    std::lock_guard lk(dieMu_);
    if (!die_.Close()) {
      // Another call stops it; wait for the loop all the same.
      tasks_.Wait();
      return;
    }
  }
  mailbox_.Close();  // wakes the loop; senders fail from now on
  tasks_.Wait();
  acceptCh_.Close();
  std::map<uint32_t, groupStream> all;
  all.swap(streams_);
  countStreams();
  for (auto& [id, s] : all) {
    CloseHalf(s.receiver);
    if (s.sender) (void)s.sender->Close();
  }
  while (auto c = acceptCh_.TryReceive()) (void)(*c)->Close();
}

}  // namespace quillora::groupconn
