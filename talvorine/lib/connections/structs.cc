/*
 * Gives live connections one uniform record and decides which addresses may be dialled or listened
 * on. A TLS connection is wrapped as a tlsConn, then held by an internalConn that adds type,
 * priority and start time and builds its log texts from the name tables here. A URL's scheme picks
 * a dialer or listener factory, whose own check of the configuration has the last word. The client
 * and server TLS contexts are built under a lock on first use. The network test turns a host into
 * one IP and compares its leading bits with each CIDR entry in turn.
 */
#include "talvorine/lib/connections/structs.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "lib/base/quote.h"
#include "lib/nat/address.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/connections/transports.h"

namespace talvorine::connections {

namespace {

struct connTypeTexts {
  const char* text;
  const char* transport;
};

// Indexed directly by the connType value, so the order here must follow the enum: entry 0 is
// connTypeRelayClient, entry 7 connTypeQuilloraServer. A new enum value needs its row at the same
// position.
constexpr connTypeTexts kConnTypes[] = {
    {"relay-client", "relay"},       {"relay-server", "relay"},       {"tcp-client", "tcp"},
    {"tcp-server", "tcp"},           {"quic-client", "quic"},         {"quic-server", "quic"},
    {"quillora-client", "quillora"}, {"quillora-server", "quillora"},
};

// The sign is tested before the cast, since a negative value would turn into a huge size_t. With
// the eight rows above, 7 is known and 8 is not.
bool KnownType(connType t) { return t >= 0 && static_cast<size_t>(t) < std::size(kConnTypes); }

// Looks up with find because the tables are const; a number without an entry gives an empty
// string, not an error.
std::string NameOr(const std::map<uint16_t, std::string>& table, uint16_t n) {
  auto it = table.find(n);
  return it == table.end() ? std::string() : it->second;
}

// A TLS connection of ours as the service sees it.
class tlsOverTLSConn final : public tlsConn {
 public:
  explicit tlsOverTLSConn(tlsconn::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return c_->Write(data); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override { return c_->WriteBuffers(bufs); }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  TLSConnectionState ConnectionState() const override {
    // st is a local copy, so the moves below empty only that copy and leave the connection's own
    // state alone.
    tlsconn::ConnectionState st = c_->State();
    TLSConnectionState out;
    out.HandshakeComplete = st.handshake_complete;
    out.Version = st.version_number;
    out.CipherSuite = st.cipher_suite;
    out.PeerCertificates = std::move(st.peer_certificates);
    out.ServerName = std::move(st.server_name);
    out.NegotiatedProtocol = std::move(st.negotiated_protocol);
    return out;
  }

 private:
  tlsconn::ConnPtr c_;
};

// A CIDR network as the allowed-networks test compares it: IPv4 networks
// (also those written IPv4-mapped) hold 4 bytes, others 16.
struct Network {
  std::vector<uint8_t> ip;
  // How many leading bits of ip count: 0 to 32 with 4 bytes, 0 to 128 with 16.
  int bits = 0;
};

std::optional<Network> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), mask = text.substr(slash + 1);
  // An empty mask must fail here, or it would read as 0 and match every address of its family.
  // Three digits at most keep the sum below at 999 or less, so it cannot overflow.
  if (mask.empty() || mask.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto ip = quillora::nat::IP::Parse(addr);
  if (!ip) return std::nullopt;
  // The limit follows the way the address is written, not the bytes it ends up as: an IPv4-mapped
  // address has a colon and may therefore carry a mask of up to 128.
  bool v4text = addr.find(':') == std::string_view::npos;
  if (bits > (v4text ? 32 : 128)) return std::nullopt;
  Network n;
  if (auto four = ip->To4()) {
    n.ip.assign(four->begin(), four->end());
    // A 16-byte mask over an IPv4 address keeps its last 32 bits.
    if (!v4text) bits = bits > 96 ? bits - 96 : 0;
  } else {
    auto sixteen = ip->To16();
    n.ip.assign(sixteen.begin(), sixteen.end());
  }
  n.bits = bits;
  return n;
}

// Addresses of different lengths never match, so an IPv6 network with 0 bits still excludes IPv4.
// With 0 bits and equal lengths the loop does not run and the answer is true.
bool Contains(const Network& n, const std::vector<uint8_t>& ip) {
  if (ip.size() != n.ip.size()) return false;
  int left = n.bits;
  for (size_t i = 0; i < ip.size() && left > 0; i++, left -= 8) {
    uint8_t m = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((ip[i] & m) != (n.ip[i] & m)) return false;
  }
  return true;
}

// The host of an IPv6 literal may carry a zone ("fe80::1%eth0").
std::optional<quillora::nat::IP> ParseHostIP(std::string_view host) {
  // The zone is cut only when a colon is present too, so a host name that holds a percent sign
  // reaches the parser unchanged.
  if (size_t pct = host.find('%'); pct != std::string_view::npos && host.find(':') != std::string_view::npos) {
    host = host.substr(0, pct);
  }
  return quillora::nat::IP::Parse(host);
}

}  // namespace

std::string String(connType t) { return KnownType(t) ? kConnTypes[t].text : "unknown-type"; }
std::string Transport(connType t) { return KnownType(t) ? kConnTypes[t].transport : "unknown"; }

const std::map<uint16_t, std::string>& tlsVersionTexts() {
  // Allocated once and never deleted, so the reference handed out stays valid even while other
  // statics are destroyed at exit. The first call builds it, and concurrent first calls wait for
  // that.
  static const auto* t = new std::map<uint16_t, std::string>{{0x0303, "TLS1.2"}, {0x0304, "TLS1.3"}};
  return *t;
}

const std::map<uint16_t, std::string>& cipherSuiteTexts() {
  static const auto* t = new std::map<uint16_t, std::string>{
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
      {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
      {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
      {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"},
      {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"},
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
  };
  return *t;
}

tlsConnPtr NewTLSConn(tlsconn::ConnPtr c) { return std::make_shared<tlsOverTLSConn>(std::move(c)); }

internalConn::internalConn(tlsConnPtr c, connType type, int priority, base::TimePoint establishedAt)
    : conn_(std::move(c)), type_(type), priority_(priority), establishedAt_(establishedAt) {}

// The result of setting the deadline is dropped on purpose: the connection must be closed whether
// or not the deadline could be set.
base::Status internalConn::Close() {
  (void)conn_->SetWriteDeadline(base::RealClock().Now() + std::chrono::milliseconds(250));
  return conn_->Close();
}

std::string internalConn::Crypto() const {
  TLSConnectionState st = conn_->ConnectionState();
  // Each half is looked up on its own, so version 0x0302 with suite 0x002F gives
  // "-TLS_RSA_WITH_AES_128_CBC_SHA".
  return NameOr(tlsVersionTexts(), st.Version) + "-" + NameOr(cipherSuiteTexts(), st.CipherSuite);
}

std::string internalConn::Transport() const {
  // The namespace must be spelled out, because inside the class the plain name finds this member
  // and hides the free function.
  std::string t = connections::Transport(type_);
  auto hp = base::SplitHostPort(conn_->LocalAddr().address);
  if (!hp) return t;
  auto ip = quillora::nat::IP::Parse(hp->first);
  if (!ip) return t;
  return t + (ip->To4() ? "4" : "6");
}

std::string internalConn::String() const {
  return conn_->LocalAddr().address + "-" + conn_->RemoteAddr().address + "/" + Type() + "/" + Crypto();
}

internalConn newInternalConn(tlsConnPtr c, connType type, int priority, base::Clock& clock) {
  // The cast drops the fraction, so 12.9 s becomes 12 s, and two connections made within the same
  // second can carry equal times.
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now());
  return internalConn(std::move(c), type, priority, base::TimePoint(at));
}

// The dialer must be set before this is called. The priority is only logged here and is not handed
// to the dialer.
base::Result<internalConn> dialTarget::Dial(const base::ContextPtr& ctx) const {
  Log().Debugln("dialing", deviceID.String(), uri.String(), "prio", priority);
  return dialer->Dial(ctx, deviceID, uri);
}

void onAddressesChangedNotifier::notifyAddressesChanged(const genericListener& l) const {
  // The lists are read once before the loop, so every callback sees the same addresses. Callbacks
  // run on the caller's thread and must not register another one meanwhile, as growing the vector
  // would invalidate the iteration.
  ListenerAddresses a{l.URI(), l.WANAddresses(), l.LANAddresses()};
  for (const auto& cb : callbacks_) cb(a);
}

void onAddressesChangedNotifier::clearAddresses(const genericListener& l) const {
  // The URI is still filled in, so a callback can tell which listener lost its addresses.
  ListenerAddresses a{l.URI(), {}, {}};
  for (const auto& cb : callbacks_) cb(a);
}

const base::Error& errSchemeUnsupported() {
  static const base::Error e("unsupported protocol");
  return e;
}
const base::Error& errSchemeDisabled() {
  // The base error is passed along as well as its text, which ties this error to
  // errSchemeUnsupported. Fetching it by call also makes sure it is built first, whichever of
  // these functions runs first.
  static const base::Error e(errSchemeUnsupported().Text() + ": disabled by configuration", errSchemeUnsupported());
  return e;
}
const base::Error& errSchemeDeprecated() {
  static const base::Error e(errSchemeUnsupported().Text() + ": deprecated", errSchemeUnsupported());
  return e;
}
const base::Error& errSchemeNotBuilt() {
  static const base::Error e(errSchemeUnsupported().Text() + ": disabled at build time", errSchemeUnsupported());
  return e;
}

namespace {

}  // namespace

base::Error errUnknownScheme(std::string_view scheme) {
  return base::Error(fmt::format("unknown address scheme {}", base::Quote(scheme)));
}

// The pointer returned belongs to the factory table, so callers must not delete it. The scheme is
// looked up first; only a known scheme gets to the factory's check, whose error is passed on
// unchanged.
base::Result<const dialerFactory*> getDialerFactory(const config::Configuration& cfg, const util::URL& uri) {
  const auto& table = dialerFactories();
  auto it = table.find(uri.Scheme);
  if (it == table.end()) return base::Fail(errUnknownScheme(uri.Scheme));
  if (auto s = it->second->Valid(cfg); !s) return base::Fail(s.error());
  return it->second.get();
}

// Works like getDialerFactory but on a separate table, so a scheme must be registered in each one
// where it is to be usable.
base::Result<const listenerFactory*> getListenerFactory(const config::Configuration& cfg, const util::URL& uri) {
  const auto& table = listenerFactories();
  auto it = table.find(uri.Scheme);
  if (it == table.end()) return base::Fail(errUnknownScheme(uri.Scheme));
  if (auto s = it->second->Valid(cfg); !s) return base::Fail(s.error());
  return it->second.get();
}

base::Result<tlsconn::ContextPtr> clientTLSContext::Get(const TLSConfig& cfg) {
  // Held while the context is built, so callers arriving together on first use wait and then share
  // one context.
  std::lock_guard g(mu_);
  if (!ctx_) {
    // The configuration is looked at only while there is no context. Once one exists, a null or
    // different cfg has no effect. A failed build stores nothing, so the next call tries again.
    if (!cfg) return base::Fail("no TLS configuration");
    auto c = tlsconn::NewClientContext(*cfg);
    if (!c) return base::Fail(c.error());
    ctx_ = *c;
  }
  return ctx_;
}

// Follows the same steps as the client version, but builds a server context and keeps it in its
// own member.
base::Result<tlsconn::ContextPtr> serverTLSContext::Get(const TLSConfig& cfg) {
  std::lock_guard g(mu_);
  if (!ctx_) {
    if (!cfg) return base::Fail("no TLS configuration");
    auto c = tlsconn::NewServerContext(*cfg);
    if (!c) return base::Fail(c.error());
    ctx_ = *c;
  }
  return ctx_;
}

// The deadline has to go once the handshake ends, or later reads and writes on a good connection
// would start to fail when the limit passed.
base::Status tlsTimedHandshake(tlsconn::Conn& c, base::Duration limit) {
  (void)c.SetDeadline(base::RealClock().Now() + limit);
  auto s = c.Handshake();
  (void)c.SetDeadline(base::TimePoint{});
  return s;
}

// With default port 443, "example" becomes "example:443", and so does "example:", which takes the
// second path because it splits with an empty port. "example:80" stays as it is.
util::URL fixupPort(const util::URL& uri, int defaultPort) {
  util::URL copy = uri;
  auto hp = base::SplitHostPort(uri.Host);
  if (!hp) {
    // The reason ends the error's text, after the address itself (which may
    // hold any text).
    if (!hp.error().Text().ends_with(": missing port in address")) return copy;
    std::string host = uri.Host;
    // "[fe80::1]" goes into the join as "fe80::1". The size test comes first because front and
    // back need a non-empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    copy.Host = base::JoinHostPort(host, std::to_string(defaultPort));
    return copy;
  }
  if (hp->second.empty()) copy.Host = base::JoinHostPort(hp->first, std::to_string(defaultPort));
  return copy;
}

std::optional<std::string> ResolveIP(const std::string& host) {
  if (host.empty()) return std::nullopt;
  // A literal skips the lookup and comes back in the parser's text form, without its zone.
  if (auto ip = ParseHostIP(host)) return ip->String();
  addrinfo hints{};
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  // The first IPv4 address wins wherever it stands in the list; without one, the first address
  // that could be turned into text is used.
  std::optional<std::string> v4, any;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (!inet_ntop(ai->ai_family, a, text, sizeof text)) continue;
    if (!any) any = text;
    if (ai->ai_family == AF_INET && !v4) v4 = text;
  }
  // The texts were copied into strings above, so the list can be freed before they are returned.
  freeaddrinfo(res);
  return v4 ? v4 : any;
}

base::Result<bool> NetworkContains(std::string_view cidr, std::string_view ip) {
  // The network is checked before the IP, so a malformed network is an error even when the IP is
  // malformed too.
  auto n = ParseCIDR(cidr);
  if (!n) return base::Fail(base::Error(fmt::format("invalid CIDR address: {}", cidr)));
  auto parsed = ParseHostIP(ip);
  if (!parsed) return false;
  std::vector<uint8_t> bytes;
  // Trying the 4-byte form first mirrors ParseCIDR; both sides must shorten alike, since Contains
  // rejects unequal lengths.
  if (auto four = parsed->To4()) {
    bytes.assign(four->begin(), four->end());
  } else {
    auto sixteen = parsed->To16();
    bytes.assign(sixteen.begin(), sixteen.end());
  }
  return Contains(*n, bytes);
}

bool IsAllowedNetwork(std::string_view addr, const std::vector<std::string>& allowed) {
  return IsAllowedNetwork(addr, allowed, ResolveIP);
}

bool IsAllowedNetwork(std::string_view addr, const std::vector<std::string>& allowed, const ResolveFunc& resolve) {
  std::string host(addr);
  // An address that does not split into host and port is taken as a host as a whole.
  if (auto hp = base::SplitHostPort(addr)) host = hp->first;
  // The host is resolved once and only that one IP is tested, even if the name has several.
  auto resolved = resolve(host);
  if (!resolved) return false;
  auto ip = ParseHostIP(*resolved);
  if (!ip) return false;
  std::vector<uint8_t> bytes;
  if (auto four = ip->To4()) {
    bytes.assign(four->begin(), four->end());
  } else {
    auto sixteen = ip->To16();
    bytes.assign(sixteen.begin(), sixteen.end());
  }
  for (std::string_view entry : allowed) {
    bool deny = entry.starts_with('!');
    // Shortens only the view; the caller's list keeps its "!".
    if (deny) entry.remove_prefix(1);
    auto n = ParseCIDR(entry);
    if (!n) continue;
    if (Contains(*n, bytes)) return !deny;
  }
  // An empty list ends here too, so it refuses every address.
  return false;
}

}  // namespace talvorine::connections
