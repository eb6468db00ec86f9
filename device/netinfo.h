// The device's network facts: its local IPv4 and IPv6 addresses and local
// port, the external IPv4 address with the port at which the cloud has
// reached the device, the IPv6 reachability, and the NAT type with the UDP
// address a STUN server saw. The transport sends them to peers as NetInfo,
// the registration sends them to the cloud.
//
// Nothing here runs on a timer: the application calls RefreshNetInfo and
// NetworkDiscovery after every network change and when the control session
// is up. NetworkDiscovery asks the LAN gateway to forward the shared port
// (unless SetMapSharedPort(false)), and starts two tasks on the device
// service: the cloud's check of the external address and the NAT type
// detection against the cloud's STUN service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "lib/base/stop.h"
#include "lib/nat/address.h"
#include "lib/sync/sync.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::device {

// Whether NetworkDiscovery asks the LAN gateway (UPnP, NAT-PMP) to forward
// a public TCP port to the shared local port when no external address is
// configured. The forwarded port opens the shared port to the whole
// Internet. A deployment setting, on by default.
inline constexpr bool kDefaultMapSharedPort = true;
bool MapSharedPort();
void SetMapSharedPort(bool on);

// The address a port-mapping report leads to: the one whose IP is the known
// external IPv4 address, else the last public one before it; `changed`
// when it differs from `current` (the confirmed external address, or
// empty).
struct ExternalChoice {
  std::string addr;
  bool changed = false;
};
ExternalChoice ChooseExternalAddr(const std::vector<nat::Address>& addrs, std::string_view external_ipv4,
                                  std::string_view current);

// The local addresses a listener on `host` accepts connections on, given
// the machine's outbound IPv4 and IPv6 addresses (empty when unknown): a
// listener on all addresses ("" or "::") has the machine's, one on
// "0.0.0.0" the IPv4 one alone, one on an IP (loopback included) that IP
// alone. A host name other than "localhost" counts as all addresses. The
// IPv6 address is bare, without brackets.
struct AcceptingAddrs {
  std::string ipv4, ipv6;
  bool all = false;  // the listener takes every address of the machine
  bool operator==(const AcceptingAddrs&) const = default;
};
AcceptingAddrs AcceptingLocalAddrs(std::string_view host, std::string_view outbound_v4, std::string_view outbound_v6);

class NetFacts {
 public:
  // Starts fn on a task of the device service, which joins it when it
  // closes; false when the service is closing.
  using GoFunc = std::function<bool(std::function<void()>)>;

  // The facts are guarded by `mu`, the service record's lock, which is
  // never held across a network exchange. `closed` ends a running NAT type
  // detection.
  NetFacts(app::api::App& app, sync::RWMutex& mu, const base::StopSignal& closed, GoFunc go);

  // Re-reads the local addresses and the local port.
  void RefreshNetInfo();
  // Learns and checks the external facts. `self` keeps the facts (and
  // what owns them) alive while a port-mapping callback uses them. Fails
  // only when the local address does not resolve.
  base::Status NetworkDiscovery(const std::shared_ptr<NetFacts>& self);
  void SetExternalIpv4(std::string_view host);
  // Never fails.
  base::Status GetLocalNetInfo(sdkbase::message::NetInfo& info);

  // A port mapping's external addresses changed: picks one and has the
  // cloud check it on a task.
  void changeExternalAddr(const std::vector<nat::Address>& addrs);
  // Asks the cloud whether it reaches this device at addr ("host:port").
  base::Status checkExternalTcpAddr(std::string_view addr);

 private:
  // Task B: the NAT type against the cloud's STUN service.
  void detectNatType();
  // The host of the address the instance listens on ("" for all).
  std::string listenHost() const;
  bool listensOnAll() const;
  // The IPv4 address the listener takes connections on; empty when none
  // is known.
  std::string acceptingIpv4() const;

  app::api::App& app_;
  sync::RWMutex& mu_;
  const base::StopSignal& closed_;
  const GoFunc go_;

  std::string localIpv4_;     // dotted; guarded by mu_
  std::string localIpv6_;     // "[" address "]"; guarded by mu_
  int localPort_ = 0;         // guarded by mu_
  std::string externalIpv4_;  // guarded by mu_
  int externalIpv4Port_ = 0;  // confirmed by the cloud; guarded by mu_
  int externalIpv6Port_ = 0;  // guarded by mu_
  int32_t natType_ = 0;       // guarded by mu_
  std::string udpIp_;         // guarded by mu_
};

}  // namespace quillora::device
