// The transport routes and the handlers that answer other devices.
#include <charconv>

#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "lib/httpserver/response.h"
#include "transport/log.h"
#include "transport/transport.h"

namespace quillora::transport {

using namespace std::chrono_literals;

namespace {

// Turns a time allowance into an absolute time counted from the call, so a step that calls it
// afresh gets its full allowance whatever earlier steps used up.
base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

// An absent key and a key with an empty value both come back as an empty string, so callers need
// only one test.
std::string Extra(const msg::Message& m, std::string_view key) {
  auto it = m.Extra.find(std::string(key));
  return it == m.Extra.end() ? std::string() : it->second;
}

// The "encOffset" of a per-stream request: a missing or malformed value
// counts as 0.
int64_t ParseEncOffset(const msg::Message& m) {
  std::string v = Extra(m, "encOffset");
  std::string_view s = v;
  // from_chars takes a minus sign but no plus, so a leading plus is cut off first: "+8" gives 8. A
  // lone "+" is left as it is and fails to parse.
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole value must be one number in range: "12x" leaves p before the end and counts as 0,
  // while "-1" parses and is returned as -1 for the caller to judge.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return n;
}

// Closes the connection and wraps the error in one step. The std::unexpected result converts to a
// Status as well as to a Result, so handlers of both kinds can return it directly.
std::unexpected<base::Error> CloseFail(const base::ConnPtr& c, base::Error e) {
  (void)c->Close();
  return base::Fail(std::move(e));
}

// Binds a member function to a message route. The route holds only a weak pointer, so a registered
// route does not keep the Transport alive; the lock keeps it alive while the handler runs. With
// the Transport gone or closed, the connection is closed here because no handler will do it.
template <typename Handler>
msgrouter::MsgHandle MsgRoute(std::weak_ptr<Transport> weak, Handler h) {
  return [weak, h](const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r,
                   const msgrouter::Params&) -> base::Status {
    auto t = weak.lock();
    if (!t || t->IsClosed()) return CloseFail(r.OrigConn(), ErrAlreadyClosed());
    return ((*t).*h)(ctx, m, r);
  };
}

// The same binding for routes that receive a stream: it is the stream that gets closed when the
// Transport can no longer serve it.
template <typename Handler>
msgrouter::MuxHandle MuxRoute(std::weak_ptr<Transport> weak, Handler h) {
  return [weak, h](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream,
                   const msgrouter::Params&) -> base::Status {
    auto t = weak.lock();
    if (!t || t->IsClosed()) return CloseFail(stream, ErrAlreadyClosed());
    return ((*t).*h)(ctx, m, stream);
  };
}

}  // namespace

// Must run once a shared_ptr owns the Transport: before that weak_from_this is empty and the
// routes would refuse every request. Some paths are registered on two routers with different
// handlers: "/transport/smux_reverse" on the system router asks this device to dial back, while on
// the message router it receives such a dialed connection.
void Transport::RegisterRoutes() {
  std::weak_ptr<Transport> weak = weak_from_this();
  app_.GetHttpRouter().Handle("GET", "/api/neighbor/proxy/",
                              [weak](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
                                auto t = weak.lock();
                                if (!t) return httpserver::Error(w, "proxy error", 400);
                                t->NeighborProxy(w, r);
                              });
  msgrouter::MuxRouter& p2p = app_.GetP2PRouter();
  p2p.Handle("POST", "/transport/echo", MuxRoute(weak, &Transport::StreamEcho));
  p2p.Handle("POST", "/transport/nat_reverse", MuxRoute(weak, &Transport::NatReverseDialBack));
  p2p.Handle("POST", "/transport/swapClient", MuxRoute(weak, &Transport::SwapClient));
  p2p.Handle("POST", "/transport/forwardInForward", MuxRoute(weak, &Transport::ForwardInForward));
  msgrouter::MsgRouter& mr = app_.GetMsgRouter();
  mr.Handle("POST", "/transport/echo", MsgRoute(weak, &Transport::RawEcho));
  mr.Handle("POST", "/transport/smux_directly", MsgRoute(weak, &Transport::SmuxDirectly));
  mr.Handle("POST", "/transport/smux_reverse", MsgRoute(weak, &Transport::SmuxReverseArrival));
  mr.Handle("POST", "/transport/nat_directly", MsgRoute(weak, &Transport::NatDirectly));
  mr.Handle("POST", "/transport/nat_reverse", MsgRoute(weak, &Transport::NatReverseArrival));
  msgrouter::MuxRouter& sys = app_.GetSystemRouter();
  sys.Handle("POST", "/transport/netinfo", MuxRoute(weak, &Transport::NetInfoRequest));
  sys.Handle("POST", "/transport/pingTo", MuxRoute(weak, &Transport::PingTo));
  sys.Handle("POST", "/transport/smux_reverse", MuxRoute(weak, &Transport::SmuxReverseDialBack));
  sys.Handle("POST", "/transport/udpconnect", MuxRoute(weak, &Transport::UdpConnect));
  sys.Handle("POST", "/transport/forwardTo", MuxRoute(weak, &Transport::ForwardTo));
  sys.Handle("POST", "/transport/quick_connect", MuxRoute(weak, &Transport::QuickConnect));
  p2p.Handle("POST", "/transport/groupconn/req", MuxRoute(weak, &Transport::GroupConnRequestIn));
}

// Hands a hijacked HTTP connection to the waiter named by the Proxyid header. Until the hijack an
// error can still be answered with a 400; afterwards the raw connection belongs to this method,
// which must close it or pass it on.
void Transport::NeighborProxy(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string id = r.header.Get("Proxyid");
  if (id.empty()) return httpserver::Error(w, "proxy error", 400);
  auto c = w.Hijack();
  if (!c) {
    Log().Debugln("neighbor proxy hijack, err=", c.error().Text());
    return;
  }
  // Only ids this device made and waits for are matched.
  if (!IsV4UUID(id)) {
    Log().Debugln("neighbor proxy, not a pending id=", id);
    (void)(*c)->Close();
    return;
  }
  // Ownership of the connection moves to the bus here, so it must not be used or closed below this
  // point.
  bus_->Notify(std::move(id), std::move(*c));
}

// Answers with the connection's two addresses as seen from this end, then closes it. A request
// without a targetDevice is answered by whichever device it reaches; one that names another device
// fails before the keys are looked up.
base::Status Transport::RawEcho(const base::ContextPtr& /*ctx*/, const msg::Message& m, conn::MessageHeaderReader& r) {
  const base::ConnPtr& c = r.OrigConn();
  std::string target = Extra(m, "targetDevice");
  if (!target.empty() && target != app_.DeviceId()) return CloseFail(c, ErrEchoTarget());
  auto keys = UserKeys(m.FromUser);
  if (!keys) return CloseFail(c, keys.error());
  // The cipher starts from the random bytes of the header just read, so the reply needs no prefix
  // exchange of its own.
  base::ConnPtr sc = NewCipherConn(c, keys->trans, r.RanBytes());
  (void)c->SetWriteDeadline(Deadline(kIoTimeout));
  msg::EchoResponse resp;
  resp.Status = "OK";
  resp.RequestAddr = c->RemoteAddr().String();
  resp.LocalAddr = c->LocalAddr().String();
  // The result is kept until after the close, so the connection is closed whether or not the reply
  // could be written.
  auto s = conn::PackConnMessage(*sc, resp);
  (void)c->Close();
  return s;
}

// Does the same as RawEcho for a request that came over a stream. No cipher is laid on here, so
// the user's keys are not needed.
base::Status Transport::StreamEcho(const base::ContextPtr& /*ctx*/, const msg::Message& m,
                                   const base::ConnPtr& stream) {
  std::string target = Extra(m, "targetDevice");
  if (!target.empty() && target != app_.DeviceId()) return CloseFail(stream, ErrEchoTarget());
  msg::EchoResponse resp;
  resp.Status = "OK";
  resp.RequestAddr = stream->RemoteAddr().String();
  resp.LocalAddr = stream->LocalAddr().String();
  (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
  auto s = conn::PackConnMessage(*stream, resp);
  (void)stream->Close();
  return s;
}

// Accepts a dialed connection by sending an enciphered OK, which the dialer can read only with the
// same transfer key. On success the deadlines are cleared, since the link outlives this request;
// on failure the connection is already closed, so callers just pass the error on.
base::Result<base::ConnPtr> Transport::Confirm(const msg::Message& m, conn::MessageHeaderReader& r) {
  const base::ConnPtr& c = r.OrigConn();
  auto keys = UserKeys(m.FromUser);
  if (!keys) return CloseFail(c, keys.error());
  base::ConnPtr sc = NewCipherConn(c, keys->trans, r.RanBytes());
  msg::NatConnectedResponse ok;
  ok.Status = "OK";
  (void)c->SetWriteDeadline(Deadline(kIoTimeout));
  if (auto s = conn::PackConnMessage(*sc, ok); !s) return CloseFail(c, s.error());
  (void)c->SetDeadline({});
  return sc;
}

base::Status Transport::SmuxDirectly(const base::ContextPtr& ctx, const msg::Message& m,
                                     conn::MessageHeaderReader& r) {
  auto sc = Confirm(m, r);
  if (!sc) return base::Fail(sc.error());
  return app_.ServeNatConn(api::WithLinkUser(ctx, m.FromUser), *sc, nullptr, false);
}

// Receives the connection that SmuxReverseDialBack made on the other device. The id is checked
// before Confirm, so a request that names no valid waiter never gets an OK.
base::Status Transport::SmuxReverseArrival(const base::ContextPtr& /*ctx*/, const msg::Message& m,
                                           conn::MessageHeaderReader& r) {
  std::string target = Extra(m, "targetAddr"), id = Extra(m, "id");
  if (target.empty() || id.empty() || !IsV4UUID(id)) return CloseFail(r.OrigConn(), ErrParam());
  auto sc = Confirm(m, r);
  if (!sc) return base::Fail(sc.error());
  // The waiter is told only after the OK has been written, so it gets a connection ready for use.
  bus_->Notify(std::move(id), std::move(*sc));
  return base::Ok();
}

// Serves a single stream on the connection and sends no OK first. A malformed encOffset such as
// "12x" counts as 0 and so selects full encipherment, while "-1" is a valid number and is refused.
base::Status Transport::NatDirectly(const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r) {
  const base::ConnPtr& c = r.OrigConn();
  int64_t offset = ParseEncOffset(m);
  // Fully enciphered, or the window this build asks for. Anything else
  // (-1 would drop the cipher) is refused.
  if (offset != 0 && offset != static_cast<int64_t>(kEncOffsetWindow)) return CloseFail(c, ErrEncOffset());
  auto keys = UserKeys(m.FromUser);
  if (!keys) return CloseFail(c, keys.error());
  base::ConnPtr sc = NewCipherConn(c, keys->trans, r.RanBytes());
  (void)c->SetDeadline({});
  base::ConnPtr stream = sc;
  // With a window, the wrapper needs both the raw and the enciphered connection; with offset 0 the
  // cipher connection is served as it is.
  if (offset > 0) stream = std::make_shared<conn::PlainConn>(c, sc, static_cast<uint64_t>(offset));
  app_.ServeNatStream(api::WithLinkUser(ctx, m.FromUser), stream, false);
  return base::Ok();
}

// Unlike SmuxReverseArrival it writes no OK, because NatReverseDialBack does not read one and
// would take it for stream data.
base::Status Transport::NatReverseArrival(const base::ContextPtr& /*ctx*/, const msg::Message& m,
                                          conn::MessageHeaderReader& r) {
  const base::ConnPtr& c = r.OrigConn();
  auto keys = UserKeys(m.FromUser);
  if (!keys) return CloseFail(c, keys.error());
  std::string target = Extra(m, "targetAddr"), id = Extra(m, "id");
  if (target.empty() || id.empty() || !IsV4UUID(id)) return CloseFail(c, ErrParam());
  base::ConnPtr sc = NewCipherConn(c, keys->trans, r.RanBytes());
  (void)c->SetDeadline({});
  bus_->Notify(std::move(id), std::move(sc));
  return base::Ok();
}

// The dialing half of both reverse routes. It returns the raw connection along with the enciphered
// one, as callers set deadlines on the raw one and close it on failure.
base::Result<Transport::DialedBack> Transport::DialBack(const msg::Message& m, base::Duration timeout) {
  auto keys = UserKeys(m.FromUser);
  if (!keys) return base::Fail(keys.error());
  std::string target = Extra(m, "targetAddr"), id = Extra(m, "id");
  Log().Debugln("targetAddr=", target, "id=", id);
  if (target.empty() || id.empty()) return base::Fail(ErrParam());
  auto dialed = DialPeerAddr(target, timeout);
  if (!dialed) return base::Fail(dialed.error());
  base::ConnPtr c = std::move(*dialed);
  // The header is keyed by the server key, what follows it by the user's transfer key. Both ends
  // take the header's random bytes into the second cipher, so they must come from this same
  // writer.
  auto w = NewHeaderWriter(keys->server, c);
  if (!w) return CloseFail(c, w.error());
  // The request goes back unchanged: its id names the waiter there.
  (void)c->SetWriteDeadline(Deadline(kHeaderWriteTimeout));
  if (auto s = (*w)->WriteMessage(m, 0); !s) return CloseFail(c, s.error());
  return DialedBack{c, NewCipherConn(c, keys->trans, (*w)->RanBytes())};
}

// The request stream is closed unanswered: the asking device learns of success when the new
// connection arrives there.
base::Status Transport::SmuxReverseDialBack(const base::ContextPtr& ctx, const msg::Message& m,
                                            const base::ConnPtr& stream) {
  (void)stream->Close();
  auto d = DialBack(m, kLinkDialTimeout);
  if (!d) return base::Fail(d.error());
  (void)d->raw->SetReadDeadline(Deadline(kIoTimeout));
  msg::NatConnectedResponse resp;
  // Waits for the OK that Confirm sends at the other end. A failed read and any other status both
  // end as ErrNatReverse.
  if (auto s = conn::UnpackConnMessage(*d->sc, resp); !s || resp.Status != "OK") {
    return CloseFail(d->raw, ErrNatReverse());
  }
  (void)d->raw->SetDeadline({});
  return app_.ServeNatConn(api::WithLinkUser(ctx, m.FromUser), d->sc, nullptr, false);
}

// Starts serving as soon as the header is out, with no OK to wait for, to match NatReverseArrival.
base::Status Transport::NatReverseDialBack(const base::ContextPtr& ctx, const msg::Message& m,
                                           const base::ConnPtr& stream) {
  (void)stream->Close();
  auto d = DialBack(m, kPerStreamDialTimeout);
  if (!d) return base::Fail(d.error());
  (void)d->raw->SetDeadline({});
  app_.ServeNatStream(api::WithLinkUser(ctx, m.FromUser), d->sc, false);
  return base::Ok();
}

base::Status Transport::NetInfoRequest(const base::ContextPtr& /*ctx*/, const msg::Message& /*m*/,
                                       const base::ConnPtr& stream) {
  msg::NetInfo info;
  (void)app_.GetLocalNetInfo(info);
  (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
  auto s = conn::PackConnMessage(*stream, info);
  (void)stream->Close();
  return s;
}

// Pings a target on behalf of the requester, with the keys of the requesting user, and sends back
// the result. On failure the stream is closed without a reply.
base::Status Transport::PingTo(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream) {
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::PingRequest req;
  if (auto s = conn::UnpackConnMessage(*stream, req); !s) return CloseFail(stream, s.error());
  auto keys = UserKeys(m.FromUser);
  if (!keys) return CloseFail(stream, keys.error());
  auto resp = PingOther(ctx, *keys, m.FromUser, req.TargetAddr, req.TargetDevice);
  if (!resp) return CloseFail(stream, resp.error());
  (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
  auto s = conn::PackConnMessage(*stream, *resp);
  (void)stream->Close();
  return s;
}

}  // namespace quillora::transport
