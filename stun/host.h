// An address as the NAT tests compare it: family, IP text and port. Two
// hosts are the same when their IP texts and ports are equal; an IPv4
// address in IPv6-mapped form counts as IPv4 and prints dotted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::stun {

inline constexpr uint16_t kFamilyIPv4 = 1;
inline constexpr uint16_t kFamilyIPv6 = 2;

struct Host {
  uint16_t family = 0;
  std::string ip;
  uint16_t port = 0;

  // "1.2.3.4:3478", "[2001:db8::1]:3478".
  std::string TransportAddr() const;
  // Same IP text and port.
  bool Same(const Host& o) const { return ip == o.ip && port == o.port; }
};

// The host of an IP address of 4 or 16 bytes (family 1 for either form of
// an IPv4 address, 2 otherwise) and a port.
Host HostOf(const nat::IP& ip, uint16_t port);

// Parses a numeric "ip:port" text ("[v6]:port" for IPv6); nullopt when it is
// none.
std::optional<Host> ParseHost(std::string_view text);

// Resolves "host:port" as a UDP address: an IP text as it is, a name through
// the system resolver (IPv4 first).
base::Result<Host> ResolveUDPAddr(std::string_view hostport);

}  // namespace quillora::stun
