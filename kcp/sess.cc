/*
 * Turns a KCP engine and a datagram socket into a blocking connection. Incoming datagrams enter
 * the engine through PacketInput, outgoing ones are queued by the engine's output callback and
 * sent by Uncork, and a timer task that reschedules itself flushes in between. Engine state and
 * the transmit queue sit under mu_, events, deadlines and stored errors under ev_mu_; where both
 * are held, mu_ is taken first. Read and WriteBuffers try the engine, then sleep on ev_cv_ until
 * an event or a new deadline sends them round again, or an error, a time-out or Close ends the
 * call.
 */
#include "kcp/sess.h"

#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kcp/listener.h"
#include "kcp/pool.h"
#include "kcp/sched.h"
#include "kcp/snmp.h"

namespace quillora::kcp {

struct UDPSession::Private {};

const base::Error& ErrTimeout() {
  static const base::Error e("timeout", base::ErrTimeout());
  return e;
}

const base::Error& ErrInvalidOperation() {
  static const base::Error e("invalid operation");
  return e;
}

namespace {

void Count(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

// Waits on cv until pred holds or the deadline passes; true when pred holds.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, base::TimePoint deadline, Pred pred) {
  // Without a deadline the wait has no limit, so a false result can only mean that a real deadline
  // passed.
  if (!base::HasDeadline(deadline)) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, deadline, pred);
}

}  // namespace

UDPSession::UDPSession(Private, uint32_t conv, std::shared_ptr<Listener> l, base::PacketConnPtr conn,
                       base::Addr remote)
    : conv_(conv),
      conn_(std::move(conn)),
      remote_(std::move(remote)),
      l_(l),
      dialling_(l == nullptr),
      recvbuf_(kMaxPacketSize) {
  // Runs inside engine calls, which are made with mu_ held, so Output only queues and takes no
  // lock. Capturing this is sound because the session owns the engine.
  kcp_ = std::make_unique<KCP>(conv, [this](const char* buf, size_t size) {
    if (size >= kOverhead) Output(buf, size);
  });
}

UDPSessionPtr UDPSession::Create(uint32_t conv, std::shared_ptr<Listener> l, base::PacketConnPtr conn,
                                 base::Addr remote) {
  // Must be read before l is moved from below.
  bool dialling = l == nullptr;
  auto s = std::make_shared<UDPSession>(Private{}, conv, std::move(l), std::move(conn), std::move(remote));
  auto& snmp = DefaultSnmp();
  if (dialling) {
    // The task only borrows the session: the destructor joins it.
    s->tasks_.Go([raw = s.get()] { raw->ReadLoop(); });
    Count(snmp.ActiveOpens, 1);
  } else {
    Count(snmp.PassiveOpens, 1);
  }
  // weak_from_this works only once a shared_ptr owns the session, so the first update is scheduled
  // here and not in the constructor.
  s->ScheduleUpdate(0);
  uint64_t curr = snmp.CurrEstab.fetch_add(1) + 1;
  uint64_t max = snmp.MaxConn.load();
  if (curr > max) snmp.MaxConn.compare_exchange_strong(max, curr);
  return s;
}

UDPSession::~UDPSession() {
  if (!Closed()) (void)Close();
  // Nobody can use the session any more: wake the reading task with a passed
  // deadline rather than wait for the socket's owner to close it.
  if (tasks_.Running() > 0) (void)conn_->SetReadDeadline(base::TimePoint(std::chrono::nanoseconds(1)));
  // The reading task holds a raw pointer and can still touch the engine and txqueue_, so it has to
  // end before the buffers go back and the members are destroyed.
  tasks_.Wait();
  for (auto& t : txqueue_) Pool().Put(t.buf, t.len);
}

base::Addr UDPSession::LocalAddr() const { return conn_->LocalAddr(); }

// --- reading and writing ---

