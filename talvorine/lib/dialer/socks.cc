/*
 * Reaches an address through a SOCKS5 proxy, and decides from environment text whether a proxy is
 * used at all. FromEnvironment builds a ProxySelection once; its Dial then tests each address
 * against the bypass list and either calls the direct dial or goes to Socks5Dial. That function
 * opens the connection to the proxy, ties it to the context and runs Socks5Handshake, a strict
 * sequence of writes and reads after which the same connection carries the caller's data. The
 * bypass list and the handshake share ParseIP, so both recognise the same texts as IP addresses.
 */
#include "talvorine/lib/dialer/socks.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "talvorine/lib/util/url.h"

namespace talvorine::dialer {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPass = 2;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kConnect = 1;

// The 4 or 16 bytes of an IP literal (brackets allowed), nullopt otherwise.
std::optional<std::string> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  unsigned char b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) return std::string(reinterpret_cast<char*>(b + 12), 4);
    return std::string(reinterpret_cast<char*>(b), 16);
  }
  return std::nullopt;
}

// %XX escapes of a URL's user information decoded.
std::string UnescapeUserInfo(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands, so "50%" stays "50%". Checking
    // both digits first also means stoi cannot throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bypass entries and the hosts tested against them both pass through here, so a plain comparison
// suffices afterwards. The cast to unsigned char matters because tolower is undefined for negative
// values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown code: {}", code);
  }
}

// An end of stream is reported as unexpected, because at each place this is called the proxy still
// owes bytes of a reply.
base::Status ReadN(base::Conn& c, char* buf, size_t n) {
  auto s = base::ReadFull(c, std::span<char>(buf, n));
  if (!s && s.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
  return s;
}

base::Status Send(base::Conn& c, const std::string& b) {
  auto n = c.Write(b);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

}  // namespace

base::Status Socks5Handshake(base::Conn& c, const std::optional<ProxyAuth>& auth, std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, portText] = *hp;
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  // strtol yields 0 for an empty text, so that is refused separately; the check on end refuses
  // trailing characters, as in "80x".
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) return base::Fail("unknown port " + portText);

  std::string hello = {static_cast<char>(kVersion), 1, static_cast<char>(kNoAuth)};
  // The second byte counts the methods that follow: 5 1 0 without credentials, 5 2 0 2 with them.
  if (auth) hello = {static_cast<char>(kVersion), 2, static_cast<char>(kNoAuth), static_cast<char>(kUserPass)};
  if (auto s = Send(c, hello); !s) return s;
  char pick[2];
  if (auto s = ReadN(c, pick, 2); !s) return s;
  if (static_cast<uint8_t>(pick[0]) != kVersion) {
    return base::Fail(fmt::format("unexpected protocol version {}", static_cast<uint8_t>(pick[0])));
  }
  uint8_t method = static_cast<uint8_t>(pick[1]);
  if (method == kNoAcceptable) return base::Fail("no acceptable authentication methods");
  // A proxy that picks user name and password although none were offered falls to the last branch
  // and fails as unsupported method 2.
  if (method == kUserPass && auth) {
    // Each length travels in a single byte, hence the limit of 255. An empty password is allowed,
    // an empty user name is not.
    if (auth->user.empty() || auth->user.size() > 255 || auth->password.size() > 255) {
      return base::Fail("invalid username/password");
    }
    std::string req = {1, static_cast<char>(auth->user.size())};
    req += auth->user;
    req += static_cast<char>(auth->password.size());
    req += auth->password;
    if (auto s = Send(c, req); !s) return s;
    char st[2];
    if (auto s = ReadN(c, st, 2); !s) return s;
    // This exchange has its own version number, 1, distinct from the 5 of the surrounding
    // protocol.
    if (st[0] != 1) return base::Fail("invalid username/password version");
    if (st[1] != 0) return base::Fail("username/password authentication failed");
  } else if (method != kNoAuth) {
    return base::Fail(fmt::format("unsupported authentication method {}", method));
  }

  std::string req = {static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  if (auto ip = ParseIP(host)) {
    req += static_cast<char>(ip->size() == 4 ? 1 : 4);
    req += *ip;
  } else {
    // The length of a name is also one byte, so the check must come before the cast below, which
    // would otherwise truncate it.
    if (host.empty() || host.size() > 255) return base::Fail("FQDN too long");
    req += static_cast<char>(3);
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 443 is sent as 1 and 187.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto s = Send(c, req); !s) return s;

  // Only the first four bytes have a fixed size; the last of them tells how long the address after
  // them is.
  char rep[4];
  if (auto s = ReadN(c, rep, 4); !s) return s;
  if (static_cast<uint8_t>(rep[0]) != kVersion) {
    return base::Fail(fmt::format("unexpected protocol version {}", static_cast<uint8_t>(rep[0])));
  }
  if (rep[1] != 0) return base::Fail("unknown error " + ReplyText(static_cast<uint8_t>(rep[1])));
  if (rep[2] != 0) return base::Fail(fmt::format("non-zero reserved field {}", static_cast<uint8_t>(rep[2])));
  // The bound address, which we do not use: read past it.
  size_t skip = 0;
  switch (rep[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      char n;
      if (auto s = ReadN(c, &n, 1); !s) return s;
      // Without the cast a length of 200 could become negative where char is signed, and then a
      // huge size_t.
      skip = static_cast<uint8_t>(n);
      break;
    }
    default:
      return base::Fail(fmt::format("unknown address type {}", static_cast<uint8_t>(rep[3])));
  }
  // The longest remainder is a 255-byte name and a 2-byte port, 257 bytes, which fits.
  char buf[258];
  // The 2 is the port. Bytes left unread here would appear to the caller as the start of the
  // tunnelled data.
  if (auto s = ReadN(c, buf, skip + 2); !s) return s;
  return base::Ok();
}

