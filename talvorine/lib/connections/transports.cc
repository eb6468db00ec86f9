/*
 * Maps URL schemes to the factories that make dialers and listeners. A lookup finds the scheme's
 * factory and asks its Valid whether the configuration permits it; New on the returned factory
 * then builds the transport. Schemes that are known but unavailable have entries too, whose Valid
 * fails with the reason, which sets them apart from unknown ones. The tables are filled on first
 * use and are only read afterwards.
 */
#include "talvorine/lib/connections/transports.h"

#include "talvorine/lib/connections/relay.h"

namespace talvorine::connections {

namespace {

// The interval comes in as a ready duration because the options differ in unit: seconds for TCP
// and quil2, minutes for relays.
commonDialer CommonFrom(const config::OptionsConfiguration& opts, base::Duration reconnect, TLSConfig tls) {
  commonDialer c;
  c.trafficClass = static_cast<int>(opts.TrafficClass);
  c.reconnectInterval = reconnect;
  c.tlsCfg = std::move(tls);
  return c;
}

// Shared by the relay dialer and listener factories, so the one option switches both directions.
base::Status RelaysAllowed(const config::Configuration& cfg) {
  if (!cfg.Options.RelaysEnabled) return base::Fail(errSchemeDisabled());
  return base::Ok();
}

// Every entry of both tables, registered once before first use.
struct Tables {
  dialerFactoryTable dialers;
  listenerFactoryTable listeners;

  Tables() {
    auto tcp = std::make_shared<tcpDialerFactory>();
    // Only dialers are entered, so looking up "tcp" among the listeners ends in the unknown scheme
    // error.
    for (const char* s : {"tcp", "tcp4", "tcp6"}) dialers[s] = tcp;

    auto relayDialers = std::make_shared<relayDialerFactory>();
    auto relayListeners = std::make_shared<relayListenerFactory>();
    dialers["relay"] = relayDialers;
    // The dynamic schemes exist for listening only; a relay is dialed as "relay".
    for (const char* s : {"relay", "dynamic+http", "dynamic+https"}) listeners[s] = relayListeners;

    dialers["quil2"] = std::make_shared<quilloraDialerFactory>();
    listeners["quil2"] = std::make_shared<quilloraListenerFactory>();

    for (const char* s : {"kcp", "kcp4", "kcp6"}) {
      dialers[s] = std::make_shared<invalidDialer>(errSchemeDeprecated());
      listeners[s] = std::make_shared<invalidListener>(errSchemeDeprecated());
    }
    for (const char* s : {"quic", "quic4", "quic6"}) {
      dialers[s] = std::make_shared<invalidDialer>(errSchemeNotBuilt());
      listeners[s] = std::make_shared<invalidListener>(errSchemeNotBuilt());
    }
  }
};

const Tables& AllTables() {
  // The language runs this initialization once, even with several threads calling. The object is
  // never deleted, so references and factory pointers taken from it stay valid while the program
  // exits.
  static const Tables* t = new Tables();
  return *t;
}

}  // namespace

const dialerFactoryTable& dialerFactories() { return AllTables().dialers; }
const listenerFactoryTable& listenerFactories() { return AllTables().listeners; }

base::Status invalidDialer::Valid(const config::Configuration&) const {
  // Without a specific reason the general error is returned, so such an entry can never pass as
  // valid.
  return base::Fail(err ? *err : errSchemeUnsupported());
}

base::Status invalidListener::Valid(const config::Configuration&) const {
  return base::Fail(err ? *err : errSchemeUnsupported());
}

genericDialerPtr tcpDialerFactory::New(const config::OptionsConfiguration& opts, TLSConfig tls) const {
  return std::make_shared<tcpDialer>(CommonFrom(opts, std::chrono::seconds(opts.ReconnectIntervalS), std::move(tls)));
}

genericDialerPtr relayDialerFactory::New(const config::OptionsConfiguration& opts, TLSConfig tls) const {
  return std::make_shared<relayDialer>(
      CommonFrom(opts, std::chrono::minutes(opts.RelayReconnectIntervalM), std::move(tls)));
}

base::Status relayDialerFactory::Valid(const config::Configuration& cfg) const { return RelaysAllowed(cfg); }

genericDialerPtr quilloraDialerFactory::New(const config::OptionsConfiguration& opts, TLSConfig tls) const {
  // The first listen address goes to the dialer, or an empty string when there is none, since
  // front() on an empty vector is undefined.
  std::vector<std::string> listen = opts.ListenAddresses();
  return std::make_shared<quilloraDialer>(
      CommonFrom(opts, std::chrono::seconds(opts.ReconnectIntervalS), std::move(tls)),
      listen.empty() ? std::string() : listen.front());
}

base::Status relayListenerFactory::Valid(const config::Configuration& cfg) const { return RelaysAllowed(cfg); }

genericListenerPtr relayListenerFactory::New(const util::URL& uri, config::WrapperPtr cfg, TLSConfig tls,
                                             IncomingQueue* conns, nat::Service*) const {
  // The listener is given a pointer to this factory, which must therefore live as long as the
  // listener; the entries of the lasting table do.
  return std::make_shared<relayListener>(uri, std::move(cfg), std::move(tls), conns, this);
}

// The table keeps ownership of the result, so the pointer must not outlive it. Valid runs on each
// lookup, so a changed configuration takes effect at the next one.
base::Result<const dialerFactory*> getDialerFactory(const dialerFactoryTable& table, const config::Configuration& cfg,
                                                   const util::URL& uri) {
  auto it = table.find(uri.Scheme);
  if (it == table.end()) return base::Fail(errUnknownScheme(uri.Scheme));
  if (auto s = it->second->Valid(cfg); !s) return base::Fail(s.error());
  return it->second.get();
}

// Follows the same steps for listeners: with the built-in table, "quic" fails as not built, while
// "tcp" is unknown.
base::Result<const listenerFactory*> getListenerFactory(const listenerFactoryTable& table,
                                                       const config::Configuration& cfg, const util::URL& uri) {
  auto it = table.find(uri.Scheme);
  if (it == table.end()) return base::Fail(errUnknownScheme(uri.Scheme));
  if (auto s = it->second->Valid(cfg); !s) return base::Fail(s.error());
  return it->second.get();
}

}  // namespace talvorine::connections
