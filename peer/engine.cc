/*
 * Drives a UDP socket from candidate gathering to a link with the peer. ConnectSockOpt fills an
 * attemptEngine and calls run, which does init once and then loops: decide when its time has come,
 * xmit to send the probes that are due, read to handle one datagram. The steps work together
 * through the attempts: xmit stores the transaction id that read matches, read marks success for
 * decide, and decide marks chosen so that the next probe carries USE-CANDIDATE. The loop ends when
 * read sets link through Choose, on an error, or once PeerDeadline has passed.
 */
#include "peer/engine.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "conn/bufpool.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/dnspod/fixaddr.h"
#include "lib/logger/plainlog.h"
#include "peer/gather.h"
#include "peer/stun/stun.h"

namespace quillora::peer {
namespace {

using base::Fail;
using base::Result;

base::TimePoint Now() { return base::RealClock().Now(); }

// A transaction id as the probe log prints it: "[1 2 3 ...]".
std::string TidText(std::string_view tid) {
  std::string out = "[";
  for (size_t i = 0; i < tid.size(); i++) {
    if (i > 0) out += " ";
    // The cast keeps bytes from 0x80 up positive: 0xff prints as 255, not -1.
    out += std::to_string(static_cast<uint8_t>(tid[i]));
  }
  return out + "]";
}

base::Addr SocketAddr(const UDPAddr& a) { return base::Addr{"udp", a.String()}; }

}  // namespace

base::Status setTTL(base::PacketConn& socket, int ttl) {
  return base::ControlPacketConn(socket, [ttl](int fd) -> base::Status {
    if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      return Fail(base::ErrnoError("setsockopt IP_TTL", errno));
    }
    return base::Ok();
  });
}

Result<std::shared_ptr<Conn>> ConnectSockOpt(base::PacketConnPtr socket, ExchangeFunc exchange, SyncFunc sync,
                                             bool initiator, int ttl, const Config& cfg) {
  attemptEngine e;
  e.syncPeer = std::move(sync);
  e.exchangeCandidates = std::move(exchange);
  e.socket = std::move(socket);
  e.initiator = initiator;
  e.firstTtl = ttl;
  e.config = cfg;
  e.stunServer = dnspod::FixAddr(cfg.StunServer);
  return e.run();
}

void attemptEngine::Log(const std::string& line) const {
  if (config.Verbose) logger::PlainPrintln(line);
}

Result<std::shared_ptr<Conn>> attemptEngine::run() {
  if (auto s = init(); !s) return Fail(s.error());
  // Counted from the end of init, so time spent gathering, swapping lists and waiting at the
  // barrier does not use it up.
  base::TimePoint give_up = Now() + config.PeerDeadline;
  for (base::TimePoint now = Now(); now <= give_up; now = Now()) {
    if (initiator && base::HasDeadline(decideAt) && now > decideAt) {
      // Cleared first so that the choice is made only once per run.
      decideAt = {};
      if (auto s = decide(); !s) return Fail(s.error());
    }
    auto due = xmit();
    if (!due) return Fail(due.error());
    base::TimePoint deadline = *due;
    // With no attempts xmit answers the zero time, which lies in the past; the read then gets a
    // real wait instead.
    if (Now() > deadline) deadline = Now() + config.PeerDeadline;
    socket->SetReadDeadline(deadline);
    if (auto s = read(); !s) return Fail(s.error());
    if (link) return link;
  }
  return Fail("haven't heard from my peer after " + base::FormatDuration(config.PeerDeadline));
}

base::Status attemptEngine::init() {
  auto local = GatherCandidates(socket, stunServer);
  if (!local) return Fail(local.error());
  std::string peer_json = exchangeCandidates(EncodeCandidates(*local));
  if (peer_json.empty()) return Fail("xchg failed");
  auto peer = DecodeCandidates(peer_json);
  if (!peer) return Fail(peer.error());
  // A peer's list is bounded before a single probe goes out.
  auto usable = checkPeerCandidates(std::move(*peer), config);
  if (!usable) return Fail(usable.error());

  attempts.clear();
  for (auto& c : updateRangeCandidates(*usable)) {
    // The attempt's own fields keep their defaults; its zero timeout makes the first xmit after
    // the barrier probe it again, this time with the normal time-to-live.
    attempt a;
    static_cast<candidate&>(a) = std::move(c);
    attempts.push_back(std::move(a));
  }

  tryFirstTime();
  // The initiator reads and then writes, the follower writes and then reads, so the two never both
  // wait to read. Neither side passes before the other has sent its first probes.
  bool order[2] = {initiator, !initiator};
  for (bool read_first : order) {
    if (auto s = syncPeer(read_first); !s) return Fail(s.error());
  }
  socket->SetWriteDeadline({});
  decideAt = Now() + config.DecisionTime;
  return base::Ok();
}

