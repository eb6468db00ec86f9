// The routing table from rtnetlink (Linux).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysrouter/sysrouter.h"

namespace quillora::sysrouter {
namespace {

// Closes the socket on every way out of getDarwinRouters, including the early error returns.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills in the interface and, if there is one, the IPv4 gateway from one hop of a multipath route.
// A hop without a gateway leaves `Gateway` as it was.
void ReadNextHop(const rtnexthop* nh, SysRouter& r) {
  if (nh->rtnh_len < sizeof(rtnexthop)) return;
  r.IfIndex = nh->rtnh_ifindex;
  // What remains after the hop's own header is the space for its nested attributes.
  int len = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0));
       RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
      IP16 g{};
      // The ::ffff: prefix makes the 16-byte form IPv4-mapped, with the four address bytes
      // following at offset 12.
      g[10] = g[11] = 0xff;
      std::memcpy(g.data() + 12, RTA_DATA(a), 4);
      r.Gateway = g;
    }
  }
}

// One RTM_NEWROUTE message; false when it is no route to keep.
bool ReadRoute(const nlmsghdr* h, SysRouter& r) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // A prefix length of 0 is the default route, which is left out. Refusing it also keeps the mask
  // shift below under 32 bits, where a shift by 32 would be undefined.
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len == 0 || rt->rtm_dst_len > 32) return false;
  // The header field is only 8 bits wide, so an RTA_TABLE attribute, when present, replaces it.
  // The table can therefore be tested only after the loop.
  uint32_t table = rt->rtm_table;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_TABLE:
        if (RTA_PAYLOAD(a) == 4) std::memcpy(&table, RTA_DATA(a), 4);
        break;
      case RTA_DST:
        if (RTA_PAYLOAD(a) == 4) std::memcpy(r.Dest.data(), RTA_DATA(a), 4);
        break;
      case RTA_GATEWAY:
        if (RTA_PAYLOAD(a) == 4) {
          IP16 g{};
          g[10] = g[11] = 0xff;
          std::memcpy(g.data() + 12, RTA_DATA(a), 4);
          r.Gateway = g;
        }
        break;
      case RTA_OIF:
        if (RTA_PAYLOAD(a) == 4) std::memcpy(&r.IfIndex, RTA_DATA(a), 4);
        break;
      case RTA_MULTIPATH:
        // The first next hop stands for the route.
        if (RTA_PAYLOAD(a) >= sizeof(rtnexthop) && r.IfIndex == 0) {
          ReadNextHop(static_cast<const rtnexthop*>(RTA_DATA(a)), r);
        }
        break;
      default:
        break;
    }
  }
  if (table != RT_TABLE_MAIN) return false;
  uint32_t mask = ~uint32_t{0} << (32 - rt->rtm_dst_len);
  for (int i = 0; i < 4; i++) {
    r.Mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
    r.Dest[i] &= r.Mask[i];
  }
  if (r.IfIndex > 0) {
    char name[IF_NAMESIZE] = {};
    // If the index no longer has a name, the route is still kept, with an empty interface name.
    if (if_indextoname(static_cast<unsigned>(r.IfIndex), name) != nullptr) r.Interface = name;
  }
  return true;
}

}  // namespace

// Asks the kernel for a dump of its IPv4 routes and collects replies until the end marker. An
// error partway through discards the routes gathered so far.
base::Result<std::vector<SysRouter>> getDarwinRouters() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("socket", errno));
  // The kernel answers a dump at once; the limit only guards against a
  // netlink socket that never answers.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    rtmsg rt;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  // The port id stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::ErrnoError("netlink send", errno));
  }

  std::vector<SysRouter> out;
  alignas(nlmsghdr) char buf[32768];
  // A dump can span several datagrams, each holding several messages, so only NLMSG_DONE ends it
  // successfully.
  while (true) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      // A signal only interrupts the wait, so it is retried; running into the 5-second limit is
      // returned as an error.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("netlink receive", errno));
    }
    long left = static_cast<long>(n);  // wider than the header's unsigned length
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports errors as negative errno values, hence the sign change below; 0 is a
        // plain acknowledgement.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0) {
          return base::Fail(base::ErrnoError("netlink route dump", -e->error));
        }
        continue;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      SysRouter r;
      if (ReadRoute(h, r)) out.push_back(std::move(r));
    }
  }
}

}  // namespace quillora::sysrouter
