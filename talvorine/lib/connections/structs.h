// What the connection service shares with its transports: the record of one
// established connection (internalConn) with its text forms, the connection
// types, the transport interfaces, the dial target, the address-change
// callbacks of listeners, the errors of unusable schemes, and the helpers
// both sides use (factory lookup by scheme, the timed TLS handshake, port
// completion, the allowed-networks test).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::nat {
class Service;
}

namespace talvorine::connections {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;
using protocol::DeviceID;

// The transport and side of a connection.
enum connType : int {
  connTypeRelayClient = 0,
  connTypeRelayServer = 1,
  connTypeTCPClient = 2,
  connTypeTCPServer = 3,
  connTypeQUICClient = 4,
  connTypeQUICServer = 5,
  connTypeQuilloraClient = 6,
  connTypeQuilloraServer = 7,
};
// "tcp-client", ...; "unknown-type" for any other value.
std::string String(connType t);
// "tcp", "relay", "quic", "quillora"; "unknown" for any other value.
std::string Transport(connType t);

// Protocol version and cipher-suite names by IANA number.
const std::map<uint16_t, std::string>& tlsVersionTexts();
const std::map<uint16_t, std::string>& cipherSuiteTexts();

// The TLS state of a connection as the service reads it. Connections
// without TLS report version 0, suite 0 and no certificates; the peer's
// device ID text may stand in the server name.
using TLSConnectionState = appext::TLSConnectionState;

// The underlying connection of an internalConn; the host's connections are
// of this kind too.
using tlsConn = appext::Conn;
using tlsConnPtr = std::shared_ptr<tlsConn>;

// A TLS connection of ours seen as a tlsConn.
tlsConnPtr NewTLSConn(tlsconn::ConnPtr c);

// Held by a connection the connect loop dialled until the accept loop has
// weighed it, so that the loop does not dial that device again meanwhile.
// Released at the weighing, or when the last copy of the connection goes.
class dialMark {
 public:
  explicit dialMark(std::function<void()> release) : release_(std::move(release)) {}
  dialMark(const dialMark&) = delete;
  dialMark& operator=(const dialMark&) = delete;
  ~dialMark() { Release(); }
  void Release() {
    if (!released_.exchange(true)) release_();
  }

 private:
  std::function<void()> release_;
  std::atomic<bool> released_{false};
};

// One established, not yet identified connection. Copies share the
// underlying connection. It also serves as the BEP connection's view of
// its transport.
class internalConn : public base::Conn, public protocol::ConnectionInfo {
 public:
  internalConn() = default;
  internalConn(tlsConnPtr c, connType type, int priority, base::TimePoint establishedAt);
  internalConn(const internalConn&) = default;
  internalConn& operator=(const internalConn&) = default;

  // The underlying connection's calls.
  base::Result<size_t> Read(std::span<char> buf) override { return conn_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return conn_->Write(data); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    return conn_->WriteBuffers(bufs);
  }
  base::Status CloseWrite() override { return conn_->CloseWrite(); }
  base::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return conn_->SetDeadline(t); }
  TLSConnectionState ConnectionState() const { return conn_->ConnectionState(); }

  // Gives a blocked writer 250 ms to finish, then closes.
  base::Status Close() override;

  std::string Type() const override { return connections::String(type_); }
  int Priority() const override { return priority_; }
  base::TimePoint EstablishedAt() const override { return establishedAt_; }
  // "TLS1.3-TLS_AES_128_GCM_SHA256"; a name the tables lack is empty, so a
  // connection without TLS gives "-".
  std::string Crypto() const override;
  // The transport text, then "4" or "6" when the local host is an IP.
  std::string Transport() const override;
  // "local-remote/type/crypto".
  std::string String() const override;

  connType ConnType() const { return type_; }
  const tlsConnPtr& TLSConn() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  std::shared_ptr<dialMark> mark;  // set by the connect loop

 private:
  tlsConnPtr conn_;
  connType type_ = connTypeRelayClient;
  int priority_ = 0;
  base::TimePoint establishedAt_{};
};

// A record established now, in whole seconds.
internalConn newInternalConn(tlsConnPtr c, connType type, int priority, base::Clock& clock = base::RealClock());

// The TLS settings handed to dialers and listeners.
using TLSConfig = std::shared_ptr<const tlsconn::Config>;

class genericDialer {
 public:
  virtual ~genericDialer() = default;
  virtual base::Result<internalConn> Dial(const base::ContextPtr& ctx, const DeviceID& id, const util::URL& uri) = 0;
  // The shortest time between two dials of one address.
  virtual base::Duration RedialFrequency() const = 0;
};
using genericDialerPtr = std::shared_ptr<genericDialer>;

class dialerFactory {
 public:
  virtual ~dialerFactory() = default;
  // True when the transport's addresses never count as LAN.
  virtual bool AlwaysWAN() const = 0;
  virtual genericDialerPtr New(const config::OptionsConfiguration& opts, TLSConfig tls) const = 0;
  virtual int Priority() const = 0;
  virtual std::string String() const = 0;
  // An error when the transport cannot be used with this configuration.
  virtual base::Status Valid(const config::Configuration& cfg) const = 0;
};

