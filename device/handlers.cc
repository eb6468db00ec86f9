// The handlers of the streams the cloud opens on the control session, and
// of the cloud's probe of an external address on the shared port.
#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "device/errors.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "lib/base/http.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/wire.h"
#include "sdkbase/message/channel.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::device {

namespace {

// Reads a notice's body as one length-prefixed message within 10 seconds;
// the stream is closed whatever happens.
base::Status ReadNotice(const base::ConnPtr& s, sdkbase::protowire::Record& body) {
  (void)s->SetReadDeadline(After(kIoTimeout));
  // The result is held until the stream is closed, so callers get the read or decode error only
  // once the stream is finished with; a notice never gets an answer.
  auto st = conn::UnpackConnMessage(*s, body);
  (void)s->Close();
  return st;
}

// Stands in for the key cache of an instance that keeps none.
struct NoKeyCache final : api::AppKeyCache {
  // Lookups find nobody and updates are dropped, so code that needs an AppKeyCache reference can
  // be given this object instead of handling null. It has no state, so one instance serves
  // concurrent calls.
  int64_t DeviceBussinessId() override { return 0; }
  base::Result<msg::DeviceUser> GetDeviceUser(std::string_view) override { return base::Fail(ErrDeviceUserNotFound()); }
  std::vector<msg::DeviceUser> GetDeviceUsers() override { return {}; }
  std::string ServerKey() override { return {}; }
  void UpdateServerKey(std::string_view, int64_t) override {}
  void UpdateDeviceUsers(const api::DeviceUserMap&) override {}
};

// An absent key and an empty value both give "", so deviceHttpRequest refuses either one.
std::string Extra(const msg::Message& m, const char* key) {
  auto it = m.Extra.find(key);
  return it == m.Extra.end() ? std::string() : it->second;
}

}  // namespace

// The event is published only after the whole body has decoded, so a malformed notice publishes
// nothing and its error goes to the caller.
base::Status deviceService::deviceDiscovered(const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s) {
  msg::DeviceDiscovered d;
  if (auto st = ReadNotice(s, d); !st) return st;
  app_.Logger().Log(events::DeviceDiscovered, {{"item", d.DeviceId}, {"deviceType", msg::DeviceTypeText(d.DeviceType)}});
  return base::Ok();
}

base::Status deviceService::deviceUserDiscovered(const base::ContextPtr&, const msg::Message&,
                                                 const base::ConnPtr& s) {
  msg::DeviceRegistResponse notice;
  if (auto st = ReadNotice(s, notice); !st) return st;
  // An empty list means "no users left" only together with UserDeleted. Without that flag the
  // notice is dropped before anything is saved, so its owner and stamp are ignored too.
  if (!notice.UserDeleted && notice.DeviceUsers.empty()) return base::Ok();
  api::DeviceUserMap users;
  for (const auto& u : notice.DeviceUsers) users[u.UserToken] = u;
  DeviceRegistSave(notice);
  if (!notice.NotifyMembers) {
    // The lock covers just the stamp and is released before the peer calls below, so mu_ is not
    // held while they run. With NotifyMembers set the old stamp stays.
    sync::WriteLock lk(mu_);
    ownerRootUpdated_ = notice.OwnerRootUpdated;
  }
  auto peer = app_.GetServerPeer(0);
  if (!peer) return base::Fail(peer.error());
  // Static, so the reference passed to the peer stays valid after this call returns.
  static NoKeyCache none;
  api::AppKeyCache* kc = app_.KeyCache();
  (*peer)->UpdateUserDevices(kc ? *kc : none, users);
  (void)UpdateDevice(*peer, notice.NotifyMembers);
  // Both conditions are needed: a deletion notice that still lists users updates the session but
  // publishes nothing, since the device still has users.
  if (notice.UserDeleted && users.empty()) {
    app_.Logger().Log(events::StateChanged, {{"item", "devicedeleted"}});
  }
  return base::Ok();
}

base::Status deviceService::deviceUserMessage(const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s) {
  msg::UserMessageNotify n;
  if (auto st = ReadNotice(s, n); !st) return st;
  // The deletion event of deviceUserDiscovered is a StateChanged too; listeners tell the two apart
  // by "item".
  app_.Logger().Log(events::StateChanged, {{"item", "usermessage"}, {"messageType", n.MessageType}});
  return base::Ok();
}

