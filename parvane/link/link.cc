/*
 * Converts IP addresses between raw bytes and text through inet_ntop and inet_pton; the two
 * formatters build on IPString, so an address of the wrong length prints as empty instead of
 * failing.
 */
#include "parvane/link/link.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace parvane::link {

std::string IPString(std::string_view raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) {
    inet_ntop(AF_INET, raw.data(), buf, sizeof buf);
  } else if (raw.size() == 16) {
    inet_ntop(AF_INET6, raw.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<std::string> ParseIP(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string t(text);
  char buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(buf, 4);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(buf, 16);
  return std::nullopt;
}

std::string AddrString(std::string_view raw_ip, uint16_t port) {
  std::string ip = IPString(raw_ip);
  // IPv6 text contains a colon and IPv4 text does not, so this decides the brackets.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string TransportEndpointID::String() const {
  return fmt::format("{{LocalPort:{} LocalAddress:{} RemotePort:{} RemoteAddress:{}}}", LocalPort,
                     IPString(LocalAddress), RemotePort, IPString(RemoteAddress));
}

}  // namespace parvane::link
