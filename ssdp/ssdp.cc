/*
 * Sends and receives SSDP datagrams over IPv4 UDP sockets that have joined the multicast group.
 * multicastListen opens such a socket for the advertiser and for Search alike, and multicastConn
 * repeats group sends on each joined interface. In the advertiser, the receive task passes
 * datagrams to handleRaw and queues the answers, while Alive and Bye queue notices from the
 * caller's thread; one send task empties that queue. Search runs wholly on the caller's thread:
 * send, collect through parseService until the deadline, close. The interface list is process-wide
 * and read when a socket is opened, so SetInterfaces does not affect sockets already open.
 */
#include "ssdp/ssdp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/upnp/httpmsg.h"

namespace quillora::ssdp {
namespace {

constexpr std::string_view kGroupIP = "239.255.255.250";
constexpr size_t kReadBuffer = 65535;

// One shared error value for the two ways Queue can find the advertiser closed: before the send
// and while waiting in it.
const base::Error& ErrAlreadyClosed() {
  static const base::Error e("already closed");
  return e;
}

// --- interfaces

std::mutex g_if_mu;
std::vector<std::string> g_if_setting;     // guarded by g_if_mu
std::vector<std::string> g_if_remembered;  // guarded by g_if_mu

// Up, multicast-capable interfaces with a usable IPv4 address, in the
// system's order.
std::vector<std::string> interfacesIPv4() {
  // A set, because getifaddrs lists an interface once per address; one with two IPv4 addresses
  // must still be joined and sent on only once.
  std::set<std::string> usable;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (sin->sin_addr.s_addr == 0) continue;
    usable.insert(a->ifa_name);
  }
  // The names were copied into the set, so the list can go before the second walk.
  freeifaddrs(list);
  std::vector<std::string> out;
  if (struct if_nameindex* idx = if_nameindex()) {
    // The set is sorted by name; walking the system's index table brings back the system's order.
    // The table ends with an entry whose index is 0.
    for (struct if_nameindex* i = idx; i->if_index != 0; ++i) {
      if (usable.contains(i->if_name)) out.emplace_back(i->if_name);
    }
    if_freenameindex(idx);
  }
  return out;
}

// The explicit setting wins, then the remembered list, then a fresh look at the system. An empty
// result is not remembered, so a process started before its network came up finds the interfaces
// on a later call. The lock is held during the computation, so concurrent first callers do not
// repeat it.
std::vector<std::string> interfaces() {
  std::lock_guard g(g_if_mu);
  if (!g_if_setting.empty()) return g_if_setting;
  if (!g_if_remembered.empty()) return g_if_remembered;
  auto list = interfacesIPv4();
  if (!list.empty()) g_if_remembered = list;
  return list;
}

// --- the socket

struct Iface {
  std::string name;
  unsigned index = 0;
};

// A group socket with the interfaces it has joined. After a successful multicastListen, iflist has
// at least one entry; WriteTo relies on that, since with an empty list a group send would report
// success without sending.
struct multicastConn {
  base::Addr laddr;
  base::PacketConnPtr conn;
  std::vector<Iface> iflist;

  // A unicast destination gets one datagram; the group gets one on every
  // joined interface, the first failure ending the loop.
  base::Result<size_t> WriteTo(std::string_view data, const base::Addr& to) {
    auto hp = base::SplitHostPort(to.address);
    in_addr ip{};
    // inet_pton takes numeric addresses only, so a host name or an unreadable address goes the
    // unicast way. IN_MULTICAST expects host byte order, hence ntohl.
    bool multicast = hp && inet_pton(AF_INET, hp->first.c_str(), &ip) == 1 && IN_MULTICAST(ntohl(ip.s_addr));
    if (!multicast) return conn->WriteTo(data, to);
    for (const Iface& i : iflist) {
      auto s = base::ControlPacketConn(*conn, [&](int fd) -> base::Status {
        // The outgoing interface is a setting of the socket, not of the datagram, so it is set
        // right before each send. Two group sends running at once on one socket could swap
        // interfaces; the advertiser avoids this with its single send task.
        ip_mreqn via{};
        via.imr_ifindex = static_cast<int>(i.index);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
          return base::Fail(base::ErrnoError("setsockopt IP_MULTICAST_IF", errno));
        }
        return base::Ok();
      });
      if (!s) return base::Fail(s.error());
      auto n = conn->WriteTo(data, to);
      if (!n) return base::Fail(n.error());
    }
    // The length of one datagram, not the sum over interfaces: 120 bytes sent on two interfaces
    // give 120.
    return data.size();
  }
};

