/*
 * Converts the forwarder configuration to and from YAML and rebuilds its host and LAN lists from
 * what other devices offer. ToYaml and FromYaml must agree on key names, and a value left out on
 * writing comes back as the field's initial value. The host path turns labels into private names,
 * then gives each host a tunnel address, reusing the earlier one for a known name. The LAN path
 * refuses networks that would collide with local, tunnel or system routes. Failures come back as
 * results, with YAML exceptions caught inside.
 */
#include "fproxy/config.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>

#include "router/router.h"

namespace quillora::fproxy {

// Returned when a new host's name equals that of a kept Samba entry or of an earlier host in the
// same list. Like the getters below, it hands out one object built on first use, so it doesn't
// depend on static initialization order.
const base::Error& ErrHostnameConflict() {
  static const base::Error e("hostnanme conflict");
  return e;
}
const base::Error& ErrIpFull() {
  static const base::Error e("ip full");
  return e;
}
const base::Error& ErrSysRouteConflict() {
  static const base::Error e("conflict with system routers");
  return e;
}
const base::Error& ErrInvalidHostName() {
  static const base::Error e("invalid host name");
  return e;
}
const base::Error& ErrLanNotAllowed() {
  static const base::Error e("lan not allowed");
  return e;
}

// --- YAML

namespace {

// Double quotes keep the value a string: a bare null or an empty value would read back as a YAML
// null, which Get treats as absent. With omit set, an empty text leaves out the key altogether.
void PutText(YAML::Emitter& out, const char* key, const std::string& v, bool omit) {
  if (omit && v.empty()) return;
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
}
// Zero stands for "not set" and is left out of the file.
void PutInt(YAML::Emitter& out, const char* key, int64_t v) {
  if (v == 0) return;
  out << YAML::Key << key << YAML::Value << v;
}

// Reads one scalar into out. A missing or null key leaves out as it was, so the record's initial
// value serves as the default; a list or mapping, or text that doesn't convert to T, is an error
// naming the key.
template <typename T>
base::Status Get(const YAML::Node& n, const char* key, T& out) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return base::Ok();
  if (!v.IsScalar()) return base::Fail(std::string("forwarder file: ") + key + " is not a value");
  try {
    out = v.as<T>();
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("forwarder file: ") + key + ": " + e.what());
  }
  return base::Ok();
}

// Appends one record per list entry, filled by the callback one. Each starts from a default T, so
// missing keys keep their defaults. The first bad entry ends the read, with the earlier ones
// already in out.
template <typename T, typename Fn>
base::Status GetList(const YAML::Node& n, const char* key, std::vector<T>& out, Fn one) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return base::Ok();
  if (!v.IsSequence()) return base::Fail(std::string("forwarder file: ") + key + " is not a list");
  for (const YAML::Node& item : v) {
    if (!item.IsMap()) return base::Fail(std::string("forwarder file: an entry of ") + key + " is not a mapping");
    T rec;
    if (auto s = one(item, rec); !s) return s;
    out.push_back(std::move(rec));
  }
  return base::Ok();
}

}  // namespace

