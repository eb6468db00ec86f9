/*
 * Lists the host's interface addresses with their prefix lengths and measures how long a TCP
 * connection takes. GetLatencyForURL only cuts the host out of the URL and leaves dialling and
 * timing to TCPPing. Both report failure inside the returned Ping, while GetLans returns an error
 * result.
 */
#include "talvorine/lib/osutil/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>

#include "lib/base/conn.h"

namespace talvorine::osutil {

namespace {
int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    n = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (auto b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) n += std::popcount(unsigned(b));
  }
  return n;
}
}  // namespace

base::Result<std::vector<std::string>> GetLans() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    int fam = i->ifa_addr->sa_family;
    if (fam == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (fam == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.push_back(std::string(buf) + "/" + std::to_string(PrefixLen(i->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return out;
}

Ping TCPPing(const base::ContextPtr& ctx, const std::string& address, base::Clock& clock) {
  auto start = clock.Now();
  base::Duration timeout = std::chrono::seconds(1);
  // At most one second, or less if the deadline is nearer: 300 ms left gives 300 ms. A deadline
  // already passed gives one tick, which keeps the timeout positive.
  if (auto dl = ctx->Deadline()) timeout = std::min(timeout, std::max(base::Duration(1), *dl - start));
  Ping p;
  if (auto e = ctx->Err()) {
    p.err = *e;
  } else if (auto c = base::Dial("tcp", address, timeout)) {
    (void)(*c)->Close();
  } else {
    p.err = c.error();
  }
  p.elapsed = clock.Now() - start;
  return p;
}

Ping GetLatencyForURL(const base::ContextPtr& ctx, const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Ping{{}, base::Error("parse " + url + ": missing protocol scheme")};
  std::string rest = url.substr(sep + 3);
  // The path is cut off before the search for '@', so one in the path is not taken for user data:
  // u@h:443/a@b yields h:443. Without a delimiter, end is npos and the whole rest is kept.
  auto end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return TCPPing(ctx, host);
}

}  // namespace talvorine::osutil
