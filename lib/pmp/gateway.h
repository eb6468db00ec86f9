// The default IPv4 gateway, from the routing table of the network namespace
// of the calling task.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::pmp {

// The gateway of the first default route of a table in the form of
// /proc/net/route; an empty IP when there is none.
base::Result<nat::IP> ParseRouteTable(std::string_view table);
// The default gateway of the caller's namespace.
base::Result<nat::IP> DefaultGateway();
// This computer's address towards port `port` of `ip` (IPv4), from a UDP
// socket connected there and closed again; nothing is sent.
base::Result<nat::IP> LocalAddressTowards(const nat::IP& ip, int port);

}  // namespace quillora::pmp