// Joins on every named interface that allows it and records those in iflist. Single failures are
// tolerated; only an empty input or no successful join at all is an error, and the two have
// different texts.
base::Status joinGroupIPv4(multicastConn& mc, const std::vector<std::string>& ifs) {
  if (ifs.empty()) return base::Fail("no interfaces");
  (void)base::ControlPacketConn(*mc.conn, [](int fd) -> base::Status {
    int one = 1;
    // So that this host hears its own datagrams too; a failure only loses that.
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    return base::Ok();
  });
  for (const std::string& name : ifs) {
    unsigned index = if_nametoindex(name.c_str());
    // Index 0 means the system has no interface of that name, for example one from SetInterfaces
    // that is currently absent. Passed on, 0 would let the system choose an interface itself.
    if (index == 0) continue;
    auto s = base::ControlPacketConn(*mc.conn, [&](int fd) -> base::Status {
      ip_mreqn mreq{};
      inet_pton(AF_INET, std::string(kGroupIP).c_str(), &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(index);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        return base::Fail(base::ErrnoError("setsockopt IP_ADD_MEMBERSHIP", errno));
      }
      return base::Ok();
    });
    if (s) mc.iflist.push_back({name, index});
  }
  if (mc.iflist.empty()) return base::Fail("no interfaces had joined to group");
  return base::Ok();
}

// Opens an IPv4 UDP socket on `address` (shared with other SSDP sockets of
// the host) and joins the group on the module's interfaces.
base::Result<multicastConn> multicastListen(std::string_view address) {
  base::ListenConfig lc;
  // The sharing options matter to the bind, so they are set in this hook and not through
  // ControlPacketConn on the finished socket. Their failures are ignored; a port that cannot be
  // shared then shows up as an error of ListenPacket.
  lc.control = [](std::string_view, std::string_view, int fd) -> base::Status {
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    return base::Ok();
  };
  auto pc = lc.ListenPacket("udp4", address);
  if (!pc) return base::Fail(pc.error());
  multicastConn mc;
  mc.conn = *pc;
  mc.laddr = mc.conn->LocalAddr();
  if (auto s = joinGroupIPv4(mc, interfaces()); !s) {
    (void)mc.conn->Close();
    return base::Fail(s.error());
  }
  return mc;
}

using Handler = std::function<base::Status(const base::Addr& from, std::string_view data)>;

// Reads datagrams into one buffer until the time-out (a quiet end), a read
// error or a handler's error.
base::Status readPackets(base::PacketConn& c, base::Duration timeout, const Handler& h) {
  std::string buf(kReadBuffer, '\0');
  // The deadline is one fixed moment for the whole loop, not renewed per datagram, so steady
  // traffic cannot prolong a search. With a zero time-out none is set, and the loop ends only by a
  // read error, such as after Close, or by the handler.
  if (timeout > base::Duration::zero()) (void)c.SetReadDeadline(base::RealClock().Now() + timeout);
  while (true) {
    auto p = c.ReadFrom(buf);
    if (!p) {
      if (p.error().Timeout()) return base::Ok();
      return base::Fail(p.error());
    }
    // The view points into the buffer that the next read overwrites; a handler must copy what it
    // wants to keep.
    if (auto s = h(p->from, std::string_view(buf.data(), p->size)); !s) return s;
  }
}

// Drops a trailing carriage return too, so a line cut at '\n' loses the rest of its CRLF. A
// leading one is kept.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct RequestHead {
  std::string method, target, proto;
  base::Headers headers;
};

