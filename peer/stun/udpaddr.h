// A UDP address as hole punching handles it: an IP of either family (or
// none), a port and an IPv6 zone, with the text form sockets and logs use.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::peer::stun {

struct UDPAddr {
  nat::IP IP;
  int Port = 0;
  std::string Zone;

  // "192.0.2.1:3478", "[2001:db8::1]:3478", "[fe80::1%en0]:3478"; an IPv4
  // address held in IPv6-mapped form prints as IPv4; ":3478" without an IP.
  // This is the text the sockets report as a datagram's source.
  std::string String() const;
  // IP (either form of an IPv4 address), port and zone.
  bool operator==(const UDPAddr& o) const { return IP == o.IP && Port == o.Port && Zone == o.Zone; }
};

// Reads a numeric "ip:port", "[ipv6]:port" or "[ipv6%zone]:port" text; an
// empty host ("" or "[::]" style texts are numeric) gives no IP.
base::Result<UDPAddr> ParseUDPAddr(std::string_view text);

}  // namespace quillora::peer::stun