// The cloud's stream carries only the signal and is closed once read. The device then dials the
// relay, joins under the signal's key, waits for "OK" and serves the same connection as a peer
// stream.
base::Status deviceService::deviceUploadSignal(const base::ContextPtr& ctx, const msg::Message& m,
                                               const base::ConnPtr& s) {
  msg::ForwarderSignal sig;
  if (auto st = ReadNotice(s, sig); !st) return st;
  if (Log().DebugOn()) {
    // The relay's key and the device token stay out of the log.
    msg::ForwarderSignal shown = sig;
    // Cleared on the copy, because sig's own key is still needed for the join below.
    shown.ForwardKey.clear();
    shown.DeviceToken.clear();
    auto j = nlohmann::json::parse(shown.MarshalJson(), nullptr, false);
    Log().Debugln("device upload signal, signal=", j.is_discarded() ? std::string() : j.dump(2));
  }
  // This must come before the dial and before the key is split into its parts: a 40-character key
  // fails here and the relay sees no connection.
  if (auto st = CheckKey("forward key", sig.ForwardKey); !st) return st;
  // The relay's address is dialled as given, without the host-name fixing.
  auto c = Dial(sig.ForwardAddr, kIoTimeout);
  if (!c) return base::Fail(c.error());
  base::ConnPtr relay = *c;
  // Once the relay is dialled, error returns go through here so that the connection is closed.
  auto fail = [&](base::Error e) {
    (void)relay->Close();
    return base::Fail(std::move(e));
  };
  msg::Message rm = msg::PrepareMessage(std::string(api::kVersion), "/forwarder/regist", "PUT", m.FromUser);
  msg::ForwarderRegistRequest body;
  body.Id = sig.ConnId;
  body.ToDevice = deviceId_;
  body.Regist = false;
  auto w = conn::NewMessageHeaderWriter(KeyPart(sig.ForwardKey), NoncePart(sig.ForwardKey), SeedPart(sig.ForwardKey),
                                        relay);
  if (!w) return fail(w.error());
  (void)relay->SetWriteDeadline(After(kIoTimeout));
  if (auto st = (*w)->WriteMessageData(rm, body); !st) return fail(st.error());
  // The relay answers in the clear; its silence is bounded like every
  // relay answer.
  (void)relay->SetReadDeadline(After(opts_.relay_answer_timeout));
  msg::ForwarderRegistResponse resp;
  if (auto st = conn::UnpackConnMessage(*relay, resp); !st) return fail(st.error());
  // The relay's status becomes the error text: "full" closes the connection and returns "full".
  if (resp.Status != "OK") return fail(base::Error(resp.Status));
  (void)relay->SetReadDeadline(base::TimePoint{});
  (void)relay->SetWriteDeadline(base::TimePoint{});
  // The deadlines are cleared first because they are fixed points in time and would cut a long
  // stream while it is being served. From here on this function no longer closes the relay.
  app_.ServeNatStream(ctx, relay, true);
  return base::Ok();
}

namespace {

// Writes the head of a replayed answer and then its body: with its length
// when it has one, chunked otherwise; a HEAD answer or one that carries no
// body is sent as its head alone.
base::Status WriteReplayed(base::Conn& out, httpclient::StreamedResponse& resp, bool head_only) {
  bool no_body = head_only || (resp.status >= 100 && resp.status < 200) || resp.status == 204 || resp.status == 304;
  std::string len = resp.headers.Get("Content-Length");
  // Transfer-Encoding overrides Content-Length, as HTTP requires, so an answer with both is sent
  // chunked.
  bool sized = !no_body && !len.empty() && !resp.headers.Has("Transfer-Encoding");
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     std::string(httpserver::StatusText(resp.status)) + "\r\n";
  for (const auto& [name, values] : resp.headers) {
    std::string key = base::CanonicalHeaderKey(name);
    // This hop chooses its own framing, and Content-Length is added back once below if it applies.
    // A bodiless answer keeps it: a HEAD answer with "Content-Length: 100" still reports 100.
    if (key == "Transfer-Encoding" || (!no_body && key == "Content-Length")) continue;
    for (const auto& v : values) head += key + ": " + v + "\r\n";
  }
  if (sized) {
    head += "Content-Length: " + len + "\r\n";
  } else if (!no_body) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  if (auto w = out.Write(head); !w) return base::Fail(w.error());
  if (no_body) return base::Ok();
  std::string buf(256 * 1024, '\0');
  char size_line[24];
  while (true) {
    auto n = resp.Body().Read(buf);
    // A body that fails midway ends without the final chunk, or short of its stated length, so the
    // receiver can tell it is incomplete.
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    std::string_view data(buf.data(), *n);
    if (sized) {
      if (auto w = out.Write(data); !w) return base::Fail(w.error());
      continue;
    }
    // Chunk sizes are hexadecimal: a full buffer of 262144 bytes gives "40000". Sixteen digits,
    // CRLF and the NUL take 19 bytes, so size_line cannot overflow.
    int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", *n);
    std::string_view parts[] = {std::string_view(size_line, static_cast<size_t>(k)), data, "\r\n"};
    if (auto w = out.WriteBuffers(parts); !w) return base::Fail(w.error());
  }
  if (!sized) {
    if (auto w = out.Write("0\r\n\r\n"); !w) return base::Fail(w.error());
  }
  return base::Ok();
}

}  // namespace

