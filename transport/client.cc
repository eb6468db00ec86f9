/*
 * Serves stream requests toward one device from stored links, or else by racing path attempts.
 * OpenStreamInner picks the strategy from the mask. ConnectAllPeers obtains a handshake record and
 * starts or joins the race on it; ConnectAll runs the paths, SelectAll collects their links and
 * StorePeer puts them in slots. Callers and race meet at the record, where finish_any hands over a
 * link and connect_all signals the end. mu_ guards slots and race state and is shared with the
 * handshake creator, while go_mu_ keeps tasks from starting after Close.
 */
#include "transport/client.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "conn/identify.h"
#include "groupconn/dialer.h"
#include "lib/events/events.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/request.h"
#include "transport/log.h"
#include "transport/transport.h"
#include "transport/version.h"

namespace quillora::transport {

using namespace std::chrono_literals;

const base::Error& ErrPeerNotFound() {
  static const base::Error e("peer not found");
  return e;
}

const base::Error& ErrAsyncMode() {
  static const base::Error e("async mode");
  return e;
}

// The link taken out of finish_any is let go without being closed, because StorePeer offers a link
// only after a slot has its own reference to it.
base::Status Handshaker::Close() {
  (void)finish_any.TryTake();
  sync::WriteLock lk(mu);
  if (!die_->Close()) return base::Fail(conn::ErrAlreadyDie());
  return base::Ok();
}

// The later initializers read env_ and user_token_, not the moved-from parameters, so these
// members must stay declared before quick_msg_ and ctx_. Without a parent the context hangs off
// the background one.
TransportClient::TransportClient(ClientEnv env, std::string user_token, std::string device_id,
                                 api::DeviceType device_type)
    : env_(std::move(env)),
      user_token_(std::move(user_token)),
      device_id_(std::move(device_id)),
      device_type_(device_type),
      quick_msg_(msg::PrepareMessage(env_.app->GetVersion(), "/transport/quick_connect", "POST", user_token_)),
      ctx_(base::WithCancel(env_.parent ? env_.parent : base::Background())),
      shaker_(mu_, [this](utils::CreatorOwner&) { return Handshake(); }, *env_.clock) {}

TransportClient::~TransportClient() {
  (void)Close();
  // Tasks capture this as a raw pointer, so they have to end before any member is destroyed.
  tasks_.Wait();
}

// Holding go_mu_ across both the check and the start means Close cannot fall between them: once
// Close has returned, no further task joins the group and Wait covers them all. On false fn will
// not run, so a caller that promised to close a signal or box must do so itself.
bool TransportClient::Go(std::function<void()> fn) {
  std::lock_guard lk(go_mu_);
  if (die_->Closed()) return false;
  try {
    tasks_.Go(std::move(fn));
  } catch (const std::exception&) {
    return false;  // no thread could be made
  }
  return true;
}

base::Status TransportClient::Close() {
  {
    std::lock_guard lk(go_mu_);
    if (!die_->Close()) return base::Fail(conn::ErrAlreadyDie());
  }
  ctx_.second();
  return base::Ok();
}

// Ignoring the result of Close lets this run after an earlier Close as well. The order matters:
// with the tasks joined first, no race of this client can store a link after peers_ has been
// copied.
void TransportClient::Shutdown() {
  (void)Close();
  tasks_.Wait();
  std::array<PeerDialerPtr, kSlots> peers;
  {
    // The copy lets the links be closed without holding mu_.
    sync::WriteLock lk(mu_);
    peers = peers_;
  }
  for (auto& p : peers) {
    if (p) (void)p->Close();
  }
  // With the links gone the group streams' halves end at once.
  if (auto d = GroupDialer()) (void)d->Close();
}

std::vector<msg::ForwarderInfo> TransportClient::Forwarders() {
  sync::ReadLock lk(mu_);
  return forwarders_;
}

void TransportClient::SetForwarders(std::vector<msg::ForwarderInfo> list, base::TimePoint fetched) {
  sync::WriteLock lk(mu_);
  forwarders_ = std::move(list);
  last_forwarder_ = fetched;
}

base::TimePoint TransportClient::LastForwarderFetch() {
  sync::ReadLock lk(mu_);
  return last_forwarder_;
}

// The slot is not range-checked and must be 0 to 5. The returned pointer keeps the link alive even
// when StorePeer replaces it meanwhile.
PeerDialerPtr TransportClient::Peer(int slot) {
  sync::ReadLock lk(mu_);
  return peers_[slot];
}

base::Result<base::ConnPtr> TransportClient::OpenStream(const base::ContextPtr& ctx, api::AccessType mask,
                                                        api::TransportControl control) {
  auto s = OpenStreamInner(ctx, mask, control);
  if (!s) return base::Fail(s.error());
  return s->conn;
}

base::Result<api::PeerStream> TransportClient::OpenStreamInner(const base::ContextPtr& ctx, api::AccessType mask,
                                                               api::TransportControl control) {
  // This flag is tested before the cloud fallback, so with both set no cloud stream is requested.
  // When no link serves, the error goes back at once and no race is started; only a success leads
  // to MonitorLastPeers.
  if (mask & api::kExistingOnly) {
    Tried t = TryAllPeers(ctx, mask & ~api::kExistingOnly, control);
    if (!t.stream) return base::Fail(*t.err);
    MonitorLastPeers(t.tried);
    return api::PeerStream{t.stream, t.peer_type};
  }
  if (mask & api::kCloudFallback) {
    Tried t = TryAllPeers(ctx, mask & ~api::kCloudFallback, control);
    if (t.stream) {
      MonitorLastPeers(t.tried);
      return api::PeerStream{t.stream, t.peer_type};
    }
    bool all_paths = (mask & api::kAllPaths) == api::kAllPaths;
    auto cloud = env_.app->P2POverTcpServer(user_token_, device_id_, device_type_, quick_msg_);
    if (cloud) {
      // The caller already has its cloud stream; this race only fills slots for later requests,
      // and its result is dropped.
      if (all_paths) {
        (void)Go([this, mask, control] { (void)ConnectAllPeers(Context(), mask, true, 1, control); });
      }
      return api::PeerStream{*cloud, api::kPeerCloud};
    }
    // With a partial mask the cloud error is final. Only a mask with all paths goes on to the
    // waiting race at the end.
    if (!all_paths) return base::Fail(cloud.error());
    Log().Debugln("quick connect failed, toDeviceId=", device_id_, "err=", cloud.error().Text());
  } else {
    Tried t = TryAllPeers(ctx, mask, control);
    if (t.stream) {
      MonitorLastPeers(t.tried);
      return api::PeerStream{t.stream, t.peer_type};
    }
  }
  return ConnectAllPeers(ctx, mask, false, 1, control);
}

// One path bit is enough to allow a slot. With mask 0x45, slots 0, 1 and 3 are allowed; if slot 0
// is empty and slot 1 serves, tried holds only slot 0, peer_type is 1 and slot 3 is never looked
// at.
TransportClient::Tried TransportClient::TryAllPeers(const base::ContextPtr& /*ctx*/, api::AccessType mask,
                                                    api::TransportControl control) {
  Tried t;
  // An allowed slot counts as tried until it serves.
  auto serves = [&](int slot) {
    if ((mask & kSlotMasks[slot]) == 0) return false;
    t.tried[slot] = true;
    PeerDialerPtr p = Peer(slot);
    if (!p || p->IsClosed()) return false;
    // No lock is held here. A link that closes after the check above just fails to open, and the
    // next slot gets its turn.
    auto s = p->OpenStream(control);
    if (!s) return false;
    t.tried[slot] = false;
    t.stream = std::move(*s);
    t.peer_type = slot;
    return true;
  };
  // The direct slots report only those tried before the one that served.
  for (int slot = 0; slot < 4; ++slot) {
    if (serves(slot)) return t;
  }
  // The order is asked for only after the direct slots failed. Without a relay_order function
  // relay 1 goes first.
  bool second_first = env_.relay_order && env_.relay_order();
  for (int slot : second_first ? std::array<int, 2>{5, 4} : std::array<int, 2>{4, 5}) {
    if (serves(slot)) return t;
  }
  t.peer_type = api::kPeerCloud;
  t.err = ErrPeerNotFound();
  return t;
}

// Decides after a served request whether the slots that failed deserve a background race. A failed
// slot counts as dead only if last_peer_status_ says a link was stored there since the last reset,
// so a slot that never connected starts nothing by itself.
void TransportClient::MonitorLastPeers(const std::array<bool, kSlots>& tried) {
  api::AccessType failed = 0, dead = 0, last_mask;
  base::TimePoint last_time;
  base::Duration timeout;
  {
    sync::ReadLock lk(mu_);
    for (int i = 0; i < kSlots; ++i) {
      if (!tried[i]) continue;
      failed |= kSlotMasks[i];
      if (last_peer_status_[i]) dead |= kSlotMasks[i];
    }
    last_mask = last_monitor_mask_;
    last_time = last_monitor_time_;
    timeout = monitor_timeout_;
  }
  // All four direct slots tried in vain: the stream came from a relay.
  bool direct_failure = env_.app->Wifi() && (failed & 0x7F) == 0x7F;
  if (dead == 0 && !direct_failure) return;
  base::TimePoint now = env_.clock->Now();
  bool expired = false;
  if (direct_failure || dead == last_mask) expired = now - last_time > timeout;
  // A slot that was not dead at the last attempt is raced at once; the same set must wait out the
  // timeout. With last_mask 0x3, dead 0x83 is fresh because of 0x80, while dead 0x3 has to wait. A
  // smaller set than last time, such as 0x3 after 0xF, does neither.
  bool fresh = (dead & ~last_mask) != 0;
  if (!expired && !fresh) return;
  {
    sync::WriteLock lk(mu_);
    last_monitor_mask_ = dead;
    last_monitor_time_ = now;
    // For an unchanged dead set the waits run 5, 10, 20, 40, 80, 160, 320 and then 600 seconds, as
    // 640 is cut to the maximum. A newly dead slot starts again at 5.
    if (monitor_timeout_ == base::Duration::zero() || fresh) {
      monitor_timeout_ = kMonitorFirst;
    } else {
      monitor_timeout_ *= 2;
    }
    if (monitor_timeout_ > kMonitorMax) monitor_timeout_ = kMonitorMax;
  }
  api::AccessType race_mask = direct_failure ? 0x7F : dead;
  int reset = direct_failure ? 2 : 0;
  Log().Debugln("try connectAllPeers failedMasks=", failed, "resetStatus=", reset, "tryPeers=", race_mask);
  (void)Go([this, race_mask, reset] { (void)ConnectAllPeers(Context(), race_mask, true, reset, 0); });
}

// May block up to kShakeWaitSeconds. The unchecked cast holds because Handshake, the creator's
// make function, returns nothing but Handshaker objects.
base::Result<HandshakerPtr> TransportClient::GetShaker() {
  auto obj = shaker_.Get(*this, kShakeWaitSeconds);
  if (!obj) return base::Fail(obj.error());
  return std::static_pointer_cast<Handshaker>(*obj);
}

HandshakerPtr TransportClient::GetLastShaker() {
  sync::ReadLock lk(mu_);
  return last_shake_obj_;
}

// Gets a handshake record, starts a race on it unless one is running and, unless async, waits for
// a link, the end of the race, the record's death or the timeout. status_reset 0 keeps the
// handshake and the slot marks; 1 clears the marks of all slots, 2 only those of slots inside
// mask, and both force a new handshake.
base::Result<api::PeerStream> TransportClient::ConnectAllPeers(const base::ContextPtr& ctx, api::AccessType mask,
                                                               bool async, int status_reset,
                                                               api::TransportControl control) {
  auto waker = std::make_shared<Waker>();
  base::StopSignal timer_fired;
  std::unique_ptr<base::Timer> timer;
  // Time spent on the handshake below counts toward this limit. The callback refers to
  // timer_fired, which is declared earlier so that it outlives the timer.
  if (!async) timer = env_.clock->AfterFunc(kRaceTimeout, [&timer_fired] { timer_fired.Close(); });

  // Remembered before the reset, so that a failed new handshake can still race on the older
  // record's facts.
  HandshakerPtr last;
  if (status_reset == 0) {
    sync::ReadLock lk(mu_);
    last = last_shake_obj_;
  } else {
    {
      sync::WriteLock lk(mu_);
      for (int i = 0; i < kSlots; ++i) {
        // A slot is cleared only if all its path bits lie in mask: 0x7F clears slots 0 to 3 and
        // leaves the relay slots 4 and 5 as they are.
        if (status_reset == 1 || (kSlotMasks[i] & ~mask) == 0) last_peer_status_[i] = false;
      }
      last_monitor_mask_ = 0;
      last_monitor_time_ = env_.clock->Now();
      monitor_timeout_ = base::Duration::zero();
      last = last_shake_obj_;
    }
    sync::WriteLock lk(mu_);
    (void)shaker_.Reset();
  }

  HandshakerPtr rec;
  auto got = GetShaker();
  if (!got) {
    // This error is returned even when an older record exists; other handshake errors fall back to
    // that record.
    if (got.error().Is(utils::ErrNotReady())) {
      return base::Fail(sdkbase::errscope::NewScopeErr(got.error(), -1003, "device"));
    }
    Log().Debugln("shaker failed, toDeviceId", device_id_, "type", static_cast<int>(device_type_), "reset",
                  status_reset, "err", got.error().Text());
    if (!last) return base::Fail(got.error());
    rec = last;
  } else {
    rec = std::move(*got);
    // A record that is too old gets one attempt at renewal. If that fails, rec stays the old
    // record and the race runs on it.
    if (env_.clock->Since(rec->shake_time) > kShakeMaxAge) {
      {
        sync::WriteLock lk(mu_);
        (void)shaker_.Reset();
      }
      auto again = GetShaker();
      if (again) {
        rec = std::move(*again);
      } else {
        Log().Debugln("shaker use old, toDeviceId", device_id_, "err", again.error().Text());
      }
    }
  }

  // Each pass works on one record; a further pass follows only when that record was closed during
  // the wait and a successor was obtained.
  for (;;) {
    // A caller that comes when no race runs, after a race or another caller
    // stored a link, takes that link instead of racing again.
    if (!async) {
      bool running;
      {
        sync::ReadLock lk(mu_);
        running = rec->connect_all != nullptr;
      }
      if (!running) {
        Tried t = TryAllPeers(ctx, mask, control);
        if (t.stream) return api::PeerStream{t.stream, t.peer_type};
      }
    }
    std::shared_ptr<base::StopSignal> race;
    bool started = false;
    {
      sync::WriteLock lk(mu_);
      last_shake_obj_ = rec;
      // Test and set happen under one write lock, so a single caller starts the race and the
      // others share its signal. The starter's mask decides which paths run.
      if (!rec->connect_all) {
        rec->connect_all = std::make_shared<base::StopSignal>();
        started = true;
      }
      race = rec->connect_all;
    }
    // With no task to run ConnectAll, the signal is closed here; otherwise callers that joined in
    // the meantime would wait for their timeout.
    if (started && !Go([this, rec, mask, race] { ConnectAll(rec, mask, race); })) {
      sync::WriteLock lk(mu_);
      race->Close();
      if (rec->connect_all == race) rec->connect_all = nullptr;
      return base::Fail(utils::ErrDie());
    }
    if (async) return base::Fail(ErrAsyncMode());

    // The watches refer into this record, which they keep alive.
    const HandshakerPtr cur = rec;
    utils::Signal cur_die = cur->DieChannel();
    SignalWatch w_timer(timer_fired, waker), w_ctx(ctx->Done(), waker), w_race(*race, waker),
        w_rec(*cur_die, waker);
    BoxWatch<PeerDialerPtr> w_any(cur->finish_any, waker);
    for (;;) {
      // Read before the checks, so that a change arriving between a check and WaitChange is
      // noticed and not slept through.
      uint64_t seen = waker->Gen();
      if (auto link = cur->finish_any.TryTake()) {
        auto s = (*link)->OpenStream(control);
        if (s) {
          // Back for the other callers of this race.
          (void)cur->finish_any.TryPut(*link);
          return api::PeerStream{std::move(*s), (*link)->PeerType()};
        }
        // A link that could not open a stream is not put back, which keeps the other waiters from
        // being handed it.
        continue;
      }
      // Checked after finish_any, so a link offered just before the end is still used. The box is
      // then emptied, lest a later race on this record hand out a stale link, and the slots have
      // the final word.
      if (race->Closed()) {
        Log().Debugln("connectAllCh signaled, toDeviceId=", device_id_);
        (void)cur->finish_any.TryTake();
        Tried t = TryAllPeers(ctx, mask, control);
        if (!t.stream) return base::Fail(*t.err);
        return api::PeerStream{t.stream, t.peer_type};
      }
      // The record was closed while waiting, so the wait moves to its successor. The timer is not
      // restarted.
      if (cur->IsClosed()) {
        auto next = GetShaker();
        if (!next) return base::Fail(next.error());
        rec = std::move(*next);
        break;
      }
      // Tested last: a link or a finished race wins over a timeout seen in the same round.
      // Cancellation of ctx is reported as a timeout too.
      if (timer_fired.Closed() || ctx->Done().Closed()) return base::Fail(utils::ErrTimeout());
      waker->WaitChange(seen);
    }
  }
}

// Leaves out paths whose addresses or ports are lacking. If the peer has a public IPv4 address but
// port 0, bit 2 is dropped while bit 3, which needs this device's address and port, may still run.
// No lock is needed, as both net infos are read-only once the record is shared.
bool TransportClient::PathAllowed(int bit, const HandshakerPtr& rec) const {
  const msg::NetInfo& l = rec->local_net;
  const msg::NetInfo& r = rec->remote_net;
  switch (bit) {
    case 2: return !r.ExternalIpv4.empty() && r.ExternalIpv4Port > 0;
    case 3: return !l.ExternalIpv4.empty() && l.ExternalIpv4Port > 0;
    case 4: return !r.ExternalIpv6.empty() && r.ExternalIpv6Port > 0 && !l.ExternalIpv6.empty();
    case 5: return !l.ExternalIpv6.empty() && !r.ExternalIpv6.empty() && l.ExternalIpv6Port > 0;
    default: return true;
  }
}

// Whatever happens, out gets closed: after fn returns, or at once when the table entry is empty or
// no task could start. SelectAll relies on this, since a box left open would keep it waiting.
void TransportClient::StartPath(int bit, const HandshakerPtr& rec, const PathResultPtr& out) {
  const DirectPathFunc& fn = env_.paths->direct[bit];
  int peer_type = SlotOfBit(bit);
  bool started = fn && Go([this, fn, rec, peer_type, out] {
    fn(*this, Context(), rec, peer_type, rec->shake_time, out);
    out->Close();
  });
  if (!started) out->Close();
}

// Runs in up to two phases: the direct paths alone until the relay gate, then the relays along
// with whatever is still running. The relays are skipped only if every direct path finished before
// the gate and a link was stored.
void TransportClient::ConnectAll(const HandshakerPtr& rec, api::AccessType mask,
                                 const std::shared_ptr<base::StopSignal>& race) {
  {
    sync::WriteLock lk(mu_);
    all_finished_ = false;
  }
  base::StopSignal gate;
  auto timer = env_.clock->AfterFunc(kRelayGate, [&gate] { gate.Close(); });
  std::array<PathResultPtr, 9> results{};
  bool tcp_started = false;
  for (int bit = 0; bit < 7; ++bit) {
    if ((mask & (1u << bit)) == 0 || !PathAllowed(bit, rec)) continue;
    results[bit] = std::make_shared<PathResult>();
    // Bit 6 does not hold the relays back: when it is the only direct path started, the first
    // SelectAll is skipped and the relays start immediately.
    if (bit < 6) tcp_started = true;
    StartPath(bit, rec, results[bit]);
  }
  bool all = true, stored = false;
  if (tcp_started) std::tie(all, stored) = SelectAll(rec, results, &gate);
  // The relays also start when every direct path failed before the gate:
  // a peer whose addresses refuse at once is still reachable through them.
  if (!all || !tcp_started || !stored) {
    PathResultPtr r1, r2;
    if (mask & api::kForwarder0) r1 = results[7] = std::make_shared<PathResult>();
    if (mask & api::kForwarder1) r2 = results[8] = std::make_shared<PathResult>();
    if (r1 || r2) {
      // One function serves both relays and receives null for a relay the mask leaves out.
      const RelayPathFunc& fn = env_.paths->relays;
      bool started = fn && Go([this, fn, rec, r1, r2] {
        fn(*this, Context(), rec, rec->shake_time, r1, r2);
        if (r1) r1->Close();
        if (r2) r2->Close();
      });
      if (!started) {
        if (r1) r1->Close();
        if (r2) r2->Close();
      }
    }
    // No timer this time: it waits for the relays and for direct paths left over from the first
    // phase. Boxes already finished are null and are passed over.
    std::tie(all, stored) = SelectAll(rec, results, nullptr);
  }
  if (stored) {
    {
      sync::WriteLock lk(mu_);
      all_finished_ = true;
    }
    (void)rec->finish_any.TryTake();
  }
  timer->Stop();
  // Closing and clearing under one lock means a new caller either joins this race and sees it
  // ended, or finds none and may start its own. Woken waiters find the stored links in the slots.
  sync::WriteLock lk(mu_);
  race->Close();
  if (rec->connect_all == race) rec->connect_all = nullptr;
}

std::pair<bool, bool> TransportClient::SelectAll(const HandshakerPtr& rec, std::array<PathResultPtr, 9>& results,
                                                 const base::StopSignal* timer) {
  auto waker = std::make_shared<Waker>();
  std::vector<PathResultPtr> held;  // keeps the watched boxes alive
  std::vector<std::unique_ptr<BoxWatch<PeerDialerPtr>>> watches;
  for (auto& r : results) {
    if (!r) continue;
    held.push_back(r);
    watches.push_back(std::make_unique<BoxWatch<PeerDialerPtr>>(*r, waker));
  }
  std::optional<SignalWatch> w_timer;
  if (timer) w_timer.emplace(*timer, waker);
  bool stored = false;
  for (;;) {
    uint64_t seen = waker->Gen();
    bool left = false;
    for (int bit = 0; bit < 9; ++bit) {
      PathResultPtr& r = results[bit];
      if (!r) continue;
      // Taken before Done is asked, so a link left by a path that has since finished is not lost.
      // A path contributes one link at most, as its box is nulled here.
      if (auto link = r->TryTake()) {
        r = nullptr;
        if (StorePeer(SlotOfBit(bit), std::move(*link), rec)) stored = true;
        continue;
      }
      if (r->Done()) {
        r = nullptr;
        continue;
      }
      left = true;
    }
    // Comes before the timer test, so paths that all finish just as the gate closes still count as
    // finished.
    if (!left) return {true, stored};
    if (timer && timer->Closed()) return {false, stored};
    waker->WaitChange(seen);
  }
}

bool TransportClient::RelayLive() {
  sync::ReadLock lk(mu_);
  for (int slot : {4, 5}) {
    if (peers_[slot] && !peers_[slot]->IsClosed()) return true;
  }
  return false;
}

bool TransportClient::StorePeer(int slot, PeerDialerPtr link, const HandshakerPtr& rec) {
  PeerDialerPtr old;
  bool stored = false;
  {
    sync::WriteLock lk(mu_);
    // A live link keeps its slot. When bits 0 and 1 both connect, the first fills slot 0 and the
    // second is closed below. The displaced link is null or already closed, and Close is called
    // outside the lock.
    if (!peers_[slot] || peers_[slot]->IsClosed()) {
      old = std::exchange(peers_[slot], link);
      last_peer_status_[slot] = true;
      stored = true;
    }
  }
  if (old) (void)old->Close();
  if (!stored) {
    (void)link->Close();
    return false;
  }
  bool offered = rec->finish_any.TryPut(link);
  if (slot <= 3) {
    // Relayed streams move onto the new direct link; without a live relay
    // link there is nothing to move, and nothing to wait for.
    base::Status moved = base::Fail(ErrForwarderNotFound());
    if (RelayLive()) {
      // If the client dies during this delay, the move and the event are skipped, yet the result
      // is true because the link is in its slot. The wait runs on the collecting task, so further
      // path results are picked up only afterwards.
      if (die_->WaitFor(kDirectSwapDelay, *env_.clock)) return true;
      moved = env_.transport->OnClientConnected(user_token_, device_id_);
    }
    Log().Debugln("client direct connected, err=", moved ? std::string("<nil>") : moved.error().Text());
  }
  // The event is tied to the offer: a link that found finish_any still occupied is stored without
  // one.
  if (offered) env_.app->Logger().Log(events::DeviceConnected, nlohmann::json{{"deviceId", device_id_}});
  return true;
}

// Ownership ends here either way: the box takes the link or it is closed, so the path must not go
// on using it as its own. link must not be null.
void TransportClient::OfferLink(const PathResultPtr& out, PeerDialerPtr link) {
  if (IsClosed() || !out->TryPut(link)) (void)link->Close();
}

bool TransportClient::OfferLinkOrDie(const PathResultPtr& out, PeerDialerPtr link) {
  auto waker = std::make_shared<Waker>();
  SignalWatch w_die(*die_, waker);
  BoxWatch<PeerDialerPtr> w_out(*out, waker);
  for (;;) {
    uint64_t seen = waker->Gen();
    // Checked before each attempt to put, so a link is not offered once the client's death or the
    // box's closing has been seen.
    if (die_->Closed() || out->Closed()) {
      (void)link->Close();
      return false;
    }
    if (out->TryPut(link)) return true;
    waker->WaitChange(seen);
  }
}

// Flags are only ever set; a new handshake record starts with all of them false. Peer types other
// than these three change nothing.
void TransportClient::SetNetFlag(const HandshakerPtr& rec, bool remote, int peer_type) {
  sync::WriteLock lk(mu_);
  NetStatus& s = remote ? rec->remote_status : rec->local_status;
  if (peer_type == api::kPeerInnerTcp) s.inner_tcp = true;
  if (peer_type == api::kPeerIpv4) s.ipv4 = true;
  if (peer_type == api::kPeerIpv6) s.ipv6 = true;
}

// Builds the record for the creator, taking mu_ itself, so it must be called without that lock.
// Missing local facts are tolerated, whereas failing to get the peer's facts fails the handshake.
base::Result<utils::CreatorObjectPtr> TransportClient::Handshake() {
  base::TimePoint now = env_.clock->Now();
  auto rec = std::make_shared<Handshaker>(mu_, now);
  {
    sync::WriteLock lk(mu_);
    // Set before the fetch and kept if it fails, so ShakerReset measures age from the start of the
    // last attempt.
    last_shake_ = now;
  }
  (void)env_.app->GetLocalNetInfo(rec->local_net);
  auto got = env_.transport->GetRemoteNetInfo(user_token_, device_id_, device_type_, rec->remote_net);
  if (Log().DebugOn()) {
    Log().Debugln("get net info toDeviceId=", device_id_, "err=", got ? std::string("<nil>") : got.error().Text(),
                  "local", msg::IndentJson(rec->local_net.MarshalJson(), "", "  "), "remote=",
                  msg::IndentJson(rec->remote_net.MarshalJson(), "", "  "));
  }
  if (!got) return base::Fail(got.error());
  if (rec->remote_net.Version.empty()) rec->remote_net.Version = std::string(kUnversionedPeer);
  return rec;
}

HandshakerPtr TransportClient::ShakerReset(const msg::NetInfo* info, base::TimePoint t) {
  HandshakerPtr former;
  std::vector<PeerDialerPtr> to_close;
  {
    sync::WriteLock lk(mu_);
    // mu_ is already held here and is the creator's lock as well, hence the variant that does not
    // lock.
    former = std::static_pointer_cast<Handshaker>(shaker_.GetWithoutLock());
    if (!info) {
      (void)shaker_.Reset();
      return former;
    }
    base::TimePoint now = env_.clock->Now();
    // Forgets the handshake if none was ever tried, if the last attempt is over 30 seconds old, or
    // if the record's public or LAN IPv4 address differs from info's.
    if (!last_shake_ || now - *last_shake_ > kShakeResetAge) {
      (void)shaker_.Reset();
    } else if (former && (former->local_net.ExternalIpv4 != info->ExternalIpv4 ||
                          former->local_net.LocalIpv4 != info->LocalIpv4)) {
      (void)shaker_.Reset();
    }
    // A zero t closes no links. Otherwise the port is cut off at the last colon and the rest
    // compared as text with info's LAN address; a link whose local address has no colon is kept.
    if (t != base::TimePoint{}) {
      for (auto& p : peers_) {
        if (!p || p->IsClosed() || !(p->ShakeTime() < t)) continue;
        std::string local = p->Info().LocalAddr;
        size_t colon = local.rfind(':');
        std::string host = colon == std::string::npos ? std::string() : local.substr(0, colon);
        if (!host.empty() && host != info->LocalIpv4) to_close.push_back(p);
      }
    }
  }
  for (auto& p : to_close) (void)p->Close();
  return former;
}

msg::TransportClientInfo TransportClient::LinkStatus() {
  msg::TransportClientInfo info;
  info.ToDeviceId = device_id_;
  // Done before mu_ is taken, because the creator works with the same lock.
  auto held = std::static_pointer_cast<Handshaker>(shaker_.Try());
  sync::ReadLock lk(mu_);
  if (held) {
    info.ShakeInfo.LocalNet = held->local_net;
    info.ShakeInfo.RemoteNet = held->remote_net;
    info.ShakeInfo.LocalNetStatus = held->local_status.Info();
    info.ShakeInfo.RemoteNetStatus = held->remote_status.Info();
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    // Only empty slots are left out; a link that has closed but not been replaced is still listed.
    if (!peers_[slot]) continue;
    msg::TransportPeerInfo p = peers_[slot]->Info();
    p.PeerType = slot;
    info.Peers.push_back(std::move(p));
  }
  for (const auto& f : forwarders_) info.Forwarders.push_back(msg::TransportForwarderInfo{f.ServerAddr});
  info.LastPeerStatus.assign(last_peer_status_.begin(), last_peer_status_.end());
  info.LastShakeTimeTick =
      last_shake_ ? std::chrono::floor<std::chrono::seconds>(last_shake_->time_since_epoch()).count() : kZeroTimeTick;
  info.AllFinished = all_finished_;
  return info;
}

}  // namespace quillora::transport
