// Connections through another device: the "/proxy/request" route of the
// peer-to-peer router, which connects to the target a peer names and copies
// bytes both ways; the request a dialling device writes on its stream; the
// virtual transport of the remote drives and the dialer of the cloud
// drives, both over DialProxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/api/app.h"
#include "app/api/explorer.h"
#include "app/routetexts.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "msgrouter/router.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::app {

inline constexpr std::string_view kProxyRequestPath = "/proxy/request";
// Limit of a direct connection to a proxy target.
inline constexpr base::Duration kProxyDialTimeout = std::chrono::seconds(10);
// Limit of writing the proxy request on a stream.
inline constexpr base::Duration kProxyRequestWriteTimeout = std::chrono::seconds(10);


// A direct connection to a target: TCP for "tcp" and "http", TLS (the
// address's host verified) for "https", each within kProxyDialTimeout.
// The name is resolved once and the address dialled is the one checked: a
// target on this computer (loopback, an unspecified address or one of its
// own addresses) is refused, since what listens there would take a peer's
// connection for a local caller's.
base::Result<base::ConnPtr> DialTarget(const ProxyTarget& t);
// DialTarget without the check, for tests whose target can only be on
// this computer.
base::Result<base::ConnPtr> DialAnyTarget(const ProxyTarget& t);
// The first address of host:port that is not this computer's ("ip:port");
// an error when every address is (or none resolves).
base::Result<std::string> ResolveForeign(std::string_view address);
// Whether ip (an address's text) may be one of this computer's, in the
// calling thread's network namespace. An IPv4 address that the kernel lets
// no socket bind to is not; any other, IPv6 included, may be, and a caller
// that must know lists the interfaces. Costs a socket and a bind instead of
// a dump of every interface.
bool MaybeOwnAddress(std::string_view ip);

using TargetDialer = std::function<base::Result<base::ConnPtr>(const ProxyTarget&)>;

// Serves one "/proxy/request" stream: the message's fromUser must be the
// user of the link the stream came over (api::LinkUser of ctx) and its extra
// "target" an accepted target; then dial connects to it and bytes are
// copied both ways until both directions end. Refusals and dial failures
// close the stream and are returned.
base::Status serveProxyRequest(const base::ContextPtr& ctx, const sdkbase::message::Message& m,
                               const base::ConnPtr& stream, const TargetDialer& dial = DialTarget);

// Registers POST "/proxy/request" on the peer-to-peer router.
void RegisterProxyRequest(msgrouter::MuxRouter& p2p, TargetDialer dial = DialTarget);

// Writes the proxy request (version, POST "/proxy/request", fromUser, extra
// "target" = network "://" address) on a stream under kProxyRequestWriteTimeout;
// afterwards the stream carries the target's bytes. On failure the stream
// is closed.
base::Status WriteProxyRequest(const base::ConnPtr& stream, std::string_view version, std::string_view user_token,
                               std::string_view network, std::string_view address);

// The virtual transport of the remote drives: streams through DialProxy of
// the instance for one user and device type.
class virtualProxyTransport final : public api::VirtualTransport {
 public:
  virtualProxyTransport(api::App& app, std::string user, api::DeviceType type)
      : app_(app), user_(std::move(user)), type_(type) {}
  api::App* GetApp() override { return &app_; }
  // Empty or this device's id: a direct TCP connection; any other id
  // (also "$device$share") goes to DialProxy with "tcp".
  base::Result<base::ConnPtr> OpenStream(std::string_view device_id, std::string_view address) override;
  std::string UserUUID() override { return user_; }

 private:
  api::App& app_;
  std::string user_;
  api::DeviceType type_;
};

using DialFunc = std::function<base::Result<base::ConnPtr>(const base::ContextPtr&, std::string_view network,
                                                           std::string_view address)>;

// The dialler of the connection name of a cloud drive: a name
// "VIRTUAL_WEBDAV_<device>.<user token>" naming another device dials
// through DialProxy (device type 0); any other name, also one too short to
// hold a device, dials directly.
DialFunc CloudDialer(api::App& app, std::string_view name);

}  // namespace quillora::app