// Reads an HTTP request head. The header block goes through the same
// reader as the answers, behind a stand-in status line.
base::Result<RequestHead> ReadRequestHead(std::string_view data) {
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return base::Fail(base::ErrUnexpectedEOF());
  std::string_view line = TrimSpace(data.substr(0, nl));
  size_t s1 = line.find(' ');
  // Without a first space the second search is skipped, because npos + 1 wraps to 0 and would
  // search from the start again.
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) {
    return base::Fail("malformed HTTP request \"" + std::string(line) + "\"");
  }
  RequestHead r;
  // For "M-SEARCH * HTTP/1.1" the spaces are at 8 and 10: the method is the first 8 characters,
  // the target is 1 character from position 9, and the protocol starts at 11.
  r.method = std::string(line.substr(0, s1));
  r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  r.proto = std::string(line.substr(s2 + 1));
  if (!r.proto.starts_with("HTTP/") || r.method.empty() || r.target.empty()) {
    return base::Fail("malformed HTTP version \"" + r.proto + "\"");
  }
  // What follows the request line. If it begins with the empty line, the request has no headers,
  // which is still a complete head; this is why the check below looks at the start as well as for
  // an empty line further on.
  std::string_view rest = data.substr(nl + 1);
  // A head must end with its empty line.
  if (!rest.starts_with("\r\n") && !rest.starts_with("\n") && rest.find("\n\r\n") == std::string_view::npos &&
      rest.find("\n\n") == std::string_view::npos) {
    return base::Fail(base::ErrUnexpectedEOF());
  }
  auto head = upnp::ParseResponseHead("HTTP/1.1 200 OK\r\n" + std::string(rest));
  if (!head) return base::Fail(head.error());
  r.headers = std::move(head->headers);
  return r;
}

void AddLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// Clearing the remembered list matters when the setting is emptied again: the next socket then
// looks at the system afresh instead of using a list from before the change.
void SetInterfaces(std::vector<std::string> names) {
  std::lock_guard g(g_if_mu);
  g_if_setting = std::move(names);
  g_if_remembered.clear();
}

// --- messages

std::string AliveMessage(const Ad& ad) {
  std::string m = "NOTIFY * HTTP/1.1\r\n";
  AddLine(m, "HOST", kMulticastAddr);
  AddLine(m, "NT", ad.st);
  AddLine(m, "NTS", "ssdp:alive");
  AddLine(m, "USN", ad.usn);
  // An empty location or server leaves the whole line out rather than sending a header without a
  // value.
  if (!ad.location.empty()) AddLine(m, "LOCATION", ad.location);
  if (!ad.server.empty()) AddLine(m, "SERVER", ad.server);
  AddLine(m, "CACHE-CONTROL", "max-age=" + std::to_string(ad.max_age));
  return m + "\r\n";
}

// Carries only the type and the USN to identify the service; location, server and lifetime in the
// Ad are not used.
std::string ByeMessage(const Ad& ad) {
  std::string m = "NOTIFY * HTTP/1.1\r\n";
  AddLine(m, "HOST", kMulticastAddr);
  AddLine(m, "NT", ad.st);
  AddLine(m, "NTS", "ssdp:byebye");
  AddLine(m, "USN", ad.usn);
  return m + "\r\n";
}

std::string ResponseMessage(const Ad& ad) {
  std::string m = "HTTP/1.1 200 OK\r\n";
  // EXT has no value, but AddLine still writes the separator, so the line is "EXT: " with a
  // trailing space.
  AddLine(m, "EXT", "");
  AddLine(m, "ST", ad.st);
  AddLine(m, "USN", ad.usn);
  if (!ad.location.empty()) AddLine(m, "LOCATION", ad.location);
  if (!ad.server.empty()) AddLine(m, "SERVER", ad.server);
  AddLine(m, "CACHE-CONTROL", "max-age=" + std::to_string(ad.max_age));
  return m + "\r\n";
}