base::Result<base::ConnPtr> Socks5Dial(const base::ContextPtr& ctx, const std::string& proxyAddr,
                                       const std::optional<ProxyAuth>& auth, const DialFunc& forward,
                                       std::string_view network, std::string_view address) {
  std::string what = fmt::format("socks connect {} {}->{}", network, proxyAddr, address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(what + ": network not implemented");
  }
  auto c = forward(ctx, "tcp", proxyAddr);
  if (!c) return base::Fail(base::Wrap(what, c.error()));
  base::ConnPtr conn = *c;
  if (auto d = ctx->Deadline()) (void)conn->SetDeadline(*d);
  // Ending the context closes the connection, which wakes the handshake.
  uint64_t watch = ctx->Done().OnClose([conn] { (void)conn->Close(); });
  auto s = Socks5Handshake(*conn, auth, address);
  // The watch is removed before the connection is handed over, so that a context ending later does
  // not close a connection the caller is using.
  ctx->Done().RemoveOnClose(watch);
  // The context is examined before the handshake's result: closing the connection makes the
  // handshake fail with a secondary error, and the context's error is the real cause. It also
  // catches a context that ended just as the handshake succeeded.
  if (auto e = ctx->Err()) {
    (void)conn->Close();
    return base::Fail(base::Wrap(what, *e));
  }
  if (!s) {
    (void)conn->Close();
    return base::Fail(base::Wrap(what, s.error()));
  }
  (void)conn->SetDeadline(base::TimePoint{});
  return conn;
}

BypassList::BypassList(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (e.empty()) continue;
    if (size_t slash = e.find('/'); slash != std::string_view::npos) {
      auto ip = ParseIP(e.substr(0, slash));
      std::string bitsText(e.substr(slash + 1));
      char* end = nullptr;
      long bits = std::strtol(bitsText.c_str(), &end, 10);
      // The prefix may be at most 32 for a 4-byte address and 128 for a 16-byte one. An entry with
      // a slash that fails here is dropped, not tried as a name.
      if (ip && !bitsText.empty() && *end == '\0' && bits >= 0 && bits <= static_cast<long>(ip->size() * 8)) {
        nets_.push_back(Net{*ip, static_cast<int>(bits)});
      }
      continue;
    }
    if (auto ip = ParseIP(e)) {
      ips_.push_back(*ip);
      continue;
    }
    if (e.starts_with("*.")) {
      // The leading dot is kept, so that ".example.com" does not match "badexample.com".
      zones_.push_back(Lower(e.substr(1)));
      continue;
    }
    hosts_.push_back(Lower(e));
  }
}

