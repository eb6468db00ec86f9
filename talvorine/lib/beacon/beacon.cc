/*
 * Sends and receives small datagrams over IPv4 broadcast or IPv6 multicast. A beacon runs a reader
 * and a writer task under one supervisor: the reader copies datagrams from its socket into a
 * bounded outbox that Recv drains, and the writer takes the messages handed over by Send and sends
 * them out on the interfaces listed at that moment. A task that cannot go on returns, and
 * restarting it is left to the supervisor. When the supervisor is done, a stop context ends and
 * releases callers blocked in Recv or Send.
 */
#include "talvorine/lib/beacon/beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/base/queue.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::beacon {

namespace {

// Registered at start, so that the facility is listed (and can be traced)
// before the first beacon runs.
const logger::LoggerPtr kLog = logger::Default().NewFacility("beacon", "Multicast and broadcast discovery");
logger::LoggerPtr LogPtr() { return kLog; }
logger::Logger& Log() { return *LogPtr(); }

// Datagrams held for Recv; while 16 are waiting, new ones are dropped so that the reader does not
// stall.
constexpr size_t kOutbox = 16;
// More than the largest UDP payload, so no datagram is cut short.
constexpr size_t kRecvBuffer = 65536;
constexpr auto kWriteLimit = std::chrono::seconds(1);

// Needs at least 4 bytes in network order, since inet_ntop reads them without knowing the string's
// length.
std::string Dotted(const std::string& ip4) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, ip4.data(), buf, sizeof buf);
  return buf;
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The 4 bytes of an IPv4 address given in 4 or 16 (mapped) bytes; empty
// for anything else.
std::string To4(const std::string& ip) {
  if (ip.size() == 4) return ip;
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) return ip.substr(12);
  return {};
}

// A lister given in the options replaces the system's own.
InterfaceLister ListerOf(const Options& o) { return o.interfaces ? o.interfaces : InterfaceLister(SystemInterfaces); }

// Resolves an IPv6 UDP address ("[group]:port", a zone allowed).
base::Result<sockaddr_in6> ResolveUDP6(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  // The port has to be a number; service names are refused.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host becomes null, which resolves to the loopback address because AI_PASSIVE is not
  // set.
  int r = getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (r != 0) return base::Fail("lookup " + hp->first + ": " + gai_strerror(r));
  sockaddr_in6 out{};
  // Takes the first result only, and copies it before the list is freed.
  std::memcpy(&out, res->ai_addr, std::min<size_t>(sizeof out, res->ai_addrlen));
  freeaddrinfo(res);
  return out;
}

// The offer of one datagram to the outbox, without waiting; false when the
// context ended.
bool Offer(base::Queue<recv>& outbox, const base::ContextPtr& ctx, recv r) {
  if (ctx->Done().Closed()) return false;
  // A full outbox drops the datagram and still returns true, so the reader goes on; false tells it
  // to stop.
  if (!outbox.TrySend(std::move(r))) Log().Debugln("dropping message");
  return true;
}

// Closes the socket when the context ends (the "closer"); the watch goes
// with the returned guard.
struct Closer {
  Closer(const base::ContextPtr& ctx, base::PacketConnPtr pc) : ctx_(ctx) {
    // The readers block without a deadline, so closing the socket is what wakes them when the
    // context ends. The callback holds its own reference to the socket.
    id_ = ctx_->Done().OnClose([pc] { (void)pc->Close(); });
  }
  // Otherwise the context would keep the callback, and with it the socket object, after the task
  // had returned.
  ~Closer() { ctx_->Done().RemoveOnClose(id_); }
  base::ContextPtr ctx_;
  uint64_t id_;
};

base::Status Debugged(base::Error e) {
  Log().Debugln(e.Text());
  return base::Fail(std::move(e));
}

