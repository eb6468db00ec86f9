/*
 * Sets up, records and tears down the dialing side of group streams. An open copies the option set
 * of its key, runs senderConnect and receiverConnect in parallel, records both halves under the
 * stream id and returns them joined in one RWConn. Main and standby members alike are set up by
 * one request and one answer in requestRemote. Option sets, recorded streams and the closed flag
 * share mu_, which is released before dialing and before closing halves. SetupDialerOption has to
 * run before the first open of a key.
 */
#include "groupconn/dialer.h"

#include <chrono>
#include <thread>

#include "groupconn/errors.h"
#include "groupconn/log.h"
#include "groupconn/receiver.h"
#include "groupconn/sender.h"
#include "groupconn/setup.h"

namespace quillora::groupconn {

namespace {

// The main member has index 0, so it takes the first property; an empty list gives a default one.
GroupConnProperty FirstProperty(const std::vector<GroupConnProperty>& props) {
  return props.empty() ? GroupConnProperty{} : props.front();
}

void ClearDeadlines(base::Conn& c) { (void)c.SetDeadline(base::TimePoint{}); }

}  // namespace

GroupConnDialerPtr NewGroupDialer(std::shared_ptr<streamDialer> innerDialer, base::Clock& clock,
                                  std::shared_ptr<Rand> ran) {
  if (!ran) {
    ran = NewRand(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  }
  // The counter is taken before use: the first stream gets 1 to 10000.
  uint32_t start = static_cast<uint32_t>(ran->Intn(10000));
  // The dialer must be owned by a shared_ptr from the start, because opening a stream calls
  // shared_from_this and weak_from_this.
  return GroupConnDialerPtr(new GroupConnDialer(std::move(innerDialer), clock, start));
}

GroupConnDialer::GroupConnDialer(std::shared_ptr<streamDialer> inner, base::Clock& clock, uint32_t firstId)
    : inner_(std::move(inner)), clock_(clock), streamId_(firstId) {}

GroupConnDialer::~GroupConnDialer() { (void)Close(); }

void GroupConnDialer::SetupDialerOption(int key, const std::array<GroupSenderOptions, 2>& senderOptions,
                                        const std::array<GroupReceiverOptions, 2>& receiverOptions) {
  // Index 0 is the direction from dialer to listener, index 1 the way back. The receiving options
  // of index 0 and the sending options of index 1 therefore describe the listener's halves.
  GroupDialerOption o;
  o.senderDialerOps = senderOptions[0];
  o.senderListenerOps = receiverOptions[0];
  o.receiverDialerOps = receiverOptions[1];
  o.receiverListenerOps = senderOptions[1];
  std::lock_guard lk(mu_);
  options_[key] = std::move(o);
}

bool GroupConnDialer::UseGroupConn(int key) {
  std::lock_guard lk(mu_);
  auto it = options_.find(key);
  if (it == options_.end()) return false;
  // Compares the sending side's size of each direction; an unknown key has already given false.
  return it->second.senderDialerOps.ConnectionSize != 1 || it->second.receiverListenerOps.ConnectionSize != 1;
}

bool GroupConnDialer::CheckConnProperty(uint32_t, const GroupConnProperty&) { return connPropOk_; }

size_t GroupConnDialer::StreamCount() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

base::Result<GroupConnDialer::setupResult> GroupConnDialer::requestRemote(uint32_t connId, int peerType,
                                                                          GroupConnRequest req,
                                                                          const GroupConnProperty& prop,
                                                                          base::ConnPtr given) {
  MemberStream m{std::move(given), peerType};
  // A connection handed in skips the transport and keeps the peer type the caller passed.
  if (!m.conn) {
    auto opened = inner_->OpenStream(connId, peerType, req, prop);
    if (!opened) return base::Fail(opened.error());
    m = std::move(*opened);
    if (!m.conn) return base::Fail(ErrConnDie());
  }
  // Taken only after the connection is open, so the request seen by OpenStream does not carry this
  // number. The counter is shared by all streams of the dialer and starts at 1, above the initial
  // generation 0 of a memberConn.
  req.Unique = unique_.fetch_add(1) + 1;
  // Every failure from here on closes the connection, whether it was opened here or handed in.
  auto fail = [&](base::Error e) -> std::unexpected<base::Error> {
    (void)m.conn->Close();
    Log().Debugln("requestRemote streamId=", req.StreamId, "connId=", connId, "sender=", req.Sender,
                  "err=", e.Text());
    return base::Fail(std::move(e));
  };
  if (auto st = WriteSetupMessage(*m.conn, req); !st) return fail(st.error());
  GroupConnResponse resp;
  if (auto st = ReadSetupMessage(*m.conn, resp); !st) return fail(st.error());
  if (resp.Err != kSetupOK) return fail(RefusalError(resp.Err));
  return setupResult{std::move(m.conn), req.Unique, m.peerType};
}

base::Result<base::ConnPtr> GroupConnDialer::senderConnect(uint32_t streamId, const GroupDialerOption& opt,
                                                           int mainPeerType, base::ConnPtr initial) {
  const bool many = opt.senderListenerOps.ConnectionSize != 1;
  // Noted now because initial is moved into requestRemote below.
  const bool given = initial != nullptr;
  GroupConnRequest req;
  req.StreamId = streamId;
  req.ConnId = 0;
  // Sender names the role of the listener's half: this end sends, so the listener receives.
  req.Sender = false;
  auto& ro = req.ReceiverOption.emplace();
  if (many) {
    req.ConnSize = opt.senderListenerOps.ConnectionSize;
    ro.SeqFeatureMax = opt.senderListenerOps.SeqFeatureMax;
    ro.SeqMustRecv = opt.senderListenerOps.SeqMustRecv;
    ro.Props = opt.senderListenerOps.ConnProperties;
  } else {
    // A direction with one member sends an empty option block, since no group half is built on it.
    req.ConnSize = 1;
  }
  auto r = requestRemote(0, 0, std::move(req), FirstProperty(opt.senderDialerOps.ConnProperties),
                         std::move(initial));
  if (!r) return base::Fail(r.error());
  // A deadline left over from the setup would otherwise cut off reads and writes of the running
  // stream.
  ClearDeadlines(*r->conn);
  if (!many) return r->conn;
  const GroupSenderOptions& so = opt.senderDialerOps;
  // requestRemote was called with peer type 0 and returns just that for a given connection, so the
  // real type has to come from mainPeerType. The half gets a weak reference to the dialer: the
  // dialer's map holds the halves, and a strong one would form a cycle.
  auto s = NewGroupSender(streamId, so.ConnectionSize, so.WriteBucket, so.FastResentCount, so.FastResentTimeout,
                          so.ConnProperties, WithDie(r->conn), given ? mainPeerType : r->peerType,
                          weak_from_this(), clock_);
  if (!s) {
    (void)r->conn->Close();
    return base::Fail(s.error());
  }
  return base::ConnPtr(*s);
}

base::Result<base::ConnPtr> GroupConnDialer::receiverConnect(uint32_t streamId, const GroupDialerOption& opt) {
  // This end's receiving size decides whether a GroupReceiver is built, while the request carries
  // the size of the listener's sending half.
  const bool many = opt.receiverDialerOps.ConnectionSize != 1;
  GroupConnRequest req;
  req.StreamId = streamId;
  req.ConnId = 0;
  req.ConnSize = opt.receiverListenerOps.ConnectionSize;
  req.Sender = true;
  auto& so = req.SenderOption.emplace();
  if (many) {
    so.WriteBucket = static_cast<int32_t>(opt.receiverListenerOps.WriteBucket);
    so.FastResentCount = opt.receiverListenerOps.FastResentCount;
    so.FastResentTimeout = opt.receiverListenerOps.FastResentTimeout;
    so.Props = opt.receiverListenerOps.ConnProperties;
  }
  auto r = requestRemote(0, 0, std::move(req), FirstProperty(opt.receiverDialerOps.ConnProperties), nullptr);
  if (!r) return base::Fail(r.error());
  ClearDeadlines(*r->conn);
  // With one member the connection itself is the half, without any group framing object around it.
  if (!many) return r->conn;
  const GroupReceiverOptions& ro = opt.receiverDialerOps;
  auto g = NewGroupReceiver(streamId, ro.ConnectionSize, ro.SeqFeatureMax, ro.SeqMustRecv, ro.ConnProperties,
                            WithDie(r->conn), r->peerType, weak_from_this(), clock_);
  if (!g) {
    (void)r->conn->Close();
    return base::Fail(g.error());
  }
  return base::ConnPtr(*g);
}

base::Result<base::ConnPtr> GroupConnDialer::OpenStream(int key) { return OpenWithInitialConn(key, 0, nullptr); }

base::Result<base::ConnPtr> GroupConnDialer::OpenWithInitialConn(int key, int mainPeerType,
                                                                 base::ConnPtr initialConn) {
  GroupDialerOption opt;
  {
    std::lock_guard lk(mu_);
    std::optional<base::Error> refused;
    if (closed_) {
      refused = ErrDie();
    } else if (auto it = options_.find(key); it == options_.end()) {
      refused = ErrDialerOptionNotFound();
    } else {
      // Copied so that dialing runs without the lock and a later SetupDialerOption cannot change
      // this open midway.
      opt = it->second;
    }
    if (refused) {
      if (initialConn) (void)initialConn->Close();
      return base::Fail(*refused);
    }
  }
  // With a random start of 0 the first stream gets id 1, with 9999 it gets 10000.
  const uint32_t streamId = streamId_.fetch_add(1) + 1;
  // The listener answers the first main member only once the second has
  // come: the two directions are set up at once.
  base::Result<base::ConnPtr> sendHalf = base::Fail(ErrBrokenPipe());
  std::thread sender([&] { sendHalf = senderConnect(streamId, opt, mainPeerType, std::move(initialConn)); });
  base::Result<base::ConnPtr> recvHalf = receiverConnect(streamId, opt);
  // sendHalf is written by the thread and may be read only after this join.
  sender.join();
  if (!sendHalf || !recvHalf) {
    Log().Debugln("open group stream streamId=", streamId, "sender err=", sendHalf ? "<nil>" : sendHalf.error().Text(),
                  "receiver err=", recvHalf ? "<nil>" : recvHalf.error().Text());
    if (sendHalf) (void)(*sendHalf)->Close();
    if (recvHalf) CloseHalf(*recvHalf);
    // The caller gets one error for either direction; the separate causes appear only in the log
    // line above.
    return base::Fail(ErrBrokenPipe());
  }
  // Fails when Close ran during the dialing. The new halves are in no map then, so they must be
  // closed here.
  if (!putStream(streamId, *sendHalf, *recvHalf)) {
    CloseHalf(*recvHalf);
    (void)(*sendHalf)->Close();
    return base::Fail(ErrDie());
  }
  // The dialer forgets the stream when its user closes it, whatever its
  // halves: a receiving half closed that way does not tell its manager.
  auto rw = std::make_shared<RWConn>(*recvHalf, *sendHalf, streamId, shared_from_this());
  // Standby members are started only after the stream is recorded, so a CloseStreamFrom caused by
  // them finds its entry. With sizes 3 and 1 only the sending half starts standbys; the receiving
  // one is a plain connection.
  if (opt.senderDialerOps.ConnectionSize != 1 || opt.receiverDialerOps.ConnectionSize != 1) {
    if (opt.senderDialerOps.ConnectionSize > 1) {
      if (auto s = std::dynamic_pointer_cast<GroupSender>(*sendHalf)) s->InitStandby();
    }
    if (opt.receiverDialerOps.ConnectionSize > 1) {
      if (auto r = std::dynamic_pointer_cast<GroupReceiver>(*recvHalf)) r->InitStandby();
    }
  }
  Log().Debugln("open group stream OK streamId=", streamId, "key=", key);
  return base::ConnPtr(rw);
}

bool GroupConnDialer::putStream(uint32_t streamId, base::ConnPtr sender, base::ConnPtr receiver) {
  std::lock_guard lk(mu_);
  // Checked under the same lock in which Close sets the flag and takes the map: a stream is either
  // recorded in time for Close to end it, or refused.
  if (closed_) return false;
  streams_[streamId] = groupStream{std::move(sender), std::move(receiver)};
  return true;
}

base::Result<StandbyStream> GroupConnDialer::OpenStandbyStream(uint32_t streamId, uint32_t connId, int connSize,
                                                               int peerType, bool sender,
                                                               const GroupConnProperty& property) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(ErrDie());
  }
  GroupConnRequest req;
  req.StreamId = streamId;
  req.ConnId = connId;
  req.ConnSize = connSize;
  // The listener's half of this member's direction is the other kind.
  req.Sender = !sender;
  // Only the stream id, member id, size and role are filled in here; the option blocks went out
  // with the main member's request.
  auto r = requestRemote(connId, peerType, std::move(req), property, nullptr);
  if (!r) return base::Fail(r.error());
  ClearDeadlines(*r->conn);
  return StandbyStream{std::move(r->conn), r->unique, r->peerType};
}

void GroupConnDialer::CloseStreamFrom(uint32_t streamId, bool fromSender) {
  groupStream s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(streamId);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    // The entry is removed first and the other half closed after the lock is released. If that
    // close calls back into the dialer, it can take mu_ and finds nothing left to do.
    streams_.erase(it);
  }
  // The half that reports has ended by itself, so only the opposite one is closed.
  if (fromSender) {
    CloseReceivingHalf(s.receiver);
  } else if (s.sender) {
    (void)s.sender->Close();
  }
}

void GroupConnDialer::CloseStreamAfterClosed(uint32_t streamId) {
  std::lock_guard lk(mu_);
  // Closes neither half, and an id already removed is simply ignored.
  streams_.erase(streamId);
}

base::Status GroupConnDialer::Close() {
  std::map<uint32_t, groupStream> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Swapping empties the map under the lock, so a second Close, such as the destructor's, has no
    // streams to end.
    all.swap(streams_);
  }
  for (auto& [id, s] : all) {
    CloseHalf(s.receiver);
    if (s.sender) (void)s.sender->Close();
  }
  return base::Ok();
}

}  // namespace quillora::groupconn
