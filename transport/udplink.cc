/*
 * Makes direct UDP links between two devices, with code for both ends, and passes quick-connect
 * streams to the application. The requester (P2PByUDP) and the target (UdpConnect) swap candidates
 * over a cloud stream, the requester speaking first, and punch holes from one socket. Each then
 * reopens the same local port connected to the peer and stacks a datagram filter, KCP and the
 * user's cipher on it. The requester adds a smux session and offers the link only after an echo
 * came back; the target's handler stays in the call until the application has finished serving the
 * connection.
 */
#include "transport/udplink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "app/api/profiles.h"
#include "conn/bufpool.h"
#include "conn/pack.h"
#include "kcp/listener.h"
#include "lib/base/duration.h"
#include "peer/engine.h"
#include "peer/stun/stun.h"
#include "sdkbase/message/request.h"
#include "transport/client.h"
#include "transport/log.h"
#include "transport/relaylink.h"
#include "transport/transport.h"

namespace quillora::transport {

using namespace std::chrono_literals;

const base::Error& ErrEchoFailed() {
  static const base::Error e("echo failed");
  return e;
}

namespace {

// Stream deadlines count on the real clock, unlike the wait for the first KCP segment, which runs
// on the transport's configurable clock.
base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

std::string ErrText(const base::Status& s) { return s ? std::string("<nil>") : s.error().Text(); }

// A connected UDP socket: writes go to the peer whatever address they name.
class ConnectedUDPConn final : public PacketConnWrapper {
 public:
  ConnectedUDPConn(base::PacketConnPtr conn, base::Addr remote)
      : PacketConnWrapper(std::move(conn)), remote_(std::move(remote)) {}
  base::Result<size_t> WriteTo(std::string_view data, const base::Addr& /*to*/) override {
    return conn_->WriteTo(data, remote_);
  }

 private:
  const base::Addr remote_;
};

// remote ("ip:port") as a socket address of family (IPv4 mapped into IPv6
// for an IPv6 socket).
base::Result<std::pair<sockaddr_storage, socklen_t>> SockAddrFor(std::string_view remote, int family) {
  auto hp = base::SplitHostPort(remote);
  if (!hp) return base::Fail(hp.error());
  char* end = nullptr;
  // The whole text must be a number from 1 to 65535: "80x" leaves end at the 'x' and fails, and a
  // number too large for a long saturates and fails the range check.
  long port = std::strtol(hp->second.c_str(), &end, 10);
  if (hp->second.empty() || *end != '\0' || port <= 0 || port > 65535) {
    return base::Fail("invalid udp address: " + std::string(remote));
  }
  sockaddr_storage ss{};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, hp->first.c_str(), &a4) == 1) {
    // An IPv6 socket takes an IPv4 peer only in mapped form: bytes 0 to 9 stay zero from the
    // initializer, 10 and 11 become 0xff, and 12 to 15 hold the IPv4 address.
    if (family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(port));
      s6->sin6_addr.s6_addr[10] = 0xff;
      s6->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&s6->sin6_addr.s6_addr[12], &a4, 4);
      return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    s4->sin_addr = a4;
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  // An IPv6 peer needs an IPv6 socket; on an IPv4 one it falls through to the error below.
  if (family == AF_INET6 && inet_pton(AF_INET6, hp->first.c_str(), &a6) == 1) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    s6->sin6_addr = a6;
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return base::Fail("invalid udp address: " + std::string(remote));
}

// A STUN message has at least a full header, the top two bits of its first byte clear, and the
// magic cookie in bytes 4 to 7, big-endian.
bool IsStunMessage(std::string_view d) {
  if (d.size() < peer::stun::kHeaderSize) return false;
  if ((static_cast<uint8_t>(d[0]) & 0xC0) != 0) return false;
  uint32_t cookie = static_cast<uint32_t>(static_cast<uint8_t>(d[4])) << 24 |
                    static_cast<uint32_t>(static_cast<uint8_t>(d[5])) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(d[6])) << 8 | static_cast<uint8_t>(d[7]);
  return cookie == peer::stun::kMagicCookie;
}

