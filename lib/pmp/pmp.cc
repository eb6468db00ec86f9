/*
 * Turns a gateway lookup into a list of at most one NAT device. DiscoverWith looks up the gateway,
 * opens a client, probes it by asking for the external address, and finds the local address before
 * handing the client to a wrapper. From then on the wrapper owns the client and translates the
 * service's protocol names and leases into its terms.
 */
#include "lib/pmp/pmp.h"

#include <cctype>

#include "lib/pmp/gateway.h"
#include "lib/pmp/log.h"

namespace quillora::pmp {

base::Result<int> wrapper::AddPortMapping(const nat::Protocol& protocol, int internal_port, int external_port,
                                          const std::string& /*description*/, base::Duration lease) {
  // Must come before the conversion to seconds, because a NAT-PMP lifetime of 0 asks for a mapping
  // to be removed.
  if (lease == base::Duration::zero()) lease = renewal_;
  std::string proto = protocol;
  // The client accepts only lower-case names, while the service may pass "TCP". The unsigned cast
  // is needed because tolower is undefined for negative char values.
  for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  // Without this the cast to uint32_t would wrap, making -1 second a lifetime of 4294967295.
  if (seconds < 0) seconds = 0;
  return client_->AddPortMapping(proto, internal_port, external_port, static_cast<uint32_t>(seconds));
}

base::Result<nat::IP> wrapper::GetExternalIPAddress() {
  auto ip = client_->GetExternalAddress();
  if (!ip) return base::Fail(ip.error());
  auto mapped = ip->To16();
  return nat::IP::FromBytes(mapped);
}

std::vector<nat::DevicePtr> DiscoverWith(const std::function<base::Result<nat::IP>()>& gateway,
                                         base::Duration renewal, base::Duration timeout) {
  auto ip = gateway();
  if (!ip) {
    Log().Debugln("Failed to discover gateway", ip.error().Text());
    return {};
  }
  // A lookup can succeed without finding a gateway, so this case ends quietly before a client is
  // made.
  if (ip->Empty() || ip->IsUnspecified()) return {};
  Log().Debugln("Discovered gateway at", ip->String());
  auto client = Client::New(*ip, timeout);
  if (!client) {
    Log().Debugln("NAT-PMP client for", ip->String(), client.error().Text());
    return {};
  }
  auto ext = (*client)->GetExternalAddress();
  // Only a time-out and a refusal rule the gateway out. After any other error, such as a network
  // failure it reports, the device is kept, as later requests may succeed.
  if (!ext && ext.error().Text().find("Timed out") != std::string::npos) {
    Log().Debugln("Timeout trying to get external address, assume no NAT-PMP available");
    return {};
  }
  // A gateway whose NAT-PMP port is closed says so at once (port
  // unreachable): no NAT-PMP there either, rather than a device whose every
  // request fails.
  if (!ext && ext.error().As<NoGatewaySupport>()) {
    Log().Debugln("Gateway refuses NAT-PMP, assume no NAT-PMP available");
    return {};
  }

  // The local address towards the gateway, from a UDP socket that sends
  // nothing.
  nat::IP local;
  // A failure here is not fatal: the device is still returned, with an empty local IP.
  if (auto l = LocalAddressTowards(*ip, 5351)) {
    local = *l;
  } else {
    Log().Debugln("Failed to lookup local IP", l.error().Text());
  }
  return {std::make_shared<wrapper>(renewal, local, *ip, std::move(*client))};
}

std::vector<nat::DevicePtr> Discover(base::Duration renewal, base::Duration timeout) {
  return DiscoverWith(&DefaultGateway, renewal, timeout);
}

void Register() { nat::Register(&Discover); }

}  // namespace quillora::pmp