std::string SearchMessage(std::string_view st, int mx) {
  std::string m = "M-SEARCH * HTTP/1.1\r\n";
  AddLine(m, "HOST", kMulticastAddr);
  // The quotes are part of the value; handleRaw compares against the same quoted text.
  AddLine(m, "MAN", "\"ssdp:discover\"");
  AddLine(m, "MX", std::to_string(mx));
  AddLine(m, "ST", st);
  return m + "\r\n";
}

base::Result<std::optional<std::string>> handleRaw(const Ad& ad, std::string_view data) {
  // Notices and answers of other hosts arrive on the same group, so anything that is not a search
  // is an empty result and not a failure.
  if (!data.starts_with("M-SEARCH ")) return std::optional<std::string>();
  auto req = ReadRequestHead(data);
  if (!req) return base::Fail(req.error());
  std::string man = req->headers.Get("MAN");
  // Checked before ST, so a search with a wrong MAN fails even when it asks for another type.
  if (man != "\"ssdp:discover\"") return base::Fail("unexpected MAN: " + man);
  std::string st = req->headers.Get("ST");
  // The comparison is exact, letter case included: "Quillora:agent" does not match
  // "quillora:agent".
  if (st != "ssdp:all" && st != "upnp:rootdevice" && st != ad.st) return std::optional<std::string>();
  // Answered at once: the request's MX is not used to spread answers.
  return std::optional<std::string>(ResponseMessage(ad));
}

base::Result<Service> parseService(std::string_view from, std::string_view data) {
  if (!data.starts_with("HTTP")) return base::Fail("without HTTP prefix");
  std::string text(data);
  // Tolerates senders that leave out the final empty line: "ST: x\r\nUSN: unique:A" gets its
  // missing end here and then parses.
  if (!text.ends_with("\r\n\r\n")) text += "\r\n\r\n";
  auto head = upnp::ParseResponseHead(text);
  if (!head) return base::Fail(head.error());
  // Set after parsing, so that the entry holds the real sender of the datagram.
  head->headers.Set("SERVER_ADDR", std::string(from));
  Service s;
  s.Type = head->headers.Get("ST");
  s.USN = head->headers.Get("USN");
  s.Location = head->headers.Get("LOCATION");
  s.Server = head->headers.Get("SERVER");
  // Moved last, since the four fields above are read from the same headers. A header the answer
  // lacks leaves its field empty.
  s.rawHeader = std::move(head->headers);
  return s;
}

// --- advertiser

struct message {
  base::Addr to;
  std::string data;
};

// State shared by the caller and the two tasks. The tasks hold a bare pointer to it, so it must
// outlive them; Close waits for both, and the destructor calls Close. The tasks use sock and
// iflist, which stay unchanged after the start, and never touch conn or mu.
struct Advertiser::Impl {
  Ad ad;
  std::mutex mu;                  // Close against itself
  std::optional<multicastConn> conn;  // guarded by mu; empty after Close
  base::PacketConnPtr sock;       // the same socket, for the tasks
  std::vector<Iface> iflist;
  base::Queue<message> ch{0};
  std::pair<base::ContextPtr, base::CancelFunc> quit = base::WithCancel(base::Background());
  base::TaskGroup wg;

  // The first check makes a closed advertiser refuse at once; the second failure covers a Close
  // that comes while Send is waiting. Success means the message was handed over, not that it
  // reached the network, because sendMain drops send errors.
  base::Status Queue(message m) {
    if (quit.first->Done().Closed()) return base::Fail(ErrAlreadyClosed());
    if (!ch.Send(std::move(m), *quit.first)) return base::Fail(ErrAlreadyClosed());
    return base::Ok();
  }

  void sendMain() {
    // A view of the socket of its own, so that this task need not lock mu to reach conn.
    multicastConn mc{sock->LocalAddr(), sock, iflist};
    while (true) {
      auto m = ch.Receive(*quit.first);
      if (!m) return;
      // Failures are only worth a line in the module's log, which is off.
      (void)mc.WriteTo(m->data, m->to);
    }
  }

