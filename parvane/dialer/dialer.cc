/*
 * Builds the hooks that prepare a socket's descriptor. Control keeps them in a list, and Combined
 * folds a copy of it into one function for a dialer or listener. BindToInterface and SetMark only
 * append closures; the socket options are set later, when a hook is called. IsNonGlobalIP decides
 * which addresses the interface rule leaves alone.
 */
#include "parvane/dialer/dialer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace parvane::dialer {

namespace base = quillora::base;

Control NewControl() {
  Control c;
  return c;
}

ControlFunc Control::Combined() const {
  // The returned function owns this copy, so functions added afterwards do not reach dialers
  // already set up.
  std::vector<ControlFunc> fns = fns_;
  return [fns = std::move(fns)](std::string_view network, std::string_view address, int fd) -> base::Status {
    for (const auto& f : fns) {
      if (auto s = f(network, address, fd); !s) return s;
    }
    return base::Ok();
  };
}

bool IsNonGlobalIP(std::string_view address) {
  std::string host(address);
  if (auto hp = base::SplitHostPort(address)) host = hp->first;
  // inet_pton rejects a zone suffix, so fe80::1%eth0 is tested as fe80::1.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    bool loopback = (v >> 24) == 127;
    bool link_local = (v >> 16) == 0xA9FE;  // 169.254/16
    bool multicast = (v >> 28) == 0xE;
    bool broadcast = v == 0xFFFFFFFF;
    return v == 0 || loopback || link_local || multicast || broadcast;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    // Judged by the embedded IPv4 address: the IPv6 loopback test would miss ::ffff:127.0.0.1.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
      return IsNonGlobalIP(buf);
    }
    return IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6) ||
           IN6_IS_ADDR_MULTICAST(&a6);
  }
  return false;
}

base::Status Control::BindToInterface(const std::string& name) {
  // IFNAMSIZ counts the terminating null, so a name has at most IFNAMSIZ - 1 characters.
  if (name.empty() || name.size() >= IFNAMSIZ || if_nametoindex(name.c_str()) == 0) {
    return base::Fail(base::Error("route ip+net: no such network interface"));
  }
  Add([name](std::string_view network, std::string_view address, int fd) -> base::Status {
    if (IsNonGlobalIP(address)) return base::Ok();
    if (network != "tcp4" && network != "udp4" && network != "tcp6" && network != "udp6") return base::Ok();
    // A failure of the option itself is ignored: the socket goes on unbound.
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size()));
    return base::Ok();
  });
  return base::Ok();
}

void Control::SetMark(uint32_t mark) {
  Add([mark](std::string_view, std::string_view, int fd) -> base::Status {
    int m = static_cast<int>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0) {
      return base::Fail(base::ErrnoError("set mark", errno));
    }
    return base::Ok();
  });
}

}  // namespace parvane::dialer
