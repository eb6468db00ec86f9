// The relay transport: the dialer asks a relay for a session with a
// device, joins it and runs TLS over it; the listener stays joined to one
// relay (or the best of a pool) and turns each invitation into an incoming
// connection. Both sides take the TLS server role when the invitation says
// so. Usable only while relays are enabled in the options.
#pragma once

#include <memory>
#include <shared_mutex>

#include "talvorine/lib/connections/structs.h"
#include "talvorine/lib/relay/client/client.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::connections {

class relayListener final : public genericListener {
 public:
  relayListener(util::URL uri, config::WrapperPtr cfg, TLSConfig tls, IncomingQueue* conns,
                const listenerFactory* factory,
                const relay::client::Environment& env = relay::client::DefaultEnvironment());

  std::optional<base::Error> Error() const override;
  const listenerFactory* Factory() const override { return factory_; }
  std::vector<util::URL> LANAddresses() const override { return WANAddresses(); }
  std::vector<util::URL> WANAddresses() const override;
  std::string NATType() const override { return "unknown"; }
  void OnAddressesChanged(std::function<void(const ListenerAddresses&)> cb) override {
    notifier_.OnAddressesChanged(std::move(cb));
  }
  base::Status Serve(const base::ContextPtr& ctx) override { return service_->Serve(ctx); }
  std::string String() const override { return uri_.String(); }
  util::URL URI() const override { return uri_; }

 private:
  base::Status serve(const base::ContextPtr& ctx);
  void handleInvitations(const base::ContextPtr& ctx, const relay::client::RelayClientPtr& client);
  void handleInvitation(const base::ContextPtr& ctx, const relay::protocol::SessionInvitation& inv);

  std::shared_ptr<svcutil::ServiceWithError> service_;
  onAddressesChangedNotifier notifier_;
  const util::URL uri_;
  config::WrapperPtr cfg_;
  TLSConfig tlsCfg_;
  IncomingQueue* conns_;
  const listenerFactory* factory_;
  const relay::client::Environment env_;
  clientTLSContext clientTLS_;
  serverTLSContext serverTLS_;
  mutable std::shared_mutex mut_;
  relay::client::RelayClientPtr client_;  // guarded by mut_
};

// TLS over a joined session stream, as the server when the invitation
// says so, within the handshake limit; the connection is closed on error.
base::Result<tlsconn::ConnPtr> relaySessionTLS(const base::ConnPtr& c, bool server, clientTLSContext& clientTLS,
                                               serverTLSContext& serverTLS, const TLSConfig& cfg);

}  // namespace talvorine::connections