void attemptEngine::tryFirstTime() {
  // Short-lived probes open this side's NAT without reaching the peer's.
  (void)setTTL(*socket, firstTtl);
  for (auto& a : attempts) {
    auto tid = stun::RandomTid();
    // A failure here only skips this early probe; xmit probes the same attempt again and treats
    // such a failure as fatal.
    if (!tid) continue;
    a.tid = *tid;
    auto req = stun::BindRequest(a.tid, std::nullopt, false, a.chosen);
    if (!req) continue;
    (void)socket->WriteTo(*req, SocketAddr(a.Addr));
  }
  (void)setTTL(*socket, 128);
}

Result<base::TimePoint> attemptEngine::xmit() {
  base::TimePoint now = Now();
  base::TimePoint earliest{};
  for (auto& a : attempts) {
    if (a.timeout < now) {
      a.timeout = now + config.ProbeTimeout;
      auto tid = stun::RandomTid();
      if (!tid) return Fail(tid.error());
      // A fresh id for each probe means that a late answer to an earlier one no longer matches in
      // read.
      a.tid = *tid;
      auto req = stun::BindRequest(a.tid, std::nullopt, false, a.chosen);
      if (!req) return Fail(req.error());
      Log("TX probe " + TidText(a.tid) + " to " + a.Addr.String());
      (void)socket->WriteTo(*req, SocketAddr(a.Addr));
    }
    if (!base::HasDeadline(earliest) || a.timeout < earliest) earliest = a.timeout;
  }
  return earliest;
}

void attemptEngine::Choose(const attempt& a) {
  Log("Choose local " + a.localaddr.String() + " remote " + a.Addr.String());
  // The run's short deadlines must not carry over to the link, which uses the same socket.
  socket->SetReadDeadline({});
  socket->SetWriteDeadline({});
  link = std::make_shared<Conn>(socket, a.localaddr, a.Addr);
}

base::Status attemptEngine::read() {
  conn::PoolBuf buf = conn::GetBuf(1024);
  auto pkt = socket->ReadFrom(buf.span());
  if (!pkt) {
    // A time-out just means that a probe is due, so run goes round again.
    if (pkt.error().Timeout()) return base::Ok();
    return Fail(pkt.error());
  }
  const std::string& from = pkt->from.address;
  auto p = stun::ParsePacket(std::string_view(buf.data(), pkt->size), std::nullopt);
  if (!p) {
    // A peer that has switched to its KCP session already lands here too.
    Log("Cannot parse packet from " + from + ": " + p.error().Text());
    return base::Ok();
  }
  if (p->Method != stun::kMethodBinding) {
    Log("Packet from " + from + " is not a binding request");
    return base::Ok();
  }

  switch (p->Class) {
    case stun::Class::kRequest: {
      // Requests are answered whatever their source, even one that matches no attempt; the
      // response reports the source address back to the sender.
      auto source = stun::ParseUDPAddr(from);
      auto resp = source ? stun::BindResponse(p->TidView(), *source, std::nullopt, false)
                         : Result<std::string>(Fail(source.error()));
      if (!resp) {
        Log("Cannot bind response: " + resp.error().Text());
        return base::Ok();
      }
      (void)socket->WriteTo(*resp, pkt->from);
      Log("RX " + TidText(p->TidView()) + " from " + from + " use candidate " + base::V(p->UseCandidate) +
          ", answering");
      if (!p->UseCandidate) return base::Ok();
      for (const auto& a : attempts) {
        if (a.Addr.String() != from) continue;
        // Only an attempt that was answered has a localaddr to build the link from.
        if (!a.success) return Fail("Initiator told us to use bad link");
        Choose(a);
        return base::Ok();
      }
      return base::Ok();
    }
    case stun::Class::kSuccessResponse: {
      Log("RX " + TidText(p->TidView()) + " from " + from);
      for (auto& a : attempts) {
        if (a.tid != p->TidView()) continue;
        // The right id from another address does not prove the probed address, so the attempt
        // stays unanswered.
        if (a.Addr.String() != from) return base::Ok();
        // decide marks the attempt and xmit replaces its id before the next read, so a match here
        // answers the probe that carried the choice.
        if (a.chosen) {
          Choose(a);
          return base::Ok();
        }
        a.success = true;
        a.localaddr = p->Addr.value_or(UDPAddr{});
        a.timeout = Now() + config.ProbeInterval;
        return base::Ok();
      }
      return base::Ok();
    }
    default:  // indications and error responses
      return base::Ok();
  }
}

base::Status attemptEngine::decide() {
  attempt* best = nullptr;
  int64_t best_prio = 0;
  for (auto& a : attempts) {
    // The strict comparison keeps the earlier attempt on a tie and passes over priority 0, which
    // the ports added by range expansion have.
    if (a.success && a.Prio > best_prio) {
      best = &a;
      best_prio = a.Prio;
    }
  }
  if (best == nullptr) return Fail("No feasible connection to peer");
  best->chosen = true;
  // Makes the attempt due at once, so the xmit that follows in the same round tells the peer.
  best->timeout = {};
  return base::Ok();
}

}  // namespace quillora::peer
