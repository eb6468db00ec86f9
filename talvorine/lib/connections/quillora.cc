/*
 * Carries engine connections over streams that the host application supplies. Dialing asks the
 * host for a stream and wraps it so that it reports the dialled device; listening loops over the
 * delivery queue obtained for the listen URL and passes each stream on through the service's
 * incoming queue. Neither direction runs a handshake here, and both give their connections
 * priority 10.
 */
#include "talvorine/lib/connections/quillora.h"

#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/connections/registry/registry.h"
#include "talvorine/lib/connections/transports.h"

namespace talvorine::connections {

// The other fields keep their defaults, so a caller sees no finished handshake and has only the
// server name to tell the device by.
TLSConnectionState quilloraConn::ConnectionState() const {
  TLSConnectionState st;
  st.ServerName = targetDeviceId.String();
  return st;
}

const base::Error& errNoListenAddress() {
  static const base::Error e("no listen address");
  return e;
}

std::string urlHostname(const util::URL& uri) {
  std::string_view h = uri.Host;
  // Brackets are handled before the colon search, which would cut an IPv6 address at its first
  // colon: "[::1]:5" has its bracket at index 4, so three characters from index 1 give "::1".
  // Without a closing bracket the whole rest is returned.
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (auto colon = h.find(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

base::Result<internalConn> quilloraDialer::Dial(const base::ContextPtr& ctx, const DeviceID& id,
                                                const util::URL& uri) {
  // Without its own listen URL the host cannot tell which instance dials.
  if (localAddr.empty()) return base::Fail(errNoListenAddress());
  auto c = appext::Dial(ctx, localAddr, id, uri);
  if (!c) return base::Fail(c.error());
  return newInternalConn(std::make_shared<quilloraConn>(std::move(*c), id), connTypeQuilloraClient, 10);
}

genericListenerPtr quilloraListenerFactory::New(const util::URL& uri, config::WrapperPtr cfg, TLSConfig,
                                                IncomingQueue* conns, nat::Service*) const {
  return std::make_shared<quilloraListener>(uri, std::move(cfg), conns, this);
}

quilloraListener::quilloraListener(util::URL uri, config::WrapperPtr cfg, IncomingQueue* conns,
                                   const listenerFactory* factory, base::Clock& clock)
    : uri_(std::move(uri)), cfg_(std::move(cfg)), conns_(conns), factory_(factory), clock_(clock) {
  service_ = svcutil::AsService([this](const base::ContextPtr& ctx) { return serve(ctx); }, uri_.String());
}

base::Status quilloraListener::serve(const base::ContextPtr& ctx) {
  Log().Debugf("serve quillora listener, uri={}", uri_.String());
  // The address is fixed, so it is announced once per run, before the first wait for a stream.
  notifier_.notifyAddressesChanged(*this);
  registry::Register(uri_.Scheme, urlHostname(uri_));
  std::shared_ptr<appext::ConnQueue> delivered = appext::ServerConns(uri_.String());
  while (true) {
    auto c = delivered->Receive(*ctx);
    if (!c) {
      // Receive fails both when the context ends and when the queue closes; only the second is an
      // error of the listener.
      if (ctx->Done().Closed()) return base::Ok();
      return base::Fail(base::Error("delivery queue of " + uri_.String() + " closed"));
    }
    if (Log().DebugEnabled()) Log().Debugf("got quillora server connection, uri={}", uri_.String());
    internalConn ic = newInternalConn(std::move(*c), connTypeQuilloraServer, 10, clock_);
    if (!conns_->Send(ic, *ctx)) {
      // The service stopped before taking it.
      (void)ic.Close();
      return base::Ok();
    }
  }
}

}  // namespace talvorine::connections
