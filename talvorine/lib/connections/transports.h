// The transports by URL scheme: the process-wide tables of dialer and
// listener factories, built once at program start and only read
// afterwards, and the factories of every scheme this system knows.
//
//   scheme                 dialer                    listener
//   tcp, tcp4, tcp6        tcpDialerFactory          none (no TCP listener)
//   relay                  relayDialerFactory        relayListenerFactory
//   dynamic+http(s)        none                      relayListenerFactory
//   quil2                  quilloraDialerFactory     quilloraListenerFactory
//   kcp, kcp4, kcp6        invalid: deprecated       invalid: deprecated
//   quic, quic4, quic6     invalid: not built        invalid: not built
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "talvorine/lib/connections/structs.h"

namespace talvorine::connections {

using dialerFactoryTable = std::map<std::string, std::shared_ptr<const dialerFactory>>;
using listenerFactoryTable = std::map<std::string, std::shared_ptr<const listenerFactory>>;

const dialerFactoryTable& dialerFactories();
const listenerFactoryTable& listenerFactories();

// getDialerFactory and getListenerFactory over a table of the caller's
// (the service's tests bring recording transports).
base::Result<const dialerFactory*> getDialerFactory(const dialerFactoryTable& table, const config::Configuration& cfg,
                                                   const util::URL& uri);
base::Result<const listenerFactory*> getListenerFactory(const listenerFactoryTable& table,
                                                       const config::Configuration& cfg, const util::URL& uri);

// A scheme that cannot be used: Valid answers err (errSchemeUnsupported
// when err is absent); nothing else is ever called.
class invalidDialer final : public dialerFactory {
 public:
  explicit invalidDialer(std::optional<base::Error> err) : err(std::move(err)) {}
  bool AlwaysWAN() const override { return false; }
  genericDialerPtr New(const config::OptionsConfiguration&, TLSConfig) const override { return nullptr; }
  int Priority() const override { return 0; }
  std::string String() const override { return ""; }
  base::Status Valid(const config::Configuration& cfg) const override;

  std::optional<base::Error> err;
};

class invalidListener final : public listenerFactory {
 public:
  explicit invalidListener(std::optional<base::Error> err) : err(std::move(err)) {}
  genericListenerPtr New(const util::URL&, config::WrapperPtr, TLSConfig, IncomingQueue*, nat::Service*) const override {
    return nullptr;
  }
  base::Status Valid(const config::Configuration& cfg) const override;

  std::optional<base::Error> err;
};

// The dialers of the three transports; each keeps the common fields that
// its factory fills from the options.
// Dials tcp, tcp4 and tcp6 URLs (port 22000 when none is given) and runs
// TLS as the client; the peer is identified afterwards by the service.
class tcpDialer : public genericDialer {
 public:
  explicit tcpDialer(commonDialer c) : common(std::move(c)) {}
  base::Result<internalConn> Dial(const base::ContextPtr& ctx, const DeviceID& id, const util::URL& uri) override;
  base::Duration RedialFrequency() const override { return common.RedialFrequency(); }
  commonDialer common;

 private:
  // The TLS client settings made ready once for every dial.
  clientTLSContext tls_;
};

// Asks the relay of the URL for a session with the device, joins it and
// runs TLS over it, as the server when the invitation says so.
class relayDialer : public genericDialer {
 public:
  explicit relayDialer(commonDialer c) : common(std::move(c)) {}
  base::Result<internalConn> Dial(const base::ContextPtr& ctx, const DeviceID& id, const util::URL& uri) override;
  base::Duration RedialFrequency() const override { return common.RedialFrequency(); }
  commonDialer common;

 private:
  clientTLSContext tls_;
  serverTLSContext serverTLS_;
};

class quilloraDialer : public genericDialer {
 public:
  quilloraDialer(commonDialer c, std::string localAddr) : common(std::move(c)), localAddr(std::move(localAddr)) {}
  base::Result<internalConn> Dial(const base::ContextPtr& ctx, const DeviceID& id, const util::URL& uri) override;
  base::Duration RedialFrequency() const override { return common.RedialFrequency(); }
  commonDialer common;
  // The dialling instance's listen URL, as the host knows it; empty when
  // the options name none (Dial then fails with "no listen address").
  std::string localAddr;
};

class tcpDialerFactory final : public dialerFactory {
 public:
  bool AlwaysWAN() const override { return false; }
  genericDialerPtr New(const config::OptionsConfiguration& opts, TLSConfig tls) const override;
  int Priority() const override { return 10; }
  std::string String() const override { return "TCP Dialer"; }
  base::Status Valid(const config::Configuration&) const override { return base::Ok(); }
};

class relayDialerFactory final : public dialerFactory {
 public:
  bool AlwaysWAN() const override { return true; }
  genericDialerPtr New(const config::OptionsConfiguration& opts, TLSConfig tls) const override;
  int Priority() const override { return 200; }
  std::string String() const override { return "Relay Dialer"; }
  // errSchemeDisabled while relays are switched off.
  base::Status Valid(const config::Configuration& cfg) const override;
};

class quilloraDialerFactory final : public dialerFactory {
 public:
  bool AlwaysWAN() const override { return false; }
  genericDialerPtr New(const config::OptionsConfiguration& opts, TLSConfig tls) const override;
  int Priority() const override { return 10; }
  std::string String() const override { return "Quillora Dialer"; }
  base::Status Valid(const config::Configuration&) const override { return base::Ok(); }
};

class relayListenerFactory final : public listenerFactory {
 public:
  genericListenerPtr New(const util::URL& uri, config::WrapperPtr cfg, TLSConfig tls, IncomingQueue* conns,
                         nat::Service* natService) const override;
  base::Status Valid(const config::Configuration& cfg) const override;
};

class quilloraListenerFactory final : public listenerFactory {
 public:
  genericListenerPtr New(const util::URL& uri, config::WrapperPtr cfg, TLSConfig tls, IncomingQueue* conns,
                         nat::Service* natService) const override;
  base::Status Valid(const config::Configuration&) const override { return base::Ok(); }
};

}  // namespace talvorine::connections
