// The six TCP paths: over the LAN, the public IPv4 address and the public
// IPv6 address, each in two directions. A local-to-remote path pings the
// target's address and dials it ("/transport/smux_directly"); a
// remote-to-local path has the target ping this device's address and dial
// it back ("/transport/smux_reverse"), then takes the connection from the
// rendezvous. Either way this device is the client of the multiplexed
// session and checks it with one echo before offering the link.
#include "app/api/profiles.h"
#include "conn/pack.h"
#include "sdkbase/message/request.h"
#include "transport/client.h"
#include "transport/log.h"
#include "transport/relaylink.h"
#include "transport/transport.h"
#include "transport/udplink.h"
#include "transport/version.h"

namespace quillora::transport {

using namespace std::chrono_literals;

namespace {

// Connections take absolute times, so every I/O step calls this afresh to get its full allowance
// from now. It reads the real clock even when the transport runs on another one.
base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

// The address of a path kind in a NetInfo; IPv6 hosts keep their brackets.
std::string AddrOf(const msg::NetInfo& n, int peer_type) {
  // A kind that is neither LAN nor public IPv4 lands in the IPv6 case, so callers must pass one of
  // the three TCP kinds. Host and port are joined as they stand: a LocalIpv4 of "h" with LocalPort
  // 8896 gives "h:8896".
  switch (peer_type) {
    case api::kPeerInnerTcp: return n.LocalIpv4 + ":" + std::to_string(n.LocalPort);
    case api::kPeerIpv4: return n.ExternalIpv4 + ":" + std::to_string(n.ExternalIpv4Port);
    default: return n.ExternalIpv6 + ":" + std::to_string(n.ExternalIpv6Port);
  }
}

// One "/transport/echo" on a new stream of the session; status "OK".
base::Status EchoOverSession(smux::Session& sess, const std::string& version, const std::string& user_token,
                             const std::string& target_device) {
  auto resp = SessionEcho(sess, version, user_token, target_device);
  if (!resp) return base::Fail(resp.error());
  // SessionEcho succeeds on any reply it can read, so a refusal has to be turned into an error
  // here. Callers then have one status to check for both a broken stream and a bad answer.
  if (resp->Status != "OK") return base::Fail("echo failed, status=" + resp->Status);
  return base::Ok();
}

// One direct link attempt: the session over the enciphered connection to
// addr, checked with an echo.
void RequestDirectly(TransportClient& c, const base::ContextPtr& ctx, const LinkKeys& keys, const std::string& addr,
                     bool lan, const HandshakerPtr& h, int peer_type, base::TimePoint shake_time,
                     const PathResultPtr& out) {
  api::TransportApp& app = c.App();
  auto dialed = base::Dial("tcp", addr, kLinkDialTimeout);
  if (!dialed) {
    Log().Debugln("requestDirectly dial, addr=", addr, "err=", dialed.error().Text());
    return;
  }
  base::ConnPtr raw = std::move(*dialed);
  // The guard is a local, so it ties raw to ctx for this attempt only; it is gone once the
  // function has returned and the offered dialer holds the connection.
  CloseOnDone guard(ctx, raw);
  // Every failure after the dial leaves through this helper, which logs the step and closes raw.
  // It returns nothing, so "return fail(...)" reports, cleans up and ends the attempt with no link
  // offered.
  auto fail = [&](std::string_view step, const base::Error& e) {
    Log().Debugln("requestDirectly", step, "addr=", addr, "err=", e.Text());
    (void)raw->Close();
  };
  auto w = NewHeaderWriter(keys.server, raw);
  if (!w) return fail("header", w.error());
  msg::Message m = msg::PrepareMessage(app.GetVersion(), "/transport/smux_directly", "POST", c.UserToken());
  (void)raw->SetWriteDeadline(Deadline(kHeaderWriteTimeout));
  if (auto s = (*w)->WriteMessage(m, 0); !s) return fail("write", s.error());
  // The rest of the connection is enciphered with the transfer key and the header writer's random
  // bytes, so the writer must exist before this. From here on data is read through sc, while
  // deadlines are still set on raw beneath it.
  base::ConnPtr sc = NewCipherConn(raw, keys.trans, (*w)->RanBytes());
  (void)raw->SetReadDeadline(Deadline(kHeaderWriteTimeout));
  msg::NatConnectedResponse resp;
  if (auto s = conn::UnpackConnMessage(*sc, resp); !s) return fail("read", s.error());
  // The target answers before any session traffic. Its status text becomes the logged error when
  // it is not "OK", and no session is started on a refused connection.
  if (resp.Status != "OK") return fail("status", base::Error(resp.Status));
  (void)raw->SetDeadline({});
  // The deadlines above were meant for the handshake only and are cleared first. The session uses
  // this connection for as long as the link lives, and a leftover deadline would break it in
  // mid-use.
  auto sess = smux::Session::Client(sc, api::PeerLinkConfig());
  if (!sess) return fail("smux", sess.error());
  std::shared_ptr<smux::Session> session = std::move(*sess);
  // A session can be set up locally without proof that the far side serves streams, so one echo
  // has to pass before the link is offered. On failure the session is closed first, then fail
  // closes raw under it.
  if (auto s = EchoOverSession(*session, app.GetVersion(), c.UserToken(), c.DeviceId()); !s) {
    (void)session->Close();
    return fail("echo", s.error());
  }
  PeerDialerPtr d;
  if (lan) {
    // The peer's version from the handshake decides whether its dialer may use transport control;
    // this is looked at for LAN links only.
    bool ctl = SupportsTransportCtl(h->remote_net.Version);
    if (ctl) Log().Debugln("remote support transport ctl");
    msg::Message tmpl = msg::PrepareMessage(app.GetVersion(), "/transport/nat_directly", "POST", c.UserToken());
    // The LAN dialer gets more than the session: the keys, a request template and the address raw
    // really connected to. Other kinds get a dialer with just the session, its connection, the
    // kind and the shake time.
    d = std::make_shared<TcpInnerReqDialer>(session, sc, keys, std::move(tmpl), ctl, raw->RemoteAddr().String(),
                                            shake_time);
  } else {
    d = std::make_shared<TcpReqDialer>(session, sc, peer_type, shake_time);
  }
  c.OfferLink(out, std::move(d));
}

// One reverse link attempt: the target dials own_addr back.
void RequestReverse(TransportClient& c, const base::ContextPtr& ctx, const std::string& own_addr, bool lan,
                    int peer_type, base::TimePoint shake_time, const PathResultPtr& out) {
  api::TransportApp& app = c.App();
  Transport& t = c.GetTransport();
  std::string id = NewV4UUID();
  // The id must be registered before the request goes out. The target may dial back before the
  // request call even returns, and its connection is matched to this attempt by the id alone.
  auto q = t.Bus()->Register(id);
  if (!q) return;
  msg::Message m = msg::PrepareMessage(app.GetVersion(), "/transport/smux_reverse", "POST", c.UserToken());
  m.Extra["targetAddr"] = own_addr;
  m.Extra["id"] = id;
  // The request travels over a stream the app opens to the target. That stream is closed at once
  // because the answer is not a reply on it but a new connection, which arrives through the queue.
  auto cs = app.P2POverTcpServer(c.UserToken(), c.DeviceId(), c.DeviceType(), m);
  if (!cs) {
    // The registration expires on its own.
    Log().Debugln("requestReverse, err=", cs.error().Text());
    return;
  }
  (void)(*cs)->Close();
  // The rendezvous bounds the wait: the id expires 10 to 15 s from now.
  auto got = (*q)->Receive();
  if (!got) return;
  base::ConnPtr conn = std::move(*got);
  CloseOnDone guard(ctx, conn);
  // The connection is used just as the rendezvous delivers it: unlike the direct attempt, no
  // header is written and no cipher is set up here.
  auto sess = smux::Session::Client(conn, api::PeerLinkConfig());
  if (!sess) {
    (void)conn->Close();
    return;
  }
  std::shared_ptr<smux::Session> session = std::move(*sess);
  if (auto s = EchoOverSession(*session, app.GetVersion(), c.UserToken(), c.DeviceId()); !s) {
    Log().Debugln("requestReverse echo, err=", s.error().Text());
    (void)session->Close();
    (void)conn->Close();
    return;
  }
  // This dialer works for every kind and is the fallback for the LAN case below. If the keys can't
  // be had, the checked link is still offered with it instead of being thrown away.
  PeerDialerPtr d = std::make_shared<TcpReqDialer>(session, conn, peer_type, shake_time);
  if (lan) {
    auto k = app.GetUserKey(c.UserToken());
    // A failed key lookup is turned into a failed LinkKeys result, so the single check below
    // covers both the lookup and the split.
    auto keys = k ? SplitLinkKeys(k->server_key, k->trans_key) : base::Result<LinkKeys>(base::Fail(k.error()));
    if (keys) {
      msg::Message tmpl = msg::PrepareMessage(app.GetVersion(), "/transport/nat_reverse", "POST", c.UserToken());
      tmpl.Extra["targetAddr"] = own_addr;
      d = std::make_shared<TcpInnerReverseDialer>(session, conn, std::move(*keys), own_addr, std::move(tmpl),
                                                  t.Bus(), shake_time);
    }
  }
  c.OfferLink(out, std::move(d));
}

}  // namespace

base::Result<msg::EchoResponse> SessionEcho(smux::Session& sess, const std::string& version,
                                            const std::string& user_token, const std::string& target_device) {
  // Each echo has a stream of its own, closed on success and on failure, and the session itself is
  // left open for the caller to judge. The reply's Status is not looked at here.
  auto st = sess.Open();
  if (!st) return base::Fail(st.error());
  base::ConnPtr stream = std::move(*st);
  msg::Message m = msg::PrepareMessage(version, "/transport/echo", "POST", user_token);
  m.Extra["targetDevice"] = target_device;
  (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
  if (auto s = conn::PackConnMessage(*stream, m); !s) {
    (void)stream->Close();
    return base::Fail(s.error());
  }
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::EchoResponse resp;
  auto s = conn::UnpackConnMessage(*stream, resp);
  (void)stream->Close();
  if (!s) return base::Fail(s.error());
  return resp;
}

void LocalToRemoteTcp(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h, int peer_type,
                      base::TimePoint shake_time, const PathResultPtr& out) {
  auto k = c.App().GetUserKey(c.UserToken());
  if (!k) {
    Log().Debugln("localToRemote keys, err=", k.error().Text());
    return;
  }
  auto keys = SplitLinkKeys(k->server_key, k->trans_key);
  if (!keys) {
    Log().Debugln("localToRemote keys, err=", keys.error().Text());
    return;
  }
  std::string target = AddrOf(h->remote_net, peer_type);
  // The ping uses a connection of its own that is closed afterwards, so RequestDirectly dials
  // again. An address that doesn't answer is dropped here, before a session is tried.
  auto ping = c.GetTransport().PingOther(ctx, *keys, c.UserToken(), target, c.DeviceId());
  if (peer_type == api::kPeerInnerTcp) {
    Log().Debugln("pingOther response targetAddr=", target, "err=", ping ? "<nil>" : ping.error().Text());
  } else if (peer_type == api::kPeerIpv4) {
    Log().Debugln("pingOtherIpv4 response targetAddr=", target, "err=", ping ? "<nil>" : ping.error().Text());
  }
  if (!ping) return;
  // The flag is set as soon as the ping succeeds, so it stands even if the link attempt after it
  // fails. The false marks the local-to-remote direction; RemoteToLocalTcp passes true.
  c.SetNetFlag(h, false, peer_type);
  RequestDirectly(c, ctx, *keys, target, peer_type == api::kPeerInnerTcp, h, peer_type, shake_time, out);
}

void RemoteToLocalTcp(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h, int peer_type,
                      base::TimePoint shake_time, const PathResultPtr& out) {
  // The roles are swapped: the address is this device's own, taken from local_net, and the target
  // is asked to reach it. No keys are needed up front because both requests go through the app's
  // stream to the target.
  std::string own = AddrOf(h->local_net, peer_type);
  auto ping = c.GetTransport().PingMe(ctx, c.UserToken(), c.DeviceId(), own, c.DeviceType());
  if (peer_type == api::kPeerInnerTcp) {
    Log().Debugln("remoteToLocal pingMe err=", ping ? "<nil>" : ping.error().Text(), "targetAddr=", own);
  } else if (peer_type == api::kPeerIpv4) {
    Log().Debugln("pingMeIpv4 response targetAddr=", own, "err=", ping ? "<nil>" : ping.error().Text());
  }
  if (!ping) return;
  c.SetNetFlag(h, true, peer_type);
  RequestReverse(c, ctx, own, peer_type == api::kPeerInnerTcp, peer_type, shake_time, out);
}

PathTable DefaultPathTable() {
  PathTable t;
  // Even bits dial out and odd bits are dialed back, so bits 0, 2 and 4 get LocalToRemoteTcp and
  // bits 1, 3 and 5 get RemoteToLocalTcp. The function doesn't know its bit; the address kind
  // comes in as peer_type when the path runs.
  for (int bit = 0; bit < 6; ++bit) t.direct[bit] = bit % 2 == 0 ? LocalToRemoteTcp : RemoteToLocalTcp;
  t.direct[6] = P2PByUDP;
  t.relays = P2PByForwarder;
  return t;
}

}  // namespace quillora::transport
