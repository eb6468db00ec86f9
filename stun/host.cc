/*
 * Turns address text into Host values and back. ParseHost and ResolveUDPAddr both end in HostOf,
 * so an IP gets the same text whichever way it came in, and Host::Same can compare strings.
 */
#include "stun/host.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <span>

#include "lib/base/conn.h"

namespace quillora::stun {

std::string Host::TransportAddr() const {
  std::string p = std::to_string(port);
  // Only IPv6 text holds a colon; the brackets keep its last group apart from the port.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + p;
  return ip + ":" + p;
}

Host HostOf(const nat::IP& ip, uint16_t port) {
  Host h;
  h.family = ip.To4() ? kFamilyIPv4 : kFamilyIPv6;
  h.ip = ip.String();
  h.port = port;
  return h;
}

namespace {

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so "3478x" parses but fails the end check; 99999 fits
  // in v and fails the range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<Host> ParseHost(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto ip = nat::IP::Parse(hp->first);
  auto port = ParsePort(hp->second);
  if (!ip || !port) return std::nullopt;
  return HostOf(*ip, *port);
}

base::Result<Host> ResolveUDPAddr(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return base::Fail("lookup port " + hp->second + ": invalid port");
  // IP texts return here and never reach the resolver.
  if (auto ip = nat::IP::Parse(hp->first)) return HostOf(*ip, *port);
  if (hp->first.empty()) return base::Fail("lookup : missing host");
  addrinfo hints{};
  // Asking for one socket type avoids a repeated entry for each; no service name is passed, so the
  // port comes from the text.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int r = getaddrinfo(hp->first.c_str(), nullptr, &hints, &res); r != 0) {
    return base::Fail("lookup " + hp->first + ": " + gai_strerror(r));
  }
  std::optional<Host> v4, v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      v4 = HostOf(nat::IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4}), *port);
    } else if (ai->ai_family == AF_INET6 && !v6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      v6 = HostOf(nat::IP::FromBytes({s->sin6_addr.s6_addr, 16}), *port);
    }
  }
  // v4 and v6 hold copies by now, so the list can go before any of the returns.
  freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return base::Fail("lookup " + hp->first + ": no such host");
}

}  // namespace quillora::stun
