// The transport client: the connection manager toward one target device for
// one user token. It holds up to six links (LAN TCP, public IPv4 TCP, IPv6
// TCP, UDP, relay 1, relay 2) and a handshake record with both devices'
// network facts, fetched through the cloud.
//
// A stream request names the paths it allows (a mask). Existing links are
// tried first, in slot order (the relays in a random order); when none
// serves, every allowed path races and the first link made carries the
// stream. A caller that allows the cloud fallback gets a cloud-relayed
// stream at once instead (the paths then race in the background only when
// all nine are allowed); a caller that asks for existing links only gets
// "peer not found". Dead links are re-connected in the background with a
// back-off from 5 s doubling to 600 s.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/transport.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/sync/sync.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/transport.qpb.h"
#include "transport/dialer.h"
#include "transport/paths.h"
#include "transport/wait.h"
#include "utils/creator.h"

namespace quillora::groupconn {
class GroupConnDialer;
}  // namespace quillora::groupconn

namespace quillora::transport {

class Transport;

inline constexpr int kSlots = 6;
// The paths that fill each slot.
inline constexpr std::array<api::AccessType, kSlots> kSlotMasks = {0x3, 0xC, 0x30, 0x40, 0x80, 0x100};
// The slot a path bit (0..8) fills.
constexpr int SlotOfBit(int bit) { return bit < 6 ? bit / 2 : bit - 3; }

// A caller waits this long for a race (counted from its call).
inline constexpr base::Duration kRaceTimeout = std::chrono::seconds(20);
// Relays start when a direct path is still running after this long.
inline constexpr base::Duration kRelayGate = std::chrono::seconds(5);
// A caller waits this long for a handshake (seconds).
inline constexpr int kShakeWaitSeconds = 10;
// A race starts with a new handshake when the record is older than this.
inline constexpr base::Duration kShakeMaxAge = std::chrono::seconds(120);
// A network reset forgets a handshake older than this.
inline constexpr base::Duration kShakeResetAge = std::chrono::seconds(30);
inline constexpr base::Duration kMonitorFirst = std::chrono::seconds(5);
inline constexpr base::Duration kMonitorMax = std::chrono::seconds(600);
// After a direct link is stored, the wait before relayed streams move onto it.
inline constexpr base::Duration kDirectSwapDelay = std::chrono::milliseconds(500);
// The zero time counted in seconds since 1970.
inline constexpr int64_t kZeroTimeTick = -62135596800;

// "peer not found": no live link in an allowed slot.
const base::Error& ErrPeerNotFound();
// "async mode": a background race was started; nobody reads this.
const base::Error& ErrAsyncMode();

// Which pings worked.
struct NetStatus {
  bool inner_tcp = false;
  bool ipv4 = false;
  bool ipv6 = false;
  msg::TransportNetStatus Info() const { return {inner_tcp, ipv4, ipv6}; }
};

// A handshake record: both devices' facts, the pings that worked, and the
// race that runs on it.
class Handshaker final : public utils::CreatorObject {
 public:
  Handshaker(sync::RWMutex& mu, base::TimePoint shake_time) : mu(mu), shake_time(shake_time) {}

  // Takes a link still offered to waiters, then "already die" the second
  // time; the first closes the die signal.
  base::Status Close() override;
  utils::Signal DieChannel() override { return die_; }
  bool IsClosed() override { return die_->Closed(); }

  // The owning client's lock.
  sync::RWMutex& mu;
  // Filled before the record is shared; read-only afterwards.
  msg::NetInfo local_net;
  msg::NetInfo remote_net;
  // Guarded by mu.
  NetStatus local_status;   // this device reached the peer
  NetStatus remote_status;  // the peer reached this device
  const base::TimePoint shake_time;
  // The first link a race stores, for every caller waiting on the race.
  Box<PeerDialerPtr> finish_any;
  // Present while a race runs on this record; closed when it ends. Guarded by mu.
  std::shared_ptr<base::StopSignal> connect_all;

 private:
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

// What a client needs of its transport, beyond the application.
struct ClientEnv {
  api::TransportApp* app = nullptr;
  Transport* transport = nullptr;
  base::Clock* clock = nullptr;
  const PathTable* paths = nullptr;
  // True: try relay 2 before relay 1.
  std::function<bool()> relay_order;
  // Parent of the client's context.
  base::ContextPtr parent;
};

class TransportClient final : public utils::CreatorOwner {
 public:
  TransportClient(ClientEnv env, std::string user_token, std::string device_id, api::DeviceType device_type);
  ~TransportClient() override;
  TransportClient(const TransportClient&) = delete;
  TransportClient& operator=(const TransportClient&) = delete;

  // A stream over the best link the mask allows, with its peer type.
  base::Result<api::PeerStream> OpenStreamInner(const base::ContextPtr& ctx, api::AccessType mask,
                                                api::TransportControl control);
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, api::AccessType mask,
                                         api::TransportControl control);

  struct Tried {
    base::ConnPtr stream;                   // null when nothing served
    std::array<bool, kSlots> tried{};       // allowed slots that did not serve
    int peer_type = api::kPeerCloud;        // the slot that served, else 6
    std::optional<base::Error> err;         // "peer not found" when nothing served
  };
  // Tries the live links the mask allows: slots 0-3, then 4 and 5 in the
  // order the generator picks.
  Tried TryAllPeers(const base::ContextPtr& ctx, api::AccessType mask, api::TransportControl control);

