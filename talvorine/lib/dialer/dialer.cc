#include "talvorine/lib/dialer/dialer.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/connfd.h"
#include "talvorine/lib/connections/registry/registry.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::dialer {

namespace {

logger::Logger& L() {
  static logger::LoggerPtr l = logger::Default().NewFacility("dialer", "Dialing connections");
  return *l;
}

std::string ConnText(const base::Result<base::ConnPtr>& c) {
  if (!c) return "<nil>";
  return (*c)->LocalAddr().address + "->" + (*c)->RemoteAddr().address;
}

std::string ErrText(const base::Result<base::ConnPtr>& c) { return c ? "<nil>" : c.error().Text(); }

std::string TypeName(const base::Conn& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : mangled;
  std::free(d);
  return out;
}

// A socket of ours: with linger 0 (SetTCPOptions) its close gives data
// still on its way up to 250 ms to reach the peer, since the reset would
// otherwise overtake it (the peer would miss the last message, a close
// reason among them). Without linger 0 the kernel's own close delivers
// the rest, so nothing waits: a short exchange (an HTTP request) would
// otherwise stall until the peer acknowledged its last bytes.
class tcpConn final : public base::ConnWrapper {
 public:
  explicit tcpConn(base::ConnPtr c) : ConnWrapper(std::move(c)) {}
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    return conn_->WriteBuffers(bufs);
  }
  base::Status Close() override {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    // The acknowledgement usually comes within a fraction of a millisecond
    // on a near link: look often at first, then every 2 ms.
    auto pause = std::chrono::microseconds(50);
    bool resets = false, pushed = false;
    while (std::chrono::steady_clock::now() < until) {
      int queued = 0;
      auto s = base::ControlConn(*conn_, [&](int fd) -> base::Status {
        if (!resets) {
          linger lg{};
          socklen_t len = sizeof lg;
          resets = ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len) == 0 && lg.l_onoff != 0 && lg.l_linger == 0;
          if (!resets) return base::Ok();
        }
        if (!pushed) {
          // Nothing follows: a small last write that coalescing (TCP_NODELAY
          // off) holds back until the peer acknowledges what went before
          // leaves now instead of a round trip later (or, on a slow link,
          // after the 250 ms, when the reset would discard it).
          int one = 1;
          (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pushed = true;
        }
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
        return base::Ok();
      });
      if (!s || queued == 0) break;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
    }
    return conn_->Close();
  }
  const base::ConnPtr& Inner() const { return conn_; }
};

// The socket under our own wrappers, for socket options.
base::Conn* SocketOf(base::Conn& c) {
  base::Conn* cur = &c;
  for (;;) {
    if (auto* d = dynamic_cast<dialerConn*>(cur)) {
      cur = d->Inner().get();
    } else if (auto* t = dynamic_cast<tcpConn*>(cur)) {
      cur = t->Inner().get();
    } else {
      return cur;
    }
  }
}

base::Status Opt(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return base::Fail(base::ErrnoError(what, errno));
  return base::Ok();
}

bool ProbeReusePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    L().Debugln("Failed to create a socket", base::ErrnoError("socket", errno).Text());
    return false;
  }
  int one = 1;
  bool ok = false;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) {
    L().Debugln("SO_REUSEPORT supported");
    ok = true;
  } else if (errno == ENOPROTOOPT || errno == EINVAL) {
    L().Debugln("SO_REUSEPORT not supported");
  } else {
    L().Debugln("Unknown error when determining SO_REUSEPORT support", base::ErrnoError("setsockopt", errno).Text());
  }
  ::close(fd);
  return ok;
}

std::atomic<bool>& ReusePortFlag() {
  static std::atomic<bool> flag{ProbeReusePort()};
  return flag;
}

}  // namespace

