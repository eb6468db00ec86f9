/*
 * Brings the routes of the tunnel device in line with a list of wanted networks. Texts are parsed
 * into masked networks and turned back into one canonical key, so that wanted entries and system
 * routes can be compared as strings. UpdateRoute reads the routing table first, sorts it into
 * routes on the device and routes elsewhere, then deletes what is no longer wanted before adding
 * what is absent. A failed single add or delete is logged and doesn't stop the rest.
 */
#include "parvane/runner/route.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <thread>

#include "lib/logger/logger.h"
#include "parvane/runner/log.h"
#include "platform/netconf/netconf.h"
#include "sysrouter/sysrouter.h"

namespace parvane::runner {

namespace base = quillora::base;

namespace {

// A network: 4 or 16 address bytes with the host part cleared.
struct Net {
  std::array<uint8_t, 16> addr{};
  int len = 4;  // address bytes
  int bits = 0;
};

// Needs an explicit prefix length of one to three digits; the digit check also keeps std::stoi
// from throwing. A length beyond the address size, such as /33 for IPv4, gives nullopt.
std::optional<Net> ParseNet(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  Net n;
  if (::inet_pton(AF_INET, host.c_str(), n.addr.data()) == 1) {
    n.len = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), n.addr.data()) == 1) {
    n.len = 16;
  } else {
    return std::nullopt;
  }
  n.bits = std::stoi(std::string(bits));
  if (n.bits > n.len * 8) return std::nullopt;
  for (int i = 0; i < n.len; ++i) {
    int keep = std::clamp(n.bits - i * 8, 0, 8);
    n.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

std::string Key(const Net& n) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(n.len == 4 ? AF_INET : AF_INET6, n.addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(n.bits);
}

// Whether a and b share an address: the shorter prefix holds the other's
// network address.
bool Overlap(const Net& a, const Net& b) {
  if (a.len != b.len) return false;
  int bits = std::min(a.bits, b.bits);
  for (int i = 0; i < a.len && bits > 0; ++i, bits -= 8) {
    uint8_t mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a.addr[i] & mask) != (b.addr[i] & mask)) return false;
  }
  return true;
}

// Why a wanted network is refused, or "".
std::string Refusal(const Net& n) {
  if (n.bits == 0) return "prefix length 0";
  static const std::pair<const char*, const char*> kReserved[] = {
      {"127.0.0.0/8", "loopback"}, {"224.0.0.0/4", "multicast"}, {"169.254.0.0/16", "link-local"},
      {"::1/128", "loopback"},     {"ff00::/8", "multicast"},    {"fe80::/10", "link-local"},
  };
  for (const auto& [cidr, what] : kReserved) {
    if (Overlap(n, *ParseNet(cidr))) return std::string("holds ") + what + " addresses";
  }
  return "";
}

int PrefixOf(const quillora::sysrouter::IPv4& mask) {
  uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
  int bits = __builtin_popcount(m);
  uint32_t canonical = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return m == canonical ? bits : 0;
}

}  // namespace

std::vector<std::string> WantedNetworks(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto n = ParseNet(t);
    if (!n) continue;
    if (auto why = Refusal(*n); !why.empty()) {
      L().Warnln("remote lan refused:", t, why);
      continue;
    }
    std::string k = Key(*n);
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
  }
  return out;
}

base::Result<std::pair<int, std::string>> getLocalIP(std::string_view dev) {
  return quillora::platform::netconf::InterfaceIPv4(dev);
}

base::Status routeContext::routeAdd(const std::string& key) const {
  auto n = ParseNet(key);
  if (!n || n->len != 4) return base::Fail("route add -net " + key + ": not an IPv4 network");
  // The address isn't passed on; it only shows that the tunnel has one before a route is pointed
  // at it.
  if (ip.empty()) return base::Fail("route add -net " + key + ": no tunnel address");
  return quillora::platform::netconf::AddRoute(key, dev);
}

base::Status routeContext::routeDel(const std::string& key) const {
  return quillora::platform::netconf::DeleteRoute(key, index);
}

base::Status UpdateRoute(const std::vector<std::string>& lans, std::string_view dev) {
  auto routes = quillora::sysrouter::getDarwinRouters();
  if (!routes) return base::Fail(routes.error());
  std::vector<std::string> wanted = WantedNetworks(lans);

  routeContext ctx;
  ctx.dev = std::string(dev);
  // Up to three tries with a one-second pause between them, so a device without an address delays
  // the update by about two seconds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto local = getLocalIP(dev);
    if (local) {
      std::tie(ctx.index, ctx.ip) = *local;
      break;
    }
    L().Debugln("tunnel address:", local.error().Text());
    if (attempt < 2) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Deleting needs only the index, so it is looked up by name when no address was found.
  if (ctx.index == 0) ctx.index = static_cast<int>(::if_nametoindex(std::string(dev).c_str()));
  std::optional<Net> tunnel_ip;
  if (!ctx.ip.empty()) tunnel_ip = ParseNet(ctx.ip + "/32");
  if (std::find(wanted.begin(), wanted.end(), kTunnelNetwork) == wanted.end()) wanted.emplace_back(kTunnelNetwork);

  std::set<std::string> found, fixed;
  for (const auto& r : *routes) {
    Net n;
    std::memcpy(n.addr.data(), r.Dest.data(), 4);
    n.bits = PrefixOf(r.Mask);
    for (int i = 0; i < 4; ++i) n.addr[i] &= r.Mask[i];
    if (r.Interface == dev) {
      bool multicast = n.addr[0] == 224 && n.addr[1] == 0 && n.addr[2] == 0 && n.addr[3] == 0;
      bool holds_tunnel = tunnel_ip && Overlap(n, *tunnel_ip);
      if (n.bits < 32 && !multicast && !holds_tunnel) {
        found.insert(Key(n));
        fixed.insert(Key(n));
      }
    } else {
      std::string k = Key(n);
      wanted.erase(std::remove(wanted.begin(), wanted.end(), k), wanted.end());
    }
  }
  for (const auto& k : wanted) found.erase(k);
  for (const auto& k : found) {
    if (auto s = ctx.routeDel(k); !s) L().Warnln("route delete failed, err=", s.error().Text());
  }
  for (const auto& k : wanted) {
    if (fixed.contains(k)) continue;
    if (auto s = ctx.routeAdd(k); !s) L().Warnln("route add failed, err=", s.error().Text());
  }
  return base::Ok();
}

}  // namespace parvane::runner
