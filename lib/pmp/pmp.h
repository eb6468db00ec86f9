// NAT-PMP gateways as NAT devices of the port-mapping service: the default
// gateway, asked over NAT-PMP (UDP port 5351).
//
// The program registers the provider once at start (pmp::Register()); the
// service then calls Discover with a renewal interval and a time-out, which
// also bounds every later request to the gateway found.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/nat/device.h"
#include "lib/pmp/client.h"

namespace quillora::pmp {

// One NAT-PMP gateway.
class wrapper : public nat::Device {
 public:
  wrapper(base::Duration renewal, nat::IP local_ip, nat::IP gateway_ip, std::unique_ptr<Client> client)
      : renewal_(renewal), localIP_(local_ip), gatewayIP_(gateway_ip), client_(std::move(client)) {}

  // A lease of 0 asks for the renewal interval; the description is not
  // sent (NAT-PMP has no field for it).
  base::Result<int> AddPortMapping(const nat::Protocol& protocol, int internal_port, int external_port,
                                   const std::string& description, base::Duration lease) override;
  // The 4-byte answer as a 16-byte IPv4-mapped address.
  base::Result<nat::IP> GetExternalIPAddress() override;
  nat::IP GetLocalIPAddress() override { return localIP_; }
  // "NAT-PMP@<gateway>".
  std::string ID() override { return "NAT-PMP@" + gatewayIP_.String(); }

 private:
  const base::Duration renewal_;
  const nat::IP localIP_;
  const nat::IP gatewayIP_;
  const std::unique_ptr<Client> client_;
};

// The default gateway when it answers NAT-PMP (an answer or an error other
// than a time-out); nothing otherwise.
std::vector<nat::DevicePtr> Discover(base::Duration renewal, base::Duration timeout);
// Discover with another gateway lookup (tests).
std::vector<nat::DevicePtr> DiscoverWith(const std::function<base::Result<nat::IP>()>& gateway,
                                         base::Duration renewal, base::Duration timeout);
// Adds Discover to the port-mapping service's providers.
void Register();

}  // namespace quillora::pmp
