/*
 * Sorts incoming connections into TLS and plain by reading one byte ahead. An accept task takes a
 * slot, accepts, waits briefly for the byte and either decides itself or passes the connection to
 * a task of its own. Decisions travel through a bounded queue to Accept or AcceptNoWrapTLS, and
 * the slot is freed only after the queue has taken the decision. The mutex guards the slot count,
 * the closed flag and the set of undecided connections, which Close uses to end their reads.
 */
#include "talvorine/lib/tlsutil/downgrading.h"

#include <algorithm>

namespace talvorine::tlsutil {

const base::Error& errSocketKindUnknown() {
  static const base::Error e("failed to identify socket type");
  return e;
}

base::Result<size_t> UnionedConnection::Read(std::span<char> buf) {
  if (first_) {
    if (buf.empty()) return size_t{0};
    // The held byte is returned alone even when buf has more room, so this call never waits on the
    // connection for further data.
    buf[0] = *first_;
    first_.reset();
    return size_t{1};
  }
  return conn_->Read(buf);
}

DowngradingListener::DowngradingListener(base::ListenerPtr inner, tlsconn::ContextPtr tlsConfig,
                                         DowngradingOptions opts)
    : inner_(std::move(inner)),
      tls_(std::move(tlsConfig)),
      opts_(opts),
      decided_(static_cast<size_t>(std::max(1, opts.sniff_tasks))) {
  // Started in the body, when the queue, mutex and slot state the loop uses are already
  // constructed.
  tasks_.Go([this] { AcceptLoop(); });
}

DowngradingListener::~DowngradingListener() { (void)Close(); }

bool DowngradingListener::TakeSlot() {
  std::unique_lock lk(mu_);
  // At least one slot exists even if sniff_tasks is zero or negative; the queue's capacity is
  // clamped the same way.
  slot_cv_.wait(lk, [&] { return closed_ || busy_ < std::max(1, opts_.sniff_tasks); });
  if (closed_) return false;
  busy_++;
  return true;
}

void DowngradingListener::GiveSlot() {
  {
    std::lock_guard lk(mu_);
    busy_--;
  }
  slot_cv_.notify_all();
}

void DowngradingListener::AcceptLoop() {
  while (TakeSlot()) {
    auto c = inner_->Accept();
    if (!c) {
      // A failed accept leaves no connection to hold the slot, so it goes back before Send, which
      // may block.
      GiveSlot();
      bool closed;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      if (closed || c.error().Is(base::ErrClosed())) {
        decided_.Close();
        return;
      }
      // Handed to the caller; the queue's room paces a listener that keeps
      // failing.
      if (!decided_.Send(Accepted{nullptr, false, c.error()})) return;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      // Close may have emptied sniffing_ while Accept was returning. A connection inserted now
      // would be missed by it, so it is closed here.
      if (closed_) {
        (void)(*c)->Close();
        busy_--;
        return;
      }
      sniffing_.insert(*c);
    }
    // Most clients speak at once: their first byte is usually there
    // already, and deciding here saves a task and a hand-over. Only a
    // client that keeps quiet gets a task of its own to wait on.
    base::ConnPtr conn = *c;
    // With the default of 1 s this is 2 ms, leaving 998 ms for Sniff. With a total of 1 ms it is 1
    // ms, nothing remains, and a timeout is decided at once.
    base::Duration inline_wait = std::min(kInlineWait, opts_.first_byte_wait);
    char first = 0;
    (void)conn->SetReadDeadline(base::RealClock().Now() + inline_wait);
    auto n = conn->Read(std::span<char>(&first, 1));
    if (!n && n.error().Timeout() && opts_.first_byte_wait > inline_wait) {
      tasks_.Go([this, conn, wait = opts_.first_byte_wait - inline_wait] { Sniff(conn, wait); });
      continue;
    }
    Decide(conn, n, first);
  }
}

void DowngradingListener::Sniff(base::ConnPtr c, base::Duration wait) {
  (void)c->SetReadDeadline(base::RealClock().Now() + wait);
  char first = 0;
  auto n = c->Read(std::span<char>(&first, 1));
  Decide(c, n, first);
}

void DowngradingListener::Decide(const base::ConnPtr& c, const base::Result<size_t>& n, char first) {
  (void)c->SetReadDeadline(base::TimePoint{});
  {
    std::lock_guard lk(mu_);
    // From here on Close no longer reaches the connection through the set; it belongs to the
    // queue, then to whoever receives it.
    sniffing_.erase(c);
  }
  Accepted a;
  if (!n || *n == 0) {
    a = Accepted{c, false, errSocketKindUnknown()};
  } else {
    // The byte is put back in front for both kinds, since a TLS handshake needs its 0x16 as much
    // as a plain request needs its first letter.
    a = Accepted{std::make_shared<UnionedConnection>(first, c), first == 0x16, std::nullopt};
  }
  if (!decided_.Send(std::move(a))) (void)c->Close();  // the listener closed meanwhile
  GiveSlot();
}

DowngradingListener::Accepted DowngradingListener::AcceptNoWrapTLS() {
  auto a = decided_.Receive();
  if (!a) return Accepted{nullptr, false, base::ErrClosed()};
  return std::move(*a);
}

base::Result<base::ConnPtr> DowngradingListener::Accept() {
  Accepted a = AcceptNoWrapTLS();
  if (a.err) {
    // Silence or end of stream is no failure for this caller, who gets the bare connection; only
    // errors that come without one are passed on.
    if (a.err->Is(errSocketKindUnknown())) return a.conn;
    return base::Fail(*a.err);
  }
  if (a.isTLS) return base::ConnPtr(tlsconn::Server(a.conn, tls_));
  return a.conn;
}

base::Status DowngradingListener::Close() {
  std::set<base::ConnPtr> waiting;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    waiting.swap(sniffing_);
  }
  // Everything a task can block on is released before the join: the slot wait, the accept, the
  // first-byte reads and a Send to a full queue. Joining earlier could wait for a full
  // first_byte_wait or longer.
  slot_cv_.notify_all();
  auto s = inner_->Close();
  for (const auto& c : waiting) (void)c->Close();
  decided_.Close();
  tasks_.Wait();
  // Connections decided but never taken.
  while (auto a = decided_.TryReceive()) {
    if (a->conn) (void)a->conn->Close();
  }
  return s;
}

}  // namespace talvorine::tlsutil