base::Result<size_t> UDPSession::Read(std::span<char> buf) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The rest of a segment that an earlier, smaller read could not take goes out before the
      // engine is asked for more, which keeps the bytes in order.
      if (bufptr_len_ > 0) {
        size_t n = std::min(buf.size(), bufptr_len_);
        std::memcpy(buf.data(), recvbuf_.data() + bufptr_off_, n);
        bufptr_off_ += n;
        bufptr_len_ -= n;
        Count(DefaultSnmp().BytesReceived, n);
        return n;
      }
      int size = kcp_->PeekSize();
      if (size > 0) {
        size_t usize = static_cast<size_t>(size);
        if (buf.size() >= usize) {
          kcp_->Recv(buf);
          Count(DefaultSnmp().BytesReceived, usize);
          return usize;
        }
        // The engine hands over a whole segment, so one larger than buf goes through recvbuf_.
        // With 1276 bytes and a 10-byte buf, this call returns 10 and leaves offset 10 and length
        // 1266 for the next one.
        if (recvbuf_.size() < usize) recvbuf_.resize(usize);
        kcp_->Recv(std::span<char>(recvbuf_.data(), usize));
        size_t n = buf.size();
        std::memcpy(buf.data(), recvbuf_.data(), n);
        bufptr_off_ = n;
        bufptr_len_ = usize - n;
        Count(DefaultSnmp().BytesReceived, n);
        return n;
      }
    }

    std::unique_lock lk(ev_mu_);
    base::TimePoint deadline = rd_;
    // readEvent_ stays set until a reader consumes it, so data arriving between the release of mu_
    // and this wait is not missed. It can also be stale, when an earlier read already took the
    // data; the loop then finds the engine empty and waits again.
    bool woken = WaitUntil(ev_cv_, lk, deadline, [&] {
      return readEvent_ || Closed() || socketReadError_.has_value() || rd_ != deadline;
    });
    // Checked before the failures below, so data that arrived just ahead of a close or socket
    // error is still delivered.
    if (readEvent_) {
      readEvent_ = false;
      continue;
    }
    if (Closed()) return base::Fail(base::ErrClosedPipe());
    if (socketReadError_) return base::Fail(*socketReadError_);
    if (!woken) return base::Fail(ErrTimeout());
    // The deadline changed: wait again with the new one.
  }
}

base::Result<size_t> UDPSession::Write(std::string_view data) {
  std::string_view one[1] = {data};
  return WriteBuffers(one);
}

// Both limits must leave room: with snd_wnd 256 and rmt_wnd 128, a count of 128 already blocks
// writers. The congestion window plays no part here.
bool UDPSession::WindowHasRoom() const {
  auto waitsnd = static_cast<uint32_t>(kcp_->WaitSnd());
  return waitsnd < kcp_->snd_wnd && waitsnd < kcp_->rmt_wnd;
}

base::Result<size_t> UDPSession::WriteBuffers(std::span<const std::string_view> bufs) {
  for (;;) {
    {
      // Unlike Read, a write looks for failures first, so a stored error or a close is reported
      // even when the window has room. ev_mu_ is released before mu_ is taken, which keeps the
      // lock order.
      std::lock_guard lk(ev_mu_);
      if (socketWriteError_) return base::Fail(*socketWriteError_);
      if (Closed()) return base::Fail(base::ErrClosedPipe());
    }
    {
      std::lock_guard lk(mu_);
      if (WindowHasRoom()) {
        size_t n = 0;
        for (std::string_view b : bufs) {
          n += b.size();
          while (!b.empty()) {
            // Cutting at mss means no message handed to the engine needs more than one segment.
            // With an mss of 1276, 3000 bytes go in as 1276, 1276 and 448.
            size_t piece = std::min<size_t>(b.size(), kcp_->mss);
            kcp_->Send(std::span<const char>(b.data(), piece));
            b.remove_prefix(piece);
          }
        }
        // Counted again because the sends above raised it. With write delay on, data stays queued
        // for the next UpdateTask unless the window has just filled.
        auto waitsnd = static_cast<uint32_t>(kcp_->WaitSnd());
        if (waitsnd >= kcp_->snd_wnd || waitsnd >= kcp_->rmt_wnd || !writeDelay_) {
          kcp_->flush(false);
          Uncork();
        }
        Count(DefaultSnmp().BytesSent, n);
        return n;
      }
    }

    std::unique_lock lk(ev_mu_);
    // The predicate compares this copy with wd_, so changing the deadline during the wait ends it,
    // and the loop starts over with the new value.
    base::TimePoint deadline = wd_;
    bool woken = WaitUntil(ev_cv_, lk, deadline, [&] {
      return writeEvent_ || Closed() || socketWriteError_.has_value() || wd_ != deadline;
    });
    if (writeEvent_) {
      writeEvent_ = false;
      continue;
    }
    if (Closed()) return base::Fail(base::ErrClosedPipe());
    if (socketWriteError_) return base::Fail(*socketWriteError_);
    if (!woken) return base::Fail(ErrTimeout());
  }
}