// One destination that accepts a message is enough to keep the writer running. It returns when a
// write times out, when no destination accepted the message, or when the lister or the context
// ends it.
base::Status writeBroadcasts(const base::ContextPtr& ctx, base::Queue<std::string>& inbox, int port,
                             const InterfaceLister& lister) {
  auto pc = base::ListenPacket("udp4", ":0");
  if (!pc) return Debugged(pc.error());
  Closer closer(ctx, *pc);
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  if (auto s = base::ControlPacketConn(**pc, [](int fd) -> base::Status {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
          return base::Fail(base::ErrnoError("setsockopt", errno));
        }
        return base::Ok();
      });
      !s) {
    return Debugged(s.error());
  }
  while (true) {
    auto bs = inbox.Receive(*ctx);
    if (!bs) return base::Fail(bs.error());
    // Listed anew for each message, so a changed network is picked up without a restart.
    auto ifs = lister();
    if (!ifs) return Debugged(ifs.error());
    std::vector<std::string> dsts = broadcastDestinations(*ifs);
    Log().Debugln("addresses:", fmt::format("[{}]", fmt::join(dsts, " ")));
    int success = 0;
    std::optional<base::Error> lastErr;
    for (const auto& ip : dsts) {
      std::string dst = ip + ":" + std::to_string(port);
      (void)(*pc)->SetWriteDeadline(base::RealClock().Now() + kWriteLimit);
      auto n = (*pc)->WriteTo(*bs, base::Addr{"udp", dst});
      (void)(*pc)->SetWriteDeadline(base::TimePoint{});
      // A timeout ends the task at once; after another failure the next destination is tried.
      if (!n && n.error().Timeout()) return Debugged(n.error());
      if (!n) {
        Log().Debugln(n.error().Text());
        lastErr = n.error();
        continue;
      }
      Log().Debugf("sent {} bytes to {}", bs->size(), dst);
      success++;
    }
    // With three destinations of which two fail, success is 1 and the loop goes on.
    if (success == 0) {
      Log().Debugln("couldn't send any braodcasts");
      if (lastErr) return base::Fail(*lastErr);
      return base::Fail("couldn't send any broadcasts");
    }
  }
}

base::Status readBroadcasts(const base::ContextPtr& ctx, base::Queue<recv>& outbox, int port) {
  auto pc = base::ListenPacket("udp4", ":" + std::to_string(port));
  if (!pc) return Debugged(pc.error());
  Closer closer(ctx, *pc);
  std::string buf(kRecvBuffer, '\0');
  while (true) {
    auto p = (*pc)->ReadFrom(std::span<char>(buf.data(), buf.size()));
    // The closer's work surfaces here: once the context has ended, the pending read fails.
    if (!p) return Debugged(p.error());
    Log().Debugf("recv {} bytes from {}", p->size, p->from.address);
    // substr copies the datagram out, as the next read overwrites buf.
    if (!Offer(outbox, ctx, recv{buf.substr(0, p->size), p->from})) return base::Fail(*ctx->Err());
  }
}

