/*
 * Moves live streams to new connections while both ends keep reading and writing. A SwapConn
 * starts on its original stream and is given a second connection by doClientSwap or doServerSwap;
 * reads go over to it once the old stream has ended, writes once the old write side is closed.
 * SwapListener creates these connections over a session, keeps them by id and starts the swaps.
 * The order matters: the server records the swap and then ends its side of the old stream, which
 * tells the client that it may write on the new connection.
 */
#include "lib/swapsmux/swap.h"

#include <condition_variable>

#include "lib/logger/logger.h"
#include "smux/wait.h"

namespace quillora::swapsmux {

using namespace std::chrono_literals;

const base::Error& ErrAlreadySwapped() {
  static const base::Error e("already swapped");
  return e;
}
const base::Error& ErrConnAlreadyClosed() {
  static const base::Error e("connection already closed");
  return e;
}
const base::Error& ErrNotFindConn() {
  static const base::Error e("not find conn to swap");
  return e;
}

namespace {
logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("swapsmux", "transport logging");
  return l;
}
constexpr base::Duration kSwapSettle = 2s;      // before the streams are moved
constexpr base::Duration kOldWriteWait = 3s;    // a client writer's wait for the old stream
}  // namespace

// ---- SwapConn ----

SwapConn::SwapConn(bool client, SwapStreamPtr orig, std::weak_ptr<SwapConnListener> listener, base::Clock& clock)
    : client_(client), id_(orig->ID()), orig_(std::move(orig)), listener_(std::move(listener)), clock_(clock) {}

// Gives the new connection only once it may be used. While a client's swap function is running the
// connection is recorded but not ready, and this returns null.
base::ConnPtr SwapConn::swapConn() {
  std::lock_guard lk(mu_);
  return swap_ready_ ? swap_ : nullptr;
}

bool SwapConn::IsClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// True as soon as a connection is recorded, even while swapConn still returns null.
bool SwapConn::IsSwapped() {
  std::lock_guard lk(mu_);
  return swap_ != nullptr;
}

// Waits until a pending client swap has succeeded or failed, or this connection is closed; with no
// swap recorded there is nothing to wait for. Read turns a false result into a timeout.
bool SwapConn::waitSwapSettled() {
  std::unique_lock lk(mu_);
  return smux::WaitUntil(lk, settled_cv_, clock_, [&] { return smux::FromNanos(read_deadline_.load()); },
                         [&] { return closed_ || !swap_ || swap_ready_; });
}

base::Result<size_t> SwapConn::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  while (true) {
    base::ConnPtr swap = swapConn();
    // The old stream is read to its end first, so that bytes sent before the swap are not
    // overtaken by bytes on the new connection.
    if (swap && orig_->GetDieCh().Closed()) {
      auto r = swap->Read(buf);
      // recordSwap closes a connection it replaces, so a read that fails on the earlier one is
      // tried again on its successor.
      if (!r && swapConn() != swap) continue;  // replaced by a later swap
      return r;
    }
    auto r = orig_->Read(buf);
    if (r && *r > 0) return r;
    bool eof = r && *r == 0;
    // An error while the old stream is still alive, such as a passed deadline, goes to the caller
    // and does not start the change to the new connection.
    if (!orig_->GetDieCh().Closed() && !eof) return r;
    // The old stream is finished. A client swap may still be writing its
    // request: the peer can have recorded it and ended the old stream
    // before our swap function returned.
    if (!waitSwapSettled()) return base::Fail(base::ErrTimeout());
    swap = swapConn();
    // No swap took place, or it failed, so the old stream's own end or error is the answer.
    if (!swap) return r;
    auto s = swap->Read(buf);
    if (!s && swapConn() != swap) continue;
    return s;
  }
}

