/*
 * Works on IPv4 text and finds the computer's own addresses, asking the kernel or echo services.
 * The private-range test, the numeric form and the network test rest on one parser, so an
 * IPv4-mapped IPv6 text counts as IPv4 in them. Lookups that need an endpoint copy the
 * mutex-guarded settings first and work without the lock, so a slow network call does not hold up
 * a change of settings.
 */
#include "utils/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "lib/base/json.h"
#include "utils/blockcipher.h"

namespace quillora::utils {

using base::Fail;
using base::Result;

namespace {

std::mutex settings_mu;
AddressSettings settings;  // guarded by settings_mu

// The 4 bytes of an IPv4 address text, or of an IPv4-mapped IPv6 text.
bool ParseV4(std::string_view ip, uint8_t out[4]) {
  // inet_pton needs a terminated string, which a view does not promise. out is written only on
  // success, so callers must not read it after false.
  std::string s(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out, &a6.s6_addr[12], 4);
    return true;
  }
  return false;
}

bool IsIP(std::string_view s) {
  std::string t(s);
  in6_addr a{};
  return inet_pton(AF_INET, t.c_str(), &a) == 1 || inet_pton(AF_INET6, t.c_str(), &a) == 1;
}

// addr has the first octet in its top byte; addr and prefix count only when ok is true.
struct Net {
  uint32_t addr = 0;
  int prefix = 0;
  bool ok = false;
};

Net ParseCIDR(std::string_view cidr) {
  Net n;
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return n;
  uint8_t b[4];
  if (!ParseV4(cidr.substr(0, slash), b)) return n;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (bits < 0 || bits > 32) return n;
  n.addr = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  n.prefix = bits;
  n.ok = true;
  return n;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 8 gives
// 0xFF000000.
uint32_t Mask(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

Result<std::string> ProbeLocal(int family, const std::string& dest) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::ErrnoError("socket", errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(53);
    inet_pton(AF_INET, dest.c_str(), &s4->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(53);
    inet_pton(AF_INET6, dest.c_str(), &s6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  // Connecting a datagram socket makes the kernel pick a route and a source address, which
  // getsockname reads below. Without a route to dest it fails here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The error is built before close, which may change errno.
    auto e = base::ErrnoError("dial udp " + dest + ":53", errno);
    close(fd);
    return Fail(e);
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  close(fd);
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof buf);
  }
  return std::string(buf);
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

AddressSettings GetAddressSettings() {
  std::lock_guard lk(settings_mu);
  return settings;
}

void SetAddressSettings(AddressSettings s) {
  std::lock_guard lk(settings_mu);
  settings = std::move(s);
}

bool IsPrivateIP(std::string_view ip) {
  uint8_t b[4];
  if (!ParseV4(ip, b)) return false;
  // Masking with 0xF0 keeps the high half of the second octet, so 172.16 to 172.31 match: 31 &
  // 0xF0 is 16, but 32 & 0xF0 is 32. Loopback counts as private too.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127;
}

Result<std::string> GetOutboundIP() { return ProbeLocal(AF_INET, GetAddressSettings().dns_resolver); }

Result<std::string> GetOutboudIPV6() { return ProbeLocal(AF_INET6, GetAddressSettings().ipv6_echo_addr); }

Result<std::string> getDDNSIP2(const httpclient::Client& client, const std::string& url) {
  auto resp = client.Get(url, 4096);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("got ip failed");
  // Blanks first, then line feeds: a blank before a final line feed stays.
  std::string_view ip = Trim(Trim(resp->body, " "), "\n");
  // The closing $ in the message shows where the text ends, so a trailing blank that made the
  // parse fail can be seen.
  if (!IsIP(ip)) return Fail("ip parse failed:" + std::string(ip) + "$");
  return std::string(ip);
}

std::string GetDDNSIP(const httpclient::Client& client) {
  auto ip = getDDNSIP2(client, GetAddressSettings().ipv4_echo_url + "/dyndns/getip");
  return ip ? *ip : "";
}

Result<std::string> GetDDNSIPV6(std::string_view local_addr) {
  // One copy serves the whole exchange, so request and reply use the same key even if the settings
  // change meanwhile.
  AddressSettings s = GetAddressSettings();
  base::JsonWriter w;
  w.BeginObject().Field("localAddr", local_addr).Field("checkPublic", false).EndObject();
  auto body = BlockEncrypt(s.ipv6_echo_key, w.str());
  if (!body) return Fail(body.error());
  static const httpclient::Client client(httpclient::Options{.timeout = std::chrono::seconds(5)});
  std::string url = "http://" + base::JoinHostPort(s.ipv6_echo_addr, std::to_string(s.ipv6_echo_port)) + "/";
  auto resp = client.Do(httpclient::Request{"POST", url, {}, *body}, 4096);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("got ip failed");
  auto plain = BlockDecrypt(s.ipv6_echo_key, resp->body);
  if (!plain) return Fail(plain.error());
  auto j = nlohmann::json::parse(*plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid character in ip reply");
  // value() throws when the field has another type, so that is ruled out first. A reply without
  // "ip" is a success with an empty string.
  if (j.contains("ip") && !j["ip"].is_string()) return Fail("json: cannot unmarshal ip");
  return j.value("ip", std::string());
}

Result<std::string> GetInterfaceIpv4Addr(std::string_view name) {
  std::string n(name);
  // Checked apart so that an unknown interface and one without an IPv4 address give different
  // errors.
  if (if_nametoindex(n.c_str()) == 0) return Fail("route ip+net: no such network interface");
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(base::ErrnoError("getifaddrs", errno));
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before its family
    // is read.
    if (a->ifa_addr == nullptr || n != a->ifa_name || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    found = buf;
  }
  freeifaddrs(list);
  if (found.empty()) return Fail("interface " + n + " don't have an ipv4 address\n");
  return found;
}

uint64_t Ipv4ToLong(std::string_view ip) {
  uint8_t b[4];
  if (!ParseV4(ip, b)) return 0;
  return (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
}

bool ContainsCIDR(std::string_view a, std::string_view b) {
  Net na = ParseCIDR(a), nb = ParseCIDR(b);
  if (!na.ok || !nb.ok) return false;
  if (nb.prefix < na.prefix) return false;
  return (nb.addr & Mask(na.prefix)) == (na.addr & Mask(na.prefix));
}

}  // namespace quillora::utils
