// An IP network (address and prefix length), IPv4 or IPv6, as the forwarder
// configuration and the loop check use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::fproxy {

struct IPNet {
  nat::IP IP;      // the network's address (host bits cleared), 4 or 16 bytes
  int Prefix = 0;  // 0..32 or 0..128

  // "a.b.c.d/n" or "x::y/n"; host bits are cleared ("192.168.1.7/24" is
  // 192.168.1.0/24). An IPv4 address in IPv4-mapped form takes the IPv4
  // form. Fails with "invalid CIDR address: <text>".
  static base::Result<IPNet> Parse(std::string_view cidr);
  // True for an address of the same family inside the network (an
  // IPv4-mapped IPv6 address counts as IPv4).
  bool Contains(const nat::IP& ip) const;
  // Either network holds the other's address.
  bool Overlaps(const IPNet& other) const;
  // Canonical CIDR text.
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// The IP address of a text, IPv4-mapped IPv6 addresses in their IPv4 form;
// nullopt for anything else.
std::optional<nat::IP> ParseIP(std::string_view text);

}  // namespace quillora::fproxy