// Decides whether a client's writes may leave the old stream. They may once the peer has finished
// its side there or our write side is closed; otherwise this waits a limited time for either.
// Write calls it with write_mu_ held, which also protects waited_.
SwapConn::OldWriteSide SwapConn::clientOldWriteSide() {
  base::StopSignal& fin = orig_->GetPeerFinCh();
  base::StopSignal& dieW = orig_->GetDieWCh();
  if (fin.Closed() || dieW.Closed()) return OldWriteSide::kClose;
  // After one wait has run out in vain, later writes only test the two signals and are not held up
  // again.
  if (waited_) return OldWriteSide::kKeep;
  // Shared with the watchers, which may still be running on a closing task
  // after this wait has ended.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    bool fired = false;
  };
  auto st = std::make_shared<State>();
  auto wake = [st] {
    std::lock_guard lk(st->m);
    st->woken = true;
    st->cv.notify_all();
  };
  uint64_t w1 = dieW.OnClose(wake);
  uint64_t w2 = fin.OnClose(wake);
  base::Duration wait = kOldWriteWait;
  bool by_deadline = false;
  int64_t dl = write_deadline_.load();
  // A stored 0 means no deadline. With 1 s left the wait shrinks to 1 s and its end is a timeout;
  // with 5 s left the full 3 s apply and their end means kKeep.
  if (dl != 0) {
    base::Duration left = smux::FromNanos(dl) - clock_.Now();
    if (left < wait) {
      wait = left;
      by_deadline = true;
    }
  }
  std::unique_ptr<base::Timer> timer;
  if (wait > base::Duration::zero()) {
    timer = clock_.AfterFunc(wait, [st] {
      std::lock_guard lk(st->m);
      st->fired = true;
      st->cv.notify_all();
    });
  } else {
    // The deadline has passed already, so the wait below returns at once without a timer.
    st->fired = true;
  }
  {
    std::unique_lock lk(st->m);
    st->cv.wait(lk, [&] { return st->woken || st->fired; });
  }
  timer.reset();
  dieW.RemoveOnClose(w1);
  fin.RemoveOnClose(w2);
  std::lock_guard lk(st->m);
  // Tested before the deadline, so a signal that arrives together with the timer still lets the
  // write go to the new connection.
  if (st->woken) return OldWriteSide::kClose;
  if (by_deadline) return OldWriteSide::kTimeout;
  // The peer has not recorded the swap (its request may be slow, or lost).
  // Ending the old stream now would end the peer's reading there; the
  // bytes go on over the old stream until the peer finishes it.
  waited_ = true;
  return OldWriteSide::kKeep;
}

base::Result<size_t> SwapConn::Write(std::string_view data) {
  if (data.empty()) return 0;
  // Held for the whole loop: concurrent writers cannot mix their bytes, and doServerSwap cannot
  // end the old stream in the middle of a write.
  std::lock_guard wl(write_mu_);
  size_t total = 0;
  std::string_view rest = data;
  while (true) {
    base::ConnPtr swap = swapConn();
    bool to_swap = swap != nullptr;
    if (swap && !orig_->GetDieWCh().Closed()) {
      // Only a client has to wait, because what it waits for is the server's end of the old
      // stream.
      if (!client_) {
        orig_->CloseWrite();
      } else {
        switch (clientOldWriteSide()) {
          case OldWriteSide::kClose: orig_->CloseWrite(); break;
          case OldWriteSide::kKeep: to_swap = false; break;
          case OldWriteSide::kTimeout: return base::Fail(base::ErrTimeout());
        }
      }
    }
    if (to_swap) {
      auto r = swap->Write(rest);
      if (!r) return r;
      return total + *r;
    }
    auto [n, err] = orig_->WriteSome(rest);
    total += n;
    if (!err) return total;
    // The old stream may take part of the data before a swap closes it. If it took 40 of 100
    // bytes, the last 60 go to the new connection and the result is 40 + 60.
    rest = rest.substr(n);
    if (swapConn() && orig_->GetDieWCh().Closed()) continue;
    return base::Fail(*err);
  }
}

// Stores conn as the connection to move to. A client refuses it while another is recorded. A
// server accepts it, closes the earlier one after releasing mu_, and returns ErrAlreadySwapped
// although the new connection is in place.
base::Status SwapConn::recordSwap(base::ConnPtr conn, bool ready) {
  base::ConnPtr earlier;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(ErrConnAlreadyClosed());
    if (swap_ && client_) return base::Fail(ErrAlreadySwapped());
    earlier = std::exchange(swap_, conn);
    swap_ready_ = ready;
  }
  if (earlier && earlier != conn) {
    // A later swap replaces an earlier one, which nobody else closes.
    earlier->Close();
    return base::Fail(ErrAlreadySwapped());
  }
  return base::Ok();
}

base::Status SwapConn::doClientSwap(base::ConnPtr conn, const SwapFunc& fn) {
  // Recorded as not ready, so that reads and writes leave conn alone while fn uses it. mu_ is free
  // during fn, which lets Close and the old stream's traffic go on.
  if (auto s = recordSwap(conn, false); !s) return s;
  auto s = fn(id_, conn);
  {
    std::lock_guard lk(mu_);
    if (swap_ == conn) {
      if (s) {
        swap_ready_ = true;
      } else if (!closed_) {
        // After a failed swap the connection stays on the old stream and can be swapped again;
        // closing conn is left to the caller.
        swap_ = nullptr;
      }
    }
    // Wakes a reader in waitSwapSettled on failure too; it then finds no swap and returns the old
    // stream's result.
    settled_cv_.notify_all();
  }
  if (s) {
    // Until conn was ready the deadline setters reached only the old stream, so the stored values
    // are passed on now.
    if (int64_t d = read_deadline_.load(); d != 0) conn->SetReadDeadline(smux::FromNanos(d));
    if (int64_t d = write_deadline_.load(); d != 0) conn->SetWriteDeadline(smux::FromNanos(d));
  }
  return s;
}

