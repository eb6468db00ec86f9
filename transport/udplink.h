// The UDP link: two devices swap candidate addresses over a stream the cloud
// relays, punch holes with the hole-punching engine, and run KCP, the
// Salsa20 cipher keyed by the user's transfer key and a multiplexed session
// on the pair the engine chose. The requester (this device's client) makes
// up to four attempts; the target serves "/transport/udpconnect" on its
// system router.
//
// After the punch, the socket is bound again to the same local port and
// connected to the peer; late STUN datagrams of the punching phase still
// arrive there and are kept from KCP by a filter on what it reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kcp/sess.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "transport/paths.h"

namespace quillora::transport {

// "echo failed": the first stream's echo was not answered "OK".
const base::Error& ErrEchoFailed();

// The hop limits of the requester's attempts and how many tries each gets;
// the role flag starts false for each hop limit and flips after each try.
struct UdpTry {
  int ttl;
  bool initial;
};
inline constexpr UdpTry kUdpTries[] = {{5, false}, {5, true}, {3, false}, {7, false}};
// A request's ttl of 0 stands for this.
inline constexpr int kDefaultUdpTtl = 5;

// How long the target waits for the requester's first KCP segment once the
// holes are punched, so that a requester that died meanwhile frees the
// handler (the default of Options::first_kcp_wait).
inline constexpr base::Duration kDefaultFirstKcpWait = std::chrono::seconds(20);

// The connected socket's buffers.
inline constexpr int kUdpReadBuffer = 2097152;
inline constexpr int kUdpWriteBuffer = 524288;

// The KCP settings of both ends: stream mode, no write delay, no-delay
// (0, 40 ms, 3, no congestion control), MTU 1300, windows 256 and 512, ACK
// no-delay off.
void ApplyKcpSettings(kcp::UDPSession& s);

// True when a datagram is a KCP segment: 5 bytes or more, byte 4 (the
// command) 81 to 84, and not a STUN message (20 bytes or more, the two top
// bits of byte 0 clear, the magic cookie in bytes 4-7).
bool IsKcpSegment(std::string_view d);

// A packet connection that passes every call to an inner one: wrappers
// override only the calls they change.
class PacketConnWrapper : public base::PacketConn {
 public:
  explicit PacketConnWrapper(base::PacketConnPtr conn) : conn_(std::move(conn)) {}
  base::Result<base::Packet> ReadFrom(std::span<char> buf) override { return conn_->ReadFrom(buf); }
  base::Result<size_t> WriteTo(std::string_view data, const base::Addr& to) override {
    return conn_->WriteTo(data, to);
  }
  base::Status Close() override { return conn_->Close(); }
  base::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 protected:
  const base::PacketConnPtr conn_;
};

// A packet connection whose reads deliver only KCP segments (kcp true) or
// only everything else (kcp false); other datagrams are dropped silently.
// Everything but reading is the wrapped connection's.
class StunKcpConn final : public PacketConnWrapper {
 public:
  StunKcpConn(base::PacketConnPtr conn, bool kcp) : PacketConnWrapper(std::move(conn)), kcp_(kcp) {}
  base::Result<base::Packet> ReadFrom(std::span<char> buf) override;

 private:
  const bool kcp_;
};

// A UDP socket bound to local (an "ip:port" text, as a socket reports its
// own address) and connected to remote, with 2 MiB and 512 KiB buffers
// (failures of those two settings are ignored). Writes go to the connected
// peer whatever address they name; reads come only from it.
base::Result<base::PacketConnPtr> NewConnectedUDPConn(std::string_view local, std::string_view remote);

// One side of the barrier over the cloud stream: with read, waits (10 s) for
// the peer's 32 bytes; else writes this side's 32 (10 s). token is 32 bytes
// of random values 0..127, kept by the caller for the attempt.
std::function<base::Status(bool)> CreateP2PSyncFn(std::span<char> token, const base::ConnPtr& stream);

// The UDP path (bit 0x40): up to four attempts, stopping at the first that
// offers a link on out. Returns at once, making none, when the user's
// transfer key is missing or shorter than 56 bytes.
void P2PByUDP(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h, int peer_type,
              base::TimePoint shake_time, const PathResultPtr& out);

// One attempt with the role flag and hop limit. Success offers the link on
// out (or closes it when the client dies first, still without error).
base::Status P2PByUDPWithInitial(TransportClient& c, const base::ContextPtr& ctx, base::TimePoint shake_time,
                                 const PathResultPtr& out, std::string_view trans_key, bool initial, int ttl);

}  // namespace quillora::transport
