// The computer's IPv4 routing table, as records of destination network,
// gateway and interface.
//
// On Linux the routes of the main table come from rtnetlink. The text
// readers turn the output of the BSD tool "netstat -rn" into the same
// records (its first table is the IPv4 one), so that tables printed there
// read alike. Shared by both programs: this library depends on nothing of
// the application.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::sysrouter {

using IPv4 = std::array<uint8_t, 4>;
// An IP address in its 16-byte form (IPv4 addresses IPv4-mapped).
using IP16 = std::array<uint8_t, 16>;

// One row of the tool's table as text: its first four columns.
struct darwinRouteStruct {
  std::string Destination;
  std::string Gateway;
  std::string Flags;
  std::string Interface;
  bool operator==(const darwinRouteStruct&) const = default;
};

struct SysRouter {
  IPv4 Dest{};  // the destination's network address
  IPv4 Mask{};
  // None when the gateway is no IP address (a link or hardware address, or
  // a route straight onto the interface's link).
  std::optional<IP16> Gateway;
  std::string Interface;
  // The interface's index where the reader knows it (rtnetlink), else 0.
  int IfIndex = 0;

  // "192.168.1.0/24".
  std::string DestString() const;
};

// The IPv4 routes of the main table, in the order the system lists them.
// The default route is left out, as the tool's "default" row is.
base::Result<std::vector<SysRouter>> getDarwinRouters();

// The rows of the first table in the tool's output: lines are skipped until
// the header ("Destination Gateway ..."); after it every line of at least
// four fields is a row, until the first line without fields.
std::vector<darwinRouteStruct> parseToDarwinRouters(std::string_view output);

// A destination column as the tool abbreviates it, made a CIDR text:
// "127" -> "127.0.0.0/8", "10.255/16" -> "10.255.0.0/16", "224.0.0/4" ->
// "224.0.0.0/4", "10.255.0.10" -> "10.255.0.10/32".
std::string fixMacCIDR(std::string_view destination);

// The records of the tool's output: each row's destination fixed up and read
// as a network (rows whose destination is no network, such as "default",
// are left out), its gateway read as an IP address where it is one.
std::vector<SysRouter> routersFromTable(std::string_view output);

// "a.b.c.d/n" read as the network it lies in; nullopt for anything else.
struct IPv4Net {
  IPv4 IP{};
  IPv4 Mask{};
};
std::optional<IPv4Net> ParseIPv4CIDR(std::string_view cidr);

}  // namespace quillora::sysrouter