base::Status SwapConn::doServerSwap(base::ConnPtr conn) {
  auto s = recordSwap(conn, true);
  // ErrAlreadySwapped does not stop here: the new connection has been recorded, so the old write
  // side must still be ended.
  if (!s && s.error().Is(ErrConnAlreadyClosed())) return s;
  // End our side of the old stream now, between two writes: the peer writes
  // on the new connection only after this FIN, so the peer's own FIN on the
  // old stream can no longer reach us before the swap is recorded.
  std::lock_guard wl(write_mu_);
  if (!orig_->GetDieWCh().Closed()) orig_->CloseWrite();
  return s;
}

base::Status SwapConn::SetReadDeadline(base::TimePoint t) {
  read_deadline_.store(smux::ToNanos(t));
  {
    // The new value is stored before the notification, and taking mu_ keeps the notification from
    // slipping in between a waiter's check and its sleep.
    std::lock_guard lk(mu_);
    settled_cv_.notify_all();
  }
  orig_->SetReadDeadline(t);
  if (auto s = swapConn()) s->SetReadDeadline(t);
  return base::Ok();
}

base::Status SwapConn::SetWriteDeadline(base::TimePoint t) {
  write_deadline_.store(smux::ToNanos(t));
  orig_->SetWriteDeadline(t);
  if (auto s = swapConn()) s->SetWriteDeadline(t);
  return base::Ok();
}

base::Addr SwapConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return swap_ ? swap_->LocalAddr() : orig_->LocalAddr();
}

base::Addr SwapConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return swap_ ? swap_->RemoteAddr() : orig_->RemoteAddr();
}

base::Status SwapConn::Close() {
  base::ConnPtr swap;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    // From here on recordSwap refuses new connections, so the one copied next is the last that
    // needs closing.
    closed_ = true;
    swap = swap_;
    settled_cv_.notify_all();
  }
  // mu_ must be free here: CloseSwapConn takes the listener's mutex, and restoreFrom holds that
  // mutex while IsClosed takes this one. The opposite order could deadlock.
  if (auto l = listener_.lock()) l->CloseSwapConn(id_);
  auto r = orig_->Close();
  if (swap) return swap->Close();
  return r;
}

// ---- SwapListener ----

SwapListener::SwapListener(std::string name, bool close_all_conns, std::shared_ptr<SwapSession> sess,
                           std::shared_ptr<SwapConnProcessor> processor, base::Clock& clock)
    : name_(std::move(name)),
      sess_(std::move(sess)),
      processor_(std::move(processor)),
      close_all_conns_(close_all_conns),
      clock_(clock),
      created_(clock.Now()) {}

std::shared_ptr<SwapListener> SwapListener::New(std::string name, bool close_all_conns,
                                                std::shared_ptr<SwapSession> sess,
                                                std::shared_ptr<SwapConnProcessor> processor, base::Clock& clock) {
  return std::shared_ptr<SwapListener>(
      new SwapListener(std::move(name), close_all_conns, std::move(sess), std::move(processor), clock));
}

base::Result<SwapConnPtr> SwapListener::AcceptStream() {
  auto st = sess_->AcceptSwapStream();
  if (!st) {
    sess_->Close();
    return base::Fail(st.error());
  }
  auto c = std::make_shared<SwapConn>(false, *st, weak_from_this(), clock_);
  {
    std::lock_guard lk(mu_);
    // The listener may have been closed while the accept was waiting. A connection added after
    // that would be missed by Close, so the stream is closed instead.
    if (!closed_) {
      conns_[c->ID()] = c;
      return c;
    }
  }
  (*st)->Close();
  return base::Fail(ErrConnAlreadyClosed());
}

base::Result<base::ConnPtr> SwapListener::OpenStream() {
  bool swapped;
  {
    std::lock_guard lk(mu_);
    swapped = swapped_;
  }
  if (swapped) {
    // After a swap new connections come straight from the processor. When that fails, swapped_ is
    // cleared, and this call and later ones use the session.
    if (auto c = processor_->OpenDirectSwapConn(name_)) return *c;
    std::lock_guard lk(mu_);
    swapped_ = false;
  }
  auto st = sess_->OpenSwapStream();
  if (!st) {
    Close();
    return base::Fail(st.error());
  }
  auto c = std::make_shared<SwapConn>(true, *st, weak_from_this(), clock_);
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      conns_[c->ID()] = c;
      return base::ConnPtr(c);
    }
  }
  (*st)->Close();
  return base::Fail(ErrConnAlreadyClosed());
}

