/*
 * Turns UDP addresses into host:port text and back. Parsing checks the port first, then splits the
 * zone from the host, and accepts numeric IPs without looking up names.
 */
#include "peer/stun/udpaddr.h"

#include <charconv>

#include "lib/base/conn.h"

namespace quillora::peer::stun {

std::string UDPAddr::String() const {
  std::string host = IP.String();
  if (!Zone.empty()) host += "%" + Zone;
  return base::JoinHostPort(host, std::to_string(Port));
}

base::Result<UDPAddr> ParseUDPAddr(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  UDPAddr a;
  const std::string& port = hp->second;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.Port);
  // from_chars accepts a minus sign and stops at the first non-digit, so "-1" fails the range test
  // and "80x" fails the end test.
  if (ec != std::errc() || end != port.data() + port.size() || a.Port < 0 || a.Port > 65535) {
    return base::Fail("invalid port " + port + " in address " + std::string(text));
  }
  std::string host = hp->first;
  if (host.empty()) return a;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    a.Zone = host.substr(pct + 1);
    host.resize(pct);
  }
  auto ip = nat::IP::Parse(host);
  if (!ip) return base::Fail("invalid IP address " + host + " in address " + std::string(text));
  a.IP = *ip;
  return a;
}

}  // namespace quillora::peer::stun