  // A group stream for direction (0: this device sends the bulk, 1: it
  // receives it, 2: none) over the stream opened on all paths, when that
  // stream runs over a relay and the target (version 1.3.2 or later) and
  // this device both have enough memory; else that plain stream. The
  // decision is logged as "group disable code=" (0 for a group stream).
  base::Result<api::PeerStream> OpenGroupConn(const base::ContextPtr& ctx, api::GroupConnDirection direction,
                                              api::TransportControl control);
  // Makes the client's group dialer with the eight option rows; self is
  // this client, which the dialer's member opener holds weakly.
  void initGroupDialer(std::weak_ptr<TransportClient> self);
  // The group dialer (null before initGroupDialer).
  std::shared_ptr<groupconn::GroupConnDialer> GroupDialer();

  msg::TransportClientInfo LinkStatus();
  // After a network change: forgets a stale handshake and closes the live
  // links made before t over a local address other than info's LAN address.
  // Without info, only forgets the handshake. Returns the record the client
  // held.
  HandshakerPtr ShakerReset(const msg::NetInfo* info, base::TimePoint t);
  base::Result<HandshakerPtr> GetShaker();
  HandshakerPtr GetLastShaker();

  // The owner contract of the handshake creator.
  utils::Signal DieChannel() override { return die_; }
  bool IsClosed() const { return die_->Closed(); }
  // Marks the client closed (ends waits for a handshake, cancels its
  // context); "already die" the second time. Links stay.
  base::Status Close();
  // After Close: joins every task the client started, then closes its links.
  void Shutdown();

  // Stores link in slot unless a live link holds it (then link is closed);
  // offers it to the callers waiting on rec's race.
  bool StorePeer(int slot, PeerDialerPtr link, const HandshakerPtr& rec);
  // Offers a path's link, or closes it when the client has closed.
  void OfferLink(const PathResultPtr& out, PeerDialerPtr link);
  // Offers a path's link, waiting while the box is full; closes it when the
  // client dies (or the box closes) first. True when it was offered.
  bool OfferLinkOrDie(const PathResultPtr& out, PeerDialerPtr link);
  // Records a ping that worked (remote: the peer reached this device).
  void SetNetFlag(const HandshakerPtr& rec, bool remote, int peer_type);

  api::TransportApp& App() { return *env_.app; }
  Transport& GetTransport() { return *env_.transport; }
  base::Clock& Clock() { return *env_.clock; }
  const base::ContextPtr& Context() const { return ctx_.first; }
  const std::string& UserToken() const { return user_token_; }
  const std::string& DeviceId() const { return device_id_; }
  api::DeviceType DeviceType() const { return device_type_; }
  // The link in a slot (or null).
  PeerDialerPtr Peer(int slot);
  // The relays known for this pair, and when they were fetched.
  std::vector<msg::ForwarderInfo> Forwarders();
  void SetForwarders(std::vector<msg::ForwarderInfo> list, base::TimePoint fetched);
  base::TimePoint LastForwarderFetch();

 private:
  // Runs fn on a task of the client; false once the client has closed.
  bool Go(std::function<void()> fn);
  base::Result<utils::CreatorObjectPtr> Handshake();
  void MonitorLastPeers(const std::array<bool, kSlots>& tried);
  base::Result<api::PeerStream> ConnectAllPeers(const base::ContextPtr& ctx, api::AccessType mask, bool async,
                                                int status_reset, api::TransportControl control);
  void ConnectAll(const HandshakerPtr& rec, api::AccessType mask, const std::shared_ptr<base::StopSignal>& race);
  // Collects path results until every box is done (true) or the timer
  // fires (false); also whether a link was stored. Boxes done are nulled.
  std::pair<bool, bool> SelectAll(const HandshakerPtr& rec, std::array<PathResultPtr, 9>& results,
                                  const base::StopSignal* timer);
  bool PathAllowed(int bit, const HandshakerPtr& rec) const;
  void StartPath(int bit, const HandshakerPtr& rec, const PathResultPtr& out);
  bool RelayLive();

  const ClientEnv env_;
  const std::string user_token_;
  const std::string device_id_;
  const api::DeviceType device_type_;
  const msg::Message quick_msg_;

  // Guards the fields below; also the lock of the creator and the records.
  sync::RWMutex mu_;
  std::array<PeerDialerPtr, kSlots> peers_;
  std::array<bool, kSlots> last_peer_status_{};
  api::AccessType last_monitor_mask_ = 0;
  base::TimePoint last_monitor_time_{};
  base::Duration monitor_timeout_{};
  bool all_finished_ = false;
  HandshakerPtr last_shake_obj_;
  std::optional<base::TimePoint> last_shake_;  // none: the zero time
  std::vector<msg::ForwarderInfo> forwarders_;
  base::TimePoint last_forwarder_{};

  std::mutex group_mu_;  // guards group_dialer_
  std::shared_ptr<groupconn::GroupConnDialer> group_dialer_;

  utils::Signal die_ = std::make_shared<base::StopSignal>();
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::mutex go_mu_;  // orders Go against Close
  base::TaskGroup tasks_;
  // Last: destroyed first, waiting for a handshake that still runs.
  utils::Creator shaker_;
};
using TransportClientPtr = std::shared_ptr<TransportClient>;

}  // namespace quillora::transport
