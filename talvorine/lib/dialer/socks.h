// Our SOCKS5 client (CONNECT only), with user name and password
// authentication, and the proxy selection the engine reads from its
// environment: which proxy, and which hosts bypass it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/context.h"

namespace talvorine::dialer {

namespace base = quillora::base;

// A dial that a context cancels: ctx, network ("tcp", "tcp4", "tcp6"),
// "host:port".
using DialFunc = std::function<base::Result<base::ConnPtr>(const base::ContextPtr& ctx, std::string_view network,
                                                           std::string_view address)>;

// User name and password offered to a proxy (RFC 1929).
struct ProxyAuth {
  std::string user;
  std::string password;
};

// The handshake on a connection to the proxy: offers no authentication, and
// user name and password when auth is given, then asks the proxy to connect
// to `address` (an IP literal is sent as one, a name as a name for the proxy
// to resolve). Bounded by the connection's deadlines; errors name neither
// the password nor the user.
base::Status Socks5Handshake(base::Conn& c, const std::optional<ProxyAuth>& auth, std::string_view address);

// Dials the proxy at proxyAddr through `forward`, then runs the handshake
// under the context (its deadline and its end).
base::Result<base::ConnPtr> Socks5Dial(const base::ContextPtr& ctx, const std::string& proxyAddr,
                                       const std::optional<ProxyAuth>& auth, const DialFunc& forward,
                                       std::string_view network, std::string_view address);

// Hosts that bypass the proxy: comma-separated entries, each a host name, a
// "*."-prefixed domain (the domain itself and every name below it), an IP
// address or a network "address/prefix". Names compare without regard to
// letter case and to a final dot.
class BypassList {
 public:
  BypassList() = default;
  explicit BypassList(std::string_view list);
  // The host of "host:port" (or a bare host).
  bool Bypassed(std::string_view hostport) const;
  bool empty() const { return hosts_.empty() && zones_.empty() && ips_.empty() && nets_.empty(); }

 private:
  struct Net {
    std::string ip;  // 4 or 16 bytes
    int bits = 0;
  };
  std::vector<std::string> hosts_;
  std::vector<std::string> zones_;  // ".example.com"
  std::vector<std::string> ips_;    // 4 or 16 bytes
  std::vector<Net> nets_;
};

// Which proxy, if any, the environment names.
struct ProxySelection {
  bool configured = false;
  std::string proxyAddr;  // host:port of the proxy, as the URL gives it
  std::optional<ProxyAuth> auth;
  BypassList bypass;

  // The proxy URL is the first non-empty of ALL_PROXY, all_proxy; the
  // bypass list that of NO_PROXY, no_proxy. Schemes "socks5" and "socks5h"
  // (port 1080 when none is given) and "socks" (the host exactly as
  // written); anything else, or a URL that does not parse, is no proxy.
  static ProxySelection FromEnvironment(const std::function<std::string(const char* name)>& getenv);

  // Through the proxy (forward reaches the proxy), or with `direct` for a
  // bypassed host or when no proxy is configured.
  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, std::string_view network, std::string_view address,
                                   const DialFunc& forward, const DialFunc& direct) const;
};

// The environment of the process (empty for an unset variable).
std::string GetEnv(const char* name);

}  // namespace talvorine::dialer
