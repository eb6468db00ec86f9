// What the port-mapping service needs of a NAT gateway, and the process-wide
// registry through which the gateway providers (UPnP, NAT-PMP) offer their
// discover functions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::nat {

// The mapped protocol as the gateway is told it; the service sends "TCP".
using Protocol = std::string;

// One NAT gateway (or one connection service of a gateway).
class Device {
 public:
  virtual ~Device() = default;
  // Asks the gateway to forward `external_port` (a suggestion for some
  // providers) to `internal_port` of this computer for `lease`; answers the
  // external port now forwarded.
  virtual base::Result<int> AddPortMapping(const Protocol& protocol, int internal_port, int external_port,
                                           const std::string& description, base::Duration lease) = 0;
  // The gateway's public address.
  virtual base::Result<IP> GetExternalIPAddress() = 0;
  // This computer's address on the gateway's network; may be empty or
  // unspecified when unknown.
  virtual IP GetLocalIPAddress() = 0;
  // A stable identifier of the gateway: a mapping keeps the gateway's
  // external address under it.
  virtual std::string ID() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// Finds gateways within `timeout`; `renewal` is the interval at which the
// service renews its leases. Answers what it found (possibly nothing).
using DiscoverFunc = std::function<std::vector<DevicePtr>(base::Duration renewal, base::Duration timeout)>;

// Appends a provider's discover function. Providers register at program
// start, before any service runs; the registry is not changed afterwards.
void Register(DiscoverFunc fn);
// The registered functions, in order of registration.
std::vector<DiscoverFunc> Registered();

}  // namespace quillora::nat
