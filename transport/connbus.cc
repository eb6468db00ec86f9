/*
 * Callers post registrations, notices and counts to one mailbox, and a single thread works through
 * them, so the pending list and map need no lock. The list holds registrations in arrival order
 * and the map points into it by id, so each removal must touch both. A timer posts the expiry
 * sweep to the same mailbox.
 */
#include "transport/connbus.h"

#include "conn/identify.h"
#include "sdkbase/message/relaykeys.h"
#include "transport/log.h"

namespace quillora::transport {

std::string NewV4UUID() { return sdkbase::message::NewUUID(); }

bool IsV4UUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit; index 19 must have 10 as its top two bits, which leaves 8, 9, a
  // and b.
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

ConnBus::ConnBus(base::Clock& clock) : clock_(clock) {
  ticker_ = clock_.AfterFunc(kConnBusTick, [this] {
    (void)mailbox_.TrySend(Tick{});  // a full mailbox skips one sweep
    if (!closed_.Closed()) ticker_->Reset(kConnBusTick);
  });
  task_ = std::thread([this] { Loop(); });
}

ConnBus::~ConnBus() { Close(); }

void ConnBus::Close() {
  if (!closed_.Close()) {
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
    return;
  }
  ticker_->Stop();
  // The closed flag is already set, so mail still queued goes to Abandon instead of Handle.
  mailbox_.Close();
  if (task_.joinable()) task_.join();
}

base::Result<ConnQueuePtr> ConnBus::Register(std::string id) {
  auto q = std::make_shared<ConnQueue>(1);
  if (closed_.Closed() || !mailbox_.Send(Regist{std::move(id), q})) return base::Fail(conn::ErrAlreadyDie());
  return q;
}

void ConnBus::Notify(std::string id, base::ConnPtr conn) {
  // conn is copied into the notice, not moved, so it is still here to close when the send fails.
  if (closed_.Closed() || !mailbox_.Send(Notice{std::move(id), conn})) (void)conn->Close();
}

size_t ConnBus::Pending() {
  auto p = std::make_shared<std::promise<size_t>>();
  auto f = p->get_future();
  if (!mailbox_.Send(Count{p})) return 0;
  return f.get();
}

void ConnBus::Loop() {
  while (auto m = mailbox_.Receive()) {
    if (closed_.Closed()) {
      Abandon(*m);
    } else {
      Handle(*m);
    }
  }
  for (auto& item : expiry_) item.conn->Close();
  expiry_.clear();
  pending_.clear();
}

void ConnBus::Abandon(Mail& m) {
  if (auto* r = std::get_if<Regist>(&m)) r->conn->Close();
  if (auto* n = std::get_if<Notice>(&m)) (void)n->conn->Close();
  if (auto* c = std::get_if<Count>(&m)) c->answer->set_value(pending_.size());
}

void ConnBus::Handle(Mail& m) {
  if (auto* r = std::get_if<Regist>(&m)) {
    if (pending_.contains(r->id)) {
      Log().Debugln("conn bus duplicate id=", r->id);
      r->conn->Close();
      return;
    }
    // Appending with the current time keeps the oldest at the front, which Sweep relies on.
    expiry_.push_back(Item{r->id, clock_.Now(), r->conn});
    pending_.emplace(r->id, std::prev(expiry_.end()));
  } else if (auto* n = std::get_if<Notice>(&m)) {
    auto it = pending_.find(n->id);
    if (it == pending_.end()) {
      Log().Debugln("conn bus id not found, id=", n->id);
      (void)n->conn->Close();
      return;
    }
    // Keeps the queue alive past the erase, which destroys the Item holding it.
    ConnQueuePtr q = it->second->conn;
    expiry_.erase(it->second);
    pending_.erase(it);
    // Room for one: the waiter reads the connection, then the end.
    if (!q->TrySend(n->conn)) (void)n->conn->Close();
    q->Close();
  } else if (std::holds_alternative<Tick>(m)) {
    Sweep();
  } else if (auto* c = std::get_if<Count>(&m)) {
    c->answer->set_value(pending_.size());
  }
}

void ConnBus::Sweep() {
  base::TimePoint cutoff = clock_.Now() - kConnBusMaxAge;
  // The comparison is strict: an id registered at 0 s survives the sweep at 10 s (cutoff 0 s) and
  // goes at 15 s (cutoff 5 s).
  while (!expiry_.empty() && expiry_.front().last_time < cutoff) {
    Item& item = expiry_.front();
    Log().Debugln("conn bus expired id=", item.id);
    item.conn->Close();
    // item refers to the front element, so its id must be used before the pop.
    pending_.erase(item.id);
    expiry_.pop_front();
  }
}

}  // namespace quillora::transport