void UDPSession::Output(const char* buf, size_t size) {
  // dup_ counts extra copies: 2 queues three datagrams. Each gets its own pool buffer because
  // Uncork gives every queue entry back separately.
  for (int i = 0; i <= dup_; i++) {
    char* b = Pool().Get(size);
    std::memcpy(b, buf, size);
    txqueue_.push_back({b, size});
  }
}

void UDPSession::Uncork() {
  if (txqueue_.empty()) return;
  uint64_t pkts = 0, bytes = 0;
  for (auto& t : txqueue_) {
    auto r = conn_->WriteTo(std::string_view(t.buf, t.len), remote_);
    // The first failure drops the rest of the queue. If the third of five fails, two are counted
    // as sent and all five buffers still return to the pool; the stored error then fails later
    // writes.
    if (!r) {
      NotifyWriteError(r.error());
      break;
    }
    pkts++;
    bytes += *r;
  }
  for (auto& t : txqueue_) Pool().Put(t.buf, t.len);
  txqueue_.clear();
  auto& snmp = DefaultSnmp();
  Count(snmp.OutPkts, pkts);
  Count(snmp.OutBytes, bytes);
}

// --- engine driving ---

void UDPSession::ScheduleUpdate(uint32_t waitMs) {
  // A weak pointer, so a pending update does not keep the session alive; once the session is gone,
  // the task does nothing and the chain ends. While it runs, the locked pointer holds the session,
  // and if that is the last reference, the destructor runs inside this task.
  std::weak_ptr<UDPSession> weak = weak_from_this();
  SystemTimedSched().Put(
      [weak] {
        if (auto s = weak.lock()) s->UpdateTask();
      },
      base::RealClock().Now() + std::chrono::milliseconds(waitMs));
}

void UDPSession::UpdateTask() {
  if (Closed()) return;
  uint32_t wait;
  {
    std::lock_guard lk(mu_);
    // flush returns the milliseconds until it wants to run again, which sets the next tick.
    wait = kcp_->flush(false);
    if (WindowHasRoom()) NotifyWriteEvent();
    Uncork();
  }
  ScheduleUpdate(wait);
}

void UDPSession::ReadLoop() {
  std::vector<char> buf(kMaxPacketSize);
  std::string src;
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    // Any read error ends the loop for good, including the time-out that the destructor provokes.
    if (!r) {
      NotifyReadError(r.error());
      return;
    }
    // The first datagram's sender becomes the only accepted source for the rest of the loop, even
    // if that datagram is too short to reach the engine.
    if (src.empty()) {
      src = r->from.address;
    } else if (r->from.address != src) {
      Count(DefaultSnmp().InErrs, 1);
      continue;
    }
    if (r->size >= kOverhead) PacketInput(std::span<const char>(buf.data(), r->size));
  }
}