std::string ToYaml(const FProxyJson& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  if (cfg.TunEnable) out << YAML::Key << "tunEnable" << YAML::Value << true;
  if (!cfg.Lans.empty()) {
    out << YAML::Key << "lans" << YAML::Value << YAML::BeginSeq;
    for (const FProxyLan& l : cfg.Lans) {
      out << YAML::BeginMap;
      PutText(out, "remoteLan", l.RemoteLan, true);
      PutText(out, "remoteId", l.RemoteId, true);
      if (l.Disabled) out << YAML::Key << "disabled" << YAML::Value << true;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!cfg.Hosts.empty()) {
    out << YAML::Key << "hosts" << YAML::Value << YAML::BeginSeq;
    for (const FProxyHost& h : cfg.Hosts) {
      out << YAML::BeginMap;
      // These four keys are written even when empty, unlike name, so a host entry shows its main
      // fields in any case.
      PutText(out, "tunIp", h.TunIp, false);
      PutText(out, "remoteIp", h.RemoteIp, false);
      PutText(out, "remoteId", h.RemoteId, false);
      PutText(out, "host", h.Host, false);
      PutText(out, "name", h.Name, true);
      PutInt(out, "sambaPort445", h.SambaPort445);
      PutInt(out, "sambaPort139", h.SambaPort139);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!cfg.Forwards.empty()) {
    out << YAML::Key << "forwards" << YAML::Value << YAML::BeginSeq;
    for (const FProxyInfo& f : cfg.Forwards) {
      out << YAML::BeginMap;
      PutText(out, "protocol", f.Protocol, true);
      PutText(out, "localAddr", f.LocalAddr, false);
      PutText(out, "remoteAddr", f.RemoteAddr, false);
      PutText(out, "remoteId", f.RemoteId, false);
      PutText(out, "shareKey", f.ShareKey, true);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  if (text == "{}") return "{}\n";
  return text + "\n";
}

// Empty or null text gives a default configuration, while any other non-mapping is an error. Keys
// not read here are ignored. The result is built in a local, so a failure hands out nothing
// half-read.
base::Result<FProxyJson> FromYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("forwarder file: ") + e.what());
  }
  FProxyJson cfg;
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap()) return base::Fail("forwarder file: not a mapping");
  if (auto s = Get(root, "tunEnable", cfg.TunEnable); !s) return base::Fail(s.error());
  auto lans = GetList(root, "lans", cfg.Lans, [](const YAML::Node& n, FProxyLan& l) -> base::Status {
    if (auto s = Get(n, "remoteLan", l.RemoteLan); !s) return s;
    if (auto s = Get(n, "remoteId", l.RemoteId); !s) return s;
    return Get(n, "disabled", l.Disabled);
  });
  if (!lans) return base::Fail(lans.error());
  auto hosts = GetList(root, "hosts", cfg.Hosts, [](const YAML::Node& n, FProxyHost& h) -> base::Status {
    // Pairing each key with a field pointer works because all five fields have the same type; the
    // ports differ and are read separately below.
    for (auto [key, field] : std::array{std::pair{"tunIp", &h.TunIp}, std::pair{"remoteIp", &h.RemoteIp},
                                        std::pair{"remoteId", &h.RemoteId}, std::pair{"host", &h.Host},
                                        std::pair{"name", &h.Name}}) {
      if (auto s = Get(n, key, *field); !s) return s;
    }
    if (auto s = Get(n, "sambaPort445", h.SambaPort445); !s) return s;
    return Get(n, "sambaPort139", h.SambaPort139);
  });
  if (!hosts) return base::Fail(hosts.error());
  auto fwds = GetList(root, "forwards", cfg.Forwards, [](const YAML::Node& n, FProxyInfo& f) -> base::Status {
    for (auto [key, field] : std::array{std::pair{"protocol", &f.Protocol}, std::pair{"localAddr", &f.LocalAddr},
                                        std::pair{"remoteAddr", &f.RemoteAddr}, std::pair{"remoteId", &f.RemoteId},
                                        std::pair{"shareKey", &f.ShareKey}}) {
      if (auto s = Get(n, key, *field); !s) return s;
    }
    return base::Ok();
  });
  if (!fwds) return base::Fail(fwds.error());
  return cfg;
}

// --- editing

namespace {

std::string DottedIp(uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) +
         "." + std::to_string(n & 0xff);
}

}  // namespace

// Lowercases the label, turns each byte outside a-z, 0-9, "_" and "-" into a dash, trims dashes at
// both ends and appends the domain. "My NAS!" becomes "my-nas-" and then "my-nas". A multi-byte
// character yields one dash per byte. Distinct labels can give the same name, which
// UpdateConfigByProxyHosts reports as a conflict.
base::Result<std::string> PrivateHostName(std::string_view label, std::string_view domain) {
  std::string name;
  name.reserve(label.size());
  // The unsigned type matters: tolower is undefined for negative values other than EOF, which a
  // signed char can hold.
  for (unsigned char c : label) {
    c = static_cast<unsigned char>(std::tolower(c));
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    name.push_back(ok ? static_cast<char>(c) : '-');
  }
  size_t first = name.find_first_not_of('-');
  // Nothing but dashes is left, or the label was empty.
  if (first == std::string::npos) return base::Fail(ErrInvalidHostName());
  size_t last = name.find_last_not_of('-');
  name = name.substr(first, last - first + 1);
  return name + "." + std::string(domain);
}

// Returns the lowest free address in [first, end), or 0 when there is none.
uint32_t getNextDeviceIp(const std::map<std::string, FProxyHost>& used, uint32_t first, uint32_t end) {
  for (uint32_t n = first; n < end; ++n) {
    if (!used.contains(DottedIp(n))) return n;
  }
  return 0;
}

// Builds all entries before touching cfg, so an invalid name leaves the configuration as it was.
// TunIp stays empty here and is filled in by UpdateConfigByProxyHosts, which is told to keep the
// Samba entries.
base::Status UpdateConfigByHosts(FProxyJson& cfg, const std::vector<InterConnectionHost>& hosts,
                                 std::string_view domain) {
  std::vector<FProxyHost> entries;
  entries.reserve(hosts.size());
  for (const InterConnectionHost& h : hosts) {
    auto name = PrivateHostName(h.PrivateHost, domain);
    if (!name) return base::Fail(name.error());
    FProxyHost e;
    e.Host = std::move(*name);
    e.RemoteIp = h.DeviceIP;
    e.RemoteId = h.RelativeDeviceID;
    e.Name = h.Hostname;
    entries.push_back(std::move(e));
  }
  return UpdateConfigByProxyHosts(cfg, std::move(entries), true);
}