// An application without a peer configuration gets a default one, so callers can dereference the
// result.
std::shared_ptr<peer::Config> PeerConfigOf(api::TransportApp& app) {
  auto cfg = app.PeerConfig();
  return cfg ? cfg : std::make_shared<peer::Config>();
}

// What one requesting attempt has built, closed on every way out but
// success (and at once when the client's context ends).
struct AttemptParts {
  std::mutex mu;
  base::PacketConnPtr punch, sock;  // guarded by mu
  base::ConnPtr cloud, cipher;      // guarded by mu
  std::shared_ptr<smux::Session> session;  // guarded by mu

  // Can run on a half-built attempt, since null parts are skipped, and from both the context's
  // callback and the attempt's cleanup. The lock keeps a part from being stored midway, and the
  // session goes before the layers it runs on.
  void CloseAll() {
    std::lock_guard lk(mu);
    if (session) (void)session->Close();
    if (cipher) (void)cipher->Close();
    if (sock) (void)sock->Close();
    if (punch) (void)punch->Close();
    if (cloud) (void)cloud->Close();
  }
};

}  // namespace

// Both ends call this on their KCP session before wrapping it in the cipher. Stream mode drops
// message boundaries, which suits the byte stream that the cipher and smux expect.
void ApplyKcpSettings(kcp::UDPSession& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  // In KCP's order: no-delay mode off, an update every 40 ms, fast resend after 3 skipping
  // acknowledgements, and congestion control off.
  s.SetNoDelay(0, 40, 3, 1);
  (void)s.SetMtu(1300);
  s.SetWindowSize(256, 512);
  s.SetACKNoDelay(false);
}

// KCP puts a 4-byte conversation id before the command byte, so five bytes are needed to read
// d[4]; its commands are 81 to 84.
bool IsKcpSegment(std::string_view d) {
  if (d.size() < 5) return false;
  auto cmd = static_cast<uint8_t>(d[4]);
  if (cmd < 81 || cmd > 84) return false;
  return !IsStunMessage(d);
}

base::Result<base::Packet> StunKcpConn::ReadFrom(std::span<char> buf) {
  for (;;) {
    auto p = conn_->ReadFrom(buf);
    if (!p) return p;
    // Datagrams of the other kind are dropped and the read starts over, so a caller sees only its
    // own kind. With kcp_ true that is KCP segments, which keeps late STUN packets of the hole
    // punching away from KCP. Only a match or a read error ends the loop.
    if (IsKcpSegment(std::string_view(buf.data(), p->size)) == kcp_) return p;
  }
}

base::Result<base::PacketConnPtr> NewConnectedUDPConn(std::string_view local, std::string_view remote) {
  auto sock = base::ListenPacket("udp", local);
  if (!sock) return base::Fail(sock.error());
  base::PacketConnPtr s = std::move(*sock);
  auto st = base::ControlPacketConn(*s, [&](int fd) -> base::Status {
    // The bound socket's family decides the form of the peer address, and "udp" does not fix it,
    // so the kernel is asked.
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return base::Fail("getsockname failed");
    auto to = SockAddrFor(remote, own.ss_family);
    if (!to) return base::Fail(to.error());
    // Once connected, the kernel delivers only datagrams from this peer to the socket.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to->first), to->second) != 0) {
      return base::Fail("connect udp " + std::string(remote) + ": " + std::strerror(errno));
    }
    // The buffer sizes are requests: a refusal is ignored and the socket works with what it has.
    int rb = kUdpReadBuffer, wb = kUdpWriteBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wb, sizeof wb);
    return base::Ok();
  });
  if (!st) {
    (void)s->Close();
    return base::Fail(st.error());
  }
  return base::PacketConnPtr(std::make_shared<ConnectedUDPConn>(s, base::Addr{"udp", std::string(remote)}));
}

