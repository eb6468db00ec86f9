/*
 * Changes addresses, link state and routes by building one rtnetlink message per call and waiting
 * for the kernel to acknowledge it. The public functions first resolve names and parse addresses,
 * so bad input fails before anything is sent. Request then lays out the bytes and Exchange sends
 * them over a socket opened for that one message. Reading an interface's address takes another
 * path, through getifaddrs, and changes nothing.
 */
#include "platform/netconf/netconf.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillora::platform::netconf {

namespace {

// Owns one descriptor, so that every return from Exchange closes the socket; a negative value is
// left alone.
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

// One netlink request under construction: header, fixed part, attributes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags, const void* fixed, size_t fixed_len) {
    buf_.resize(NLMSG_LENGTH(fixed_len));
    auto* h = Header();
    h->nlmsg_len = static_cast<uint32_t>(buf_.size());
    h->nlmsg_type = type;
    // The acknowledgement flag makes the kernel answer on success too. Without it Exchange would
    // wait for its timeout after a change that worked.
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(h), fixed, fixed_len);
  }
  // Appends one attribute at the next 4-byte boundary. With a 12-byte rtmsg the message starts at
  // 28 bytes; a 4-byte attribute takes 8 more, giving 36, and a second gives 44. The resize may
  // move the buffer, so the header is looked up again before its length is updated; pointers from
  // an earlier Header call must not be kept.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(buf_.size());
    buf_.resize(at + RTA_SPACE(len));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    Header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  const char* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
};

// Sends the request and reads the kernel's acknowledgement.
base::Status Exchange(Request& req, std::string_view what) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return base::Fail(base::ErrnoError(std::string(what) + ": socket", errno));
  // Makes recv fail after 15 seconds without data instead of blocking for good.
  timeval tv{15, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::ErrnoError(std::string(what) + ": netlink send", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(std::string(what) + ": netlink receive", errno));
    }
    long left = static_cast<long>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Sequence number 1 is the one Request puts in its header. Other messages are passed over
      // and reading goes on until the acknowledgement comes.
      if (h->nlmsg_seq != 1 || h->nlmsg_type != NLMSG_ERROR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Fail(std::string(what) + ": short netlink answer");
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // An acknowledgement is an error message with code 0; a refusal carries a negated errno,
      // turned positive again below.
      if (e->error == 0) return base::Ok();
      return base::Fail(base::ErrnoError(std::string(what), -e->error));
    }
  }
}

base::Result<int> Index(std::string_view dev) {
  unsigned idx = ::if_nametoindex(std::string(dev).c_str());
  if (idx == 0) return base::Fail("route ip+net: no such network interface");
  return static_cast<int>(idx);
}

// The text is copied because inet_pton needs a terminating zero, which a view need not have. The
// result is in network byte order, as the netlink attributes expect.
base::Result<in_addr> ParseV4(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return base::Fail("invalid IPv4 address " + std::string(text));
  return a;
}

struct Net {
  in_addr addr{};
  uint8_t bits = 0;
};

base::Result<Net> ParseNet(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return base::Fail("invalid CIDR address: " + std::string(cidr));
  auto a = ParseV4(cidr.substr(0, slash));
  std::string_view bits = cidr.substr(slash + 1);
  // Allowing only one or two digits keeps stoi from throwing and leaves 99 as the largest value
  // for the range check below.
  if (!a || bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail("invalid CIDR address: " + std::string(cidr));
  }
  int n = std::stoi(std::string(bits));
  if (n > 32) return base::Fail("invalid CIDR address: " + std::string(cidr));
  Net net{*a, static_cast<uint8_t>(n)};
  uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  net.addr.s_addr = htonl(ntohl(net.addr.s_addr) & mask);
  return net;
}

base::Status Route(uint16_t type, uint16_t flags, std::string_view cidr, int ifindex, std::string_view what) {
  auto net = ParseNet(cidr);
  if (!net) return base::Fail(net.error());
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = net->bits;
  rt.rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = RT_SCOPE_LINK;
    rt.rtm_type = RTN_UNICAST;
  } else {
    // When deleting, this scope matches a route of any scope, and the protocol and type left at
    // zero do not narrow the match either.
    rt.rtm_scope = RT_SCOPE_NOWHERE;
  }
  Request req(type, flags, &rt, sizeof rt);
  req.Attr(RTA_DST, &net->addr, 4);
  // Without this attribute the kernel matches the route whatever its interface.
  if (ifindex > 0) {
    uint32_t oif = static_cast<uint32_t>(ifindex);
    req.Attr(RTA_OIF, &oif, 4);
  }
  return Exchange(req, what);
}

}  // namespace

base::Status SetPointToPoint(std::string_view dev, std::string_view local, std::string_view peer) {
  auto idx = Index(dev);
  if (!idx) return base::Fail(idx.error());
  auto l = ParseV4(local);
  if (!l) return base::Fail(l.error());
  auto p = ParseV4(peer);
  if (!p) return base::Fail(p.error());
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 32;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<uint32_t>(*idx);
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  // On a point-to-point link IFA_LOCAL is our own end and IFA_ADDRESS is the peer's; swapping them
  // would give the interface the peer's address.
  req.Attr(IFA_LOCAL, &*l, 4);
  req.Attr(IFA_ADDRESS, &*p, 4);
  return Exchange(req, "address " + std::string(local) + " peer " + std::string(peer) + " dev " + std::string(dev));
}

base::Status LinkUp(std::string_view dev) {
  auto idx = Index(dev);
  if (!idx) return base::Fail(idx.error());
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = *idx;
  ifi.ifi_flags = IFF_UP;
  // The change mask limits the request to the up flag, so the interface's other flags stay as they
  // are.
  ifi.ifi_change = IFF_UP;
  Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  return Exchange(req, "link " + std::string(dev) + " up");
}

base::Status AddRoute(std::string_view cidr, std::string_view dev) {
  auto idx = Index(dev);
  if (!idx) return base::Fail(idx.error());
  // The exclusive flag makes the kernel refuse a route that is already there rather than replace
  // it.
  return Route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, cidr, *idx,
               "route add " + std::string(cidr) + " dev " + std::string(dev));
}

// Takes an index instead of a name, so no lookup has to succeed before the request is sent.
base::Status DeleteRoute(std::string_view cidr, int ifindex) {
  return Route(RTM_DELROUTE, 0, cidr, ifindex, "route delete " + std::string(cidr));
}

base::Result<std::pair<int, std::string>> InterfaceIPv4(std::string_view dev) {
  auto idx = Index(dev);
  if (!idx) return base::Fail(idx.error());
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  // Overwritten by each match, so with several addresses the last one listed wins. An IPv6 entry
  // counts only when it is a mapped IPv4 address, whose last four bytes are then printed in dotted
  // form.
  std::string last;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr || dev != i->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      last = text;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
        last = text;
      }
    }
  }
  ::freeifaddrs(list);
  if (last.empty()) return base::Fail("local ip not found");
  return std::make_pair(*idx, last);
}

}  // namespace quillora::platform::netconf