// Replaces the host list. Kept Samba entries come first, then the new hosts in their given order.
// On an error, cfg.Hosts holds only the entries rebuilt so far.
base::Status UpdateConfigByProxyHosts(FProxyJson& cfg, std::vector<FProxyHost> hosts, bool keepSamba) {
  std::vector<FProxyHost> old = std::move(cfg.Hosts);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  cfg.Hosts.clear();
  std::map<std::string, FProxyHost> oldNames, usedIps, takenNames;
  for (const FProxyHost& h : old) {
    // Without both an address and a name an old entry has nothing to pass on, and it is dropped
    // even if it is a Samba one.
    if (h.TunIp.empty() || h.Host.empty()) continue;
    oldNames[h.Host] = h;
    // Every old address counts as used, even when its host is not in the new list, so a newcomer
    // in this call can't inherit the address of a host that just went away.
    usedIps[h.TunIp] = h;
    if (keepSamba && h.IsSamba()) {
      takenNames[h.Host] = h;
      cfg.Hosts.push_back(h);
    }
  }
  uint32_t cursor = kFirstDeviceIp;
  for (FProxyHost& h : hosts) {
    if (takenNames.contains(h.Host)) return base::Fail(ErrHostnameConflict());
    if (auto it = oldNames.find(h.Host); it != oldNames.end()) {
      // The name decides: a host that was listed before keeps its address, and any TunIp in the
      // incoming entry is overwritten.
      h.TunIp = it->second.TunIp;
    } else {
      // The search starts one past the cursor, so kFirstDeviceIp itself is not assigned. If
      // first+1 is in use, the first new host gets first+2 and the next search begins at first+3.
      uint32_t n = getNextDeviceIp(usedIps, cursor + 1, kEndDeviceIp);
      if (n == 0) return base::Fail(ErrIpFull());
      cursor = n;
      h.TunIp = DottedIp(n);
    }
    takenNames[h.Host] = h;
    usedIps[h.TunIp] = h;
    cfg.Hosts.push_back(std::move(h));
  }
  return base::Ok();
}

namespace {

// Meant for literals known to parse, as the parse result is used without a check.
std::vector<IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<IPNet> v;
  for (const char* c : cidrs) v.push_back(*IPNet::Parse(c));
  return v;
}

// A remote LAN may not touch these: they lead back to this computer.
const std::vector<IPNet>& LocalOnlyNets() {
  static const std::vector<IPNet> nets = Nets({"127.0.0.0/8", "224.0.0.0/4", "169.254.0.0/16", "::1/128", "ff00::/8",
                                               "fe80::/10"});
  return nets;
}
// Nor lie inside the link service's own ranges (a wider LAN around them is
// routed less specifically, so they stay the service's).
const std::vector<IPNet>& TunnelNets() {
  static const std::vector<IPNet> nets = Nets({"10.254.0.0/16", "10.255.0.0/16"});
  return nets;
}

// Converts through text, since the router has its own network type. Routes that don't parse are
// left out of the comparison.
std::vector<IPNet> SystemRoutes() {
  std::vector<IPNet> out;
  for (const router::IPNet& r : router::GetSysRouters()) {
    if (auto n = IPNet::Parse(r.String())) out.push_back(*n);
  }
  return out;
}

}  // namespace

// Replaces the LAN list, stopping at the first refused network with the ones before it already
// stored. The routes function replaces the system's table when given; either way the table is read
// once for the whole list.
base::Status UpdateConfigByLans(FProxyJson& cfg, const std::vector<InterConnectionLan>& lans, const RoutesFunc& routes) {
  cfg.Lans.clear();
  std::vector<IPNet> table = routes ? routes() : SystemRoutes();
  for (const InterConnectionLan& l : lans) {
    auto net = IPNet::Parse(l.Cidr);
    if (!net) return base::Fail(net.error());
    if (net->Prefix == 0) return base::Fail(ErrLanNotAllowed());
    for (const IPNet& f : LocalOnlyNets()) {
      if (net->Overlaps(f)) return base::Fail(ErrLanNotAllowed());
    }
    for (const IPNet& f : TunnelNets()) {
      if (f.Contains(net->IP) && f.Prefix <= net->Prefix) return base::Fail(ErrLanNotAllowed());
    }
    // A disabled LAN may coincide with a system route, but the range checks above apply to it too.
    if (!l.Disabled) {
      for (const IPNet& r : table) {
        // The route holds the whole network: its prefix is not longer and it
        // holds the network's base address.
        if (r.IP.Size() == net->IP.Size() && r.Prefix <= net->Prefix && r.Contains(net->IP)) {
          return base::Fail(ErrSysRouteConflict());
        }
      }
    }
    cfg.Lans.push_back(FProxyLan{net->String(), l.RelativeDeviceID, l.Disabled});
  }
  return base::Ok();
}

}  // namespace quillora::fproxy
