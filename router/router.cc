/*
 * Reads the route table and the interface addresses and separates what belongs to the TUN from the
 * rest. Both reads and the cache clock go through a replaceable set of sources, copied out under
 * its own mutex. FilterInterfaceAddrs joins the two reads and keeps one result, tagged with its
 * time and network namespace. The two mutexes are not held together, and neither is held during a
 * read.
 */
#include "router/router.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <mutex>

namespace quillora::router {
namespace {

std::mutex sources_mu;
Sources sources;  // guarded by sources_mu

// Returns a copy so that the source functions run without the lock; a slow read does not block
// others, and a source may itself be replaced meanwhile.
Sources Current() {
  std::lock_guard lk(sources_mu);
  return sources;
}

base::Result<std::vector<sysrouter::SysRouter>> ReadRoutes() {
  auto s = Current();
  return s.routes ? s.routes() : sysrouter::getDarwinRouters();
}

base::Clock& CacheClock() {
  auto s = Current();
  return s.clock != nullptr ? *s.clock : base::RealClock();
}

base::Result<std::vector<InterfaceAddr>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order, so its four bytes already stand in the order they are
      // written.
      a.IP = nat::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s4->sin_addr), 4));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      a.IP = nat::IP::FromBytes(std::span<const uint8_t>(s6->sin6_addr.s6_addr, 16));
    } else {
      continue;
    }
    a.HasMask = i->ifa_netmask != nullptr;
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  auto s = Current();
  return s.interface_addrs ? s.interface_addrs() : SystemInterfaceAddrs();
}

// The network namespace of the calling task: a process whose tasks live in
// several namespaces (the lab tests) must not be served another one's
// addresses. 0 where it cannot be told.
uint64_t NetNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

IPNet NetOf(const sysrouter::SysRouter& r) { return IPNet{r.Dest, r.Mask}; }

struct FilterCache {
  AddrList list;
  base::TimePoint at;
  uint64_t netns = 0;
};
std::mutex cache_mu;
FilterCache cache;  // guarded by cache_mu

}  // namespace

bool IPNet::Contains(const nat::IP& ip) const {
  auto v4 = ip.To4();
  if (!v4) return false;
  for (int i = 0; i < 4; i++) {
    if (((*v4)[i] & Mask[i]) != IP[i]) return false;
  }
  return true;
}

std::string IPNet::String() const { return sysrouter::SysRouter{IP, Mask}.DestString(); }

std::vector<IPNet> GetSysRouters() {
  std::vector<IPNet> out;
  auto routes = ReadRoutes();
  if (!routes) return out;
  for (const auto& r : *routes) {
    if (r.Interface != kTunInterface) out.push_back(NetOf(r));
  }
  return out;
}

base::Result<std::vector<IPNet>> getIpNets() {
  auto routes = ReadRoutes();
  if (!routes) return base::Fail(routes.error());
  std::vector<IPNet> out;
  for (const auto& r : *routes) {
    if (r.Interface == kTunInterface) out.push_back(NetOf(r));
  }
  return out;
}

base::Result<AddrList> FilterInterfaceAddrs() {
  // Taken before the reads, so the time they need counts towards the age of the answer.
  base::TimePoint now = CacheClock().Now();
  uint64_t netns = NetNamespace();
  {
    std::lock_guard lk(cache_mu);
    // The comparison is strict: an answer stored at 0 s is served at 7 s, but not at 8 s.
    if (cache.list && !cache.list->empty() && cache.at > now - kFilterCacheTime && cache.netns == netns) {
      return cache.list;
    }
  }
  // The lock is free here, so callers arriving together may each compute a list; the last to
  // finish fills the cache.
  auto addrs = InterfaceAddrs();
  if (!addrs) return base::Fail(addrs.error());
  auto tun = getIpNets();
  auto out = std::make_shared<std::vector<nat::IP>>();
  for (const auto& a : *addrs) {
    if (!a.HasMask || !a.IP.IsGlobalUnicast()) continue;
    bool in_tun = false;
    // Without a readable route table no address can be placed in the TUN, so all that passed the
    // first test stay.
    if (tun) {
      for (const auto& n : *tun) in_tun = in_tun || n.Contains(a.IP);
    }
    if (!in_tun) out->push_back(a.IP);
  }
  AddrList list = std::move(out);
  std::lock_guard lk(cache_mu);
  cache = FilterCache{list, now, netns};
  return list;
}

void SetSourcesForTest(Sources s) {
  {
    std::lock_guard lk(sources_mu);
    sources = std::move(s);
  }
  // An answer computed from the former sources must not be served after the change.
  std::lock_guard lk(cache_mu);
  cache = FilterCache{};
}

}  // namespace quillora::router
