// The peer server (registration, control sessions, one-shot requests), the
// users' cloud address (user sessions and requests relayed to a device's
// system session) and the discovery service.
#include <algorithm>

#include "app/api/profiles.h"
#include "conn/header.h"
#include "conn/helpers.h"
#include "conn/identify.h"
#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "lib/base/base64.h"
#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/relaykeys.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/transport.qpb.h"
#include "tests/fakecloud/internal.h"
#include "utils/randstring.h"

namespace quillora::tests::fakecloud {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

// Sorts each incoming connection by its first bytes and request head, and answers it as the cloud
// would. A device that registers leaves a control session in peers_, and ControlStream later opens
// one stream per request on it. To get a user session, RequestSession asks the device over that
// control session to dial in, and ServeUsersConn matches the dial-in with the pending entry in
// user_sessions_. Both sides meet through mu_ and cv_: state changes are made under the lock and
// then announced. A device must therefore have registered before anything can be relayed to it.
uint32_t NextRequestId() { return ++msg::RequestIdCounter; }

// A frame is a 4-byte little-endian length, not counting itself, and then the body: 05 00 00 00
// announces five bytes. One deadline covers both reads. It is cleared only on success, so after a
// failure the connection still carries it; the callers here go on to close it.
base::Result<std::string> ReadFrame(base::Conn& c, base::Duration timeout) {
  (void)c.SetReadDeadline(base::RealClock().Now() + timeout);
  char head[4];
  if (auto s = base::ReadFull(c, head); !s) return base::Fail(s.error());
  uint32_t n = conn::GetLE32(head);
  // The length comes from the other end, so it is checked before the buffer is allocated; a 32-bit
  // value could otherwise ask for nearly 4 GiB.
  if (n > conn::kMaxMessageSize) return base::Fail(conn::ErrDataSizeMax());
  std::string b(n, '\0');
  if (auto s = base::ReadFull(c, b); !s) return base::Fail(s.error());
  (void)c.SetReadDeadline(base::TimePoint{});
  return b;
}

// Length and body go out in a single Write. The length field has 32 bits, so a body must stay
// below 4 GiB.
base::Status WriteFrame(base::Conn& c, std::string_view body) {
  std::string out(4, '\0');
  conn::PutLE32(out.data(), static_cast<uint32_t>(body.size()));
  out.append(body);
  auto w = c.Write(out);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

namespace {

// Fails both when the frame does not arrive in time and when its bytes do not decode; in the
// second case the frame is already consumed, so the read cannot be repeated.
template <typename T>
base::Status ReadRecord(base::Conn& c, T& rec, base::Duration timeout = 10s) {
  auto b = ReadFrame(c, timeout);
  if (!b) return base::Fail(b.error());
  return rec.Unmarshal(*b);
}

// Gives the layout of WriteFrame as a string, so that several records can be joined and sent in
// one write, as ControlStream does with a head and its body.
template <typename T>
std::string Framed(const T& rec) {
  std::string b = rec.Marshal();
  std::string out(4, '\0');
  conn::PutLE32(out.data(), static_cast<uint32_t>(b.size()));
  return out + b;
}

// Callers cut 32, 8 and 16 bytes at offsets 0, 32 and 40, so a key must hold 56 bytes. substr
// throws when the offset lies past the end and shortens the slice when too few bytes follow.
std::string Key(const std::string& k, size_t off, size_t n) { return k.substr(off, n); }

}  // namespace

// The system user is looked up first and maps to the server key; other tokens must be the uuid of
// a known user. The returned string is a copy, usable after mu_ is released.
base::Result<std::string> Cloud::UserTransKey(const std::string& token) {
  std::lock_guard lk(mu_);
  if (token == system_user_) return server_key_;
  if (auto* u = FindUserByUuidLocked(token)) return u->trans_key;
  return base::Fail("user not found");
}

// --- peer server

void Cloud::ServePeerConn(base::ConnPtr raw) {
  // The system user's sessions come to the peer address, in the clear
  // under the server key, beside the TLS registrations.
  (void)raw->SetReadDeadline(base::RealClock().Now() + 10s);
  // The deadline set above bounds this step, so a connection that sends nothing is dropped after
  // 10 seconds. It is lifted afterwards because user sessions may stay idle for longer.
  auto id = conn::IdentifyConn(raw);
  if (!id) {
    (void)raw->Close();
    return;
  }
  (void)raw->SetReadDeadline(base::TimePoint{});
  if (id->kind != conn::kConnTls) {
    ServeUsersConn(id->conn);
    return;
  }
  msg::Message m;
  auto c = TlsRequestHead(id->conn, "peer", m);
  if (!c) return;
  // A successful registration keeps its connection, which becomes the carrier of the control
  // session.
  if (m.Path == "/device/peer") {
    Register(c, m);
  } else {
    OneShot(c, m);
  }
}

// Returns null after closing the connection, so callers simply return. On success only the head
// frame has been read and the request's body is still waiting on the returned connection. A failed
// handshake is recorded, an unreadable head is not.
base::ConnPtr Cloud::TlsRequestHead(base::ConnPtr raw, const char* service, msg::Message& m) {
  auto c = tlsconn::Server(raw, tls_);
  if (auto s = c->Handshake(); !s) {
    Record("tlsRefused", {{"service", service}, {"from", raw->RemoteAddr().address}, {"error", s.error().Text()}});
    (void)c->Close();
    return nullptr;
  }
  if (!ReadRecord(*c, m, 30s)) {
    (void)c->Close();
    return nullptr;
  }
  return c;
}

// Decides the outcome under mu_, sends the answer without it, then turns the same connection into
// a multiplexed session and publishes that in peers_. Between the answer and the publication the
// device is listed in registering_, which makes LivePeer wait instead of reporting no session.
void Cloud::Register(base::ConnPtr c, const msg::Message& m) {
  msg::DeviceRegistRequest req;
  if (!ReadRecord(*c, req)) {
    (void)c->Close();
    return;
  }
  msg::DeviceRegistResponse resp;
  std::string why;
  {
    std::lock_guard lk(mu_);
    // An entry for the exact device wins over "*". A value of 0 does not force success, it only
    // leads on to the ordinary checks: with "*" at -5 and one device at 0, that device is checked
    // normally and the others get -5.
    auto sc = regist_success_.find(req.DeviceId);
    if (sc == regist_success_.end()) sc = regist_success_.find("*");
    DeviceRec* d = FindDeviceLocked(req.DeviceId);
    if (sc != regist_success_.end() && sc->second != 0) {
      resp.Success = sc->second;
      why = "scripted";
    } else if (!m.FromUser.empty()) {
      // A client: the authorisation code must be a live session of the
      // sending user.
      UserRec* u = FindUserByUuidLocked(m.FromUser);
      // For a client the AuthCode is looked up among the user's own sessions, so a live session of
      // another user does not pass.
      if (!u || !u->sessions.count(req.AuthCode)) {
        resp.Success = -101;
        why = "session not live";
      } else {
        // A client's device is created on its first registration and belongs to that user. A later
        // registration by a second user adds to users below but leaves the owner as it is.
        if (!d) {
          devices_.emplace_back();
          d = &devices_.back();
          d->device_id = req.DeviceId;
          d->device_type = static_cast<int>(req.DeviceType);
          d->name = req.InitialName.empty() ? req.DeviceId : req.InitialName;
          d->id = ++next_device_id_;
          d->hash = utils::RandStringRunes(24);
          d->owner = u->uid;
        }
        if (std::find(d->users.begin(), d->users.end(), u->uid) == d->users.end()) d->users.push_back(u->uid);
      }
    } else {
      // A storage: its serial, or "serial-" and its identifier when it has
      // none.
      bool ok = d && ((!d->serial.empty() && req.AuthCode == d->serial) ||
                      (d->serial.empty() && req.AuthCode == "serial-" + d->device_id));
      // A storage is not created on the fly as a client is: with no record d is null, ok is false,
      // and the answer is -102.
      if (!ok) {
        resp.Success = -102;
        why = d ? "serial mismatch" : "unknown device";
      }
    }
    // With Success at 0, d is set: the client branch has found or created it, and the storage
    // branch demands it.
    if (resp.Success == 0) {
      resp.ServerKey = ServerKeySent();
      resp.ExternalIpv4 = HostOf(c->RemoteAddr().address);
      for (int64_t uid : d->users) {
        // Ids in users without a matching user record are left out of the answer.
        if (UserRec* u = FindUserLocked(uid)) resp.DeviceUsers.push_back(DeviceUserLocked(*u, *d));
      }
      resp.DeviceBussinessId = d->id;
      resp.OwnerUserId = d->owner;
    }
  }
  json rec = RecordJson(req);
  rec["fromUser"] = m.FromUser;
  rec["version"] = m.Version;
  rec["from"] = c->RemoteAddr().address;
  rec["success"] = resp.Success;
  rec["why"] = why;
  if (resp.Success == 0) {
    // Marked before the answer is sent, since a device may be called upon as soon as it has its
    // answer. Each path from here on has to call done once, or LivePeer waits out its full 10
    // seconds for this device.
    std::lock_guard lk(mu_);
    registering_.insert(req.DeviceId);
  }
  // Ends the registering state and, given a session, swaps it into peers_. The session it replaces
  // is handed back so that the caller can close it without holding mu_.
  auto done = [&](std::shared_ptr<PeerSession> p) {
    std::shared_ptr<PeerSession> old;
    std::lock_guard lk(mu_);
    registering_.erase(registering_.find(req.DeviceId));
    if (p) {
      auto& slot = peers_[req.DeviceId];
      old = slot;
      slot = p;
    }
    cv_.notify_all();
    return old;
  };
  (void)c->SetWriteDeadline(base::RealClock().Now() + 10s);
  // The answer is packed first in this condition, so a refused device still learns its code before
  // the close. Only an accepted one was entered in registering_, hence the test before done.
  if (!conn::PackConnMessage(*c, resp) || resp.Success != 0) {
    if (resp.Success == 0) done(nullptr);
    Record("regist", rec);
    (void)c->Close();
    return;
  }
  (void)c->SetWriteDeadline(base::TimePoint{});
  // The cloud takes the client role on the connection it accepted, because it is the side that
  // opens streams towards the device.
  auto mux = smux::Session::Client(c, app::api::ControlSessionConfig());
  if (!mux) {
    done(nullptr);
    (void)c->Close();
    return;
  }
  auto p = std::make_shared<PeerSession>();
  p->device_id = req.DeviceId;
  p->device_type = static_cast<int>(req.DeviceType);
  p->from_user = m.FromUser;
  p->mux = *mux;
  // The new session is in the map before the old one is closed, so a lookup in between does not
  // end up with a closed session.
  std::shared_ptr<PeerSession> old = done(p);
  if (old) old->Close();
  // Recorded after publication: whoever sees this record of a success can already reach the device
  // over its control session.
  Record("regist", rec);
  NotifyDiscovered(req.DeviceId);
}

// Tells the other devices that share a user with this one and have an open control session. The
// targets are collected under mu_, but the sending runs in a task without it, because
// ControlStream takes mu_ itself and may wait for a registration.
void Cloud::NotifyDiscovered(const std::string& device_id) {
  msg::DeviceDiscovered dd;
  std::vector<std::string> targets;
  {
    std::lock_guard lk(mu_);
    DeviceRec* d = FindDeviceLocked(device_id);
    if (!d) return;
    dd.DeviceId = d->device_id;
    dd.DeviceType = static_cast<msg::DeviceType>(d->device_type);
    for (const auto& o : devices_) {
      if (o.device_id == device_id) continue;
      // With users {1, 2} here, a device with {2, 3} is told through user 2, while one with {3} is
      // not.
      bool shared = std::any_of(o.users.begin(), o.users.end(), [&](int64_t uid) {
        return std::find(d->users.begin(), d->users.end(), uid) != d->users.end();
      });
      auto p = peers_.find(o.device_id);
      if (shared && p != peers_.end() && p->second->mux && !p->second->mux->IsClosed()) targets.push_back(o.device_id);
    }
  }
  if (targets.empty()) return;
  tasks_.Go([this, targets, body = Framed(dd)] {
    for (const auto& id : targets) {
      msg::Message m;
      m.RequestId = NextRequestId();
      m.Path = "/device/discovered";
      m.Action = "PUT";
      m.Version = std::string(kVersion);
      (void)ControlStream(id, m, body, 0);
    }
  });
}

// Returns "OK" or a text starting with "check failed: ", which OneShot passes on as the Status. It
// blocks its caller for up to 5 seconds of dialling and then for at most 10 seconds of exchange.
std::string Cloud::CheckAddr(const std::string& device_id, const std::string& addr) {
  std::string key;
  {
    std::lock_guard lk(mu_);
    key = server_key_;
  }
  // Back-probe: the address must lead to this device's own check handler,
  // which proves it by answering under the server key.
  auto c = base::Dial("tcp", addr, 5s);
  if (!c) return "check failed: " + c.error().Text();
  auto w = conn::NewMessageHeaderWriter(Key(key, 0, 32), Key(key, 32, 8), Key(key, 40, 16), *c);
  if (!w) {
    (void)(*c)->Close();
    return "check failed: " + w.error().Text();
  }
  msg::Message m;
  m.RequestId = NextRequestId();
  m.Path = "/device/checkAddr";
  m.Action = "POST";
  m.Version = std::string(kVersion);
  msg::CheckExternalAddr probe;
  probe.DeviceId = device_id;
  probe.NewAddr = addr;
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  if (auto s = (*w)->WriteMessageData(m, probe); !s) {
    (void)(*c)->Close();
    return "check failed: " + s.error().Text();
  }
  // The answer is read under the same key slices together with the bytes held by the header
  // writer, so this stream has to be built from the writer that sent the request.
  auto enc = conn::NewSalsa20Conn(*c, Key(key, 0, 32), Key(key, 32, 8), Key(key, 40, 16), (*w)->RanBytes());
  msg::CheckExternalAddr reply;
  auto s = conn::UnpackConnMessage(*enc, reply);
  (void)(*c)->Close();
  if (!s) return "check failed: " + s.error().Text();
  // Another device answering at that address fails on its id even if its Status is "OK"; the text
  // is then "check failed: answer OK".
  if (reply.Status != "OK" || reply.DeviceId != device_id) return "check failed: answer " + reply.Status;
  return "OK";
}

// Only the head has been read so far, and each branch reads the body its path calls for. A body
// that cannot be read is still recorded, without the "request" entry, and on most paths gets no
// answer.
void Cloud::OneShot(base::ConnPtr c, const msg::Message& m) {
  json rec = {{"path", m.Path}, {"action", m.Action}, {"fromUser", m.FromUser}, {"version", m.Version}};
  // A script is looked up before the path is examined, so it replaces the built-in handling. With
  // "drop" set the connection closes unanswered; otherwise "reply" is decoded from base64 and sent
  // as one frame.
  if (auto script = Scripted("peer", m.Path)) {
    auto body = ReadFrame(*c, 2s);
    rec["body"] = base::Base64Std(body ? *body : "");
    rec["scripted"] = true;
    Record("peerRequest", rec);
    if (!script->value("drop", false)) {
      auto reply = base::DecodeBase64Std(script->value("reply", ""));
      if (reply) (void)WriteFrame(*c, *reply);
    }
    (void)c->Close();
    return;
  }
  if (m.Path == "/transport/fetchForwarders") {
    msg::FetchForwarderRequest req;
    if (ReadRecord(*c, req)) {
      rec["request"] = RecordJson(req);
      msg::FetchForwarderResponse resp;
      resp.Status = "OK";
      std::lock_guard lk(mu_);
      for (int i = 0; i < 2; ++i) {
        // A relay that is not running is skipped, so the answer lists zero, one or two forwarders.
        if (!relays_[i]) continue;
        msg::ForwarderInfo f;
        f.ServerAddr = relays_[i]->Addr();
        f.ServerKey = relay_keys_[i];
        f.UserAddr = users_addr_;
        resp.Forwarders.push_back(f);
      }
      (void)conn::PackConnMessage(*c, resp);
    }
    Record("fetchForwarders", rec);
  } else if (m.Path == "/device/update") {
    msg::DeviceUpdateRequest req;
    if (ReadRecord(*c, req)) {
      rec["request"] = RecordJson(req);
      msg::DeviceUpdateResponse resp;
      // Kept outside the locked block because NotifyDiscovered takes mu_ itself and is called once
      // the lock is released and the answer written.
      bool roots_changed = false;
      {
        std::lock_guard lk(mu_);
        // What each user has on the device, for that user's device list.
        DeviceRec* d = FindDeviceLocked(req.DeviceId);
        const json& sent = rec["request"];
        const json ups = sent.is_object() ? sent.value("userUpdate", json::array()) : json::array();
        for (const auto& up : ups) {
          // For an unknown device the reported roots are dropped, yet the request is still
          // answered below.
          if (!d || !up.is_object()) continue;
          json roots = up.value("rootPaths", json::object());
          // The lookup creates a null entry for a user not seen before. Null differs from an empty
          // object, so a first report counts as a change even without roots; repeating the same
          // report does not.
          json& held = d->reported_roots[up.value("userToken", "")];
          if (held != roots) roots_changed = true;
          held = std::move(roots);
        }
        resp.Status = update_status_;
        if (update_repos_.is_array()) {
          for (const auto& rj : update_repos_) {
            msg::DeviceRepo r;
            // Configured repositories that do not parse are left out instead of failing the
            // update.
            if (r.ReadJson(rj)) resp.DeviceRepos.push_back(std::move(r));
          }
        }
      }
      // Recorded before the answer: a device that saw its update succeed
      // finds it among the records.
      Record("update", rec);
      (void)conn::PackConnMessage(*c, resp);
      // The device's other users' devices learn of the change as they
      // learn of a device that came online.
      if (roots_changed) NotifyDiscovered(req.DeviceId);
    } else {
      Record("update", rec);
    }
  } else if (m.Path == "/zidov/fetchZidovClusters") {
    // Returns without reaching the Close at the end, so the connection is left to ZidovFetch.
    ZidovFetch(c, m, rec);
    return;
  } else if (m.Path == "/device/checkAddr") {
    msg::CheckExternalAddr req;
    if (ReadRecord(*c, req)) {
      rec["request"] = RecordJson(req);
      // The requester waits on this connection while CheckAddr dials the address. The request
      // record then doubles as the answer, with the result in Status.
      std::string result = CheckAddr(req.DeviceId, req.NewAddr);
      rec["result"] = result;
      req.Status = result;
      (void)conn::PackConnMessage(*c, req);
    }
    Record("checkAddr", rec);
  } else {
    // An unknown path is recorded with its raw body and closed without an answer, so a test can
    // still see what was asked.
    auto body = ReadFrame(*c, 2s);
    rec["body"] = base::Base64Std(body ? *body : "");
    Record("peerRequest", rec);
  }
  (void)c->Close();
}

// --- control streams and user sessions

std::shared_ptr<Cloud::PeerSession> Cloud::LivePeer(const std::string& device_id) {
  std::unique_lock lk(mu_);
  // Waits for a registration that was answered but is not yet published. If the 10 seconds run
  // out, the lookup goes on with whatever session is in the map. The returned pointer keeps that
  // session object alive even if a new registration replaces it.
  cv_.wait_for(lk, 10s, [&] { return registering_.count(device_id) == 0; });
  auto it = peers_.find(device_id);
  if (it != peers_.end() && it->second->mux && !it->second->mux->IsClosed()) return it->second;
  return nullptr;
}

// Uses a fresh stream for each request and sends head and body in one write. With reply_ms at 0 it
// returns an empty string right after the write, so success then means that the bytes were handed
// over, not that the device acted on them.
base::Result<std::string> Cloud::ControlStream(const std::string& device_id, const msg::Message& m,
                                               const std::string& body, int reply_ms) {
  std::shared_ptr<PeerSession> p = LivePeer(device_id);
  if (!p) return base::Fail("device " + device_id + " has no control session");
  auto s = p->mux->Open();
  if (!s) return base::Fail(s.error());
  auto st = *s;
  std::string out = Framed(m) + body;
  if (auto w = st->Write(out); !w) {
    (void)st->Close();
    return base::Fail(w.error());
  }
  std::string reply;
  if (reply_ms > 0) {
    (void)st->SetReadDeadline(base::RealClock().Now() + std::chrono::milliseconds(reply_ms));
    char buf[16384];
    // The deadline is set once, so reply_ms limits the whole reply and not each read. End of
    // stream, error and timeout all end the loop alike, and what has arrived by then is returned
    // as a success.
    while (true) {
      auto n = st->Read(buf);
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
  }
  (void)st->Close();
  Record("controlStream", {{"deviceId", device_id}, {"path", m.Path}, {"fromUser", m.FromUser},
                           {"reply", base::Base64Std(reply)}});
  return reply;
}

// The caller holds mu_. The entry is put in user_sessions_ while still pending, before the device
// is asked, so that ServeUsersConn can find it when the device dials in.
std::shared_ptr<Cloud::UserSession> Cloud::NewPendingLocked(const std::string& device_id, const std::string& user,
                                                            const std::string& url, int idle) {
  auto us = std::make_shared<UserSession>();
  us->id = next_session_id_++;
  us->device_id = device_id;
  us->user = user;
  us->url = url;
  // A negative idle selects the configured default: -1 becomes user_session_idle_, whereas 0 is
  // kept as 0.
  us->idle = idle >= 0 ? idle : user_session_idle_;
  user_sessions_[us->id] = us;
  return us;
}

// Sends the request over the control session and then sleeps until ServeUsersConn changes the
// state or wait_ms runs out. Must be called without mu_, which it takes itself.
base::Status Cloud::RequestSession(const std::shared_ptr<UserSession>& us, int wait_ms) {
  int type = 1;
  {
    std::lock_guard lk(mu_);
    if (DeviceRec* d = FindDeviceLocked(us->device_id)) type = d->device_type;
  }
  msg::UserSessionCreateRequest req;
  req.Id = us->id;
  req.User = us->user;
  req.DeviceId = us->device_id;
  req.Url = us->url;
  req.DeviceType = static_cast<msg::DeviceType>(type);
  msg::Message m;
  m.RequestId = NextRequestId();
  m.Path = "/device/usersession";
  m.Action = "PUT";
  m.Version = std::string(kVersion);
  m.FromUser = us->user;
  auto sent = ControlStream(us->device_id, m, Framed(req), 0);
  std::unique_lock lk(mu_);
  // There is nothing to wait for when the request was not sent. The state is tested before
  // sleeping, so a device that dialled in before this point is not missed.
  if (sent) {
    cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return us->state != UserSession::kPending; });
  }
  // A failed session leaves the map, so a device dialling in after this is refused. The notify
  // wakes SystemSession callers waiting on the same session, which then see kFailed.
  if (us->state != UserSession::kUp) {
    us->state = UserSession::kFailed;
    user_sessions_.erase(us->id);
    cv_.notify_all();
    return base::Fail(sent ? base::Error("the device did not open the user session") : sent.error());
  }
  return base::Ok();
}

base::Result<json> Cloud::OpenUserSession(const std::string& device_id, const std::string& user,
                                          const std::string& url, int idle, int wait_ms) {
  std::shared_ptr<UserSession> us;
  {
    std::lock_guard lk(mu_);
    us = NewPendingLocked(device_id, user, url, idle);
  }
  if (auto s = RequestSession(us, wait_ms); !s) return base::Fail(s.error());
  // The port is set together with kUp, so it is present once RequestSession has succeeded.
  return json{{"id", us->id}, {"port", us->port->ListenAddr().address}};
}

// Shares one system session per device and user: it reuses a live one, waits for one being opened,
// or opens its own. Returns null if none comes up.
std::shared_ptr<Cloud::UserSession> Cloud::SystemSession(const std::string& device_id, const std::string& user) {
  std::shared_ptr<UserSession> us;
  {
    std::unique_lock lk(mu_);
    auto find = [&]() -> std::shared_ptr<UserSession> {
      for (auto& [id, s] : user_sessions_) {
        if (s->device_id == device_id && s->user == user && s->url.rfind("tcp://__", 0) == 0 && !s->Dead()) return s;
      }
      return nullptr;
    };
    us = find();
    // The 12 seconds outlast the 10 seconds the opener gives the device. The local pointer stays
    // valid even when the opener fails and erases the entry.
    if (us && us->state == UserSession::kPending) {
      // Another request is opening it.
      cv_.wait_for(lk, 12s, [&] { return us->state != UserSession::kPending; });
      return us->state == UserSession::kUp ? us : nullptr;
    }
    if (us) return us;
    // Created under the same lock as the search, so two simultaneous requests cannot both find
    // nothing and open a session each.
    us = NewPendingLocked(device_id, user, "tcp://__system", -1);
  }
  if (!RequestSession(us, 10000)) return nullptr;
  return us;
}

// The header is read under the server key. The user named in it then selects the key for the rest
// of the connection, which is either relayed as a request or matched with a pending user session.
void Cloud::ServeUsersConn(base::ConnPtr c) {
  std::string server_key;
  {
    std::lock_guard lk(mu_);
    server_key = server_key_;
  }
  conn::MessageHeaderReader r(server_key, c);
  auto h = r.ReadMessage();
  if (!h) {
    Record("usersRefused", {{"from", c->RemoteAddr().address}, {"error", h.error().Text()}});
    (void)c->Close();
    return;
  }
  auto tk = UserTransKey(h->msg.FromUser);
  // The slices below need 32 + 8 + 16 = 56 bytes; a shorter key is refused here because Key could
  // throw or cut a slice short.
  if (!tk || tk->size() < 56) {
    Record("usersRefused", {{"path", h->msg.Path}, {"fromUser", h->msg.FromUser}, {"error", "unknown user"}});
    (void)c->Close();
    return;
  }
  // Built after ReadMessage, since it takes over the bytes the header reader holds.
  auto enc = conn::NewSalsa20Conn(c, Key(*tk, 0, 32), Key(*tk, 32, 8), Key(*tk, 40, 16), r.RanBytes());
  if (h->msg.Path == "/device/p2povertcp") {
    P2POverTcp(enc, h->msg);
    return;
  }
  if (h->msg.Path != "/device/usersession") {
    Record("usersRefused", {{"path", h->msg.Path}, {"fromUser", h->msg.FromUser}, {"error", "unknown path"}});
    (void)c->Close();
    return;
  }
  msg::UserSessionCreateRequest req;
  if (!ReadRecord(*enc, req)) {
    (void)c->Close();
    return;
  }
  std::shared_ptr<UserSession> us;
  {
    std::lock_guard lk(mu_);
    auto it = user_sessions_.find(req.Id);
    // The id alone is not enough: user, url and device must match what was requested, and a
    // session that is no longer pending cannot be claimed a second time.
    if (it != user_sessions_.end() && it->second->state == UserSession::kPending && it->second->user == h->msg.FromUser &&
        it->second->url == req.Url && it->second->device_id == req.DeviceId) {
      us = it->second;
    }
  }
  json rec = RecordJson(req);
  rec["fromUser"] = h->msg.FromUser;
  if (!us) {
    rec["error"] = "no such session request";
    Record("usersRefused", rec);
    (void)c->Close();
    return;
  }
  msg::UserSessionCreateResponse resp;
  resp.Url = req.Url;
  resp.Idle = us->idle;
  (void)c->SetWriteDeadline(base::RealClock().Now() + 10s);
  // The port is opened before the device gets its answer, so a failed listen is found while the
  // session can still be refused. ":0" lets the system choose the number.
  auto port = base::Listen("tcp", HostOf(users_addr_) + ":0");
  // Starts out as a failure, so that a failed listen or answer falls into the same error branch as
  // a failed session.
  base::Result<std::shared_ptr<smux::Session>> mux = base::Fail("not started");
  if (port && conn::PackConnMessage(*enc, resp)) {
    (void)c->SetWriteDeadline(base::TimePoint{});
    mux = smux::Session::Client(enc, app::api::ControlSessionConfig());
  }
  {
    std::lock_guard lk(mu_);
    // Session, port and state change under one lock, so a waiter that sees kUp finds the other two
    // set.
    if (mux && port) {
      us->mux = *mux;
      us->port = *port;
      us->state = UserSession::kUp;
    } else {
      us->state = UserSession::kFailed;
    }
    cv_.notify_all();
  }
  if (!mux || !port) {
    if (port) (void)(*port)->Close();
    (void)c->Close();
    return;
  }
  rec["port"] = (*port)->ListenAddr().address;
  Record("userSession", rec);
  // Each connection to the session's port becomes one stream on it.
  auto session = *mux;
  // The handler holds its own reference to the session. Once that is closed, Open fails and new
  // connections to the port are closed at once.
  AcceptLoop(*port, [session](base::ConnPtr tc) {
    auto st = session->Open();
    if (!st) {
      (void)tc->Close();
      return;
    }
    Splice(tc, *st);
  });
}

// Reads one request, forwards it on a new stream of the target's system session and then joins
// both ends, so the target's answer flows back as plain bytes without being interpreted here.
void Cloud::P2POverTcp(base::ConnPtr enc, const msg::Message& m) {
  auto get = [&](const char* k) {
    auto it = m.Extra.find(k);
    return it == m.Extra.end() ? std::string() : it->second;
  };
  std::string target = get("targetDeviceId");
  msg::Message req;
  json rec = {{"fromUser", m.FromUser},
              {"targetDeviceId", target},
              {"targetDeviceType", get("targetDeviceType")},
              {"targetAddr", get("targetAddr")}};
  if (!ReadRecord(*enc, req)) {
    rec["error"] = "request unreadable";
    Record("p2povertcp", rec);
    (void)enc->Close();
    return;
  }
  rec["request"] = RecordJson(req);
  // The target serves it on its system session for this user, opened over
  // its control session when it has none.
  auto us = SystemSession(target, m.FromUser);
  base::Result<base::ConnPtr> st = us ? us->mux->Open() : base::Result<base::ConnPtr>(base::Fail("target unreachable"));
  // The test of st comes first, so the stream is touched only if it was opened. The same
  // distinction below picks the error text and decides whether there is a stream to close.
  if (!st || !conn::PackConnMessage(**st, req)) {
    rec["error"] = st ? "stream write failed" : st.error().Text();
    Record("p2povertcp", rec);
    if (st) (void)(*st)->Close();
    (void)enc->Close();
    return;
  }
  Record("p2povertcp", rec);
  // Blocks until both directions have ended, and closes both connections itself.
  Splice(enc, *st);
}

// Prepares the meeting of a device and a test connection at a relay and returns once the signal is
// sent, without waiting for either. The relay recognises the device by conn_id, waits up to 60
// seconds for the test's connection and then closes this port.
base::Result<json> Cloud::UploadSignal(const std::string& device_id, const std::string& from_user, int relay) {
  // The range is checked before relays_ is indexed, and an empty slot counts as no relay.
  if (relay < 0 || relay > 1 || !relays_[relay]) return base::Fail("no such relay");
  auto port = base::Listen("tcp", HostOf(relays_[relay]->Addr()) + ":0");
  if (!port) return base::Fail(port.error());
  auto up = std::make_shared<Upload>();
  up->conn_id = msg::NewForwarderRegistId();
  up->device_id = device_id;
  up->relay = relay;
  up->port = *port;
  msg::ForwarderSignal sig;
  {
    std::lock_guard lk(mu_);
    // Stored before the signal goes out: a device registering at the relay without this entry
    // would be taken for one side of an ordinary pairing.
    uploads_[up->conn_id] = up;
    sig.ForwardKey = relay_keys_[relay];
    DeviceRec* d = FindDeviceLocked(device_id);
    UserRec* u = FindUserByUuidLocked(from_user);
    if (d && u) sig.DeviceToken = DeviceTokenOf(*u, *d);
  }
  sig.ConnId = up->conn_id;
  sig.DeviceId = device_id;
  sig.ForwardAddr = relays_[relay]->Addr();
  // The first connection is kept for the relay, which cv_ wakes if it is already waiting; later
  // ones are closed.
  AcceptLoop(*port, [this, up](base::ConnPtr tc) {
    std::lock_guard lk(mu_);
    if (up->test) {
      (void)tc->Close();
      return;
    }
    up->test = tc;
    cv_.notify_all();
  });
  msg::Message m;
  m.RequestId = NextRequestId();
  m.Path = "/device/upload-signal";
  m.Action = "PUT";
  m.Version = std::string(kVersion);
  m.FromUser = from_user;
  // Undoes the preparation when the device cannot be told, removing the entry and closing the
  // port.
  if (auto s = ControlStream(device_id, m, Framed(sig), 0); !s) {
    std::lock_guard lk(mu_);
    uploads_.erase(up->conn_id);
    (void)up->port->Close();
    return base::Fail(s.error());
  }
  return json{{"connId", up->conn_id}, {"port", up->port->ListenAddr().address}, {"relay", relay}};
}

// --- discovery

// A search names the device with its UDP port and local addresses; it is
// kept, and the answer lists every other device that searched, with the
// public address each was seen from.
void Cloud::ServeDiscSearch(base::Conn& c) {
  auto body = ReadFrame(c, 2s);
  Record("disc", {{"path", "/discdevice/search"}, {"body", base::Base64Std(body ? *body : "")}});
  msg::DiscDeviceSearchRequest req;
  if (!body || !req.Unmarshal(*body)) {
    (void)c.Close();
    return;
  }
  const std::string from = HostOf(c.RemoteAddr().address);
  msg::DiscDeviceSearchResponse resp;
  resp.Success = 1;
  resp.PublicIPv4 = from;
  {
    std::lock_guard lk(mu_);
    const std::string self = req.Device ? req.Device->DiscDeviceId : "";
    // If A searches first it finds no one, B then finds A, and a second search by A finds B. An
    // entry that does not decode is taken off the list again.
    for (const auto& [id, enc] : disc_searchers_) {
      if (id == self) continue;
      if (!resp.Founds.emplace_back().Unmarshal(enc)) resp.Founds.pop_back();
    }
    // A search without a device id still gets the list but is not kept. A repeated search
    // overwrites the device's earlier entry.
    if (!self.empty()) {
      req.Device->PublicIPv4 = from;
      disc_searchers_[self] = req.Device->Marshal();
    }
  }
  (void)WriteFrame(c, resp.Marshal());
  (void)c.Close();
}

// Answers searches, plays back scripted replies, or acts as the device behind a proxy request by
// dialling the requester. A script for the search path takes precedence over the built-in search.
void Cloud::ServeDiscConn(base::ConnPtr raw) {
  msg::Message m;
  auto c = TlsRequestHead(raw, "disc", m);
  if (!c) return;
  auto script = Scripted("disc", m.Path);
  if (m.Path == "/discdevice/search" && !script) {
    ServeDiscSearch(*c);
    return;
  }
  // A "splice" script still dials back, then joins the link to that address.
  std::string splice = script ? script->value("splice", "") : "";
  // A proxy request goes on to the dial when it has no script or one with "splice". Other paths,
  // and a proxy script without "splice", are recorded here and get the scripted reply, if there is
  // one.
  if (m.Path != "/discdevice/proxy" || (script && splice.empty())) {
    auto body = ReadFrame(*c, 2s);
    Record("disc", {{"path", m.Path}, {"fromUser", m.FromUser}, {"body", base::Base64Std(body ? *body : "")}});
    if (script && !script->value("drop", false)) {
      auto reply = base::DecodeBase64Std(script->value("reply", ""));
      if (reply) (void)WriteFrame(*c, *reply);
    }
    (void)c->Close();
    return;
  }
  msg::DiscNotifyProxyRequest req;
  // This connection is closed before any dialling, so the requester gets no answer on it and sees
  // the outcome as an incoming link.
  auto s = ReadRecord(*c, req);
  (void)c->Close();
  if (!s) return;
  json rec = RecordJson(req);
  // Stands in for the device asked: it dials the requester's neighbour
  // proxy route with the id, and then echoes what comes on that link.
  std::string host = req.LocalIP.empty() ? req.PublicIPv4 : req.LocalIP;
  // The public address is used only when no local one was given; it is not a second try after a
  // failed dial.
  std::string addr = base::JoinHostPort(host, std::to_string(req.Port));
  auto d = base::Dial("tcp", addr, 10s);
  rec["dialed"] = addr;
  if (!d) {
    rec["error"] = d.error().Text();
    Record("discProxy", rec);
    return;
  }
  // The blank line ends the request head and the link carries raw bytes from there on. No response
  // head is parsed, so whatever comes back is echoed or passed on as data.
  std::string head = "GET /api/neighbor/proxy/ HTTP/1.1\r\nHost: " + addr + "\r\nProxyid: " + req.Id + "\r\n\r\n";
  if (!(*d)->Write(head)) {
    (void)(*d)->Close();
    return;
  }
  if (!splice.empty()) {
    // Stands in for a device that reaches the address in its own LAN.
    rec["splice"] = splice;
    auto far = base::Dial("tcp", splice, 10s);
    if (!far) {
      rec["error"] = far.error().Text();
      Record("discProxy", rec);
      (void)(*d)->Close();
      return;
    }
    Record("discProxy", rec);
    conn::ProxyTail tail = conn::Proxy2Streams(*d, *far);
    (void)(*d)->Close();
    (void)(*far)->Close();
    return;
  }
  Record("discProxy", rec);
  char buf[32768];
  // Echoes until the other end closes or a read or write fails.
  while (true) {
    auto n = (*d)->Read(buf);
    if (!n || *n == 0) break;
    if (!(*d)->Write(std::string_view(buf, *n))) break;
  }
  (void)(*d)->Close();
}

}  // namespace quillora::tests::fakecloud
