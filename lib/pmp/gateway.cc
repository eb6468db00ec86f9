/*
 * Finds the default IPv4 gateway and this computer's own address towards a peer. DefaultGateway
 * reads the first routing table that opens and leaves the decision to ParseRouteTable, which works
 * on text alone and so can be tested without a network. LocalAddressTowards is independent of both
 * and lets the kernel choose the route.
 */
#include "lib/pmp/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quillora::pmp {
namespace {

constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY

// Succeeds only when the whole field is hexadecimal and fits in 32 bits; "zz", an empty field or
// trailing characters fail.
bool Hex(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Result<nat::IP> ParseRouteTable(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // A line with fewer than eight fields, such as a blank one, is skipped, while a full line with
    // bad numbers is an error. Columns after the mask are ignored.
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    uint32_t d, g, f, m;
    if (!Hex(dest, d) || !Hex(gw, g) || !Hex(flags, f) || !Hex(mask, m)) {
      return base::Fail("malformed route table line: " + line);
    }
    // A default route has destination and mask 0. The flag is needed too, since a default route
    // straight onto an interface names no gateway.
    if (d != 0 || m != 0 || !(f & kRouteGateway)) continue;
    // The table holds addresses in the machine's byte order of the packed
    // address: the bytes as they are in memory.
    uint8_t b[4];
    // Takes the lowest byte first: 0165A8C0 gives C0, A8, 65, 01, which is 192.168.101.1.
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(g >> (8 * i));
    return nat::IP::V4(b[0], b[1], b[2], b[3]);
  }
  // Having no default route is a success with an empty IP, which DiscoverWith checks for
  // separately from an error.
  return nat::IP();
}

base::Result<nat::IP> DefaultGateway() {
  // thread-self: the namespace of this task, which need not be the one of
  // the process.
  for (const char* path : {"/proc/thread-self/net/route", "/proc/net/route"}) {
    std::ifstream f(path);
    // The second path is tried only when the first cannot be opened, not when its table lacks a
    // default route.
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseRouteTable(ss.str());
  }
  return base::Fail("no routing table to read");
}

base::Result<nat::IP> LocalAddressTowards(const nat::IP& ip, int port) {
  auto v4 = ip.To4();
  if (!v4) return base::Fail(ip.String() + " is no IPv4 address");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&to.sin_addr, v4->data(), 4);
  // On a UDP socket this only fixes the peer, and the kernel picks the source address that
  // getsockname reads below.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    auto e = base::ErrnoError("dial udp " + ip.String() + ":" + std::to_string(port), errno);
    close(fd);
    return base::Fail(e);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) return base::Fail(base::ErrnoError("getsockname", err));
  uint8_t b[4];
  std::memcpy(b, &local.sin_addr, 4);
  return nat::IP::V4(b[0], b[1], b[2], b[3]);
}

}  // namespace quillora::pmp
