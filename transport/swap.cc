// Moving relayed streams onto a direct link. The requester, once a direct
// link is stored, moves the streams of its relay 2 link (else relay 1): for
// each stream it opens a stream over the direct link, names the relayed
// stream on it ("/transport/swapClient") and carries on there. The peer
// switches its end of the relayed stream to the new one, after reading what
// was still in flight on the relay.
#include "conn/pack.h"
#include "sdkbase/message/request.h"
#include "transport/log.h"
#include "transport/relaylink.h"
#include "transport/transport.h"

namespace quillora::transport {

namespace {

base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

// The direct paths a swap may use.
constexpr api::AccessType kDirectPaths = 0x7F;

class Processor final : public swapsmux::SwapConnProcessor {
 public:
  explicit Processor(std::weak_ptr<Transport> t) : t_(std::move(t)) {}
  void OnClientConnected(const std::string& user_token, const std::string& device_id) override {
    if (auto t = t_.lock()) (void)t->OnClientConnected(user_token, device_id);
  }
  base::Result<base::ConnPtr> OpenClientSwapConn(const std::string& name) override {
    auto t = t_.lock();
    if (!t) return base::Fail(ErrAlreadyClosed());
    return t->OpenClientSwapConn(name);
  }
  base::Result<base::ConnPtr> OpenDirectSwapConn(const std::string& name) override {
    auto t = t_.lock();
    if (!t) return base::Fail(ErrAlreadyClosed());
    return t->OpenDirectSwapConn(name);
  }

 private:
  const std::weak_ptr<Transport> t_;
};

// The relay link in a slot (4 or 5) when it is open.
std::shared_ptr<SwapListenerGetter> ForwarderMux(TransportClient& c, int slot) {
  auto g = std::dynamic_pointer_cast<SwapListenerGetter>(c.Peer(slot));
  if (!g || g->IsClosed()) return nullptr;
  return g;
}

}  // namespace

std::shared_ptr<swapsmux::SwapConnProcessor> NewSwapProcessor(std::weak_ptr<Transport> t) {
  return std::make_shared<Processor>(std::move(t));
}

base::Status Transport::OnClientConnected(std::string_view user_token, std::string_view device_id) {
  TransportClientPtr c = FindClient(user_token, device_id);
  if (!c) return base::Fail(ErrClientNotFound());
  // Relay 2 moves first; relay 1 keeps its streams meanwhile.
  const char* which = "forwarderMux2";
  auto mux = ForwarderMux(*c, api::kPeerForwarder1);
  if (!mux) {
    which = "forwarderMux1";
    mux = ForwarderMux(*c, api::kPeerForwarder0);
  }
  if (!mux) return base::Fail(ErrForwarderNotFound());
  std::string name =
      SmuxForwardKey(user_token, device_id, app_.DeviceId(), mux->GetFwdIndex(), mux->GetNameUnique());
  return mux->GetSwapListener()->SwapClientConns([&](uint32_t id, const base::ConnPtr& conn) -> base::Status {
    Log().Debugln(which, "SwapClientConns id=", id, "key=", name);
    msg::SwapClientRequest req;
    req.Id = id;
    req.Name = name;
    (void)conn->SetWriteDeadline(Deadline(kIoTimeout));
    auto s = conn::PackConnMessage(*conn, req);
    (void)conn->SetWriteDeadline({});
    return s;
  });
}

base::Result<base::ConnPtr> Transport::OpenClientSwapConn(std::string_view key) {
  auto ck = SwapKeyToClientKey(key);
  if (!ck) {
    Log().Debugln("open swap conn failed, err=", ck.error().Text());
    return base::Fail(ck.error());
  }
  TransportClientPtr c = FindClient(ck->user_token, ck->device_id);
  if (!c) {
    Log().Debugln("open swap conn failed, client not found in swap conn");
    return base::Fail(ErrClientNotFoundInSwap());
  }
  auto t = c->TryAllPeers(base::Background(), kDirectPaths, api::kTransportNormal);
  if (!t.stream) {
    Log().Debugln("open swap conn failed, try all peers err=", t.err ? t.err->Text() : "");
    return base::Fail(t.err ? *t.err : ErrPeerNotFound());
  }
  Log().Debugln("requesting swapClient, userToken=", ck->user_token, "deviceId=", ck->device_id);
  msg::Message m = msg::PrepareMessage(app_.GetVersion(), "/transport/swapClient", "POST", ck->user_token);
  (void)t.stream->SetWriteDeadline(Deadline(kIoTimeout));
  if (auto s = conn::PackConnMessage(*t.stream, m); !s) {
    (void)t.stream->Close();
    return base::Fail(s.error());
  }
  (void)t.stream->SetWriteDeadline({});
  return t.stream;
}

base::Result<base::ConnPtr> Transport::OpenDirectSwapConn(std::string_view key) {
  auto ck = SwapKeyToClientKey(key);
  if (!ck) return base::Fail(ck.error());
  TransportClientPtr c = FindClient(ck->user_token, ck->device_id);
  if (!c) return base::Fail(ErrClientNotFoundDirect());
  auto t = c->TryAllPeers(base::Background(), kDirectPaths, api::kTransportNormal);
  if (!t.stream) return base::Fail(t.err ? *t.err : ErrPeerNotFound());
  return t.stream;
}

base::Status Transport::SwapClient(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream) {
  auto refuse = [&](const base::Error& e) {
    (void)stream->Close();
    return base::Fail(e);
  };
  // A stream that came through a relay or the cloud cannot carry a swap.
  if (IsStreamForwarder(ctx)) return refuse(ErrSwapInForward());
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::SwapClientRequest req;
  if (auto s = conn::UnpackConnMessage(*stream, req); !s) return refuse(s.error());
  (void)stream->SetReadDeadline({});
  auto ck = SwapKeyToClientKey(req.Name);
  if (!ck) return refuse(ck.error());
  // The named relay session must be the user's whose key made the link this
  // request came over, not merely the one the request names.
  const std::string* link_user = api::LinkUser(ctx);
  if (m.FromUser != ck->user_token || link_user == nullptr || *link_user != ck->user_token) {
    return refuse(ErrSwapUser());
  }
  auto s = ServeSwapConn(req.Id, req.Name, stream);
  Log().Debugln("serveSwapConn err=", s ? std::string("<nil>") : s.error().Text(), "name=", req.Name);
  if (!s) return refuse(s.error());
  return base::Ok();
}

base::Status Transport::ServeSwapConn(uint32_t id, std::string_view key, base::ConnPtr stream) {
  auto l = GetSwapListener(key);
  if (!l || l->IsClosed()) return base::Fail(ErrListenerNotFind());
  Log().Debugln("serveSwapConn id=", id, "key=", key);
  return l->SwapServerConn(std::string(key), id, std::move(stream));
}

}  // namespace quillora::transport