base::Status deviceService::deviceHttpRequest(const base::ContextPtr&, const msg::Message& m,
                                              const base::ConnPtr& s) {
  // The whole exchange, the copy of the answer included, is bounded.
  base::TimePoint deadline = After(opts_.replay_timeout);
  (void)s->SetDeadline(deadline);
  httpserver::MessageReader reader(s, {}, 4096);
  auto r = reader.ReadRequest();
  if (!r) {
    Log().Warnln("http read request err=", r.error().Text());
    (void)s->Close();
    return base::Fail(r.error());
  }
  httpclient::Request req;
  req.method = r->method;
  // Used only in the error text below; a request is sent only after the "url" extra has parsed and
  // replaced it.
  req.url = r->target;
  std::string url = Extra(m, "url");
  auto parsed = httpclient::ParseURL(url);
  if (parsed) req.url = url;
  // Web addresses only: any other scheme libcurl knows (file, ftp, smb,
  // ...) would read what the cloud has no business reading here.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    (void)s->Close();
    return base::Fail(parsed ? base::Error("unsupported protocol scheme \"" + parsed->scheme + "\"")
                             : base::Error("http: no Host in request URL " + req.url));
  }
  for (const auto& [name, values] : r->header) {
    std::string key = base::CanonicalHeaderKey(name);
    // Host names the cloud's side, not the target, and the body's framing is set through
    // body_length instead.
    if (key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer" || key == "Host") continue;
    for (const auto& v : values) req.headers.Add(key, v);
  }
  if (r->content_length > 0 || r->chunked) {
    // The body is read from s while the replay runs, so s must stay open until then. A length of
    // -1 marks a chunked body of unknown size.
    req.body_reader = r->body;
    req.body_length = r->chunked ? -1 : r->content_length;
  }
  req.timeout = opts_.replay_timeout;
  // The client is shared between replays, so cookies set by one target go with later requests to
  // it.
  auto resp = opts_.replay ? opts_.replay(req) : localClient_.Open(req);
  if (!resp) {
    (void)s->Close();
    return base::Fail(resp.error());
  }
  auto st = WriteReplayed(*s, **resp, r->method == "HEAD");
  resp->reset();
  (void)s->Close();
  return st;
}

base::Status deviceService::deviceCheckAddr(const base::ContextPtr&, const msg::Message& m,
                                            conn::MessageHeaderReader& r) {
  base::ConnPtr c = r.OrigConn();
  // The sender is looked up before the body is read, so an unknown one is dropped without waiting
  // for bytes that may never arrive.
  auto keys = app_.GetUserKey(m.FromUser);
  if (!keys) {
    (void)c->Close();
    return base::Fail(keys.error());
  }
  auto fail = [&](base::Error e) {
    (void)c->Close();
    return base::Fail(std::move(e));
  };
  if (auto st = CheckKey("server key", keys->server_key); !st) return fail(st.error());
  msg::CheckExternalAddr probe;
  if (auto st = r.ReadData(probe); !st) return fail(st.error());
  // The connection is closed with no answer, so the asker reads an empty reply.
  if (probe.DeviceId != deviceId_) return fail(ErrDeviceIdNotMatch());
  const std::string& k = keys->server_key;
  auto enc = conn::NewSalsa20Conn(c, KeyPart(k), NoncePart(k), SeedPart(k), r.RanBytes());
  (void)c->SetWriteDeadline(After(kIoTimeout));
  // The probe itself is sent back with only its status changed, so the asker also gets its device
  // id returned.
  probe.Status = "OK";
  auto st = conn::PackConnMessage(*enc, probe);
  (void)c->Close();
  return st;
}

}  // namespace quillora::device