bool BypassList::Bypassed(std::string_view hostport) const {
  std::string host(hostport);
  if (auto hp = base::SplitHostPort(hostport)) host = hp->first;
  // An address is compared with networks and addresses only, a name with zones and hosts only; no
  // name is resolved to find out.
  if (auto ip = ParseIP(host)) {
    for (const Net& n : nets_) {
      if (n.ip.size() != ip->size()) continue;
      int full = n.bits / 8, rest = n.bits % 8;
      if (std::memcmp(n.ip.data(), ip->data(), full) != 0) continue;
      // With no leftover bits the next byte must not be read: for a /32, full is 4, one past the
      // address.
      if (rest != 0) {
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
        if ((static_cast<uint8_t>(n.ip[full]) & mask) != (static_cast<uint8_t>((*ip)[full]) & mask)) continue;
      }
      return true;
    }
    return std::find(ips_.begin(), ips_.end(), *ip) != ips_.end();
  }
  std::string h = Lower(host);
  for (const std::string& z : zones_) {
    // The second test covers the domain itself, which lacks the zone's leading dot.
    if (h.ends_with(z) || h == z.substr(1)) return true;
  }
  return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

ProxySelection ProxySelection::FromEnvironment(const std::function<std::string(const char*)>& getenv) {
  ProxySelection sel;
  std::string raw = getenv("ALL_PROXY");
  if (raw.empty()) raw = getenv("all_proxy");
  std::string noProxy = getenv("NO_PROXY");
  if (noProxy.empty()) noProxy = getenv("no_proxy");
  if (raw.empty()) return sel;
  auto u = util::ParseURL(raw);
  // Each early return leaves configured false, which makes Dial go direct.
  if (!u) return sel;
  if (u->Scheme == "socks5" || u->Scheme == "socks5h") {
    auto hp = base::SplitHostPort(u->Host);
    // Brackets around an IPv6 host without a port are removed first, so that JoinHostPort receives
    // the bare address.
    sel.proxyAddr = hp ? u->Host : base::JoinHostPort(u->Host.starts_with('[') && u->Host.ends_with(']')
                                                          ? u->Host.substr(1, u->Host.size() - 2)
                                                          : u->Host,
                                                      "1080");
  } else if (u->Scheme == "socks") {
    sel.proxyAddr = u->Host;
  } else {
    return sel;
  }
  if (u->HasUser && !u->User.empty()) {
    ProxyAuth a;
    size_t colon = u->User.find(':');
    // The text is split before it is unescaped, so an escaped colon stays in the user name:
    // "a%3Ab:c" gives user "a:b" and password "c".
    a.user = UnescapeUserInfo(std::string_view(u->User).substr(0, colon));
    if (colon != std::string::npos) a.password = UnescapeUserInfo(std::string_view(u->User).substr(colon + 1));
    sel.auth = std::move(a);
  }
  sel.configured = true;
  sel.bypass = BypassList(noProxy);
  return sel;
}

base::Result<base::ConnPtr> ProxySelection::Dial(const base::ContextPtr& ctx, std::string_view network,
                                                 std::string_view address, const DialFunc& forward,
                                                 const DialFunc& direct) const {
  if (!configured || bypass.Bypassed(address)) return direct(ctx, network, address);
  return Socks5Dial(ctx, proxyAddr, auth, forward, network, address);
}

std::string GetEnv(const char* name) {
  // The result is null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace talvorine::dialer
