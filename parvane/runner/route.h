// Remote LAN routes: the networks behind remote devices that the
// application lists in a configuration update are routed into the tunnel,
// beside the tunnel network itself; tunnel routes no longer wanted go, and
// a network the system already routes through another interface is left
// alone. Every call starts from the routing table as the system reports it.
//
// Networks that would capture this computer's own traffic are refused with
// a warning: prefix length 0, or any network holding loopback, multicast or
// link-local addresses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace parvane::runner {

inline constexpr std::string_view kTunnelNetwork = "10.255.0.0/16";
inline constexpr std::string_view kTunnelDevice = "utun335";

// The posted networks as canonical keys ("192.168.1.7/24" ->
// "192.168.1.0/24", IPv6 alike), in order and without repeats; texts that do
// not parse are skipped silently, refused networks with a warning.
std::vector<std::string> WantedNetworks(const std::vector<std::string>& texts);

// Reconciles the routes onto `dev` with `lans` (see above). The error is
// only the failure to read the routing table; a failing route change is
// logged ("route add failed, err=", "route delete failed, err=").
quillora::base::Status UpdateRoute(const std::vector<std::string>& lans, std::string_view dev = kTunnelDevice);

// The tunnel interface's index and its last IPv4 address.
quillora::base::Result<std::pair<int, std::string>> getLocalIP(std::string_view dev = kTunnelDevice);

// The gateway side of the changes: the tunnel's index and address.
struct routeContext {
  int index = 0;
  std::string ip;  // empty while the tunnel has no address
  std::string dev{kTunnelDevice};
  quillora::base::Status routeAdd(const std::string& key) const;
  quillora::base::Status routeDel(const std::string& key) const;
};

}  // namespace parvane::runner
