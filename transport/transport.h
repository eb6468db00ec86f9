// The peer transport of one application instance: one client per user token
// and target device (each with its links), the transport routes of the
// instance, the rendezvous of connections dialled back to this device, the
// handlers that answer other devices' link requests, and the reports of the
// links' state.
//
// Every raw TCP request between devices starts with the encrypted message
// header keyed by the sender's server key; both ends then wrap the
// connection in a Salsa20 connection keyed by the user's transfer key that
// continues from the header's 32 random bytes. Links are enciphered, not
// authenticated: a holder of both keys can speak on them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/transport.h"
#include "conn/header.h"
#include "groupconn/listener.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/budget.h"
#include "lib/base/budgetsettings.h"
#include "lib/base/task.h"
#include "lib/httpserver/router.h"
#include "lib/swapsmux/swap.h"
#include "lib/sync/sync.h"
#include "msgrouter/router.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/transport.qpb.h"
#include "transport/client.h"
#include "transport/connbus.h"
#include "transport/keys.h"
#include "transport/paths.h"
#include "transport/relaylink.h"
#include "transport/udplink.h"

namespace quillora::transport {

// Errors of the handlers and operations.
const base::Error& ErrAlreadyClosed();       // "already closed": a second Close
const base::Error& ErrEchoTarget();          // "echo target error": an echo for another device
const base::Error& ErrParam();               // "param errors": no "targetAddr" or "id", or a malformed one
const base::Error& ErrNatReverse();          // "nat reverse failed": the dialled-back side did not confirm
const base::Error& ErrEncOffset();           // "encOffset not allowed"
const base::Error& ErrForwarderNotFound();   // "forwarder not found": no relay link to move streams from
const base::Error& ErrClientNotFound();      // "client not found after connected"

// How long the peer-to-peer messages of link making may take.
inline constexpr base::Duration kIoTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kHeaderWriteTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kLinkDialTimeout = std::chrono::seconds(6);

struct Options {
  // The clock of the timers (races, back-off, handshake ages, rendezvous).
  base::Clock* clock = &base::RealClock();
  // The paths races start; unset: DefaultPathTable().
  std::optional<PathTable> paths;
  // Which relay existing-link tries take first (true: relay 2); unset: a
  // fair coin.
  std::function<bool()> relay_order;
  // How long a UDP link's target waits for the requester's first KCP
  // segment after the holes are punched.
  base::Duration first_kcp_wait = kDefaultFirstKcpWait;
  // Group listeners held at once (each keeps two tasks); a member that
  // would make one more is refused. Defaults here and below: the process's
  // budget record when the options are made.
  size_t max_group_listeners = base::Budgets().group_listeners;
  // Streams served at once from one group listener, one relay session or
  // one link's quick connects; each draws on the peers' share of the
  // process's task budget too (PeerTaskBudget). A stream past it is closed.
  size_t link_streams = base::Budgets().link_streams;
};

class Transport final : public api::Transport, public std::enable_shared_from_this<Transport> {
 public:
  // Registers the transport routes on app's routers and starts the
  // rendezvous. The routes hold the transport weakly: once it is gone they
  // close what they are given.
  static std::shared_ptr<Transport> New(api::TransportApp& app, Options opts = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // --- api::Transport
  api::AccessInfo AccessInfo(std::string_view device_id) override;
  // Closes every client with its links, the relay listeners and the
  // rendezvous, and joins every task the transport started; "already
  // closed" the second time.
  base::Status Close() override;
  base::Result<base::ConnPtr> LanReverse(std::string_view target_device_id, std::string_view public_ipv4,
                                         std::string_view local_ip, int port) override;
  std::vector<msg::TransportClientInfo> LinkStatus() override;
  void NetworkReset(base::TimePoint t) override;
  // A group stream when the stream opened over all paths runs over a relay
  // and both devices can carry one (see TransportClient::OpenGroupConn),
  // else that plain stream.
  base::Result<api::PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                std::string_view device_id, api::DeviceType device_type,
                                                api::GroupConnDirection direction,
                                                api::TransportControl control) override;
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, std::string_view user_token,
                                         std::string_view device_id, api::DeviceType device_type,
                                         api::AccessType access) override;
  base::Result<api::PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view user_token,
                                            std::string_view device_id, api::DeviceType device_type,
                                            api::AccessType access, api::TransportControl control) override;

  // --- What clients and paths use.

  // The client of user and device, made on first use with that device
  // type; null once the transport has closed.
  TransportClientPtr CreateClient(std::string_view user_token, std::string_view device_id,
                                  api::DeviceType device_type);
  TransportClientPtr FindClient(std::string_view user_token, std::string_view device_id);
  // One raw "/transport/echo" to target_addr (after the application's loop
  // check), keyed by keys.
  base::Result<msg::EchoResponse> PingOther(const base::ContextPtr& ctx, const LinkKeys& keys,
                                            std::string_view user_token, std::string_view target_addr,
                                            std::string_view target_device);
  // Asks the target, through the cloud, to echo-ping target_addr.
  base::Result<msg::EchoResponse> PingMe(const base::ContextPtr& ctx, std::string_view user_token,
                                         std::string_view device_id, std::string_view target_addr,
                                         api::DeviceType device_type);
  // The target's NetInfo, through the cloud.
  base::Status GetRemoteNetInfo(std::string_view user_token, std::string_view device_id,
                                api::DeviceType device_type, msg::NetInfo& out);
  // A direct link to device was stored: the streams of its relay 2 link
  // move onto it, else those of relay 1. "forwarder not found" while there
  // is no relay link.
  base::Status OnClientConnected(std::string_view user_token, std::string_view device_id);
  // A stream over a direct link of the key's client on which the peer is
  // asked to take a relayed stream over ("/transport/swapClient").
  base::Result<base::ConnPtr> OpenClientSwapConn(std::string_view key);
  // A plain stream over a direct link of the key's client.
  base::Result<base::ConnPtr> OpenDirectSwapConn(std::string_view key);
  // The peer side of a swap: the relay stream id of the listener named key
  // goes on over stream.
  base::Status ServeSwapConn(uint32_t id, std::string_view key, base::ConnPtr stream);
  // Group listeners made so far (one per link user and requesting device).
  size_t GroupListenerCount();

  // What the swap listeners made here call back.
  std::shared_ptr<swapsmux::SwapConnProcessor> SwapProcessor() const { return swap_proc_; }

  // The registry of relay listeners. A put closes the listener it replaces
  // (when that is another one); a remove deletes the entry only when it
  // still holds this listener, and always closes the given one.
  void PutSwapListener(const std::string& key, std::shared_ptr<swapsmux::SwapListener> l);
  void RemoveSwapListener(const std::string& key, const std::shared_ptr<swapsmux::SwapListener>& l);
  std::shared_ptr<swapsmux::SwapListener> GetSwapListener(std::string_view key);
  void PutTcpForwardListener(const std::string& key, std::shared_ptr<TcpForwarderListener> l);
  void RemoveTcpForwardListener(const std::string& key, const std::shared_ptr<TcpForwarderListener>& l);
  std::shared_ptr<TcpForwarderListener> GetTcpForwardListener(std::string_view key);

  // The next relay registration number (the first is 2).
  uint32_t NextNameUnique() { return ++fwd_unique_; }

  api::TransportApp& App() { return app_; }
  const std::shared_ptr<ConnBus>& Bus() const { return bus_; }
  base::Clock& Clock() { return *opts_.clock; }
  const base::ContextPtr& Context() const { return ctx_.first; }
  bool IsClosed() const { return die_.Closed(); }

 private:
  Transport(api::TransportApp& app, Options opts);
  void RegisterRoutes();

  // Handlers (the routes of the table in RegisterRoutes).
  void NeighborProxy(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status RawEcho(const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r);
  base::Status StreamEcho(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status SmuxDirectly(const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r);
  base::Status SmuxReverseArrival(const base::ContextPtr& ctx, const msg::Message& m,
                                  conn::MessageHeaderReader& r);
  base::Status NatDirectly(const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r);
  base::Status NatReverseArrival(const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r);
  base::Status SmuxReverseDialBack(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status NatReverseDialBack(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status NetInfoRequest(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status PingTo(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status UdpConnect(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status QuickConnect(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status ForwardTo(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status ForwardInForward(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  base::Status SwapClient(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  // A member connection of a group stream: to the listener of the link's
  // user and the requesting "deviceId" (made on first use).
  base::Status GroupConnRequestIn(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream);
  // The accept task of a new group listener: serves every joined stream as
  // a peer stream of the user's link. False when no task could be started.
  bool StartGroupAccept(const std::string& user, const groupconn::GroupConnListenerPtr& l);

  // Serves the streams of a relay session's swap listener (and of the
  // per-stream listener, when there is one) until accepting fails.
  // Always an error: the one that ended accepting. A stream past budget
  // is closed.
  base::Status ServeRelayStreams(const base::ContextPtr& ctx, const std::shared_ptr<swapsmux::SwapListener>& l,
                                 base::TaskGroup& tasks, const std::shared_ptr<base::TaskBudget>& budget);
  // Runs fn on a task of the transport; false once it has closed.
  bool Go(std::function<void()> fn);
  // The same for work a peer asked for: also false when budget (the
  // process's when null) is full.
  bool TryGo(const std::shared_ptr<base::TaskBudget>& budget, std::function<void()> fn);
  // A budget of link_streams that draws on the peers' share of the process's.
  std::shared_ptr<base::TaskBudget> StreamBudget() const;
  // Ends the group listeners that hold nothing (Empty); run by the group
  // reaper task whenever a listener's last stream has left.
  void SweepGroupListeners();
  // Takes l out of the map and stops it when it is still the one held for
  // key and, unless always, holds nothing.
  void EndGroupListener(const std::pair<std::string, std::string>& key, const groupconn::GroupConnListenerPtr& l,
                        bool always);

  // Wraps a session request's connection in the user's cipher and confirms
  // it with "OK"; a failure closes it.
  base::Result<base::ConnPtr> Confirm(const msg::Message& m, conn::MessageHeaderReader& r);
  // Dials a reverse request's "targetAddr" back and sends the request
  // there unchanged: the raw connection and the enciphered one over it.
  struct DialedBack {
    base::ConnPtr raw, sc;
  };
  base::Result<DialedBack> DialBack(const msg::Message& m, base::Duration timeout);
  // The user's keys, split; an error closes nothing.
  base::Result<LinkKeys> UserKeys(std::string_view user_token);
  // Dials a peer-supplied address after the application's loop check.
  base::Result<base::ConnPtr> DialPeerAddr(std::string_view addr, base::Duration timeout);

  api::TransportApp& app_;
  const Options opts_;
  const PathTable paths_;

  // Guards the maps below.
  sync::RWMutex mu_;
  // Key: user token ":" device id; kept until Close.
  std::map<std::string, TransportClientPtr, std::less<>> clients_;
  // Relay swap listeners by name (made by the relay links).
  std::map<std::string, std::shared_ptr<swapsmux::SwapListener>, std::less<>> swap_servers_;
  // Per-stream relay listeners by their tcp swap key.
  std::map<std::string, std::shared_ptr<TcpForwarderListener>, std::less<>> forward_servers_;
  // Group listeners by link user and requesting device id; stopped by Close.
  using GroupListenerKey = std::pair<std::string, std::string>;
  std::map<GroupListenerKey, groupconn::GroupConnListenerPtr> group_listeners_;
  // Set once the group reaper task runs; it runs until Close.
  bool group_reaper_ = false;
  // A listener whose last stream left wakes the reaper (values coalesce).
  base::Queue<bool> group_wake_{1};
  // Counter of relay registrations.
  std::atomic<uint32_t> fwd_unique_{1};
  // The streams the cloud hands over as quick connects, served at once:
  // a link's worth (link_streams) on the peers' share, so that a flood of
  // them never takes the places the peers' own links need.
  const std::shared_ptr<base::TaskBudget> quick_streams_;

  base::StopSignal die_;
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::shared_ptr<ConnBus> bus_;
  // Holds the transport weakly.
  std::shared_ptr<swapsmux::SwapConnProcessor> swap_proc_;
  std::mutex go_mu_;  // orders Go against Close
  base::TaskGroup tasks_;
};

// The transport of one application instance.
std::shared_ptr<Transport> NewTransport(api::TransportApp& app, Options opts = {});

}  // namespace quillora::transport
