// UPnP Internet Gateway Devices as NAT devices of the port-mapping service:
// an SSDP search on every usable interface for version 1 and 2 gateways,
// their descriptions, their WAN IP and WAN PPP connection services, and
// port mappings made with SOAP calls.
//
// The program registers the provider once at start (upnp::Register()); the
// service then calls Discover with a renewal interval and a time-out, which
// also bounds every description fetch and SOAP call of the gateways found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/nat/device.h"
#include "lib/upnp/description.h"
#include "lib/upnp/url.h"

namespace quillora::upnp {

inline constexpr const char* kIGDv1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* kIGDv2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

// One WAN connection service of one gateway.
class IGDService : public nat::Device {
 public:
  std::string UUID;       // the device UUID of the search answer
  upnpDevice Device;      // the WAN device that holds the service
  std::string ServiceID;  // serviceId
  std::string URL;        // the absolute control URL
  std::string URN;        // the service type
  nat::IP LocalIP;        // this computer's address towards the gateway
  // Bounds each SOAP call (the time-out of the discovery that found it).
  base::Duration Timeout = std::chrono::seconds(10);

  // The port answered is the one asked for. A gateway that takes only
  // permanent leases (error 725) is asked again with lease 0.
  base::Result<int> AddPortMapping(const nat::Protocol& protocol, int internal_port, int external_port,
                                   const std::string& description, base::Duration lease) override;
  base::Result<nat::IP> GetExternalIPAddress() override;
  nat::IP GetLocalIPAddress() override { return LocalIP; }
  // UUID/FriendlyName/ServiceID/URN/URL.
  std::string ID() override;
  base::Status DeletePortMapping(const nat::Protocol& protocol, int external_port);
};

// Searches every interface that is up and can multicast, for both gateway
// types, until `timeout`; a gateway found twice is listed once.
std::vector<nat::DevicePtr> Discover(base::Duration renewal, base::Duration timeout);
// Adds Discover to the port-mapping service's providers.
void Register();

// The services of one search answer for `search_type`: the description at
// its location is fetched before `deadline`, the local address probed, and
// the WAN connection services picked. An answer whose location is no URL
// yields nothing and no error.
base::Result<std::vector<IGDService>> parseResponse(std::string_view search_type, std::string_view datagram,
                                                    base::TimePoint deadline, base::Duration timeout);

// This computer's address towards the host of `location` (host and port as
// written), from a TCP connection made within a second and closed again.
base::Result<nat::IP> localIP(const Url& location);

// The WAN IP and WAN PPP connection services of a root device of the type
// table's rows, IP before PPP.
base::Result<std::vector<IGDService>> getServiceDescriptions(const std::string& location, const Url& location_url,
                                                             const upnpRoot& root, const std::string& uuid,
                                                             const nat::IP& local_ip);

}  // namespace quillora::upnp
