/*
 * Runs the receive loop of one socket and hands finished sessions to accepting callers. A single
 * background task reads datagrams until the first read error; PacketInput feeds each to its
 * session, or makes one, stores it by source address and queues it. AcceptKCP sleeps until the
 * queue, a read error or closing gives it a result. The session map and the accept queue have
 * separate locks, and no function here takes one while holding the other.
 */
#include "kcp/listener.h"

#include <cstring>
#include <vector>

#include "kcp/pool.h"

namespace quillora::kcp {

struct Listener::Private {};

namespace {

uint32_t Le32(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  // The unsigned view keeps bytes of 0x80 and above from being sign-extended; 4D 00 00 00 gives
  // 77.
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

}  // namespace

Listener::Listener(Private, base::PacketConnPtr conn) : conn_(std::move(conn)) {}

Listener::~Listener() {
  // Nobody can accept any more: wake the reading task with a passed deadline
  // rather than wait for the socket's owner to close the socket.
  if (tasks_.Running() > 0) (void)conn_->SetReadDeadline(base::TimePoint(std::chrono::nanoseconds(1)));
  tasks_.Wait();
}

base::Result<ListenerPtr> ServeConn(base::PacketConnPtr conn) {
  // The shared pointer must exist before the task starts, because PacketInput calls
  // shared_from_this.
  auto l = std::make_shared<Listener>(Listener::Private{}, std::move(conn));
  // The task only borrows the listener: the destructor joins it.
  l->tasks_.Go([raw = l.get()] { raw->Monitor(); });
  return l;
}

void Listener::Monitor() {
  std::vector<char> buf(kMaxPacketSize);
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    if (!r) {
      NotifyReadError(r.error());
      return;
    }
    PacketInput(std::span<const char>(buf.data(), r->size), r->from);
  }
}

void Listener::PacketInput(std::span<const char> data, const base::Addr& from) {
  if (data.size() < kOverhead) return;
  UDPSessionPtr s;
  {
    // The session is copied out and the lock dropped, since a closing session calls closeSession,
    // which takes this lock exclusively.
    std::shared_lock lk(sessionLock_);
    auto it = sessions_.find(from.address);
    if (it != sessions_.end()) s = it->second;
  }
  uint32_t conv = Le32(data.data());
  uint32_t sn = Le32(data.data() + 12);

  if (s) {
    if (conv == s->GetConv()) {
      s->PacketInput(data);
      return;
    }
    if (sn != 0) return;
    // A closed listener makes no new sessions, so it keeps the old one too.
    if (closed_.load()) return;
    // The peer started a new conversation.
    (void)s->Close();
  }

  // Once closed nobody accepts any more: sessions made now would only pile up.
  if (closed_.load()) return;
  {
    std::lock_guard lk(mu_);
    // A full queue drops the datagram before a session is made. Only the reading task adds to the
    // queue, so the room found here still exists at the push below.
    if (chAccepts_.size() >= kAcceptBacklog) return;
  }
  auto sess = UDPSession::Create(conv, shared_from_this(), conn_, from);
  // Fed before it is queued, so an accepter gets a session that has already taken in its first
  // datagram.
  sess->PacketInput(data);
  {
    std::unique_lock lk(sessionLock_);
    sessions_[from.address] = sess;
  }
  {
    std::lock_guard lk(mu_);
    chAccepts_.push_back(std::move(sess));
    cv_.notify_all();
  }
}

void Listener::NotifyReadError(const base::Error& e) {
  {
    std::lock_guard lk(mu_);
    if (socketReadError_) return;
    socketReadError_ = e;
    cv_.notify_all();
  }
  std::shared_lock lk(sessionLock_);
  for (auto& [addr, s] : sessions_) s->NotifyReadError(e);
}

base::Result<UDPSessionPtr> Listener::AcceptKCP() {
  int64_t rd = rd_.load();
  base::TimePoint deadline{std::chrono::nanoseconds(rd)};
  std::unique_lock lk(mu_);
  auto ready = [&] { return !chAccepts_.empty() || socketReadError_.has_value() || closed_.load(); };
  if (rd != 0) {
    cv_.wait_until(lk, deadline, ready);
  } else {
    cv_.wait(lk, ready);
  }
  // Closing hides sessions still queued, while queued sessions are handed out ahead of a read
  // error.
  if (!chAccepts_.empty() && !closed_.load()) {
    auto s = std::move(chAccepts_.front());
    chAccepts_.pop_front();
    return s;
  }
  if (closed_.load()) return base::Fail(base::ErrClosedPipe());
  if (socketReadError_) return base::Fail(*socketReadError_);
  // Nothing else is ready, so the deadline ended the wait.
  return base::Fail(ErrTimeout());
}

base::Result<base::ConnPtr> Listener::Accept() {
  auto s = AcceptKCP();
  if (!s) return base::Fail(s.error());
  return base::ConnPtr(std::move(*s));
}

base::Status Listener::Close() {
  // closed_ changes under mu_ so that a waiter cannot test its condition, miss the change and
  // sleep through the notification.
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return base::Fail(base::ErrClosedPipe());
  cv_.notify_all();
  return base::Ok();
}

base::Addr Listener::Addr() const { return conn_->LocalAddr(); }

base::Status Listener::SetDeadline(base::TimePoint t) { return SetReadDeadline(t); }

base::Status Listener::SetReadDeadline(base::TimePoint t) {
  // A default TimePoint stores 0, which AcceptKCP takes as no deadline. A call already waiting
  // keeps the value it read on entry.
  rd_.store(t.time_since_epoch().count());
  return base::Ok();
}

base::Status Listener::SetWriteDeadline(base::TimePoint) { return base::Fail(ErrInvalidOperation()); }
base::Status Listener::SetReadBuffer(int) { return base::Fail(ErrInvalidOperation()); }
base::Status Listener::SetWriteBuffer(int) { return base::Fail(ErrInvalidOperation()); }
base::Status Listener::SetDSCP(int) { return base::Fail(ErrInvalidOperation()); }

bool Listener::closeSession(const base::Addr& remote) {
  std::unique_lock lk(sessionLock_);
  return sessions_.erase(remote.address) > 0;
}

size_t Listener::SessionCount() const {
  std::shared_lock lk(sessionLock_);
  return sessions_.size();
}

}  // namespace quillora::kcp