void UDPSession::PacketInput(std::span<const char> data) {
  // A closed session sends nothing more, so it takes nothing in either:
  // otherwise its acknowledgement list would grow with every datagram.
  if (Closed()) return;
  {
    std::lock_guard lk(mu_);
    if (kcp_->Input(data, true, ackNoDelay_) != 0) Count(DefaultSnmp().KCPInErrors, 1);
    // Both notifications are sent with mu_ held, so a woken caller gets to the engine only after
    // this input is complete.
    if (kcp_->PeekSize() > 0) NotifyReadEvent();
    if (WindowHasRoom()) NotifyWriteEvent();
    // Sends whatever the engine emitted during Input, which would otherwise sit in txqueue_ until
    // a later flush.
    Uncork();
  }
  // Counted after the engine has taken the datagram, so once the counter has moved, its data can
  // be read.
  Count(DefaultSnmp().InPkts, 1);
  Count(DefaultSnmp().InBytes, data.size());
}

void UDPSession::NotifyReadEvent() {
  std::lock_guard lk(ev_mu_);
  readEvent_ = true;
  ev_cv_.notify_all();
}

void UDPSession::NotifyWriteEvent() {
  std::lock_guard lk(ev_mu_);
  writeEvent_ = true;
  ev_cv_.notify_all();
}

void UDPSession::NotifyReadError(const base::Error& e) {
  std::lock_guard lk(ev_mu_);
  // The first error is kept, and nothing here clears it, so later waits keep failing with the
  // original cause.
  if (!socketReadError_) socketReadError_ = e;
  ev_cv_.notify_all();
}

void UDPSession::NotifyWriteError(const base::Error& e) {
  std::lock_guard lk(ev_mu_);
  if (!socketWriteError_) socketWriteError_ = e;
  ev_cv_.notify_all();
}

base::Status UDPSession::Close() {
  {
    std::lock_guard lk(ev_mu_);
    // The exchange lets one caller through, so CurrEstab drops once per session. Holding ev_mu_
    // stops a waiter from testing the flag, missing the change and then sleeping through the
    // notification.
    if (closed_.exchange(true)) return base::Fail(base::ErrClosedPipe());
    ev_cv_.notify_all();
  }
  DefaultSnmp().CurrEstab.fetch_sub(1);
  {
    // One last transmission of queued data and acknowledgements.
    std::lock_guard lk(mu_);
    kcp_->flush(false);
    Uncork();
    kcp_->ReleaseTX();
  }
  // Called with neither session lock held. On the dialling side l_ is empty and this is skipped.
  if (auto l = l_.lock()) l->closeSession(remote_);
  return base::Ok();
}

// --- deadlines and settings ---

base::Status UDPSession::SetDeadline(base::TimePoint t) {
  std::lock_guard lk(ev_mu_);
  rd_ = t;
  wd_ = t;
  ev_cv_.notify_all();
  return base::Ok();
}

base::Status UDPSession::SetReadDeadline(base::TimePoint t) {
  std::lock_guard lk(ev_mu_);
  rd_ = t;
  ev_cv_.notify_all();
  return base::Ok();
}

base::Status UDPSession::SetWriteDeadline(base::TimePoint t) {
  std::lock_guard lk(ev_mu_);
  wd_ = t;
  ev_cv_.notify_all();
  return base::Ok();
}

void UDPSession::SetStreamMode(bool enable) {
  std::lock_guard lk(mu_);
  kcp_->stream = enable ? 1 : 0;
}

void UDPSession::SetWriteDelay(bool delay) {
  std::lock_guard lk(mu_);
  writeDelay_ = delay;
}

void UDPSession::SetACKNoDelay(bool nodelay) {
  std::lock_guard lk(mu_);
  ackNoDelay_ = nodelay;
}

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu_);
  kcp_->NoDelay(nodelay, interval, resend, nc);
}

void UDPSession::SetWindowSize(int sndwnd, int rcvwnd) {
  std::lock_guard lk(mu_);
  kcp_->WndSize(sndwnd, rcvwnd);
}