base::Status writeMulticasts(const base::ContextPtr& ctx, base::Queue<std::string>& inbox, const std::string& address,
                             const InterfaceLister& lister) {
  auto gaddr = ResolveUDP6(address);
  if (!gaddr) return Debugged(gaddr.error());
  // The group is printed back in numeric form without its zone, because the interface is chosen
  // before each send through a socket option.
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &gaddr->sin6_addr, host, sizeof host);
  const std::string group = base::JoinHostPort(host, std::to_string(ntohs(gaddr->sin6_port)));
  auto pc = base::ListenPacket("udp6", ":0");
  if (!pc) return Debugged(pc.error());
  Closer closer(ctx, *pc);
  if (auto s = base::ControlPacketConn(**pc, [](int fd) -> base::Status {
        // One hop keeps the datagrams on the local link; routers do not pass them on.
        int hops = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
          return base::Fail(base::ErrnoError("setsockopt", errno));
        }
        return base::Ok();
      });
      !s) {
    return Debugged(s.error());
  }
  while (true) {
    auto bs = inbox.Receive(*ctx);
    if (!bs) return base::Fail(bs.error());
    auto ifs = lister();
    if (!ifs) return Debugged(ifs.error());
    int success = 0;
    std::optional<base::Error> lastErr;
    for (const auto& intf : *ifs) {
      if ((intf.flags & IFF_MULTICAST) == 0) continue;
      // One socket serves all the interfaces in turn, so this choice has to come directly before
      // the write it is meant for.
      base::Status s = base::ControlPacketConn(**pc, [&](int fd) -> base::Status {
        unsigned idx = static_cast<unsigned>(intf.index);
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) {
          return base::Fail(base::ErrnoError("setsockopt", errno));
        }
        return base::Ok();
      });
      // A result needs a value from the start; both branches below replace it.
      base::Result<size_t> n = base::Fail("unsent");
      if (s) {
        (void)(*pc)->SetWriteDeadline(base::RealClock().Now() + kWriteLimit);
        n = (*pc)->WriteTo(*bs, base::Addr{"udp", group});
        (void)(*pc)->SetWriteDeadline(base::TimePoint{});
      } else {
        n = base::Fail(s.error());
      }
      if (!n) {
        Log().Debugln(n.error().Text(), "on write to", group, intf.name);
        lastErr = n.error();
        continue;
      }
      Log().Debugf("sent {} bytes to {} on {}", bs->size(), group, intf.name);
      // Looked at after each successful send, so a shutdown does not wait for the remaining
      // interfaces.
      if (ctx->Done().Closed()) return base::Fail(*ctx->Err());
      success++;
    }
    // No multicast interface at all leaves no error: the writer ends quietly.
    if (success == 0) {
      if (lastErr) return base::Fail(*lastErr);
      return base::Ok();
    }
  }
}

base::Status readMulticasts(const base::ContextPtr& ctx, base::Queue<recv>& outbox, const std::string& address,
                            const InterfaceLister& lister) {
  auto gaddr = ResolveUDP6(address);
  if (!gaddr) return Debugged(gaddr.error());
  // A socket cannot be bound to a group of link-local scope without naming
  // one interface: it listens on the group's port of every address, as
  // multicast listeners do, and several engines on one host may share it.
  // IPv6 only: a dual-stack socket would also take the IPv4 port, which the
  // broadcast reader of the same port (local discovery's default) needs.
  base::ListenConfig lc;
  // Set through the control hook because address sharing and the IPv6-only mode must be in place
  // before the socket is bound.
  lc.control = [](std::string_view, std::string_view, int fd) -> base::Status {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      return base::Fail(base::ErrnoError("setsockopt", errno));
    }
    return base::Ok();
  };
  auto pc = lc.ListenPacket("udp6", "[::]:" + std::to_string(ntohs(gaddr->sin6_port)));
  if (!pc) return Debugged(pc.error());
  Closer closer(ctx, *pc);
  // Listed once per run of the task, unlike in the writer: an interface that appears later is
  // joined when the task next starts.
  auto ifs = lister();
  if (!ifs) return Debugged(ifs.error());
  for (const auto& intf : *ifs) {
    auto s = base::ControlPacketConn(**pc, [&](int fd) -> base::Status {
      ipv6_mreq mr{};
      mr.ipv6mr_multiaddr = gaddr->sin6_addr;
      // Membership belongs to one interface, hence a join for each index. A failed join is logged
      // and the others are still tried.
      mr.ipv6mr_interface = static_cast<unsigned>(intf.index);
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr) != 0) {
        return base::Fail(base::ErrnoError("setsockopt", errno));
      }
      return base::Ok();
    });
    if (!s) {
      Log().Debugln("IPv6 join", intf.name, "failed:", s.error().Text());
    } else {
      Log().Debugln("IPv6 join", intf.name, "success");
    }
  }
  // Decided by the list and not by the joins: failed joins alone leave the task reading.
  if (ifs->empty()) {
    Log().Debugln("no multicast interfaces available");
    return base::Fail("no multicast interfaces available");
  }
  std::string buf(kRecvBuffer, '\0');
  while (!ctx->Done().Closed()) {
    auto p = (*pc)->ReadFrom(std::span<char>(buf.data(), buf.size()));
    if (!p) return Debugged(p.error());
    Log().Debugf("recv {} bytes from {}", p->size, p->from.address);
    if (!outbox.TrySend(recv{buf.substr(0, p->size), p->from})) Log().Debugln("dropping message");
  }
  return base::Fail(*ctx->Err());
}