base::Result<base::ConnPtr> DialDirect(const base::ContextPtr& ctx, std::string_view network,
                                       std::string_view address, const base::SocketControl& control) {
  std::string what = fmt::format("dial {} {}", network, address);
  if (auto e = ctx->Err()) return base::Fail(base::Wrap(what, *e));
  // A copy of the connecting socket's descriptor, for the context's end to
  // shut down (which wakes the connect); a copy cannot be reused by another
  // file while we hold it.
  struct Cancel {
    std::mutex mu;
    int fd = -1;  // guarded by mu
  };
  auto cancel = std::make_shared<Cancel>();
  base::Dialer d;
  d.control = [&](std::string_view net, std::string_view addr, int fd) -> base::Status {
    if (control) {
      if (auto s = control(net, addr, fd); !s) return s;
    }
    std::lock_guard g(cancel->mu);
    if (cancel->fd >= 0) ::close(cancel->fd);
    cancel->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (ctx->Done().Closed() && cancel->fd >= 0) ::shutdown(cancel->fd, SHUT_RDWR);
    return base::Ok();
  };
  uint64_t watch = ctx->Done().OnClose([cancel] {
    std::lock_guard g(cancel->mu);
    if (cancel->fd >= 0) ::shutdown(cancel->fd, SHUT_RDWR);
  });
  auto c = d.Dial(network, address);
  ctx->Done().RemoveOnClose(watch);
  {
    std::lock_guard g(cancel->mu);
    if (cancel->fd >= 0) ::close(cancel->fd);
    cancel->fd = -1;
  }
  if (auto e = ctx->Err()) {
    if (c) (void)(*c)->Close();
    return base::Fail(base::Wrap(what, *e));
  }
  if (!c) return c;
  return base::ConnPtr(std::make_shared<tcpConn>(std::move(*c)));
}

base::Addr newDialerAddr(std::string_view network, std::string_view address) {
  return base::Addr{std::string(network), std::string(address)};
}

base::Result<base::ConnPtr> dialTwicePreferFirst(const base::ContextPtr& ctx, const DialFunc& first,
                                                 const DialFunc& second, std::string_view firstName,
                                                 std::string_view secondName, std::string_view network,
                                                 std::string_view address, base::Clock& clock,
                                                 base::TaskGroup& tasks) {
  base::Duration delay = std::chrono::seconds(1);
  if (auto dl = ctx->Deadline()) {
    base::Duration left = *dl - clock.Now();
    if (left > base::Duration::zero()) delay = left / 3;
  }
  auto [d, cancelD] = base::WithCancel(ctx);
  struct Race {
    std::mutex mu;
    base::StopSignal firstDone, secondDone;
    std::optional<base::Result<base::ConnPtr>> firstResult;   // set before firstDone
    std::optional<base::Result<base::ConnPtr>> secondResult;  // guarded by mu; set before secondDone
    bool firstWon = false;                                    // guarded by mu
  };
  auto race = std::make_shared<Race>();
  std::string net(network), addr(address), fname(firstName), sname(secondName);

  tasks.Go([race, d = d, first, net, addr, fname] {
    auto r = first(d, net, addr);
    L().Debugf("Dialing {} result {} {}: {} {}", fname, net, addr, ConnText(r), ErrText(r));
    race->firstResult = std::move(r);
    race->firstDone.Close();
  });
  tasks.Go([race, d = d, second, net, addr, sname, delay, &clock] {
    base::StopSignal wake;
    auto timer = clock.AfterFunc(delay, [&wake] { wake.Close(); });
    uint64_t w1 = d->Done().OnClose([&wake] { wake.Close(); });
    uint64_t w2 = race->firstDone.OnClose([&wake] { wake.Close(); });
    wake.Wait();
    d->Done().RemoveOnClose(w1);
    race->firstDone.RemoveOnClose(w2);
    timer->Stop();
    std::optional<base::Result<base::ConnPtr>> r;
    if (auto e = d->Err()) {
      r = base::Fail(*e);
    } else if (race->firstDone.Closed() && *race->firstResult) {
      r = base::Fail("didn't dial");
    } else {
      r = second(d, net, addr);
      L().Debugf("Dialing {} result {} {}: {} {}", sname, net, addr, ConnText(*r), ErrText(*r));
    }
    {
      std::lock_guard g(race->mu);
      if (race->firstWon && *r) {
        (void)(**r)->Close();
        r = base::Fail("didn't dial");
      }
      race->secondResult = std::move(r);
    }
    race->secondDone.Close();
  });

  race->firstDone.Wait();
  if (!*race->firstResult) {
    race->secondDone.Wait();
    cancelD();
    std::lock_guard g(race->mu);
    return std::move(*race->secondResult);
  }
  {
    std::lock_guard g(race->mu);
    race->firstWon = true;
    if (race->secondResult && *race->secondResult) {
      (void)(**race->secondResult)->Close();
      race->secondResult = base::Fail("didn't dial");
    }
  }
  cancelD();
  return std::move(*race->firstResult);
}

