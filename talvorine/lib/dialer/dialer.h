// Every outgoing TCP connection of the engine that the host's peer links do
// not carry: a SOCKS5 proxy from the environment with a direct dial racing
// it (unless ALL_PROXY_NO_FALLBACK), local-port reuse for dials when a
// listener registered its address, and the engine's socket options. The
// environment is read once, at first use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/task.h"
#include "talvorine/lib/dialer/socks.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::dialer {

// A plain TCP dial that the context cancels (also while it connects); its
// deadline bounds it. control runs on the socket before it connects.
base::Result<base::ConnPtr> DialDirect(const base::ContextPtr& ctx, std::string_view network,
                                       std::string_view address, const base::SocketControl& control = {});

// A connection made through the proxy: its remote address is the address
// dialled, with the network dialled, instead of the proxy's.
class dialerConn final : public base::ConnWrapper {
 public:
  dialerConn(base::ConnPtr c, base::Addr addr) : ConnWrapper(std::move(c)), addr_(std::move(addr)) {}
  base::Addr RemoteAddr() const override { return addr_; }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    return conn_->WriteBuffers(bufs);
  }
  const base::ConnPtr& Inner() const { return conn_; }

 private:
  base::Addr addr_;
};

// The remote address of a proxied connection.
base::Addr newDialerAddr(std::string_view network, std::string_view address);

// Dials with first; second starts after a delay (a third of the time left
// to the context's deadline, else 1 s) or as soon as first fails. first's
// connection wins when it has one (second's, if made, is closed); else
// second's result is returned, failure or not.
base::Result<base::ConnPtr> dialTwicePreferFirst(const base::ContextPtr& ctx, const DialFunc& first,
                                                 const DialFunc& second, std::string_view firstName,
                                                 std::string_view secondName, std::string_view network,
                                                 std::string_view address, base::Clock& clock,
                                                 base::TaskGroup& tasks);

struct Options {
  ProxySelection proxy;
  bool proxyFallbackOff = false;  // ALL_PROXY_NO_FALLBACK
  base::Clock* clock = &base::RealClock();
  // Dials the proxy and, for the fallback, the peer (tests replace it).
  DialFunc direct;
};

class Dialer {
 public:
  explicit Dialer(Options opts);
  ~Dialer();  // waits for dials still racing
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  bool ProxyConfigured() const { return opts_.proxy.configured; }
  bool ProxyFallbackOff() const { return opts_.proxyFallbackOff; }

  // Through the proxy when one is configured (racing `fallback`, the direct
  // dial by default), else with fallback.
  base::Result<base::ConnPtr> DialContext(const base::ContextPtr& ctx, std::string_view network,
                                          std::string_view address);
  base::Result<base::ConnPtr> dialContextWithFallback(const base::ContextPtr& ctx, const DialFunc& fallback,
                                                      std::string_view network, std::string_view address);
  // Without a proxy, a TCP address some listener registered for the
  // network (an unspecified one first) becomes the local address of the
  // dial, racing a plain dial; otherwise DialContext.
  base::Result<base::ConnPtr> DialContextReusePort(const base::ContextPtr& ctx, std::string_view network,
                                                   std::string_view address);

 private:
  Options opts_;
  base::TaskGroup tasks_;
};

// The process's dialer: the environment read on first use, the start-up
// probe and log lines done.
Dialer& Default();
base::Result<base::ConnPtr> DialContext(const base::ContextPtr& ctx, std::string_view network,
                                        std::string_view address);
base::Result<base::ConnPtr> DialContextReusePort(const base::ContextPtr& ctx, std::string_view network,
                                                 std::string_view address);

// Linger 0, Nagle on, keep-alive every 60 s. A proxied connection applies
// them to its socket to the proxy; any other kind of connection fails
// "unknown connection type T".
base::Status SetTCPOptions(base::Conn& c);
// The IPv4 type of service and the IPv6 traffic class, always both: the
// IPv4 failure when there is one, else the IPv6 result.
base::Status SetTrafficClass(base::Conn& c, int cls);

// Whether SO_REUSEPORT could be set on a fresh socket (probed once).
bool ReusePortAvailable();
// Sets SO_REUSEPORT on the socket when available; else does nothing.
base::Status ReusePortControl(std::string_view network, std::string_view address, int fd);

// Unspecified hosts first, then the shorter network name.
bool tcpAddrLess(const util::NetAddr& a, const util::NetAddr& b);

}  // namespace talvorine::dialer