// Fills the first 32 bytes of token with random values and returns a function that sends them
// (false) or receives 32 bytes over them (true). It keeps a view, not a copy, so token must hold
// at least 32 bytes and outlive the function.
std::function<base::Status(bool)> CreateP2PSyncFn(std::span<char> token, const base::ConnPtr& stream) {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  {
    // The generator is shared by every caller in the process and is not thread-safe by itself.
    std::lock_guard lk(mu);
    // Each byte stays within 0 to 127; a draw of 200 gives 72.
    for (char& b : token.first(32)) b = static_cast<char>(gen() % 128);
  }
  std::span<char> t = token.first(32);
  return [t, stream](bool read) -> base::Status {
    if (read) {
      (void)stream->SetReadDeadline(Deadline(kIoTimeout));
      // The received token replaces the generated one, so a later send passes on what the peer
      // sent.
      return base::ReadFull(*stream, t);
    }
    (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
    auto n = stream->Write(std::string_view(t.data(), t.size()));
    if (!n) return base::Fail(n.error());
    return base::Ok();
  };
}

// Runs the tries of kUdpTries one after another until one succeeds or ctx ends. Keys are checked
// first, since a bad one would fail every try alike. Failures are only logged; a link reaches the
// caller through out.
void P2PByUDP(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& /*h*/, int /*peer_type*/,
              base::TimePoint shake_time, const PathResultPtr& out) {
  auto k = c.App().GetUserKey(c.UserToken());
  if (!k) {
    Log().Debugln("udp connect keys, err=", k.error().Text());
    return;
  }
  if (auto split = SplitLinkKey(k->trans_key, "transfer key"); !split) {
    Log().Debugln("udp connect keys, err=", split.error().Text());
    return;
  }
  for (const UdpTry& t : kUdpTries) {
    if (ctx->Done().Closed()) return;
    auto s = P2PByUDPWithInitial(c, ctx, shake_time, out, k->trans_key, t.initial, t.ttl);
    Log().Debugln("udp connect err=", ErrText(s), "ttl=", t.ttl, "initial=", t.initial);
    if (s) return;
  }
}

// One full requesting attempt: cloud stream, hole punching, connected socket, KCP, cipher, smux,
// echo. Each new resource is put into parts, so that any early return or the end of ctx closes
// what exists so far.
base::Status P2PByUDPWithInitial(TransportClient& c, const base::ContextPtr& ctx, base::TimePoint shake_time,
                                 const PathResultPtr& out, std::string_view trans_key, bool initial, int ttl) {
  // A short key fails before any socket is opened.
  auto key = SplitLinkKey(trans_key, "transfer key");
  if (!key) return base::Fail(key.error());
  api::TransportApp& app = c.App();
  auto ps = base::ListenPacket("udp", ":0");
  if (!ps) return base::Fail(ps.error());
  // Shared, because the context's callback holds it too and may run on another thread.
  auto parts = std::make_shared<AttemptParts>();
  parts->punch = *ps;
  msg::Message m = msg::PrepareMessage(app.GetVersion(), "/transport/udpconnect", "POST", c.UserToken());
  auto cs = app.P2POverTcpServer(c.UserToken(), c.DeviceId(), c.DeviceType(), m);
  if (!cs) {
    parts->CloseAll();
    return base::Fail(cs.error());
  }
  base::ConnPtr cloud = *cs;
  parts->cloud = cloud;
  // Stays false until the echo has succeeded; cleanup reads it by reference on the way out.
  bool done = false;
  // The cloud stream goes when the attempt ends; everything else unless
  // the link took it over.
  struct Cleanup {
    AttemptParts& p;
    bool& done;
    ~Cleanup() {
      if (done) {
        (void)p.cloud->Close();
      } else {
        p.CloseAll();
      }
    }
  } cleanup{*parts, done};
  // Unblocks the steps below when ctx ends by closing the sockets and streams they wait on.
  OnDone on_done(ctx, [parts] { parts->CloseAll(); });

  // Sends the local candidates, then waits up to 30 seconds for the target's. An empty string
  // stands for failure. The read deadline is cleared afterwards because the token sync goes on
  // using the same stream.
  auto exchange = [&](std::string_view local_json) -> std::string {
    msg::UdpCandicate req;
    req.Initial = initial;
    req.Json = std::string(local_json);
    req.Ttl = ttl;
    if (!conn::PackConnMessage(*cloud, req)) return "";
    (void)cloud->SetReadDeadline(Deadline(30s));
    msg::UdpCandicate reply;
    if (!conn::UnpackConnMessage(*cloud, reply)) return "";
    (void)cloud->SetReadDeadline({});
    return reply.Json;
  };
  conn::PoolBuf token = conn::GetBuf(512);
  auto sync = CreateP2PSyncFn(token.span(), cloud);
  // The target passes the negation of the initial flag it receives, so the two ends always take
  // opposite roles.
  auto link = peer::ConnectSockOpt(parts->punch, exchange, sync, initial, ttl, *PeerConfigOf(app));
  if (!link) return base::Fail(link.error());

  // The same local port again, connected to the chosen peer address.
  std::string local = parts->punch->LocalAddr().String();
  std::string remote = (*link)->RemoteAddr().String();
  (void)parts->punch->Close();
  // The punched hole belongs to this local port, so the new socket must bind the same one; the
  // punching socket was closed first to release it.
  auto cu = NewConnectedUDPConn(local, remote);
  if (!cu) return base::Fail(cu.error());
  auto sock = std::make_shared<StunKcpConn>(*cu, true);
  {
    std::lock_guard lk(parts->mu);
    parts->sock = sock;
  }
  // Checked after sock is stored: if ctx ended earlier, its callback may have found no sock to
  // close, and this return lets cleanup close it.
  if (ctx->Done().Closed()) return base::Fail(utils::ErrDie());
  auto ks = kcp::NewConn(remote, sock);
  if (!ks) return base::Fail(ks.error());
  ApplyKcpSettings(**ks);
  base::ConnPtr cipher = NewCipherConn(*ks, *key);
  {
    std::lock_guard lk(parts->mu);
    parts->cipher = cipher;
  }
  auto sess = smux::Session::Client(cipher, api::PeerLinkConfig());
  if (!sess) return base::Fail(sess.error());
  std::shared_ptr<smux::Session> session = *sess;
  {
    std::lock_guard lk(parts->mu);
    parts->session = session;
  }
  // Proves that the whole stack works with the peer before anyone uses the link. It also produces
  // traffic, without which the target gives up after its first_kcp_wait.
  auto echo = SessionEcho(*session, app.GetVersion(), c.UserToken(), c.DeviceId());
  if (!echo || echo->Status != "OK") {
    Log().Debugln("udp echo, err=", echo ? "status=" + echo->Status : echo.error().Text());
    return base::Fail(ErrEchoFailed());
  }
  // From here the dialer owns session, sock and cipher, so cleanup closes just the cloud stream.
  done = true;
  auto dialer = std::make_shared<P2PSimpleDialer>(session, sock, cipher, "", "", shake_time);
  (void)c.OfferLinkOrDie(out, dialer);
  return base::Ok();
}

// The target's side of P2PByUDPWithInitial, with the cloud stream as its signalling channel. It
// returns only when the link has failed or been served to its end, and closes everything it
// opened.
base::Status Transport::UdpConnect(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream) {
  auto k = app_.GetUserKey(m.FromUser);
  if (!k) {
    (void)stream->Close();
    return base::Fail(k.error());
  }
  // A short key fails before anything is read or opened.
  auto key = SplitLinkKey(k->trans_key, "transfer key");
  if (!key) {
    (void)stream->Close();
    return base::Fail(key.error());
  }
  // Lets the transport's Close interrupt reads and writes on the stream.
  CloseOnDone stream_on_close(Context(), stream);
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::UdpCandicate req;
  if (auto s = conn::UnpackConnMessage(*stream, req); !s) {
    (void)stream->Close();
    return s;
  }
  // A request without a TTL gets the default, which also goes back in the reply, as req is reused
  // for it.
  if (req.Ttl == 0) req.Ttl = kDefaultUdpTtl;
  conn::PoolBuf token = conn::GetBuf(512);
  auto sync = CreateP2PSyncFn(token.span(), stream);
  // Mirror image of the requester's exchange: its candidates are already in req, so this sends the
  // local ones and returns those. It works for one call only; a second would return the local
  // candidates.
  auto exchange = [&](std::string_view local_json) -> std::string {
    std::string theirs = std::move(req.Json);
    req.Json = std::string(local_json);
    (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
    if (!conn::PackConnMessage(*stream, req)) return "";
    return theirs;
  };
  auto ps = base::ListenPacket("udp", ":0");
  if (!ps) {
    (void)stream->Close();
    return base::Fail(ps.error());
  }
  base::PacketConnPtr punch = *ps;
  base::Result<std::shared_ptr<peer::Conn>> link = base::Fail("not run");
  {
    // Two contexts can end the punching, the transport's and the request's; closing the socket is
    // what interrupts it.
    OnDone punch_on_close(Context(), [punch] { (void)punch->Close(); });
    OnDone punch_on_done(ctx, [punch] { (void)punch->Close(); });
    link = peer::ConnectSockOpt(punch, exchange, sync, !req.Initial, req.Ttl, *PeerConfigOf(app_));
  }
  Log().Debugln("udp server, err=", link ? std::string("<nil>") : link.error().Text(), "intial=", req.Initial);
  if (!link) {
    (void)punch->Close();
    (void)stream->Close();
    return base::Fail(link.error());
  }
  // Both addresses are copied before the socket closes, to bind and connect its successor.
  std::string local = punch->LocalAddr().String();
  std::string remote = (*link)->RemoteAddr().String();
  (void)punch->Close();
  (void)stream->Close();

  auto cu = NewConnectedUDPConn(local, remote);
  if (!cu) return base::Fail(cu.error());
  auto sock = std::make_shared<StunKcpConn>(*cu, true);
  auto l = kcp::ServeConn(sock);
  if (!l) {
    (void)sock->Close();
    return base::Fail(l.error());
  }
  kcp::ListenerPtr listener = *l;
  // A requester that died after the punch must not hold this handler: the
  // wait for its first segment is bounded.
  std::atomic<bool> expired{false};
  base::Result<kcp::UDPSessionPtr> first = base::Fail("not accepted");
  {
    auto timer = Clock().AfterFunc(opts_.first_kcp_wait, [listener, &expired] {
      // Set before the close, so that when the close wakes AcceptKCP, the code below can tell a
      // timeout from another failure.
      expired = true;
      (void)listener->Close();
    });
    OnDone l_on_close(Context(), [listener] { (void)listener->Close(); });
    OnDone l_on_done(ctx, [listener] { (void)listener->Close(); });
    first = listener->AcceptKCP();
    timer->Stop();
  }
  if (!first) {
    (void)listener->Close();
    (void)sock->Close();
    if (expired) {
      return base::Fail("no KCP session from " + remote + " within " + base::FormatDuration(opts_.first_kcp_wait));
    }
    return base::Fail(first.error());
  }
  ApplyKcpSettings(**first);
  base::ConnPtr cipher = NewCipherConn(*first, *key);
  base::Status s = base::Ok();
  {
    CloseOnDone cipher_on_close(Context(), cipher);
    // Blocks while the peer uses the link, and the context names the requesting user as the link's
    // user. The requester's echo is answered while this runs.
    s = app_.ServeNatConn(api::WithLinkUser(ctx, m.FromUser), cipher, nullptr, false);
  }
  Log().Debugln("serve udp nat err=", ErrText(s));
  (void)cipher->Close();
  (void)listener->Close();
  (void)sock->Close();
  return s;
}

// Returns as soon as a task has taken the stream, not when it has been served; the task then works
// on the stream.
base::Status Transport::QuickConnect(const base::ContextPtr& ctx, const msg::Message& /*m*/,
                                     const base::ConnPtr& stream) {
  base::ContextPtr marked = WithStreamForwarder(ctx);
  // Past the quick connects' budget the stream is closed unread.
  bool started = TryGo(quick_streams_, [this, marked, stream] {
    // Lives inside the task, so the transport's Close can end the stream for as long as it is
    // being served.
    CloseOnDone on_close(Context(), stream);
    app_.ServeNatStream(marked, stream, true);
  });
  // No task took the stream, so it has to be closed here.
  if (!started) {
    (void)stream->Close();
    return base::Fail(ErrAlreadyClosed());
  }
  return base::Ok();
}

}  // namespace quillora::transport