Dialer::Dialer(Options opts) : opts_(std::move(opts)) {
  if (!opts_.direct) {
    opts_.direct = [](const base::ContextPtr& ctx, std::string_view n, std::string_view a) {
      return DialDirect(ctx, n, a);
    };
  }
}

Dialer::~Dialer() { tasks_.Wait(); }

base::Result<base::ConnPtr> Dialer::DialContext(const base::ContextPtr& ctx, std::string_view network,
                                                std::string_view address) {
  return dialContextWithFallback(ctx, opts_.direct, network, address);
}

base::Result<base::ConnPtr> Dialer::dialContextWithFallback(const base::ContextPtr& ctx, const DialFunc& fallback,
                                                            std::string_view network, std::string_view address) {
  if (!opts_.proxy.configured) {
    auto r = fallback(ctx, network, address);
    L().Debugf("Dialing direct result {} {}: {} {}", network, address, ConnText(r), ErrText(r));
    return r;
  }
  DialFunc viaProxy = [this, fallback](const base::ContextPtr& c, std::string_view n,
                                       std::string_view a) -> base::Result<base::ConnPtr> {
    auto r = opts_.proxy.Dial(c, n, a, opts_.direct, fallback);
    if (!r) return r;
    return base::ConnPtr(std::make_shared<dialerConn>(std::move(*r), newDialerAddr(n, a)));
  };
  if (opts_.proxyFallbackOff) {
    auto r = viaProxy(ctx, network, address);
    L().Debugf("Dialing no fallback result {} {}: {} {}", network, address, ConnText(r), ErrText(r));
    return r;
  }
  return dialTwicePreferFirst(ctx, viaProxy, fallback, "proxy", "fallback", network, address, *opts_.clock, tasks_);
}

base::Result<base::ConnPtr> Dialer::DialContextReusePort(const base::ContextPtr& ctx, std::string_view network,
                                                         std::string_view address) {
  if (opts_.proxy.configured) return DialContext(ctx, network, address);
  auto v = connections::registry::Get(network, [](const std::any& a, const std::any& b) {
    const auto* x = std::any_cast<util::NetAddr>(&a);
    const auto* y = std::any_cast<util::NetAddr>(&b);
    if (x == nullptr || y == nullptr) return x != nullptr;  // what is no TCP address sorts last
    return tcpAddrLess(*x, *y);
  });
  if (!v) return DialContext(ctx, network, address);
  const auto* local = std::any_cast<util::NetAddr>(&*v);
  if (local == nullptr || !local->network.starts_with("tcp")) return base::Fail("unexpected interface type");
  std::string localText = local->text;
  DialFunc reuse = [localText](const base::ContextPtr& c, std::string_view n, std::string_view a) {
    return DialDirect(c, n, a, [localText](std::string_view net, std::string_view addr, int fd) -> base::Status {
      if (auto s = ReusePortControl(net, addr, fd); !s) return s;
      auto hp = base::SplitHostPort(localText);
      if (!hp) return base::Fail(hp.error());
      sockaddr_storage ss{};
      socklen_t len = 0;
      int port = std::atoi(hp->second.c_str());
      int family = 0;
      socklen_t flen = sizeof family;
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &flen) != 0) family = AF_INET;
      std::string host = hp->first;
      if (family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        if (!host.empty() && host != "::" && ::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) {
          return base::Fail("bind: address family mismatch " + localText);
        }
        len = sizeof *s6;
      } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        if (!host.empty() && host != "0.0.0.0" && ::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) {
          return base::Fail("bind: address family mismatch " + localText);
        }
        len = sizeof *s4;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fail(base::ErrnoError("bind", errno));
      return base::Ok();
    });
  };
  return dialTwicePreferFirst(ctx, reuse, opts_.direct, "reuse", "non-reuse", network, address, *opts_.clock,
                              tasks_);
}