struct ListenerAddresses {
  util::URL URI;
  std::vector<util::URL> WANAddresses;
  std::vector<util::URL> LANAddresses;
};

class listenerFactory;

class genericListener {
 public:
  virtual ~genericListener() = default;
  virtual std::optional<base::Error> Error() const = 0;
  virtual const listenerFactory* Factory() const = 0;
  virtual std::vector<util::URL> LANAddresses() const = 0;
  virtual std::vector<util::URL> WANAddresses() const = 0;
  // "unknown" when there is nothing to report.
  virtual std::string NATType() const = 0;
  virtual void OnAddressesChanged(std::function<void(const ListenerAddresses&)> cb) = 0;
  // Runs until the context ends.
  virtual base::Status Serve(const base::ContextPtr& ctx) = 0;
  virtual std::string String() const = 0;
  virtual util::URL URI() const = 0;
};
using genericListenerPtr = std::shared_ptr<genericListener>;

// The service's incoming connections: no buffer, one taker.
using IncomingQueue = base::Queue<internalConn>;

class listenerFactory {
 public:
  virtual ~listenerFactory() = default;
  virtual genericListenerPtr New(const util::URL& uri, config::WrapperPtr cfg, TLSConfig tls, IncomingQueue* conns,
                                 nat::Service* natService) const = 0;
  virtual base::Status Valid(const config::Configuration& cfg) const = 0;
};

// One address of one device to dial.
struct dialTarget {
  std::string addr;  // as configured or discovered
  genericDialerPtr dialer;
  int priority = 0;  // after the LAN bonus
  util::URL uri;
  DeviceID deviceID;

  base::Result<internalConn> Dial(const base::ContextPtr& ctx) const;
};

// The address-change callbacks every listener carries. Callbacks are added
// while the listener is set up, before it serves, so no lock is taken.
class onAddressesChangedNotifier {
 public:
  void OnAddressesChanged(std::function<void(const ListenerAddresses&)> cb) { callbacks_.push_back(std::move(cb)); }
  // Tells every callback, in the order added, the listener's addresses.
  void notifyAddressesChanged(const genericListener& l) const;
  // Tells every callback that the listener has no addresses.
  void clearAddresses(const genericListener& l) const;

 private:
  std::vector<std::function<void(const ListenerAddresses&)>> callbacks_;
};

// The fields every dialer carries.
struct commonDialer {
  int trafficClass = 0;
  base::Duration reconnectInterval{};
  TLSConfig tlsCfg;
  base::Duration RedialFrequency() const { return reconnectInterval; }
};

// "unsupported protocol", and the three errors that wrap it.
const base::Error& errSchemeUnsupported();
const base::Error& errSchemeDisabled();    // "...: disabled by configuration"
const base::Error& errSchemeDeprecated();  // "...: deprecated"
const base::Error& errSchemeNotBuilt();    // "...: disabled at build time"

// "unknown address scheme \"x\"".
base::Error errUnknownScheme(std::string_view scheme);

// The factory of the URL's scheme, when the configuration allows it:
// "unknown address scheme \"x\"" for a scheme without one, else the
// factory's own refusal.
base::Result<const dialerFactory*> getDialerFactory(const config::Configuration& cfg, const util::URL& uri);
base::Result<const listenerFactory*> getListenerFactory(const config::Configuration& cfg, const util::URL& uri);

// A TLS configuration made ready (one library context) on first use and
// kept for every later connection of its owner.
class clientTLSContext {
 public:
  base::Result<tlsconn::ContextPtr> Get(const TLSConfig& cfg);

 private:
  std::mutex mu_;
  tlsconn::ContextPtr ctx_;  // guarded by mu_
};
class serverTLSContext {
 public:
  base::Result<tlsconn::ContextPtr> Get(const TLSConfig& cfg);

 private:
  std::mutex mu_;
  tlsconn::ContextPtr ctx_;  // guarded by mu_
};

// Runs the handshake under a read and write deadline of `limit` from now
// and clears the deadline afterwards, whatever the outcome.
inline constexpr base::Duration kTLSHandshakeLimit = std::chrono::seconds(10);
base::Status tlsTimedHandshake(tlsconn::Conn& c, base::Duration limit = kTLSHandshakeLimit);

// A copy of the URL whose host carries the default port when it named
// none; any other host (a bad one included) is copied unchanged.
util::URL fixupPort(const util::URL& uri, int defaultPort);

// Resolves a host to one IP address (text form); nullopt when it cannot.
using ResolveFunc = std::function<std::optional<std::string>(const std::string& host)>;
// The system's resolver (an IP literal is returned as it is).
std::optional<std::string> ResolveIP(const std::string& host);

// Whether the CIDR network contains the IP; an error for a malformed
// network ("invalid CIDR address: x"), false for a malformed IP.
base::Result<bool> NetworkContains(std::string_view cidr, std::string_view ip);

// Whether the address's host lies in the networks: the first network that
// contains it decides (a leading "!" denies); malformed entries are
// skipped; unresolvable hosts and hosts in no network are refused.
bool IsAllowedNetwork(std::string_view addr, const std::vector<std::string>& allowed);
bool IsAllowedNetwork(std::string_view addr, const std::vector<std::string>& allowed, const ResolveFunc& resolve);

}  // namespace talvorine::connections
