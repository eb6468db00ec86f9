// The peer transport as the application sees it (`Transport`), and what the
// transport needs of its application instance (`TransportApp`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/fwd.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/origin.h"

namespace quillora::app::api {

using DeviceType = sdkbase::message::DeviceType;

// The paths a caller allows for a stream to another device (a bit mask).
using AccessType = uint32_t;
inline constexpr AccessType kLocalToRemoteByInnerTcp = 0x1;  // LAN TCP, we dial
inline constexpr AccessType kRemoteToLocalByInnerTcp = 0x2;  // LAN TCP, the target dials
inline constexpr AccessType kLocalToRemoteByIpv4 = 0x4;      // public IPv4, we dial
inline constexpr AccessType kRemoteToLocalByIpv4 = 0x8;      // public IPv4, the target dials
inline constexpr AccessType kLocalToRemoteByIpv6 = 0x10;     // IPv6, we dial
inline constexpr AccessType kRemoteToLocalByIpv6 = 0x20;     // IPv6, the target dials
inline constexpr AccessType kP2PByUDP = 0x40;                // UDP hole punching with KCP
inline constexpr AccessType kForwarder0 = 0x80;              // first relay
inline constexpr AccessType kForwarder1 = 0x100;             // second relay
// When no existing link serves, a stream relayed by the cloud is acceptable.
inline constexpr AccessType kCloudFallback = 0x200;
// Existing links only: never start a connection attempt.
inline constexpr AccessType kExistingOnly = 0x400;
// Every path, without the cloud fallback (511).
inline constexpr AccessType kAllPaths = 0x1FF;
// Every path and the cloud fallback.
inline constexpr AccessType kAllPathsOrCloud = 0x3FF;

// How a stream will be used: 1 marks a stream for a big transfer.
using TransportControl = int;
inline constexpr TransportControl kTransportNormal = 0;
inline constexpr TransportControl kTransportBig = 1;

// Which way the bulk of a group stream flows.
using GroupConnDirection = int;
inline constexpr GroupConnDirection kGroupDialerSends = 0;    // the caller sends the bulk
inline constexpr GroupConnDirection kGroupListenerSends = 1;  // the caller receives the bulk
inline constexpr GroupConnDirection kGroupNone = 2;           // a plain stream

// The link that carried a stream: its slot, or 6 for a cloud-relayed stream.
using PeerType = int;
inline constexpr PeerType kPeerInnerTcp = 0;
inline constexpr PeerType kPeerIpv4 = 1;
inline constexpr PeerType kPeerIpv6 = 2;
inline constexpr PeerType kPeerUdp = 3;
inline constexpr PeerType kPeerForwarder0 = 4;
inline constexpr PeerType kPeerForwarder1 = 5;
inline constexpr PeerType kPeerCloud = 6;

// A stream to another device and the link that carried it.
struct PeerStream {
  base::ConnPtr conn;
  PeerType peer_type = kPeerInnerTcp;
};

// Where a device can be reached directly and through a relay.
struct AccessInfo {
  PeerType peer_type = 0;
  std::string direct_addr;  // "" when there is no direct link
  std::string relay_addr;   // "" when there is no relay link
  bool operator==(const AccessInfo&) const = default;
};

// The peer transport of one application instance.
class Transport {
 public:
  virtual ~Transport() = default;
  // The first live LAN, IPv4 or IPv6 link of some client of the device, and
  // the fifth link's address; zero values when there is none.
  virtual api::AccessInfo AccessInfo(std::string_view device_id) = 0;
  // "already closed" the second time.
  virtual base::Status Close() = 0;
  // A connection that the target dials back to this device, asked for
  // through the cross-network discovery service.
  virtual base::Result<base::ConnPtr> LanReverse(std::string_view target_device_id, std::string_view public_ipv4,
                                                 std::string_view local_ip, int port) = 0;
  // One record per transport client.
  virtual std::vector<sdkbase::message::TransportClientInfo> LinkStatus() = 0;
  // After a network change at time t: forget stale handshakes and links.
  virtual void NetworkReset(base::TimePoint t) = 0;
  virtual base::Result<PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                   std::string_view device_id, api::DeviceType device_type,
                                                   GroupConnDirection direction, TransportControl control) = 0;
  virtual base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                 std::string_view device_id, api::DeviceType device_type,
                                                 AccessType access) = 0;
  virtual base::Result<PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view user_token,
                                               std::string_view device_id, api::DeviceType device_type,
                                               AccessType access, TransportControl control) = 0;
};

// The context of everything served over a peer link has the peer origin
// with the user whose transfer key made the link (base::OriginOf), so that
// a route can refuse a request made in another user's name. Set by the
// transport when it accepts the link.
inline base::ContextPtr WithLinkUser(const base::ContextPtr& ctx, std::string user_token) {
  return base::WithOrigin(ctx, {base::OriginKind::kPeer, base::OriginOf(ctx).remote, std::move(user_token)});
}
// The link's user, or nullptr when the context is not a peer link's.
inline const std::string* LinkUser(const base::ContextPtr& ctx) {
  const base::Origin& o = base::OriginOf(ctx);
  return o.kind == base::OriginKind::kPeer ? &o.user : nullptr;
}

// The keys of a user: the server key of the cloud registration and the
// user's transfer key, 56 bytes each (key 32, nonce 8, seed 16).
struct UserKey {
  std::string server_key;
  std::string trans_key;
};

// What the peer transport needs of its application instance.
class TransportApp {
 public:
  virtual ~TransportApp() = default;
  // No error allows dialling host; an error aborts the dial with it.
  virtual base::Status CheckLanLoop(std::string_view host) = 0;
  virtual std::string DeviceId() = 0;
  // Sends msg and body to the cross-network discovery service; with a reply
  // record, also reads the reply into it.
  virtual base::Status DiscRequestPeer(const sdkbase::message::Message& msg,
                                       const sdkbase::protowire::Record& body,
                                       sdkbase::protowire::Record* reply) = 0;
  virtual base::Result<sdkbase::message::FetchForwarderResponse> FetchForwarders(
      std::string_view user_token, const sdkbase::message::FetchForwarderRequest& req) = 0;
  virtual httpserver::Router& GetHttpRouter() = 0;
  // Fills this device's addresses and NAT facts.
  virtual base::Status GetLocalNetInfo(sdkbase::message::NetInfo& info) = 0;
  virtual msgrouter::MsgRouter& GetMsgRouter() = 0;
  virtual msgrouter::MuxRouter& GetP2PRouter() = 0;
  virtual msgrouter::MuxRouter& GetSystemRouter() = 0;
  // The server key, and the user's transfer key (none for an empty token);
  // "device user not found" for a token that is not a device user, "network
  // error" without a known server key.
  virtual base::Result<UserKey> GetUserKey(std::string_view user_token) = 0;
  virtual std::string GetVersion() = 0;
  virtual events::Logger& Logger() = 0;
  // A stream through the cloud to the target device on which msg has been
  // written as a length-prefixed message; the target's system router serves it.
  virtual base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                                       api::DeviceType device_type,
                                                       const sdkbase::message::Message& msg) = 0;
  // A new hole-punching configuration on each call.
  virtual std::shared_ptr<peer::Config> PeerConfig() = 0;
  // Serves the accepting side of a multiplexer over an established link
  // (settings nullptr: the peer-link profile); returns when it ends.
  virtual base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                                    bool flag) = 0;
  // Serves one stream that arrived over a peer link.
  virtual void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) = 0;
  virtual bool Wifi() = 0;
};

}  // namespace quillora::app::api