Dialer& Default() {
  static Dialer* d = [] {
    L();  // the facility, with its debug switch from TVTRACE
    Options o;
    o.proxyFallbackOff = !GetEnv("ALL_PROXY_NO_FALLBACK").empty();
    (void)ReusePortAvailable();
    o.proxy = ProxySelection::FromEnvironment(GetEnv);
    bool proxy = o.proxy.configured, noFallback = o.proxyFallbackOff;
    // Said a little later, once the program's log is set up; the clock's
    // own timer task runs it, so no task of ours is left behind.
    static auto timer = base::RealClock().AfterFunc(std::chrono::milliseconds(500), [proxy, noFallback] {
      if (!proxy) {
        L().Debugln("Dialer logging disabled, as no proxy was detected");
        logger::Default().SetDebug("dialer", false);
        return;
      }
      L().Infoln("Proxy settings detected");
      if (noFallback) L().Infoln("Proxy fallback disabled");
    });
    return new Dialer(std::move(o));
  }();
  return *d;
}

base::Result<base::ConnPtr> DialContext(const base::ContextPtr& ctx, std::string_view network,
                                        std::string_view address) {
  return Default().DialContext(ctx, network, address);
}

base::Result<base::ConnPtr> DialContextReusePort(const base::ContextPtr& ctx, std::string_view network,
                                                 std::string_view address) {
  return Default().DialContextReusePort(ctx, network, address);
}

base::Status SetTCPOptions(base::Conn& c) {
  base::Conn* sock = SocketOf(c);
  auto s = base::ControlConn(*sock, [](int fd) -> base::Status {
    linger lg{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      return base::Fail(base::ErrnoError("setsockopt SO_LINGER", errno));
    }
    if (auto s = Opt(fd, IPPROTO_TCP, TCP_NODELAY, 0, "setsockopt TCP_NODELAY"); !s) return s;
    if (auto s = Opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 60, "setsockopt TCP_KEEPIDLE"); !s) return s;
    if (auto s = Opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 60, "setsockopt TCP_KEEPINTVL"); !s) return s;
    return Opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE");
  });
  if (!s && s.error().Is(base::ErrNotSupported())) return base::Fail("unknown connection type " + TypeName(c));
  return s;
}

base::Status SetTrafficClass(base::Conn& c, int cls) {
  base::Conn* sock = SocketOf(c);
  auto s = base::ControlConn(*sock, [cls](int fd) -> base::Status {
    auto v4 = Opt(fd, IPPROTO_IP, IP_TOS, cls, "setsockopt IP_TOS");
    auto v6 = Opt(fd, IPPROTO_IPV6, IPV6_TCLASS, cls, "setsockopt IPV6_TCLASS");
    if (!v4) return v4;
    return v6;
  });
  if (!s && s.error().Is(base::ErrNotSupported())) return base::Fail("unknown connection type " + TypeName(c));
  return s;
}

bool ReusePortAvailable() { return ReusePortFlag().load(); }

base::Status ReusePortControl(std::string_view, std::string_view, int fd) {
  if (!ReusePortAvailable()) return base::Ok();
  return Opt(fd, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt SO_REUSEPORT");
}

bool tcpAddrLess(const util::NetAddr& a, const util::NetAddr& b) { return util::AddressUnspecifiedLess(a, b); }

}  // namespace talvorine::dialer