bool UDPSession::SetMtu(int mtu) {
  if (mtu > static_cast<int>(kMaxPacketSize)) return false;
  std::lock_guard lk(mu_);
  return kcp_->SetMtu(mtu) != -3;
}

void UDPSession::SetDUP(int dup) {
  std::lock_guard lk(mu_);
  // A negative count becomes 0, so Output still queues the original datagram.
  dup_ = std::max(dup, 0);
}

base::Status UDPSession::SetReadBuffer(int) { return base::Fail(ErrInvalidOperation()); }
base::Status UDPSession::SetWriteBuffer(int) { return base::Fail(ErrInvalidOperation()); }
base::Status UDPSession::SetDSCP(int) { return base::Fail(ErrInvalidOperation()); }

uint32_t UDPSession::GetRTO() {
  std::lock_guard lk(mu_);
  return kcp_->rx_rto;
}

int32_t UDPSession::GetSRTT() {
  std::lock_guard lk(mu_);
  return kcp_->rx_srtt;
}

int32_t UDPSession::GetSRTTVar() {
  std::lock_guard lk(mu_);
  return kcp_->rx_rttvar;
}

size_t UDPSession::PendingAcks() {
  std::lock_guard lk(mu_);
  return kcp_->acklist.size();
}

// --- dialling side ---

base::Result<UDPSessionPtr> NewConn(std::string_view raddr, base::PacketConnPtr conn) {
  // The name is resolved to an address and then turned back into numeric text, because base::Addr
  // carries text. Only the first lookup result is used.
  auto hp = base::SplitHostPort(raddr);
  if (!hp) return base::Fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be a number; service names are refused.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->first;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":41002" dials this
  // machine.
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &res);
  if (r != 0) return base::Fail("lookup " + host + ": " + gai_strerror(r));
  char ip[NI_MAXHOST];
  r = getnameinfo(res->ai_addr, res->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
  // Freed before r is checked, so both outcomes release the list.
  freeaddrinfo(res);
  if (r != 0) return base::Fail("lookup " + host + ": " + gai_strerror(r));
  return NewConn2(base::Addr{"udp", base::JoinHostPort(ip, hp->second)}, std::move(conn));
}

namespace {

std::mutex rand_mu;
std::function<base::Status(std::span<char>)>& RandOverride() {
  static std::function<base::Status(std::span<char>)> f;
  return f;
}

base::Status SystemRand(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from got. Errors other than EINTR end the draw.
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

void SetRandSourceForTest(std::function<base::Status(std::span<char>)> src) {
  std::lock_guard lk(rand_mu);
  RandOverride() = std::move(src);
}

base::Result<uint32_t> DrawConv() {
  char b[4];
  base::Status s;
  {
    // Held through the whole draw, so the override cannot be replaced while it is running.
    std::lock_guard lk(rand_mu);
    s = RandOverride() ? RandOverride()(b) : SystemRand(b);
  }
  if (!s) return base::Fail(base::Wrap("conversation number", s.error()));
  uint32_t conv = 0;
  // Starting from the last byte gives little-endian order: 04 03 02 01 builds 0x01, 0x0102,
  // 0x010203, then 0x01020304. The cast keeps bytes from 0x80 up from being sign-extended where
  // char is signed.
  for (int i = 3; i >= 0; i--) conv = conv << 8 | static_cast<uint8_t>(b[i]);
  return conv;
}

base::Result<UDPSessionPtr> NewConn2(const base::Addr& raddr, base::PacketConnPtr conn) {
  auto conv = DrawConv();
  if (!conv) return base::Fail(conv.error());
  return NewConn3(*conv, raddr, std::move(conn));
}

UDPSessionPtr NewConn3(uint32_t convid, const base::Addr& raddr, base::PacketConnPtr conn) {
  // The null listener is what makes Create start a reading task.
  return UDPSession::Create(convid, nullptr, std::move(conn), raddr);
}

}  // namespace quillora::kcp
