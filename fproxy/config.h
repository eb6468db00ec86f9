// The forwarder configuration: whether the link service is wanted, the
// remote LANs routed into it, the virtual hosts of the private lookup
// domain and the local port forwards; its JSON and YAML forms, and the
// editing functions that turn the web page's entries into it.
//
// The LAN network's key differs between the forms: "remoteAddr" in JSON,
// "remoteLan" in YAML (the file "forwarder.yaml").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fproxy/ipnet.h"
#include "lib/base/error.h"
#include "lib/base/jsonrec.h"

namespace quillora::fproxy {

struct FProxyLan {
  std::string RemoteLan;  // CIDR text, canonical
  std::string RemoteId;
  bool Disabled = false;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("remoteAddr", &FProxyLan::RemoteLan, base::kOmitEmpty),
                      base::JsonField("remoteId", &FProxyLan::RemoteId, base::kOmitEmpty),
                      base::JsonField("disabled", &FProxyLan::Disabled, base::kOmitEmpty));
  }
  bool operator==(const FProxyLan&) const = default;
};

struct FProxyHost {
  std::string TunIp;     // virtual address in 10.255.0.0/16
  std::string RemoteIp;  // the host's address as seen from the remote device
  std::string RemoteId;  // the device that reaches it
  std::string Host;      // full name under the private lookup domain
  std::string Name;      // display name
  int64_t SambaPort445 = 0;
  int64_t SambaPort139 = 0;
  static constexpr auto JsonFields() {
    namespace b = base;
    return std::tuple(b::JsonField("tunIp", &FProxyHost::TunIp), b::JsonField("remoteIp", &FProxyHost::RemoteIp),
                      b::JsonField("remoteId", &FProxyHost::RemoteId), b::JsonField("host", &FProxyHost::Host),
                      b::JsonField("name", &FProxyHost::Name, b::kOmitEmpty),
                      b::JsonField("sambaPort445", &FProxyHost::SambaPort445, b::kOmitEmpty),
                      b::JsonField("sambaPort139", &FProxyHost::SambaPort139, b::kOmitEmpty));
  }
  // An entry the shell made for an SMB server of another device.
  bool IsSamba() const { return SambaPort445 > 0 || SambaPort139 > 0; }
  bool operator==(const FProxyHost&) const = default;
};

struct FProxyInfo {
  std::string Protocol;  // not consulted: every forward is TCP
  std::string LocalAddr;
  std::string RemoteAddr;
  std::string RemoteId;
  std::string ShareKey;
  static constexpr auto JsonFields() {
    namespace b = base;
    return std::tuple(b::JsonField("protocol", &FProxyInfo::Protocol, b::kOmitEmpty),
                      b::JsonField("localAddr", &FProxyInfo::LocalAddr), b::JsonField("remoteAddr", &FProxyInfo::RemoteAddr),
                      b::JsonField("remoteId", &FProxyInfo::RemoteId),
                      b::JsonField("shareKey", &FProxyInfo::ShareKey, b::kOmitEmpty));
  }
  bool operator==(const FProxyInfo&) const = default;
};

struct FProxyJson {
  bool TunEnable = false;
  std::vector<FProxyLan> Lans;
  std::vector<FProxyHost> Hosts;
  std::vector<FProxyInfo> Forwards;
  static constexpr auto JsonFields() {
    namespace b = base;
    return std::tuple(b::JsonField("tunEnable", &FProxyJson::TunEnable, b::kOmitEmpty),
                      b::JsonField("lans", &FProxyJson::Lans, b::kOmitEmpty),
                      b::JsonField("hosts", &FProxyJson::Hosts, b::kOmitEmpty),
                      b::JsonField("forwards", &FProxyJson::Forwards, b::kOmitEmpty));
  }
  bool operator==(const FProxyJson&) const = default;
};

// The YAML form (keys as in JSON but "remoteLan" for a LAN's network).
std::string ToYaml(const FProxyJson& cfg);
// Unknown keys are ignored; a text that is no YAML mapping (an empty text
// is the empty record) or a value of the wrong kind fails.
base::Result<FProxyJson> FromYaml(std::string_view text);

