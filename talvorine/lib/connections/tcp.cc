// The TCP transport's dialer (the engine has no TCP listener).
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/dialer/dialer.h"

namespace talvorine::connections {

// Works in two stages with separate limits: 10 s for the connection, then the handshake's own. The
// device ID is unused, so this method does not check who answered.
base::Result<internalConn> tcpDialer::Dial(const base::ContextPtr& ctx, const DeviceID&, const util::URL& uri) {
  util::URL u = fixupPort(uri, config::DefaultTCPPort);
  // Fetched before dialing, so settings that cannot be used fail without opening a connection.
  auto tlsCtx = tls_.Get(common.tlsCfg);
  if (!tlsCtx) return base::Fail(tlsCtx.error());
  base::ConnPtr raw;
  {
    auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    auto c = dialer::DialContextReusePort(dctx, u.Scheme, u.Host);
    cancel();
    if (!c) return base::Fail(c.error());
    raw = std::move(*c);
  }
  // Both socket settings are best effort: a failure is logged and the dial goes on.
  if (auto s = dialer::SetTCPOptions(*raw); !s) Log().Debugln("Dial (BEP/tcp): setting tcp options:", s.error().Text());
  if (auto s = dialer::SetTrafficClass(*raw, common.trafficClass); !s) {
    Log().Debugln("Dial (BEP/tcp): setting traffic class:", s.error().Text());
  }
  tlsconn::ConnPtr tc = tlsconn::Client(raw, *tlsCtx);
  if (auto s = tlsTimedHandshake(*tc); !s) {
    (void)tc->Close();
    return base::Fail(s.error());
  }
  return newInternalConn(NewTLSConn(tc), connTypeTCPClient, 10);
}

}  // namespace talvorine::connections