// Puts back the connections from pos on after a swap stopped there. If the third of five fails,
// the first two stay swapped and the other three return to the map, except those closed in the
// meantime.
void SwapListener::restoreFrom(const std::vector<SwapConnPtr>& list, size_t pos) {
  std::lock_guard lk(mu_);
  swapped_ = false;
  for (size_t i = pos; i < list.size(); ++i) {
    if (!list[i]->IsClosed()) conns_[list[i]->ID()] = list[i];
  }
}

base::Status SwapListener::SwapClientConns(const SwapFunc& fn) {
  std::vector<SwapConnPtr> list;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_) list.push_back(c);
    conns_.clear();
    // Set under the same lock that empties the map, so OpenStream calls from now on try the
    // processor first. Swapped connections are not put back, and the listener's Close no longer
    // reaches them.
    swapped_ = true;
  }
  clock_.Sleep(kSwapSettle);
  for (size_t i = 0; i < list.size(); ++i) {
    auto conn = processor_->OpenClientSwapConn(name_);
    if (!conn) {
      restoreFrom(list, i);
      return base::Fail(conn.error());
    }
    if (auto s = list[i]->doClientSwap(*conn, fn); !s) {
      restoreFrom(list, i);
      (*conn)->Close();
      return s;
    }
  }
  return base::Ok();
}

base::Status SwapListener::SwapServerConn(const std::string& /*name*/, uint32_t id, base::ConnPtr conn) {
  SwapConnPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) {
      Log().Debugln("not find conn to swap, id=", id, "name=", name_);
      return base::Fail(ErrNotFindConn());
    }
    c = it->second;
  }
  // Called without mu_, because doServerSwap may have to wait for a running write to finish.
  return c->doServerSwap(std::move(conn));
}

void SwapListener::CloseSwapConn(uint32_t id) {
  std::lock_guard lk(mu_);
  conns_.erase(id);
}

base::Status SwapListener::Close() {
  std::map<uint32_t, SwapConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // Emptied under the lock but closed outside it, since each SwapConn::Close calls back into
    // CloseSwapConn, which takes mu_.
    conns.swap(conns_);
  }
  // Without this flag the connections are only dropped from the map.
  if (close_all_conns_) {
    for (auto& [id, c] : conns) c->Close();
  }
  return sess_->Close();
}

bool SwapListener::IsClosed() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return true;
  }
  // A query with an effect: finding the session closed also closes the listener. The lock is
  // released before, as Close takes it.
  if (sess_->IsClosed()) {
    Close();
    return true;
  }
  return false;
}

bool SwapListener::Swapped() {
  std::lock_guard lk(mu_);
  return swapped_;
}

size_t SwapListener::NumConns() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// ---- TcpSwapStream ----

base::Result<size_t> TcpSwapStream::Read(std::span<char> buf) {
  auto r = conn_->Read(buf);
  // Zero bytes mean the end of the peer's data only when the buffer had room; an empty buffer
  // proves nothing.
  if (r && *r == 0 && !buf.empty()) {
    std::lock_guard lk(die_mu_);
    die_r_.Close();
  }
  return r;
}

std::pair<size_t, std::optional<base::Error>> TcpSwapStream::WriteSome(std::string_view data) {
  auto r = conn_->Write(data);
  // The connection's Write gives either a count or an error, so a failure is reported with a count
  // of 0.
  if (!r) return {0, r.error()};
  return {*r, std::nullopt};
}

base::Status TcpSwapStream::CloseWrite() {
  std::lock_guard lk(die_mu_);
  // Only the call that closes die_w_ goes on to the connection; repeated calls return Ok.
  if (!die_w_.Close()) return base::Ok();
  return conn_->CloseWrite();
}

base::Status TcpSwapStream::Close() {
  {
    std::lock_guard lk(die_mu_);
    die_w_.Close();
    die_r_.Close();
  }
  return conn_->Close();
}

// ---- smuxSwapSession ----

base::Result<SwapStreamPtr> smuxSwapSession::AcceptSwapStream() {
  auto s = s_->AcceptStream();
  if (!s) return base::Fail(s.error());
  return SwapStreamPtr(std::make_shared<SmuxSwapStream>(*s));
}

base::Result<SwapStreamPtr> smuxSwapSession::OpenSwapStream() {
  auto s = s_->OpenStream();
  if (!s) return base::Fail(s.error());
  return SwapStreamPtr(std::make_shared<SmuxSwapStream>(*s));
}

}  // namespace quillora::swapsmux