  void serve() {
    (void)readPackets(*sock, base::Duration::zero(), [this](const base::Addr& from, std::string_view data) {
      // After Close has cancelled quit, a datagram that still arrives ends the loop instead of
      // being answered.
      if (quit.first->Done().Closed()) return base::Status(base::Fail(base::ErrEOF()));
      auto answer = handleRaw(ad, data);
      // Requests that cannot be read are dropped and reading goes on. The answer goes to the
      // sender's own address and port, so WriteTo sends it once as unicast.
      if (answer && *answer) (void)Queue(message{base::Addr{"udp", from.address}, std::move(**answer)});
      return base::Ok();
    });
  }
};

base::Result<std::unique_ptr<Advertiser>> Advertise(std::string st, std::string usn, std::string location,
                                                    std::string server, int max_age) {
  // Bound to the group itself, so that the socket receives the searches
  // sent to it and nothing else; the port is shared with other listeners.
  auto mc = multicastListen(std::string(kMulticastAddr));
  if (!mc) return base::Fail(mc.error());
  auto impl = std::make_shared<Advertiser::Impl>();
  impl->ad = Ad{std::move(st), std::move(usn), std::move(location), std::move(server), max_age};
  // The socket and the interface list are copied before the next step moves the connection away.
  impl->sock = mc->conn;
  impl->iflist = mc->iflist;
  impl->conn = std::move(*mc);
  Advertiser::Impl* raw = impl.get();
  // Started only after every field is filled, since both tasks read them without a lock.
  impl->wg.Go([raw] { raw->sendMain(); });
  impl->wg.Go([raw] { raw->serve(); });
  return std::unique_ptr<Advertiser>(new Advertiser(std::move(impl)));
}

Advertiser::~Advertiser() { (void)Close(); }

base::Status Advertiser::Alive() {
  return impl_->Queue(message{base::Addr{"udp", std::string(kMulticastAddr)}, AliveMessage(impl_->ad)});
}

base::Status Advertiser::Bye() {
  return impl_->Queue(message{base::Addr{"udp", std::string(kMulticastAddr)}, ByeMessage(impl_->ad)});
}

// The order matters. Cancelling releases a task waiting on the queue, closing the socket wakes the
// reader, which has no deadline, and only then can Wait return. Holding mu meanwhile cannot block
// the tasks, as neither takes it, and a second caller waits here until the first is done and finds
// conn empty.
base::Status Advertiser::Close() {
  std::lock_guard g(impl_->mu);
  if (!impl_->conn) return base::Ok();
  impl_->quit.second();
  (void)impl_->conn->conn->Close();
  impl_->wg.Wait();
  impl_->ch.Close();
  impl_->conn.reset();
  return base::Ok();
}

base::Addr Advertiser::LocalAddr() const { return impl_->sock->LocalAddr(); }

// --- search

base::Result<std::vector<Service>> Search(std::string_view st, int wait_seconds, std::string_view local_addr) {
  // A socket without a read deadline would wait for ever.
  if (wait_seconds <= 0) wait_seconds = 1;
  // Port 0 lets the system choose. Answers come back as unicast to that port, so a search does not
  // compete with listeners on 1900.
  auto mc = multicastListen(local_addr.empty() ? std::string_view("0.0.0.0:0") : local_addr);
  if (!mc) return base::Fail(mc.error());
  std::string msg = SearchMessage(st, wait_seconds);
  if (auto n = mc->WriteTo(msg, base::Addr{"udp", std::string(kMulticastAddr)}); !n) {
    (void)mc->conn->Close();
    return base::Fail(n.error());
  }
  std::vector<Service> out;
  // The waiting time starts after the send and is always used up, even when an answer comes early.
  // Running out is success, so an empty list means nobody answered; another read error discards
  // what was collected.
  auto s = readPackets(*mc->conn, std::chrono::seconds(wait_seconds),
                       [&](const base::Addr& from, std::string_view data) -> base::Status {
                         auto svc = parseService(from.address, data);
                         // Datagrams that are not readable answers are skipped. Repeated answers
                         // from one device are all kept.
                         if (svc) out.push_back(std::move(*svc));
                         return base::Ok();
                       });
  (void)mc->conn->Close();
  if (!s) return base::Fail(s.error());
  return out;
}

}  // namespace quillora::ssdp
