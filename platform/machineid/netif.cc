/*
 * Lists interface names and looks up one interface's link-layer address, copying what is needed
 * out of the system's lists before freeing them.
 */
#include "platform/machineid/netif.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

namespace quillora::platform::machineid {

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (!list) return names;
  for (auto* i = list; i->if_index != 0 && i->if_name; ++i) names.emplace_back(i->if_name);
  if_freenameindex(list);
  return names;
}

base::Result<std::string> HardwareAddr(std::string_view name) {
  std::string n(name);
  // Asked first so that an unknown name is an error, while a known interface without a packet
  // entry falls through the loop to an empty answer.
  if (if_nametoindex(n.c_str()) == 0) return base::Fail(base::ErrnoError("route ip+net: " + n, errno));
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::string addr;
  for (auto* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || n != a->ifa_name) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    std::string raw(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
    bool nonzero = false;
    for (char c : raw) nonzero = nonzero || c != 0;
    if (nonzero) addr = raw;
    // The first packet entry for the name decides, even when its address was all zero.
    break;
  }
  freeifaddrs(all);
  return addr;
}

}  // namespace quillora::platform::machineid