// The common body of both beacons. The socket work comes in as two functions, while this class
// owns the queues, the supervisor and the stop context.
class cast final : public Interface {
 public:
  using TaskFunc = std::function<base::Status(const base::ContextPtr&, cast&)>;

  cast(std::string name) : name_(std::move(name)) {
    svcutil::Spec spec = svcutil::SpecWithDebugLogger(LogPtr());
    spec.failure_threshold = 2;
    spec.failure_backoff = std::chrono::seconds(60);
    sup_ = std::make_unique<svcutil::Supervisor>(name_, spec);
    // Rooted in the background and not in the context of Serve, so Recv and Send have something to
    // wait on before Serve is called.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stoppedCtx_ = ctx;
    stop_ = cancel;
  }
  ~cast() override {
    // Releases waiting callers, then drops the supervisor while the other members still exist.
    // Left to the implicit order, stop_ would be destroyed before sup_, although the supervisor's
    // done hook calls it.
    stop_();
    sup_.reset();
  }

  // Adds the stop signaller, the reader and the writer. The tasks use the
  // beacon itself: whoever serves it keeps it alive, and the supervisor it
  // owns joins every task before it goes.
  void Init(TaskFunc reader, TaskFunc writer) {
    svcutil::OnSupervisorDone(*sup_, [this] { stop_(); });
    reader_ = svcutil::AsService([this, reader](const base::ContextPtr& ctx) { return reader(ctx, *this); },
                                 fmt::format("{}/reader", String()));
    writer_ = svcutil::AsService([this, writer](const base::ContextPtr& ctx) { return writer(ctx, *this); },
                                 fmt::format("{}/writer", String()));
    sup_->Add(reader_);
    sup_->Add(writer_);
  }

  // The reader's error comes first, and the writer's shows only when the reader has none. Init
  // must have run, as it sets both pointers.
  std::optional<base::Error> Error() override {
    if (auto e = reader_->Error()) return e;
    return writer_->Error();
  }
  // Blocks until a datagram arrives; nullopt means that the beacon has stopped.
  std::optional<recv> Recv() override {
    auto r = outbox_.Receive(*stoppedCtx_);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // The inbox has no buffer, so this waits until the writer takes the message. Once the beacon has
  // stopped it returns without delivering, and the caller is not told.
  void Send(std::string data) override { (void)inbox_.Send(std::move(data), *stoppedCtx_); }
  base::Status Serve(const base::ContextPtr& ctx) override { return sup_->Serve(ctx); }
  // The object's address keeps two beacons of the same kind apart in logs.
  std::string String() const override { return fmt::format("{}@{}", name_, static_cast<const void*>(this)); }

  base::Queue<recv> outbox_{kOutbox};
  base::Queue<std::string> inbox_{0};

 private:
  const std::string name_;
  std::unique_ptr<svcutil::Supervisor> sup_;
  std::shared_ptr<svcutil::ServiceWithError> reader_, writer_;
  base::ContextPtr stoppedCtx_;  // ends when the supervisor stopped
  base::CancelFunc stop_;
};

}  // namespace

base::Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::vector<NetInterface> out;
  std::map<std::string, size_t> byName;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives an entry per address, so one interface can appear several times. The map
    // leads back to its place in out: an interface with one IPv4 and one IPv6 address becomes one
    // element with two addrs.
    auto [it, added] = byName.emplace(a->ifa_name, out.size());
    if (added) {
      NetInterface n;
      n.name = a->ifa_name;
      n.index = static_cast<int>(if_nametoindex(a->ifa_name));
      n.flags = a->ifa_flags;
      out.push_back(std::move(n));
    }
    NetInterface& n = out[it->second];
    // An interface without an address stays listed with what is known so far; the multicast tasks
    // need just its index, flags and name.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // A missing netmask counts as all ones, which makes the broadcast address equal to the
      // address itself.
      std::string mask(4, '\xff');
      if (a->ifa_netmask) mask = Bytes(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
      n.addrs.push_back({Bytes(&sin->sin_addr, 4), mask});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      std::string mask(16, '\xff');
      if (a->ifa_netmask) mask = Bytes(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
      n.addrs.push_back({Bytes(&sin6->sin6_addr, 16), mask});
    }
  }
  freeifaddrs(head);
  return out;
}

