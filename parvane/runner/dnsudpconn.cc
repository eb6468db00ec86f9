/*
 * Turns captured UDP datagrams into reads and addressed writes. Pushed datagrams either wait in a
 * bounded queue until ReadFrom takes them or go straight to an inline handler; both paths pass
 * through Admit, which records the sender and picks the handle that later carries WriteTo's
 * replies. The source table, its age list and the timed cache are tied together by a generation
 * number, so a late expiry cannot remove a newer entry for the same address. Handles are dropped
 * after mu_ has been let go.
 */
#include "parvane/runner/dnsudpconn.h"

#include <fmt/format.h>

#include <cstring>

#include "lib/logger/logger.h"
#include "parvane/common/info/info.h"
#include "parvane/dnsserver/dnsserver.h"
#include "parvane/runner/log.h"

namespace parvane::runner {

namespace base = quillora::base;

namespace {

void Release(const link::UDPPacketPtr& p) {
  if (p) p->Drop();
}

}  // namespace

// Loops because other pushers and readers may change the queue between the two calls. With [a, b]
// in a queue of two, pushing d fails once, releases a, and succeeds on the next round.
bool DropUdpChannel::Push(link::UDPPacketPtr pkt, const base::StopSignal& stop) {
  while (true) {
    if (stop.Closed() || channel.Closed()) {
      Release(pkt);
      return false;
    }
    if (channel.TrySend(pkt)) return true;
    if (auto old = channel.TryReceive()) {
      Release(*old);
      L().Warnln("dropping old packets from udp queue");
    }
  }
}

// A source limit of 0 is raised to 1, so that a new source can still be stored and answered.
DnsUdpConn::DnsUdpConn(size_t n, std::string local, base::Duration lifetime, base::Clock& clock, size_t source_limit)
    : local_(std::move(local)),
      lifetime_(lifetime),
      limit_(source_limit > 0 ? source_limit : 1),
      recv_(2 * n),
      caches_(clock) {
  caches_.SetExpirationCallback([this](const std::string& key, const uint64_t& gen) { Expire(key, gen); });
}

DnsUdpConn::~DnsUdpConn() {
  Close();
  caches_.Stop();
}

// Runs as the cache's callback. If an address was evicted as generation 1 and stored again as
// generation 5, a late callback for 1 finds 5 and leaves the entry alone. The matching pair stays
// in order_ until Admit skips it.
void DnsUdpConn::Expire(const std::string& key, uint64_t gen) {
  link::UDPPacketPtr pkt;
  {
    std::lock_guard lk(mu_);
    auto it = src_.find(key);
    if (it == src_.end() || it->second.gen != gen) return;
    pkt = std::move(it->second.pkt);
    src_.erase(it);
  }
  Release(pkt);
}

size_t DnsUdpConn::Sources() const {
  std::lock_guard lk(mu_);
  return src_.size();
}

bool DnsUdpConn::Push(link::UDPPacketPtr pkt, const base::StopSignal& stop) {
  {
    // The shared lock lasts through the handler call, which makes ServeInline wait for running
    // handlers. A handler must therefore not call ServeInline on this connection.
    std::shared_lock lk(inline_mu_);
    if (inline_) {
      if (stop.Closed()) {
        Release(pkt);
        return false;
      }
      auto got = Admit(std::move(pkt));
      if (!got) return false;
      auto& [data, from] = *got;
      if (auto reply = inline_(data, from)) {
        if (auto w = WriteTo(*reply, from); !w) L().Warnln("Failed to return reply", w.error().Text());
      }
      return true;
    }
  }
  return recv_.Push(std::move(pkt), stop);
}

void DnsUdpConn::ServeInline(Handler h) {
  std::unique_lock lk(inline_mu_);
  inline_ = std::move(h);
}

std::optional<std::pair<std::string, base::Addr>> DnsUdpConn::Admit(link::UDPPacketPtr pkt) {
  if (die_.Closed()) {
    Release(pkt);
    return std::nullopt;
  }
  link::TransportEndpointID id = pkt->ID();
  std::string key = fmt::format("{}:{}", common::info::IPText(id.RemoteAddress), id.RemotePort);
  // The bytes are copied before the packet is moved into the table or released.
  std::string data(pkt->Data());

  bool fresh = false;
  uint64_t gen = 0;
  std::vector<std::string> evicted;
  std::vector<link::UDPPacketPtr> released;
  {
    std::lock_guard lk(mu_);
    // Close marks die_ under this same mutex, so testing again here keeps an entry from being
    // added after Close has emptied the table.
    if (die_.Closed()) {
      released.push_back(std::move(pkt));
    } else if (!src_.contains(key)) {
      // Expired entries leave their pairs behind; trimming them at the front keeps the list from
      // filling with dead ones.
      while (!order_.empty()) {
        auto& [k, g] = order_.front();
        auto it = src_.find(k);
        if (it != src_.end() && it->second.gen == g) break;
        order_.pop_front();  // expired or replaced already
      }
      // With a limit of 3 and ports 1, 2 and 3 stored, a datagram from port 4 pushes out port 1
      // before it is stored.
      while (src_.size() >= limit_ && !order_.empty()) {
        auto [k, g] = order_.front();
        order_.pop_front();
        auto it = src_.find(k);
        if (it == src_.end() || it->second.gen != g) continue;
        released.push_back(std::move(it->second.pkt));
        src_.erase(it);
        evicted.push_back(k);
      }
      gen = ++next_gen_;
      src_.emplace(key, Entry{std::move(pkt), gen});
      order_.emplace_back(key, gen);
      fresh = true;
    } else {
      released.push_back(std::move(pkt));  // the stored handle stays the reply handle
    }
  }
  // From here mu_ is free: Expire locks it, so a callback run from within a cache call would
  // otherwise deadlock. The lifetime is set for a fresh source only, so later datagrams don't
  // extend it.
  for (auto& p : released) Release(p);
  for (auto& k : evicted) caches_.Remove(k);
  if (fresh) caches_.SetWithTTL(key, gen, lifetime_);
  if (die_.Closed()) return std::nullopt;
  L().Debugln("got pkt from src=", key, "udpAddr=", key);
  return std::make_pair(std::move(data), base::Addr{"udp", std::move(key)});
}

base::Result<base::Packet> DnsUdpConn::ReadFrom(std::span<char> buf) {
  auto got = recv_.channel.Receive();
  if (!got) return base::Fail(dnsserver::ErrDie());
  auto admitted = Admit(std::move(*got));
  if (!admitted) return base::Fail(dnsserver::ErrDie());
  auto& [data, from] = *admitted;
  // The source is already recorded by now, so it can be written to even though this read fails.
  if (data.size() > buf.size()) return base::Fail("not enough buffer");
  std::memcpy(buf.data(), data.data(), data.size());
  return base::Packet{data.size(), from};
}

base::Result<size_t> DnsUdpConn::WriteTo(std::string_view data, const base::Addr& to) {
  link::UDPPacketPtr h;
  {
    std::lock_guard lk(mu_);
    auto it = src_.find(to.address);
    if (it != src_.end()) h = it->second.pkt;
  }
  if (!h) return base::Fail("not ready");
  auto n = h->WriteBack(data, base::Addr{"udp", local_});
  if (L().DebugOn()) {
    L().Debugln("WriteTo dst=", to.address, "n=", n ? *n : 0, "err=", n ? std::string("<nil>") : n.error().Text());
  }
  return n;
}

base::Status DnsUdpConn::Close() {
  std::vector<link::UDPPacketPtr> released;
  {
    std::lock_guard lk(mu_);
    // The first caller wins under mu_; a second one returns here without touching the handles.
    if (!die_.Close()) return base::Fail("already die");
    for (auto& [k, e] : src_) released.push_back(std::move(e.pkt));
    src_.clear();
    order_.clear();
  }
  recv_.channel.Close();
  while (auto p = recv_.channel.TryReceive()) released.push_back(std::move(*p));
  for (auto& p : released) Release(p);
  caches_.Purge();
  return base::Ok();
}

}  // namespace parvane::runner
