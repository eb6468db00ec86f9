/*
 * Collects the addresses at which a peer might reach a UDP socket. GatherCandidates starts with
 * the host addresses, then getReflexive sends one Binding request through a wrapper around the
 * same socket, so the answer describes that socket's own mapping. The query sets deadlines on the
 * shared socket and clears them on the way out. A failed query only shortens the list, while a
 * failing interface list or a loopback socket ends gathering.
 */
#include "peer/gather.h"

#include <netdb.h>
#include <sys/socket.h>

#include "conn/bufpool.h"
#include "conn/stun_conn.h"
#include "peer/stun/stun.h"
#include "router/router.h"

namespace quillora::peer {
namespace {

using base::Fail;
using base::Result;

// A numeric "ip:port" for a "host:port" text: an IP address as it is, a
// name through the system resolver (IPv4 preferred).
Result<base::Addr> ResolveUDP(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp || hp->second.empty()) return Fail("no host:port");
  // Numeric addresses return here without a lookup. Text with an empty host also parses, and it
  // goes on to the resolver.
  if (auto a = stun::ParseUDPAddr(hostport); a && !a->IP.Empty()) return base::Addr{"udp", a->String()};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0 || res == nullptr) {
    return Fail("cannot resolve " + std::string(hostport));
  }
  std::optional<UDPAddr> pick;
  // The first IPv4 entry ends the search, while the first IPv6 one is only kept in reserve: v6,
  // v6, v4 yields the v4.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UDPAddr a;
    if (ai->ai_family == AF_INET) {
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.IP = nat::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s4->sin_addr), 4));
      a.Port = ntohs(s4->sin_port);
      pick = a;
      break;
    }
    if (ai->ai_family == AF_INET6 && !pick) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.IP = nat::IP::FromBytes(std::span<const uint8_t>(s6->sin6_addr.s6_addr, 16));
      a.Port = ntohs(s6->sin6_port);
      pick = a;
    }
  }
  freeaddrinfo(res);
  if (!pick) return Fail("cannot resolve " + std::string(hostport));
  return base::Addr{"udp", pick->String()};
}

}  // namespace

Result<UDPAddr> getReflexive(const base::PacketConnPtr& socket, std::string_view stun_server) {
  // The wrapper shares the socket: it is never closed here.
  base::PacketConnPtr sc = conn::NewAESStunConn(socket);
  base::TimePoint limit = base::RealClock().Now() + kStunTimeout;
  sc->SetReadDeadline(limit);
  sc->SetWriteDeadline(limit);
  // Runs on every return path. Without it the limit would stay on the caller's socket and its
  // later reads would fail once the 5 s had passed.
  struct Clear {
    base::PacketConn& c;
    ~Clear() {
      c.SetReadDeadline({});
      c.SetWriteDeadline({});
    }
  } clear{*sc};

  auto server = ResolveUDP(stun_server);
  if (!server) return Fail("Couldn't resolve STUN server");
  auto tid = stun::RandomTid();
  if (!tid) return Fail(tid.error());
  auto req = stun::BindRequest(*tid, std::nullopt, true, false);
  if (!req) return Fail(req.error());
  auto n = sc->WriteTo(*req, *server);
  if (!n) return Fail(n.error());
  if (*n != req->size()) return Fail(base::ErrShortWrite());

  conn::PoolBuf buf = conn::GetBuf(1024);
  auto pkt = sc->ReadFrom(buf.span());
  if (!pkt) return Fail(pkt.error());
  auto p = stun::ParsePacket(std::string_view(buf.data(), pkt->size), std::nullopt);
  if (!p) return Fail(p.error());
  // The id ties the reply to this request; a late answer to an earlier query carries another one.
  if (p->Class != stun::Class::kSuccessResponse || p->Method != stun::kMethodBinding || !p->Addr ||
      p->TidView() != *tid) {
    return Fail("No address provided by STUN server");
  }
  return *p->Addr;
}

Result<std::vector<candidate>> GatherCandidates(const base::PacketConnPtr& socket, std::string_view stun_server) {
  auto local = stun::ParseUDPAddr(socket->LocalAddr().address);
  if (!local) return Fail(local.error());
  if (local->IP.IsLoopback()) return Fail("Connecting over loopback not supported");

  std::vector<candidate> out;
  if (local->IP.Empty() || local->IP.IsUnspecified()) {
    auto addrs = router::FilterInterfaceAddrs();
    if (!addrs) return Fail(addrs.error());
    // Interface addresses have no port, so each takes the one the socket is bound to.
    for (const auto& ip : **addrs) out.push_back(candidate{UDPAddr{ip, local->Port, ""}});
  } else {
    out.push_back(candidate{*local});
  }

  // Without a reflexive address the host candidates still serve a LAN.
  if (auto refl = getReflexive(socket, stun_server)) {
    out.push_back(candidate{*refl});
    out.push_back(candidate{UDPAddr{refl->IP, local->Port, refl->Zone}});
  }
  // Runs last, when the list is complete and in its final order.
  setPriorities(out);
  return out;
}

}  // namespace quillora::peer
