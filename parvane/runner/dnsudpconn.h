// Captured DNS datagrams as a packet connection: the runner's UDP workers
// push every datagram sent to the responder's address onto a drop-oldest
// queue, and the DNS responder reads them and writes its replies as if this
// were its socket. A reply goes back through the handle of the first
// datagram of its source (address and port), kept for the source-entry
// lifetime (60 seconds); source entries are capped, the oldest released
// first. Once the responder serves it inline, a pushed datagram is
// answered on the pushing task, with the same source entries.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "parvane/dnsserver/dnsserver.h"
#include "parvane/link/link.h"
#include "ttlcache/cache.h"

namespace parvane::runner {

inline constexpr size_t kDefaultDnsSourceLimit = 4096;
inline constexpr quillora::base::Duration kDefaultUdpTimeout = std::chrono::seconds(60);

// A queue of datagrams that makes room by dropping the oldest.
class DropUdpChannel {
 public:
  explicit DropUdpChannel(size_t capacity) : channel(capacity) {}
  // Queues the datagram (true); when the queue is full the oldest waiting
  // datagram is released first. Once `stop` is closed, or the queue is, the
  // datagram is released and false answered.
  bool Push(link::UDPPacketPtr pkt, const quillora::base::StopSignal& stop);
  quillora::base::Queue<link::UDPPacketPtr> channel;
};

class DnsUdpConn final : public quillora::base::PacketConn, public dnsserver::InlineServedConn {
 public:
  // A queue of 2n datagrams; `local` is the responder's address
  // ("10.255.0.2:53").
  DnsUdpConn(size_t n, std::string local, quillora::base::Duration lifetime = kDefaultUdpTimeout,
             quillora::base::Clock& clock = quillora::base::RealClock(), size_t source_limit = kDefaultDnsSourceLimit);
  ~DnsUdpConn() override;

  // The runner's workers: a captured datagram, answered at once when the
  // responder serves inline, else queued.
  bool Push(link::UDPPacketPtr pkt, const quillora::base::StopSignal& stop);
  void ServeInline(Handler h) override;

  // The next datagram; "die" once closed, "not enough buffer" (the datagram
  // lost) when it does not fit `buf`.
  quillora::base::Result<quillora::base::Packet> ReadFrom(std::span<char> buf) override;
  // Through the reply handle of `to`'s source entry; "not ready" when there
  // is none (never seen, expired or released).
  quillora::base::Result<size_t> WriteTo(std::string_view data, const quillora::base::Addr& to) override;
  // Releases every reply handle and every queued datagram; "already die"
  // the second time.
  quillora::base::Status Close() override;
  quillora::base::Addr LocalAddr() const override { return {"udp", local_}; }
  quillora::base::Status SetReadDeadline(quillora::base::TimePoint) override { return quillora::base::Ok(); }
  quillora::base::Status SetWriteDeadline(quillora::base::TimePoint) override { return quillora::base::Ok(); }

  size_t Capacity() const { return recv_.channel.Capacity(); }
  size_t Queued() const { return recv_.channel.Size(); }
  size_t Sources() const;

 private:
  struct Entry {
    link::UDPPacketPtr pkt;
    uint64_t gen = 0;
  };
  void Expire(const std::string& key, uint64_t gen);
  // Records the datagram's source (its handle kept when the source is new,
  // released otherwise): its bytes and sender, or nullopt once closed.
  std::optional<std::pair<std::string, quillora::base::Addr>> Admit(link::UDPPacketPtr pkt);

  const std::string local_;
  const quillora::base::Duration lifetime_;
  const size_t limit_;
  DropUdpChannel recv_;
  quillora::base::StopSignal die_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> src_;        // guarded by mu_
  std::deque<std::pair<std::string, uint64_t>> order_;  // entries by age (stale ones skipped); guarded by mu_
  uint64_t next_gen_ = 0;                               // guarded by mu_
  quillora::ttlcache::Cache<uint64_t> caches_;
  // Pushes hold it shared while they call the handler.
  std::shared_mutex inline_mu_;
  Handler inline_;  // guarded by inline_mu_
};

}  // namespace parvane::runner
