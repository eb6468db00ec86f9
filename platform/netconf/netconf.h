// The network changes of the link service, made through rtnetlink in the
// caller's network namespace: the tunnel's point-to-point address, the link
// state, and IPv4 routes straight onto an interface in the main table.
// Each call waits at most 15 seconds for the kernel's answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace quillora::platform::netconf {

// Gives `dev` the IPv4 address `local` with the point-to-point peer `peer`
// (an address already there is replaced).
base::Status SetPointToPoint(std::string_view dev, std::string_view local, std::string_view peer);
// Sets `dev` up.
base::Status LinkUp(std::string_view dev);
// Adds the route to the IPv4 network `cidr` ("198.51.100.0/24"; a host part
// is cleared) onto `dev`; a route that exists fails with ErrExist.
base::Status AddRoute(std::string_view cidr, std::string_view dev);
// Deletes the route to `cidr` through the interface with index `ifindex`
// (0: through any interface).
base::Status DeleteRoute(std::string_view cidr, int ifindex);
// The index of `dev` and its last IPv4 address as text.
base::Result<std::pair<int, std::string>> InterfaceIPv4(std::string_view dev);

}  // namespace quillora::platform::netconf
