/*
 * Connects devices through a relay. The dialer obtains an invitation, joins the session and runs
 * TLS over the stream. The listener keeps a relay client running while a second task takes
 * invitations from the client's queue, brings each session through the same join and TLS steps,
 * and hands it to the service. Both paths share the handshake helper and produce connections of
 * priority 200. The current client is shared with the status getters under a lock, and the
 * invitation task must end before the listener withdraws its addresses.
 */
#include "talvorine/lib/connections/relay.h"

#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/dialer/dialer.h"

namespace talvorine::connections {

namespace rc = relay::client;
using namespace std::chrono_literals;

// The role follows the invitation, not who dialled, so both the dialer and the listener need a
// client and a server context. Failure closes the stream here, and callers need only return.
base::Result<tlsconn::ConnPtr> relaySessionTLS(const base::ConnPtr& c, bool server, clientTLSContext& clientTLS,
                                               serverTLSContext& serverTLS, const TLSConfig& cfg) {
  auto ctx = server ? serverTLS.Get(cfg) : clientTLS.Get(cfg);
  if (!ctx) {
    (void)c->Close();
    return base::Fail(ctx.error());
  }
  tlsconn::ConnPtr tc = server ? tlsconn::Server(c, *ctx) : tlsconn::Client(c, *ctx);
  if (auto s = tlsTimedHandshake(*tc); !s) {
    (void)tc->Close();
    return base::Fail(s.error());
  }
  return tc;
}

base::Result<internalConn> relayDialer::Dial(const base::ContextPtr& ctx, const DeviceID& id, const util::URL& uri) {
  tlsconn::CertificatePtr cert = common.tlsCfg ? common.tlsCfg->certificate : nullptr;
  auto inv = rc::GetInvitationFromRelay(ctx, uri, id, cert, 10s);
  if (!inv) return base::Fail(inv.error());
  auto conn = rc::JoinSession(ctx, *inv);
  if (!conn) return base::Fail(conn.error());
  // Failure here ends the dial, whereas a failed traffic class is only logged and the connection
  // goes on without it.
  if (auto s = dialer::SetTCPOptions(**conn); !s) {
    (void)(*conn)->Close();
    return base::Fail(s.error());
  }
  if (auto s = dialer::SetTrafficClass(**conn, common.trafficClass); !s) {
    Log().Debugln("Dial (BEP/relay): setting traffic class:", s.error().Text());
  }
  auto tc = relaySessionTLS(*conn, inv->ServerSocket, tls_, serverTLS_, common.tlsCfg);
  if (!tc) return base::Fail(tc.error());
  return newInternalConn(NewTLSConn(*tc), connTypeRelayClient, 200);
}

relayListener::relayListener(util::URL uri, config::WrapperPtr cfg, TLSConfig tls, IncomingQueue* conns,
                             const listenerFactory* factory, const rc::Environment& env)
    : uri_(std::move(uri)), cfg_(std::move(cfg)), tlsCfg_(std::move(tls)), conns_(conns), factory_(factory),
      env_(env) {
  service_ = svcutil::AsService([this](const base::ContextPtr& ctx) { return serve(ctx); }, uri_.String());
}

std::optional<base::Error> relayListener::Error() const {
  // An error of the service's own run takes precedence; otherwise the running client may have one
  // to report.
  if (auto e = service_->Error()) return e;
  std::shared_lock g(mut_);
  if (client_) return client_->Error();
  return std::nullopt;
}

std::vector<util::URL> relayListener::WANAddresses() const {
  rc::RelayClientPtr c;
  {
    std::shared_lock g(mut_);
    // Copying the pointer keeps the client alive and lets it be queried without holding the lock.
    c = client_;
  }
  if (!c) return {};
  auto u = c->URI();
  if (!u) return {};
  return {*u};
}

base::Status relayListener::serve(const base::ContextPtr& ctx) {
  auto c = rc::NewClient(uri_, tlsCfg_ ? tlsCfg_->certificate : nullptr, 10s, env_);
  if (!c) {
    Log().Infoln("Listen (BEP/relay):", c.error().Text());
    return base::Fail(c.error());
  }
  {
    std::unique_lock g(mut_);
    client_ = *c;
  }
  Log().Infof("Relay listener ({}) starting", String());
  // The client can stop by itself while the outer context is still live, so the invitation task
  // needs a context that can be ended separately.
  auto [hctx, cancel] = base::WithCancel(ctx);
  base::TaskGroup invitations;
  rc::RelayClientPtr client = *c;
  invitations.Go([this, hctx = hctx, client] { handleInvitations(hctx, client); });
  auto s = client->Serve(ctx);
  cancel();
  // Waiting before the addresses are cleared keeps the task from announcing one again afterwards,
  // and from using this listener once serve has returned.
  invitations.Wait();
  notifier_.clearAddresses(*this);
  Log().Infof("Relay listener ({}) shutting down", String());
  return s;
}

void relayListener::handleInvitations(const base::ContextPtr& ctx, const rc::RelayClientPtr& client) {
  rc::InvitationQueue& q = client->Invitations();
  // Starts empty, so a client that has no address yet causes no announcement.
  std::optional<std::string> last;
  for (;;) {
    // Each pass starts a fresh 10 s wait. Address changes are looked at only when it runs out, so
    // a steady flow of invitations puts the announcement off.
    auto [wait, cancel] = base::WithTimeout(ctx, 10s, *env_.clock);
    auto inv = q.Receive(*wait);
    cancel();
    if (ctx->Err()) return;
    if (!inv) {
      if (!inv.error().Is(base::ErrDeadlineExceeded())) return;  // the queue closed
      auto u = client->URI();
      std::optional<std::string> now = u ? std::optional<std::string>(u->String()) : std::nullopt;
      if (now != last) {
        notifier_.notifyAddressesChanged(*this);
        last = now;
      }
      continue;
    }
    // Runs on this same task: the next invitation is taken only after this session has been
    // joined, secured and handed over, or has failed.
    handleInvitation(ctx, *inv);
  }
}

void relayListener::handleInvitation(const base::ContextPtr& ctx, const relay::protocol::SessionInvitation& inv) {
  auto conn = rc::JoinSession(ctx, inv, env_);
  if (!conn) {
    // A join cut short by shutdown is expected and is not logged.
    if (!conn.error().Is(base::ErrCanceled()) && !ctx->Err()) {
      Log().Infoln("Listen (BEP/relay): joining session:", conn.error().Text());
    }
    return;
  }
  // Unlike in the dialer, this failure does not give up the session.
  if (auto s = dialer::SetTCPOptions(**conn); !s) {
    Log().Debugln("Listen (BEP/relay): setting tcp options:", s.error().Text());
  }
  if (auto s = dialer::SetTrafficClass(**conn, static_cast<int>(cfg_->Options().TrafficClass)); !s) {
    Log().Debugln("Listen (BEP/relay): setting traffic class:", s.error().Text());
  }
  auto tc = relaySessionTLS(*conn, inv.ServerSocket, clientTLS_, serverTLS_, tlsCfg_);
  if (!tc) {
    Log().Infoln("Listen (BEP/relay): TLS handshake:", tc.error().Text());
    return;
  }
  internalConn ic = newInternalConn(NewTLSConn(*tc), connTypeRelayServer, 200);
  if (!conns_->Send(ic, *ctx)) {
    // The listener stopped before the service took it.
    (void)ic.Close();
  }
}

}  // namespace talvorine::connections
