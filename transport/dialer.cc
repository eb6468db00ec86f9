/*
 * Opens, reports on and closes peer links. The two LAN kinds first try a connection of their own
 * for a stream and fall back to TcpReqDialer::OpenStream, so a failed attempt leaves the link up.
 * A failed open on the session itself closes the link in the TCP and UDP kinds, while the relay
 * kind passes on its listener's result.
 */
#include "transport/dialer.h"

#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "sdkbase/message/request.h"
#include "transport/log.h"
#include "utils/creator.h"

namespace quillora::transport {

using namespace std::chrono_literals;

namespace {

msg::TransportPeerInfo PeerInfoOf(const base::ConnPtr& c, bool online, int peer_type) {
  msg::TransportPeerInfo info;
  // Without a connection both addresses stay empty; the state and peer type are still filled in.
  if (c) {
    info.LocalAddr = c->LocalAddr().String();
    info.RemoteAddr = c->RemoteAddr().String();
  }
  info.Online = online;
  info.PeerType = peer_type;
  return info;
}

base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

}  // namespace

base::Status TcpReqDialer::Close() {
  (void)session_->Close();
  return c_->Close();
}

msg::TransportPeerInfo TcpReqDialer::Info() { return PeerInfoOf(c_, !session_->IsClosed(), peer_type_); }

base::Result<base::ConnPtr> TcpReqDialer::OpenStream(api::TransportControl /*control*/) {
  auto s = session_->Open();
  if (!s) {
    (void)Close();
    return base::Fail(s.error());
  }
  return std::move(*s);
}

base::Result<base::ConnPtr> TcpInnerReqDialer::OpenStream(api::TransportControl control) {
  auto raw = OpenRaw(control);
  if (raw) return raw;
  Log().Debugln("inner openRaw, err=", raw.error().Text(), "remoteAddr=", remote_addr_);
  return TcpReqDialer::OpenStream(control);
}

base::Result<base::ConnPtr> TcpInnerReqDialer::OpenRaw(api::TransportControl control) {
  auto c = base::Dial("tcp", remote_addr_, kPerStreamDialTimeout);
  if (!c) return base::Fail(c.error());
  base::ConnPtr raw = std::move(*c);
  // The header writer must exist before the cipher: its RanBytes go into NewCipherConn below,
  // which ties the stream's cipher to this header.
  auto w = NewHeaderWriter(keys_.server, raw);
  if (!w) {
    (void)raw->Close();
    return base::Fail(w.error());
  }
  msg::Message m = msg_;
  m.RequestId = msg::NewMessageRequestId();
  // One flag decides both what is announced and what is wrapped. With a big transfer and a
  // supporting target, encOffset says 16777216 and PlainConn gets the same limit; otherwise
  // neither happens and the whole stream stays enciphered.
  bool window = remote_support_ctl_ && control == api::kTransportBig;
  if (window) m.Extra = {{"encOffset", std::string(kEncOffsetText)}};
  (void)raw->SetWriteDeadline(Deadline(30s));
  if (auto s = (*w)->WriteMessage(m, 0); !s) {
    (void)raw->Close();
    return base::Fail(s.error());
  }
  (void)raw->SetWriteDeadline({});
  base::ConnPtr sc = NewCipherConn(raw, keys_.trans, (*w)->RanBytes());
  if (window) return std::make_shared<conn::PlainConn>(raw, sc, kEncOffsetWindow);
  return sc;
}

base::Status TcpInnerReverseDialer::Close() {
  std::call_once(close_once_, [this] { close_result_ = TcpReqDialer::Close(); });
  return base::Ok();
}

base::Result<base::ConnPtr> TcpInnerReverseDialer::OpenStream(api::TransportControl control) {
  auto raw = OpenRaw();
  if (raw) return raw;
  Log().Debugln("inner reverse openRaw, err=", raw.error().Text());
  return TcpReqDialer::OpenStream(control);
}

base::Result<base::ConnPtr> TcpInnerReverseDialer::OpenRaw() {
  auto st = session_->Open();
  if (!st) return base::Fail(st.error());
  base::ConnPtr stream = std::move(*st);
  std::string id = NewV4UUID();
  msg::Message m = msg_;
  m.Extra["id"] = id;
  m.RequestId = msg::NewMessageRequestId();
  // Registered before the request goes out, so a target that dials back at once finds its id
  // waiting.
  auto q = bus_->Register(id);
  if (!q) {
    (void)stream->Close();
    return base::Fail(q.error());
  }
  (void)stream->SetWriteDeadline(Deadline(10s));
  auto sent = conn::PackConnMessage(*stream, m);
  if (!sent) {
    (void)stream->Close();
    // The registration expires on its own.
    return base::Fail(sent.error());
  }
  // Blocks until the bus hands over the connection or gives up on the id. The request stream stays
  // open for that time and is closed either way.
  auto got = (*q)->Receive();
  (void)stream->Close();
  if (got) return std::move(*got);
  // Either error sends OpenStream to its session fallback; the distinction shows in the log.
  return base::Fail(bus_->Closed() ? utils::ErrDie() : utils::ErrTimeout());
}

base::Status P2PSimpleDialer::Close() {
  if (session_) (void)session_->Close();
  if (c_) (void)c_->Close();
  if (sock_) (void)sock_->Close();
  return base::Ok();
}

msg::TransportPeerInfo P2PSimpleDialer::Info() {
  msg::TransportPeerInfo info = PeerInfoOf(c_, !session_->IsClosed(), api::kPeerUdp);
  return info;
}

base::Result<base::ConnPtr> P2PSimpleDialer::OpenStream(api::TransportControl /*control*/) {
  auto s = session_->Open();
  if (!s) {
    (void)Close();
    return base::Fail(s.error());
  }
  return std::move(*s);
}

msg::TransportPeerInfo TcpReqSwapDialerOld::Info() { return PeerInfoOf(c_, !listener_->IsClosed(), PeerType()); }

base::Result<base::ConnPtr> TcpReqSwapDialerOld::OpenStream(api::TransportControl /*control*/) {
  return listener_->OpenStream();
}

}  // namespace quillora::transport
