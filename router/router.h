// The computer's routes and addresses seen apart from the link service's TUN
// interface "utun335": the networks routed elsewhere (the LAN services
// refuse a remote LAN that overlaps one), the networks routed into the TUN,
// and the interface addresses outside those, which hole punching offers as
// host candidates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/nat/address.h"
#include "sysrouter/sysrouter.h"

namespace quillora::router {

// The TUN interface of the link service.
inline constexpr std::string_view kTunInterface = "utun335";
// How long FilterInterfaceAddrs serves its last non-empty answer.
inline constexpr base::Duration kFilterCacheTime = std::chrono::seconds(8);

// An IPv4 network: its address and mask.
struct IPNet {
  sysrouter::IPv4 IP{};
  sysrouter::IPv4 Mask{};
  // True for an IPv4 address (either form) inside the network.
  bool Contains(const nat::IP& ip) const;
  // "10.255.0.0/16".
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// The networks routed on any interface but the TUN, in table order; empty
// when the table cannot be read.
std::vector<IPNet> GetSysRouters();
// The networks routed on the TUN, in table order, or the reader's error.
base::Result<std::vector<IPNet>> getIpNets();

using AddrList = std::shared_ptr<const std::vector<nat::IP>>;
// This computer's global unicast interface addresses (private ranges count;
// unspecified, loopback, link-local, multicast and broadcast addresses do
// not), in the system's order, less those inside a network routed on the
// TUN. A non-empty answer is served again for 8 seconds to callers in the
// same network namespace; the list is shared, so callers leave it as it is.
base::Result<AddrList> FilterInterfaceAddrs();

// One address of an interface as the system lists it.
struct InterfaceAddr {
  nat::IP IP;
  bool HasMask = false;
};

// What the functions above read, replaceable by tests: the route table, the
// interface addresses and the clock of the cache. Empty members keep the
// system's own.
struct Sources {
  std::function<base::Result<std::vector<sysrouter::SysRouter>>()> routes;
  std::function<base::Result<std::vector<InterfaceAddr>>()> interface_addrs;
  base::Clock* clock = nullptr;
};
// Installs sources (and empties the cache); SetSourcesForTest({}) restores
// the system's.
void SetSourcesForTest(Sources s);

}  // namespace quillora::router