// Sets the host bits, those where the mask is 0. For an address byte 20 under a mask byte 240, the
// inverted mask is 15 in the low eight bits, and 20 | 15 gives 31.
std::string bcast(const IPNet& n) {
  std::string out = n.ip;
  // Aligns the mask with the end of the address: 16 address bytes and 4 mask bytes give off = 12,
  // so the first twelve bytes stay as they are.
  size_t off = out.size() >= n.mask.size() ? out.size() - n.mask.size() : 0;
  for (size_t i = 0; i < n.mask.size() && off + i < out.size(); ++i) {
    out[off + i] = static_cast<char>(out[off + i] | ~n.mask[i]);
  }
  return out;
}

// Accepts 4 bytes or the 16-byte mapped form; any other IPv6 address is refused. Private ranges
// pass, as global unicast here excludes just the classes tested below.
bool isGlobalUnicastIPv4(const std::string& raw) {
  std::string ip = To4(raw);
  if (ip.size() != 4) return false;
  auto b = [&](int i) { return static_cast<unsigned char>(ip[i]); };
  if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) return false;        // unspecified
  if (b(0) == 127) return false;                                              // loopback
  if (b(0) == 169 && b(1) == 254) return false;                               // link-local
  if (b(0) >= 224 && b(0) <= 239) return false;                               // multicast
  if (b(0) == 255 && b(1) == 255 && b(2) == 255 && b(3) == 255) return false;  // limited broadcast
  return true;
}

std::vector<std::string> broadcastDestinations(const std::vector<NetInterface>& ifs) {
  std::vector<std::string> dsts;
  for (const auto& intf : ifs) {
    if ((intf.flags & IFF_BROADCAST) == 0) continue;
    for (const auto& a : intf.addrs) {
      if (!isGlobalUnicastIPv4(a.ip)) continue;
      // The mask applies to the address as given: a 16-byte mapped address
      // with a 4-byte mask leaves the mapping prefix alone.
      dsts.push_back(Dotted(To4(bcast(a))));
    }
  }
  // Keeps the list from being empty, for instance when loopback is the only interface, so the
  // writer still has somewhere to send.
  if (dsts.empty()) dsts.push_back("255.255.255.255");
  return dsts;
}

// Opens no socket itself: the reader binds the port when it runs, so a port already taken shows up
// as a failure of that task and not of this call.
InterfacePtr NewBroadcast(int port, Options opts) {
  auto c = std::make_shared<cast>("broadcastBeacon");
  // The tasks copy the lister and the port, since they run, and may be restarted, after this
  // function has returned.
  InterfaceLister lister = ListerOf(opts);
  c->Init([port](const base::ContextPtr& ctx, cast& b) { return readBroadcasts(ctx, b.outbox_, port); },
          [port, lister](const base::ContextPtr& ctx, cast& b) {
            return writeBroadcasts(ctx, b.inbox_, port, lister);
          });
  return c;
}

// The address is not checked here. Both tasks resolve it when they start, so a bad one appears as
// a task error, and a restarted task resolves it again.
InterfacePtr NewMulticast(std::string address, Options opts) {
  auto c = std::make_shared<cast>("multicastBeacon");
  InterfaceLister lister = ListerOf(opts);
  c->Init(
      [address, lister](const base::ContextPtr& ctx, cast& b) { return readMulticasts(ctx, b.outbox_, address, lister); },
      [address, lister](const base::ContextPtr& ctx, cast& b) {
        return writeMulticasts(ctx, b.inbox_, address, lister);
      });
  return c;
}

}  // namespace talvorine::beacon
