/*
 * Carries one logical stream over several member connections when the main stream runs over a
 * relay. The dialling side opens an ordinary stream, decides whether to group it, and then sends a
 * header naming its device; further members follow through groupStreamDialer with the same header.
 * The listening side gathers members by link user and device id into a listener, whose accept task
 * serves each resulting stream. The listener map, guarded by mu_, and the reserve and release
 * calls keep a listener alive while a member is being placed.
 */
#include "transport/group.h"

#include "conn/pack.h"
#include "sdkbase/message/groupframe.h"
#include "sdkbase/message/request.h"
#include "transport/client.h"
#include "transport/log.h"
#include "transport/transport.h"
#include "transport/version.h"
#include "utils/semver.h"

namespace quillora::transport {

namespace {

base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

}  // namespace

const base::Error& ErrInvalidRequestDeviceId() {
  // Built on the first call and shared afterwards, so it does not depend on the order in which
  // static objects are initialised.
  static const base::Error e("invalid request deviceId");
  return e;
}

// The first check that fails gives the code, so the order matters: a link below the relay types
// returns before the handshake data is needed, and the null test comes before both pointers are
// read.
GroupDecision DecideGroup(int peerType, const msg::NetInfo* local, const msg::NetInfo* remote,
                          api::GroupConnDirection direction) {
  if (peerType < api::kPeerForwarder0) return kGroupDirectLink;
  if (!local || !remote) return kGroupNoHandshake;
  auto v = utils::ParseSemVersion(remote->Version);
  if (!v) return kGroupBadVersion;
  // Parsed once. The dereference relies on kGateTransportCtl being a valid version; a remote
  // version equal to it passes.
  static const utils::SemVersion gate = *utils::ParseSemVersion(kGateTransportCtl);
  if (utils::CompareSemVersion(*v, gate) < 0) return kGroupOldVersion;
  if (remote->MemoryTotal < kGroupMinMemory || local->MemoryTotal < kGroupMinMemory) return kGroupLowMemory;
  if (direction == api::kGroupNone) return kGroupNoDirection;
  return kGroupOpen;
}

// Element 0 of both arrays is built from c1 and t1, element 1 from c2 and t2. Sender and receiver
// of one element thus agree on connection count and types.
GroupOptionRow setupGroupOption(int c1, int c2, int64_t bucket, const std::vector<int32_t>& t1,
                                const std::vector<int32_t>& t2) {
  auto props = [](const std::vector<int32_t>& t) {
    std::vector<groupconn::GroupConnProperty> out;
    for (int32_t x : t) {
      groupconn::GroupConnProperty p;
      p.ConnType = x;
      out.push_back(p);
    }
    return out;
  };
  auto sender = [&](int c, const std::vector<int32_t>& t) {
    groupconn::GroupSenderOptions o;
    o.ConnectionSize = c;
    o.WriteBucket = bucket;
    o.FastResentCount = 64;
    o.FastResentTimeout = 1500;
    o.ConnProperties = props(t);
    return o;
  };
  auto receiver = [&](int c, const std::vector<int32_t>& t) {
    groupconn::GroupReceiverOptions o;
    o.ConnectionSize = c;
    // The bucket plus a quarter, counted in units of 8192 and rounded down: a bucket of 1048576
    // gives 1310720 / 8192 = 160.
    o.SeqFeatureMax = static_cast<int>((bucket + bucket / 4) / 8192);
    o.SeqMustRecv = 32;
    o.ConnProperties = props(t);
    return o;
  };
  return GroupOptionRow{{sender(c1, t1), sender(c2, t2)}, {receiver(c1, t1), receiver(c2, t2)}};
}

// Main links other than UDP and the first relay, the second relay included, count as kOther.
// Connection 0 is marked apart from later members. A result of 0 means that no path is allowed.
api::AccessType GroupMemberMask(int32_t connType, uint32_t connId, int mainPeerType) {
  using sdkbase::message::GroupMainLink;
  GroupMainLink main = GroupMainLink::kOther;
  if (mainPeerType == api::kPeerUdp) main = GroupMainLink::kUdp;
  if (mainPeerType == api::kPeerForwarder0) main = GroupMainLink::kRelay0;
  return sdkbase::message::GroupConnPathSet(connType, connId == 0, main);
}

// On failure the stream is already closed when this returns, so callers only pass the error on. On
// success the write deadline is cleared; left set, it would cut off later writes of the group.
base::Status WriteGroupRequestHeader(base::Conn& stream, const std::string& version, const std::string& userToken,
                                     const std::string& deviceId) {
  msg::Message m = msg::PrepareMessage(version, std::string(kGroupConnPath), "POST", userToken);
  m.Extra["deviceId"] = deviceId;
  (void)stream.SetWriteDeadline(Deadline(kGroupHeaderTimeout));
  auto w = conn::PackConnMessage(stream, m);
  if (!w) {
    (void)stream.Close();
    return base::Fail(w.error());
  }
  (void)stream.SetWriteDeadline(base::TimePoint{});
  return base::Ok();
}

base::Result<groupconn::MemberStream> groupStreamDialer::OpenStream(uint32_t connId, int peerType,
                                                                    const groupconn::GroupConnRequest&,
                                                                    const groupconn::GroupConnProperty& property) {
  // The client owns the group dialer, which owns this object, so a strong pointer would form a
  // cycle. The lock keeps the client alive for this call and fails once it is gone.
  auto c = client_.lock();
  if (!c) return base::Fail(ErrAlreadyClosed());
  api::AccessType mask = GroupMemberMask(property.ConnType, connId, peerType);
  // Starts as an error, so a mask of 0 falls through to the return below with ErrPeerNotFound.
  base::Result<api::PeerStream> s = base::Fail(ErrPeerNotFound());
  // A property without a path opens nothing.
  if (mask != 0) s = c->OpenStreamInner(base::Background(), mask, api::kTransportNormal);
  Log().Debugln("GroupConn Standby mainPeerType=", peerType, "currPeerType=", s ? s->peer_type : -1,
                "connId=", connId, "prop.ConnType=", property.ConnType, "deviceId=", c->DeviceId(),
                "err=", s ? std::string("<nil>") : s.error().Text());
  if (!s) return base::Fail(s.error());
  if (auto w = WriteGroupRequestHeader(*s->conn, c->App().GetVersion(), c->UserToken(), c->App().DeviceId()); !w) {
    return base::Fail(w.error());
  }
  return groupconn::MemberStream{s->conn, s->peer_type};
}

void TransportClient::initGroupDialer(std::weak_ptr<TransportClient> self) {
  auto d = groupconn::NewGroupDialer(std::make_shared<groupStreamDialer>(std::move(self)), Clock());
  const auto& table = sdkbase::message::GroupConnTable();
  // The table index is the option key that OpenGroupConn later asks for, so reordering the table
  // changes which options a direction gets. The connection counts are the lengths of the type
  // lists.
  for (size_t key = 0; key < table.size(); ++key) {
    const auto& e = table[key];
    GroupOptionRow row = setupGroupOption(static_cast<int>(e.out_types.size()), static_cast<int>(e.in_types.size()),
                                          e.write_bucket, e.out_types, e.in_types);
    d->SetupDialerOption(static_cast<int>(key), row.senders, row.receivers);
  }
  // The dialer is filled in before it is published under the lock, so readers see it with all its
  // rows or not at all.
  std::lock_guard lk(group_mu_);
  group_dialer_ = std::move(d);
}

groupconn::GroupConnDialerPtr TransportClient::GroupDialer() {
  // Returns a copy of the pointer, so the caller can use the dialer without holding the lock.
  std::lock_guard lk(group_mu_);
  return group_dialer_;
}

base::Result<api::PeerStream> TransportClient::OpenGroupConn(const base::ContextPtr& ctx,
                                                             api::GroupConnDirection direction,
                                                             api::TransportControl control) {
  auto s = OpenStreamInner(ctx, api::kAllPaths, control);
  if (!s) {
    Log().Debugln("group disable code=", static_cast<int>(kGroupOpenFailed));
    return base::Fail(s.error());
  }
  HandshakerPtr rec = GetLastShaker();
  // rec stays in scope across the call, which keeps the two pointers into it valid. Without a
  // handshake record both are null, and a relay stream is then not grouped.
  GroupDecision code = DecideGroup(s->peer_type, rec ? &rec->local_net : nullptr, rec ? &rec->remote_net : nullptr,
                                   direction);
  // Must match a row set up by initGroupDialer: a direction of value 1 uses row 7.
  const int key = direction + 6;
  auto dialer = GroupDialer();
  // Asked only when all other checks passed, so an earlier refusal keeps its own code. A missing
  // dialer counts as a missing row.
  if (code == kGroupOpen && (!dialer || !dialer->UseGroupConn(key))) code = kGroupNoOptionRow;
  Log().Debugln("group disable code=", static_cast<int>(code));
  // A refusal is no error: the caller gets the ordinary stream just opened, with no group header
  // written on it.
  if (code != kGroupOpen) return s;
  if (auto w = WriteGroupRequestHeader(*s->conn, App().GetVersion(), user_token_, App().DeviceId()); !w) {
    return base::Fail(w.error());
  }
  Log().Debugln("peerType=", s->peer_type, "direction=", direction, "dialerOptionId=", key);
  // The stream already open becomes the first member, and its peer type is reported for the whole
  // group.
  auto g = dialer->OpenWithInitialConn(key, s->peer_type, s->conn);
  if (!g) return base::Fail(g.error());
  return api::PeerStream{*g, s->peer_type};
}

// ---- The listening side.

bool Transport::StartGroupAccept(const std::string& user, const groupconn::GroupConnListenerPtr& l) {
  // Close stops the listener before it joins this task.
  bool started = Go([this, user, l] {
    // One budget covers all streams of this listener. When TryGo turns a stream down, that stream
    // is closed and the loop goes on; a failed Accept ends the task.
    auto budget = StreamBudget();
    for (;;) {
      auto c = l->Accept();
      if (!c) break;
      // The stream is served as one that came over the user's link.
      if (!TryGo(budget, [this, user, s = *c] {
            app_.ServeNatStream(api::WithLinkUser(base::Background(), user), s, false);
          })) {
        (void)(*c)->Close();
      }
    }
    (void)l->Close();
  });
  return started;
}

base::Status Transport::GroupConnRequestIn(const base::ContextPtr& ctx, const msg::Message& m,
                                           const base::ConnPtr& stream) {
  // A missing id and an empty one are treated alike: the stream is closed and the request refused.
  auto it = m.Extra.find("deviceId");
  std::string deviceId = it == m.Extra.end() ? std::string() : it->second;
  Log().Debugln("groupConn request in, requestDeviceId=", deviceId);
  if (deviceId.empty()) {
    (void)stream->Close();
    return base::Fail(ErrInvalidRequestDeviceId());
  }
  // One listener per user of the link the member came over and device it
  // names: a device on another user's link finds none of this user's streams.
  const std::string* linkUser = api::LinkUser(ctx);
  // A context without a link user gives an empty user name, so such members share listeners only
  // among themselves.
  GroupListenerKey key{linkUser ? *linkUser : std::string(), deviceId};
  // The listener is reserved under the lock, so that it is not ended
  // between the look-up and the member's placing: a listener is ended only
  // under the write lock, when nothing holds it. A member that comes as the
  // last one leaves finds the live listener or, once it is gone, a new one.
  groupconn::GroupConnListenerPtr l;
  {
    // A read lock is enough here, since the map is not changed, and members of live listeners need
    // not wait for each other.
    sync::ReadLock lk(mu_);
    if (auto f = group_listeners_.find(key); f != group_listeners_.end()) {
      l = f->second;
      l->Reserve();
    }
  }
  if (!l) {
    bool made = false, reaper = false;
    {
      sync::WriteLock lk(mu_);
      // Checked under the same lock as the insertion, so no listener is added once the transport
      // is seen as closed.
      if (die_.Closed()) {
        (void)stream->Close();
        return base::Fail(ErrAlreadyClosed());
      }
      // Looked up again because the lock was dropped in between. If two members of one key both
      // miss above, the first inserts and sets made; the second finds that listener, so only one
      // accept task is started.
      auto f = group_listeners_.find(key);
      if (f == group_listeners_.end()) {
        // The limit applies to new listeners only; members of a listener already held still get in
        // when the map is full.
        if (group_listeners_.size() >= opts_.max_group_listeners) {
          (void)stream->Close();
          return base::Fail("group listeners: too many held");
        }
        // Only posts a signal, and TrySend does not wait. The sweep takes mu_ and runs in the
        // reaper task, not inside the listener's own call.
        auto wake = [this] { (void)group_wake_.TrySend(true); };
        f = group_listeners_
                .emplace(key, groupconn::NewGroupListener(std::make_shared<dummyListener>(), Clock(), wake))
                .first;
        made = true;
        // True only for the caller that turns the flag on, so one reaper serves all listeners.
        reaper = !std::exchange(group_reaper_, true);
      }
      l = f->second;
      l->Reserve();
    }
    // The reaper ends listeners whose last stream has left; a listener that
    // never held one is ended below, once its member is answered.
    if (reaper && !Go([this] {
          while (group_wake_.Receive()) SweepGroupListeners();
        })) {
      // The task was not started, so the flag is reset and a later new listener can try again.
      sync::WriteLock lk(mu_);
      group_reaper_ = false;
    }
    if (made && !StartGroupAccept(key.first, l)) {
      // Without an accept task nobody would take the listener's streams, so it is removed even if
      // another member holds it by now.
      l->Release();
      EndGroupListener(key, l, true);
      (void)stream->Close();
      return base::Fail(ErrAlreadyClosed());
    }
  }
  // The order matters: the member is placed while the hold lasts, so no sweep finds the listener
  // empty in between. After the release, the last call removes it if nothing was kept.
  l->GotNewConn(stream);
  l->Release();
  EndGroupListener(key, l, false);
  return base::Ok();
}

void Transport::EndGroupListener(const GroupListenerKey& key, const groupconn::GroupConnListenerPtr& l, bool always) {
  {
    sync::WriteLock lk(mu_);
    auto f = group_listeners_.find(key);
    // The pointer is compared as well as the key: the entry may have been swept and replaced by a
    // newer listener, which must not be ended here.
    if (f == group_listeners_.end() || f->second != l || !(always || l->Empty())) return;
    group_listeners_.erase(f);
  }
  // Its accept task sees "die" and ends.
  l->Shutdown();
}

// Empty listeners leave the map under the lock and are shut down after it is released, so Shutdown
// does not run under mu_.
void Transport::SweepGroupListeners() {
  std::vector<groupconn::GroupConnListenerPtr> ended;
  {
    sync::WriteLock lk(mu_);
    for (auto it = group_listeners_.begin(); it != group_listeners_.end();) {
      if (it->second->Empty()) {
        // Moved out before the erase, so that the listener outlives its map entry.
        ended.push_back(std::move(it->second));
        it = group_listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : ended) l->Shutdown();
}

// A snapshot: the number can change as soon as the lock is released.
size_t Transport::GroupListenerCount() {
  sync::ReadLock lk(mu_);
  return group_listeners_.size();
}

}  // namespace quillora::transport