// Entries of the web page.
struct InterConnectionHost {
  std::string DeviceIP;
  std::string Hostname;
  std::string PrivateHost;
  std::string PrivateIP;
  std::string RelativeDeviceID;
  static constexpr auto JsonFields() {
    namespace b = base;
    return std::tuple(b::JsonField("deviceIp", &InterConnectionHost::DeviceIP, b::kOmitEmpty),
                      b::JsonField("hostname", &InterConnectionHost::Hostname, b::kOmitEmpty),
                      b::JsonField("privateHost", &InterConnectionHost::PrivateHost, b::kOmitEmpty),
                      b::JsonField("privateIp", &InterConnectionHost::PrivateIP, b::kOmitEmpty),
                      b::JsonField("relativeDeviceId", &InterConnectionHost::RelativeDeviceID, b::kOmitEmpty));
  }
};

struct InterConnectionLan {
  std::string Cidr;
  bool Disabled = false;
  std::string RelativeDeviceID;
  static constexpr auto JsonFields() {
    namespace b = base;
    return std::tuple(b::JsonField("cidr", &InterConnectionLan::Cidr, b::kOmitEmpty),
                      b::JsonField("disabled", &InterConnectionLan::Disabled, b::kOmitEmpty),
                      b::JsonField("relativeDeviceId", &InterConnectionLan::RelativeDeviceID, b::kOmitEmpty));
  }
};

// The first address handed out is one above kFirstDeviceIp; kEndDeviceIp
// itself is never handed out.
inline constexpr uint32_t kFirstDeviceIp = (10u << 24) | (255u << 16) | 10u;       // 10.255.0.10
inline constexpr uint32_t kEndDeviceIp = (10u << 24) | (255u << 16) | (255u << 8) | 254u;  // 10.255.255.254

const base::Error& ErrHostnameConflict();  // "hostnanme conflict"
const base::Error& ErrIpFull();            // "ip full"
const base::Error& ErrSysRouteConflict();  // "conflict with system routers"
const base::Error& ErrInvalidHostName();   // "invalid host name"
const base::Error& ErrLanNotAllowed();     // "lan not allowed"

// A web page's host label as a name under the private lookup domain: lower
// case, every character outside a-z, 0-9, "_" and "-" made "-", leading and
// trailing "-" dropped; "invalid host name" when nothing is left.
base::Result<std::string> PrivateHostName(std::string_view label, std::string_view domain);

// Replaces the ordinary host entries of cfg by the given ones (names under
// `domain`), keeping its SMB host entries. On an error cfg may be partly
// rebuilt; callers then discard it.
base::Status UpdateConfigByHosts(FProxyJson& cfg, const std::vector<InterConnectionHost>& hosts,
                                 std::string_view domain);
// Rebuilds the host list of cfg from `hosts`, allocating virtual addresses
// (a name already listed keeps its address).
base::Status UpdateConfigByProxyHosts(FProxyJson& cfg, std::vector<FProxyHost> hosts, bool keepSamba);
// The lowest number from first upwards and below end whose dotted text is
// not in used; 0 when there is none.
uint32_t getNextDeviceIp(const std::map<std::string, FProxyHost>& used, uint32_t first, uint32_t end);

// The system's routed networks (the link service's own interface left out).
using RoutesFunc = std::function<std::vector<IPNet>()>;
// Replaces the LAN list of cfg. A LAN that could only lead back here or
// into the tunnel (prefix 0, loopback, multicast, link-local, 10.254.0.0/16,
// 10.255.0.0/16) fails with "lan not allowed"; an enabled LAN inside a
// routed network with "conflict with system routers". `routes` defaults to
// the system's table.
base::Status UpdateConfigByLans(FProxyJson& cfg, const std::vector<InterConnectionLan>& lans,
                                const RoutesFunc& routes = nullptr);

}  // namespace quillora::fproxy
