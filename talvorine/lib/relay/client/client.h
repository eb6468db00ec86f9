// The device's side of the relay protocol: a long-running client that stays
// joined to one relay (relay://host:port/?id=DEVICE-ID) or to the best relay
// of a pool (dynamic+http(s)://...), answers its pings and hands out the
// session invitations it pushes; the one-shot request for a session with a
// device; and joining a session, which leaves a plain TCP stream to the
// other device. Every dial goes through the engine dialer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/relay/protocol/protocol.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::relay::client {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;
using protocol::SessionInvitation;

using InvitationQueue = base::Queue<SessionInvitation>;

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // The error of the last run, or none.
  virtual std::optional<base::Error> Error() = 0;
  // Where invitations are handed out (a hand-over: no buffer).
  virtual InvitationQueue& Invitations() = 0;
  virtual base::Duration Latency() = 0;
  // Runs until the context ends or the run fails; the run's error.
  virtual base::Status Serve(const base::ContextPtr& ctx) = 0;
  virtual std::string String() = 0;
  // The current relay's URL, or none.
  virtual std::optional<util::URL> URI() = 0;
};
using RelayClientPtr = std::shared_ptr<RelayClient>;

// What the clients need beyond their arguments; tests replace parts.
struct Environment {
  base::Clock* clock = &base::RealClock();
  // Every TCP dial (the engine dialer by default).
  std::function<base::Result<base::ConnPtr>(const base::ContextPtr&, std::string_view network,
                                            std::string_view address)>
      dial;
  // Time to open a TCP connection to a relay URL's host (at most 1 s);
  // an error counts as an hour.
  std::function<base::Result<base::Duration>(const base::ContextPtr&, const std::string& url)> latency;
  // Fetches a pool's list (the body); bounded in time and size.
  std::function<base::Result<std::string>(const base::ContextPtr&, const std::string& url)> fetch;
};
// The engine dialer, a TCP connect probe and the engine's HTTP fetch.
const Environment& DefaultEnvironment();

// "unsupported scheme: tcp" for a scheme that names no client.
base::Result<RelayClientPtr> NewClient(const util::URL& uri, tlsconn::CertificatePtr cert, base::Duration timeout,
                                       const Environment& env = DefaultEnvironment());

// Asks the relay for a session with the device.
base::Result<SessionInvitation> GetInvitationFromRelay(const base::ContextPtr& ctx, const util::URL& uri,
                                                       const talvorine::protocol::DeviceID& id, tlsconn::CertificatePtr cert,
                                                       base::Duration timeout,
                                                       const Environment& env = DefaultEnvironment());

// Dials the invitation's session address and joins with its key: the
// stream to the other device.
base::Result<base::ConnPtr> JoinSession(const base::ContextPtr& ctx, const SessionInvitation& inv,
                                        const Environment& env = DefaultEnvironment());

// The TLS settings toward relays: our certificate, ALPN "bep-relay", no
// session tickets, the relay's chain unverified (the id check stands in),
// TLS 1.2 at least with its suites in a fixed order.
tlsconn::Config configForCerts(tlsconn::CertificatePtr cert);

// The handshake, the agreed protocol, and, when the URL names an id, the
// relay's only certificate against it.
base::Status performHandshakeAndValidation(tlsconn::Conn& c, const util::URL& uri);

// The relays in order of latency in 50-ms bands (random within a band,
// unreachable ones last); empty when the context ends meanwhile.
std::vector<std::string> relayAddressesOrder(const base::ContextPtr& ctx, const std::vector<std::string>& addrs,
                                             const Environment& env = DefaultEnvironment());

// The 16-byte form of the IP of a remote address ("ip:port" or "ip"),
// IPv4 mapped; empty when it is not an IP.
std::string remoteIPBytes(const base::Addr& remote);

// "incorrect response code %d: %s".
struct incorrectResponseCode {
  int32_t code;
  std::string msg;
};
base::Error incorrectResponseCodeErr(int32_t code, const std::string& msg);

// The decoded pool list: the relays' URLs, in order.
base::Result<std::vector<std::string>> parseDynamicAnnouncement(std::string_view body);

}  // namespace talvorine::relay::client
