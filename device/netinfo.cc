/*
 * Works out where a device can be reached and hands the result out as one snapshot. RefreshNetInfo
 * stores the local addresses and port; NetworkDiscovery builds on them, so it needs that call
 * first, because the port is 0 until then. Discovery learns the external host itself, while the
 * confirmed port and the NAT type arrive later from tasks and mapping callbacks. All of these
 * share the fields under mu_: they copy what they need, do the network work unlocked, and lock
 * again briefly to store.
 */
#include "device/netinfo.h"

#include <atomic>
#include <charconv>
#include <exception>

#include "conn/stun_conn.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "lib/dnspod/fixaddr.h"
#include "lib/nat/mapping.h"
#include "peer/config.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/session.qpb.h"
#include "stun/client.h"
#include "utils/addr.h"
#include "utils/memory.h"

namespace quillora::device {

namespace {

// One setting for the whole process, read once per discovery: a change acts from the next
// NetworkDiscovery on and does not withdraw a mapping already requested.
std::atomic<bool> map_shared_port{kDefaultMapSharedPort};

// The number after the last ":" of text; nullopt when there is no ":" or
// the rest is no number.
std::optional<int> PortAfterColon(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view p = text.substr(colon + 1);
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole rest must be a number: "host:80a" stops at the "a" and is refused, as are "host:"
  // and a value too big for int. The port range is not checked here.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return v;
}

// host:port as the local TCP address to map: an IP, or none for an empty
// host.
base::Result<nat::IP> LocalTcpIP(const std::string& host, int port) {
  if (port < 0 || port > 65535) return base::Fail("address " + host + ":" + std::to_string(port) + ": invalid port");
  if (host.empty()) return nat::IP();
  // Only a literal IP passes; a host name is not resolved here and fails.
  if (auto ip = nat::IP::Parse(host)) return *ip;
  return base::Fail("lookup " + host + ": no such host");
}

}  // namespace

AcceptingAddrs AcceptingLocalAddrs(std::string_view host, std::string_view outbound_v4, std::string_view outbound_v6) {
  // Handled before parsing, because the name is no IP and would otherwise count as all addresses.
  if (host == "localhost") return {"127.0.0.1", "", false};
  auto ip = host.empty() ? std::nullopt : nat::IP::Parse(host);
  if (!ip || (ip->IsUnspecified() && !ip->To4())) {
    return {std::string(outbound_v4), std::string(outbound_v6), true};
  }
  // Only the IPv4 form gets here, as "::" has already returned above.
  if (ip->IsUnspecified()) return {std::string(outbound_v4), "", false};
  if (ip->To4()) return {ip->String(), "", false};
  return {"", ip->String(), false};
}

bool MapSharedPort() { return map_shared_port.load(); }
void SetMapSharedPort(bool on) { map_shared_port.store(on); }

ExternalChoice ChooseExternalAddr(const std::vector<nat::Address>& addrs, std::string_view external_ipv4,
                                  std::string_view current) {
  std::string matching, candidate;
  for (const auto& a : addrs) {
    std::string ip = a.ip.String();
    // A match ends the search, so entries after it are not looked at, but a public candidate found
    // before it is kept.
    if (!external_ipv4.empty() && ip == external_ipv4) {
      matching = a.String();
      break;
    }
    // An address without an IP prints as 0.0.0.0.
    bool unspecified4 = a.ip.Empty() || (a.ip.To4() && a.ip.IsUnspecified());
    // Each later public address replaces the earlier one, so the last one wins.
    if (!unspecified4 && !utils::IsPrivateIP(ip)) candidate = a.String();
  }
  // A match equal to current gives way to a different candidate. With external host A, current
  // A:5000 and the list B:4000, A:5000, where B is public, the result is B:4000 with changed set.
  if (!matching.empty() && matching != current) return {matching, true};
  if (!candidate.empty() && candidate != current) return {candidate, true};
  return {matching, false};
}

// app, mu and closed are kept by reference and must outlive this object and its running tasks.
NetFacts::NetFacts(app::api::App& app, sync::RWMutex& mu, const base::StopSignal& closed, GoFunc go)
    : app_(app), mu_(mu), closed_(closed), go_(std::move(go)) {}

void NetFacts::RefreshNetInfo() {
  auto v4 = utils::GetOutboundIP();
  const std::string& netbios = app_.GetStaticInfo().NetbiosIntr;
  if (!netbios.empty()) {
    auto ifip = utils::GetInterfaceIpv4Addr(netbios);
    // The configured interface's address replaces the outbound one only if it parses as an IP; a
    // failed lookup keeps the outbound one.
    if (ifip && nat::IP::Parse(*ifip) && (!v4 || *ifip != *v4)) v4 = *ifip;
  }
  int port = PortAfterColon(app_.ApiAddr()).value_or(0);
  auto v6 = utils::GetOutboudIPV6();
  // Peers dial what is reported: only addresses the listener takes.
  AcceptingAddrs acc = AcceptingLocalAddrs(listenHost(), v4 ? *v4 : "", v6 ? *v6 : "");
  sync::WriteLock lk(mu_);
  // For a listener on all addresses, an empty result means the probe found nothing, so the last
  // known address stays. Otherwise the empty value is stored: a listener on a single IPv6 address
  // clears the IPv4 one.
  if (!acc.ipv4.empty() || !acc.all) localIpv4_ = acc.ipv4;
  if (!acc.ipv6.empty() || !acc.all) {
    localIpv6_ = acc.ipv6.empty() ? "" : "[" + acc.ipv6 + "]";
    // Reachability was confirmed for an earlier address, so it must be proved again by the next
    // NetworkDiscovery.
    externalIpv6Port_ = 0;
  }
  localPort_ = port;
}

std::string NetFacts::listenHost() const {
  auto hp = base::SplitHostPort(app_.ApiAddr());
  return hp ? hp->first : std::string();
}

// The outbound addresses can be left empty because they do not influence the flag.
bool NetFacts::listensOnAll() const { return AcceptingLocalAddrs(listenHost(), "", "").all; }

std::string NetFacts::acceptingIpv4() const {
  auto out = utils::GetOutboundIP();
  return AcceptingLocalAddrs(listenHost(), out ? *out : "", "").ipv4;
}

void NetFacts::SetExternalIpv4(std::string_view host) {
  sync::WriteLock lk(mu_);
  externalIpv4_ = std::string(host);
}

base::Status NetFacts::GetLocalNetInfo(sdkbase::message::NetInfo& info) {
  {
    sync::ReadLock lk(mu_);
    info.LocalIpv4 = localIpv4_;
    info.LocalPort = localPort_;
    info.ExternalIpv4 = externalIpv4_;
    info.ExternalIpv4Port = externalIpv4Port_;
    // The local IPv6 address doubles as the external one; port 0 beside it means that reachability
    // is not confirmed.
    info.ExternalIpv6 = localIpv6_;
    info.ExternalIpv6Port = externalIpv6Port_;
    info.UdpNatType = natType_;
    info.UdpIp = udpIp_;
    info.UdpPort = localPort_;
  }
  // Probed after the lock is released, and used for this answer only, without being stored.
  if (info.LocalIpv4.empty()) info.LocalIpv4 = acceptingIpv4();
  info.Version = std::string(app::api::kVersion);
  info.MemoryTotal = utils::SysMemoryTotal;
  return base::Ok();
}

// Success means that the tasks were handed over, not that an external address is confirmed.
base::Status NetFacts::NetworkDiscovery(const std::shared_ptr<NetFacts>& self) {
  std::string v4, v6, external;
  int port = 0;
  {
    sync::ReadLock lk(mu_);
    v4 = localIpv4_;
    v6 = localIpv6_;
    external = externalIpv4_;
    port = localPort_;
  }
  if (v4.empty()) {
    if (std::string ip = acceptingIpv4(); !ip.empty()) {
      v4 = ip;
      sync::WriteLock lk(mu_);
      localIpv4_ = v4;
    }
  }
  if (v6.empty() && listensOnAll()) {
    if (auto ip = utils::GetOutboudIPV6()) {
      v6 = "[" + *ip + "]";
      sync::WriteLock lk(mu_);
      localIpv6_ = v6;
      externalIpv6Port_ = 0;
    }
  }
  const std::string port_text = std::to_string(port);

  // The external host and the address the cloud is asked about.
  std::string target;
  std::string configured = app_.ExternalAddr();
  if (!configured.empty()) {
    // A configured host without a port gets the local one: "myhost" with port 8080 becomes
    // "myhost:8080".
    if (configured.find(':') == std::string::npos) configured += ":" + port_text;
    SetExternalIpv4(std::string_view(configured).substr(0, configured.rfind(':')));
    target = configured;
  } else {
    // If the echo fails, the last known external host is used; if that is empty too, the target is
    // just ":" and the port.
    std::string host = external;
    if (std::string echoed = utils::GetDDNSIP(app_.GetHttpClient()); !echoed.empty()) {
      SetExternalIpv4(echoed);
      host = echoed;
    }
    target = host + ":" + port_text;
  }

  // IPv6: reachable at the local port when the echo sees the same address.
  if (!v6.empty()) {
    auto seen = utils::GetDDNSIPV6(v6 + ":" + port_text);
    if (seen && *seen == v6) {
      sync::WriteLock lk(mu_);
      // The echo ran unlocked, so the address may have been replaced meanwhile; the port counts
      // only for the address that was tested.
      if (localIpv6_ == v6) externalIpv6Port_ = port;
    }
  }

  auto local = LocalTcpIP(v4, port);
  // Failing here comes before the mapping request and both tasks, so none of them starts.
  if (!local) return base::Fail(local.error());

  if (configured.empty() && MapSharedPort()) {
    // The callback can outlast the service, so it holds no ownership and does nothing once the
    // facts are gone.
    std::weak_ptr<NetFacts> weak = self;
    app_.OnMapping("TCP", *local, port,
                   [weak](const nat::MappingPtr& m, const std::vector<nat::Address>&, const std::vector<nat::Address>&) {
                     auto facts = weak.lock();
                     if (!facts || !m || facts->app_.DieChannel()->Closed()) return;
                     facts->changeExternalAddr(m->ExternalAddresses());
                   });
  }

  // Task A: the cloud checks the external address. A confirmed address
  // counts with the port the cloud reached, which is the configured one
  // when an external address is configured.
  (void)go_([this, target] {
    if (auto s = checkExternalTcpAddr(target); !s) {
      Log().Debugln("check external addr=", target, "err=", s.error().Text());
      return;
    }
    auto p = PortAfterColon(target);
    if (!p || *p <= 0 || *p > 65535) return;
    sync::WriteLock lk(mu_);
    externalIpv4Port_ = *p;
  });
  // Task B: the NAT type.
  (void)go_([this] { detectNatType(); });
  return base::Ok();
}

void NetFacts::detectNatType() {
  try {
    auto sock = base::ListenPacket("udp", "0.0.0.0:0");
    if (!sock) return;
    base::PacketConnPtr raw = *sock;
    // The service's end ends the detection at once.
    uint64_t watch = closed_.OnClose([raw] { (void)raw->Close(); });
    std::shared_ptr<peer::Config> cfg = app_.PeerConfig();
    peer::Config c = cfg ? *cfg : peer::Config{};
    auto client = stun::NewClientWithConnection(conn::NewAESStunConn(raw));
    client->SetServerAddr(dnspod::FixAddr(c.StunServer));
    client->Log().debug = c.Verbose;
    stun::Discovery d = client->Discover();
    closed_.RemoveOnClose(watch);
    (void)raw->Close();
    // A failed detection leaves the previous type and address in place.
    if (d.err || !d.host) {
      Log().Warnln("discovery nat type failed", d.err ? d.err->Text() : std::string("<nil>"));
      return;
    }
    {
      sync::WriteLock lk(mu_);
      natType_ = d.type;
      udpIp_ = d.host->ip;
    }
    Log().Debugln("discovery nat type=", stun::NATTypeText(d.type), "udpIP=", d.host->ip);
  } catch (const std::exception& e) {
    Log().Warnln("recovery from network discover err=", e.what());
  } catch (...) {
    Log().Warnln("recovery from network discover err=", "unknown");
  }
}

void NetFacts::changeExternalAddr(const std::vector<nat::Address>& addrs) {
  std::string external;
  int external_port = 0;
  {
    sync::ReadLock lk(mu_);
    external = externalIpv4_;
    external_port = externalIpv4Port_;
  }
  std::string current;
  // Without a confirmed port there is no current address. It is printed by the same String() as
  // the candidates, so the two compare as text.
  if (external_port > 0) {
    if (auto ip = nat::IP::Parse(external)) current = nat::Address{*ip, external_port}.String();
  }
  ExternalChoice choice = ChooseExternalAddr(addrs, external, current);
  (void)go_([this, choice] {
    int port = 0;
    // An address with nothing after a ":" keeps port 0; a port that is no number ends the task
    // before the cloud is asked.
    if (choice.addr.find(':') != std::string::npos && !choice.addr.ends_with(':')) {
      auto p = PortAfterColon(choice.addr);
      if (!p) return;
      port = *p;
    }
    if (auto s = checkExternalTcpAddr(choice.addr); !s) {
      Log().Debugln("check upnp addr=", choice.addr, "err=", s.error().Text());
      return;
    }
    {
      sync::WriteLock lk(mu_);
      externalIpv4Port_ = port;
    }
    Log().Debugln("using upnp public addr=", choice.addr, "doUpdate=", choice.changed);
  });
}

base::Status NetFacts::checkExternalTcpAddr(std::string_view addr) {
  msg::Message m = msg::PrepareMessage(app_.GetVersion(), "/device/checkAddr", "POST", "");
  msg::CheckExternalAddr req;
  req.DeviceId = app_.DeviceId();
  req.NewAddr = std::string(addr);
  // The answer is read into the same record.
  if (auto s = app_.TlsRequest(m, req, &req); !s) return s;
  // Two failures are told apart: a request that did not get through returns its own error, a
  // refusal returns the cloud's status text.
  if (req.Status != "OK") return base::Fail(req.Status);
  return base::Ok();
}

// --- the device service's slots of the network facts

void deviceService::RefreshNetInfo() { net_.RefreshNetInfo(); }
// The service must already be owned by a shared_ptr, or shared_from_this throws. The alias shares
// its count, so the callback's weak pointer expires with the service.
base::Status deviceService::NetworkDiscovery() {
  // The alias keeps the whole service alive while a mapping callback runs.
  return net_.NetworkDiscovery(std::shared_ptr<NetFacts>(shared_from_this(), &net_));
}
void deviceService::SetExternalIpv4(std::string_view host) { net_.SetExternalIpv4(host); }
base::Status deviceService::GetLocalNetInfo(msg::NetInfo& info) { return net_.GetLocalNetInfo(info); }

}  // namespace quillora::device
