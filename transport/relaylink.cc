// The requester's side of relay links, the keys that name relayed
// sessions, and the per-stream listener of the older mode.
#include "transport/relaylink.h"

#include <thread>

#include "app/api/app.h"
#include "app/api/errors.h"
#include "conn/header.h"
#include "conn/identify.h"
#include "conn/pack.h"
#include "lib/dnspod/fixaddr.h"
#include "sdkbase/message/relaykeys.h"
#include "sdkbase/message/request.h"
#include "transport/client.h"
#include "transport/log.h"
#include "transport/transport.h"
#include "transport/version.h"
#include "utils/creator.h"

namespace quillora::transport {

using namespace std::chrono_literals;

// Each error accessor builds its object on the first call, which the language makes thread-safe,
// and hands out that same object afterwards. The reference stays valid for the rest of the run, so
// callers may hold it without copying.
const base::Error& ErrForwarderParam() {
  static const base::Error e("forwarder param invalid");
  return e;
}
const base::Error& ErrListenerNotFound() {
  static const base::Error e("listener not found");
  return e;
}
const base::Error& ErrListenerNotFind() {
  static const base::Error e("listener not find");
  return e;
}
const base::Error& ErrSwapInForward() {
  static const base::Error e("cannot swap client in forward stream");
  return e;
}
const base::Error& ErrErrorKey() {
  static const base::Error e("error key");
  return e;
}
const base::Error& ErrClientNotFoundInSwap() {
  static const base::Error e("client not found in swap conn");
  return e;
}
const base::Error& ErrClientNotFoundDirect() {
  static const base::Error e("client not found in open direct");
  return e;
}
const base::Error& ErrSwapUser() {
  static const base::Error e("swap user not allowed");
  return e;
}
const base::Error& ErrDie() { return utils::ErrDie(); }

namespace {

// Connection deadlines are points in time, not spans, so a limit is added to the real clock's
// present moment. Take it right before the I/O it bounds, or the earlier steps eat into the limit.
base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

}  // namespace

smux::Config RelayLinkConfig() {
  smux::Config c;
  c.KeepAliveInterval = 6s;
  c.KeepAliveTimeout = 36s;
  c.MaxFrameSize = 32768;
  // Four times the per-stream buffer below (4 x 524288 = 2097152), so four streams with full
  // buffers use up what the whole session may hold.
  c.MaxReceiveBuffer = 2097152;
  c.EnableStreamBuffer = true;
  c.MaxStreamBuffer = 524288;
  c.BoostTimeout = 6s;
  c.MaxIdleTimeout = base::Duration::zero();
  return c;
}

// The value is stored as a bool; IsStreamForwarder asks for exactly that type, so the two have to
// change together.
base::ContextPtr WithStreamForwarder(const base::ContextPtr& ctx) {
  return base::WithValue(ctx, std::string(kStreamForwarderKey), true);
}

bool IsStreamForwarder(const base::ContextPtr& ctx) {
  // A null context and a context without the marker both read as not relayed. Code that serves a
  // relayed stream therefore has to set the marker itself.
  const bool* v = ctx ? ctx->ValueAs<bool>(kStreamForwarderKey) : nullptr;
  return v != nullptr && *v;
}

// The answering device comes first on both ends, whoever computes the key; swapping the two ids
// would give keys that don't match. User u1, answering DEV2, registering DEV1, index 1 and number
// 7 give "smuxswap:u1:DEV2:DEV1:1:7".
std::string SmuxForwardKey(std::string_view user_token, std::string_view answering_device,
                           std::string_view registering_device, int32_t fwd_index, uint32_t name_unique) {
  return msg::SmuxSwapKey(user_token, answering_device, registering_device, fwd_index, name_unique);
}

// No unique number goes in, so two sessions of the same user, device pair and index share one key,
// unlike those of SmuxForwardKey.
std::string TcpForwardKey(std::string_view user_token, std::string_view answering_device,
                          std::string_view registering_device, int32_t fwd_index) {
  return msg::TcpSwapKey(user_token, answering_device, registering_device, fwd_index);
}

base::Result<SwapClientKey> SwapKeyToClientKey(std::string_view key) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = key.find(':', start);
    // Empty fields are kept and counted: "a::b" has three fields, and an empty key has one empty
    // field, which ends as the key error.
    fields.emplace_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() == 2) return SwapClientKey{false, fields[0], fields[1]};
  // The leading field is skipped without being compared, so "a:b:c" gives user b and device c just
  // as a "tcpswap" key would. A full "smuxswap" key has six fields, the upper bound here.
  if (fields.size() >= 3 && fields.size() <= 6) return SwapClientKey{true, fields[1], fields[2]};
  Log().Warnln("swap key error, key=", key);
  return base::Fail(ErrErrorKey());
}

msg::Message RelayRegistMessage(std::string_view user_token) {
  return msg::PrepareMessage(std::string(api::kVersion), "/forwarder/regist", "PUT", std::string(user_token));
}

std::vector<msg::ForwarderInfo> FetchForwarders(TransportClient& c, const HandshakerPtr& h) {
  std::vector<msg::ForwarderInfo> cached = c.Forwarders();
  // A non-empty list is used whatever its age; it goes away when P2PByForwarder clears it after a
  // failure on relay 1.
  if (!cached.empty()) return cached;
  api::TransportApp& app = c.App();
  msg::FetchForwarderRequest req;
  req.FromDeviceId = app.DeviceId();
  req.ToDeviceId = c.DeviceId();
  req.FromNetInfo = decltype(req.FromNetInfo)(h->local_net);
  req.ToNetInfo = decltype(req.ToNetInfo)(h->remote_net);
  auto r = app.FetchForwarders(c.UserToken(), req);
  if (!r) {
    Log().Debugln("fetch forwarders, toDeviceId=", c.DeviceId(), "err=", r.error().Text());
    // The list is read again instead of returning the empty copy, so one that another task stored
    // during the request is still used.
    return c.Forwarders();
  }
  // An empty answer is stored as well, but the test above doesn't count it as cached, so the next
  // call asks the cloud again.
  c.SetForwarders(r->Forwarders, c.Clock().Now());
  return r->Forwarders;
}

// Blocks until both slots are finished. Each slot gets up to two attempts, and the context is
// checked before each, so a cancelled race starts no further attempt.
void P2PByForwarder(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h,
                    base::TimePoint shake_time, const PathResultPtr& relay1, const PathResultPtr& relay2) {
  std::vector<msg::ForwarderInfo> list = FetchForwarders(c, h);
  std::thread second;
  if (relay2) {
    if (list.size() < 2 || !SupportsSecondRelay(h->remote_net.Version)) {
      // Closing the box empty reports the slot as failed at once, so the race needn't wait for a
      // relay that won't be tried.
      relay2->Close();
    } else {
      // The client is captured by reference, which holds because this function joins the thread
      // before it returns. The relay entry is copied, so the task doesn't depend on the list.
      second = std::thread([&c, ctx, shake_time, relay2, f = list[1]] {
        for (int i = 0; i < 2 && !ctx->Done().Closed(); ++i) {
          auto s = P2PTryForwarder(c, ctx, shake_time, f, 1, relay2);
          if (s) break;
          Log().Debugln("p2p forwarder2 err=", s.error().Text());
        }
        relay2->Close();
      });
    }
  }
  if (relay1) {
    if (!list.empty()) {
      for (int i = 0; i < 2 && !ctx->Done().Closed(); ++i) {
        // Both attempts use the local list, so clearing the client's copy after the first failure
        // doesn't change the second. Failures on relay 2 leave the client's list alone.
        auto s = P2PTryForwarder(c, ctx, shake_time, list[0], 0, relay1);
        if (s) break;
        // The next race asks the cloud again.
        if (i == 0) c.SetForwarders({}, c.LastForwarderFetch());
        Log().Debugln("p2p forwarder1 err=", s.error().Text());
      }
    }
    relay1->Close();
  }
  if (second.joinable()) second.join();
}

// Sends the request and closes the stream without reading a reply. Success means that the message
// was written; whether the peer came to the relay shows later, in the wait for its "OK".
base::Status RequestForwardTo(TransportClient& c, const msg::ForwarderInfo& f,
                              const msg::ForwarderRegistRequest& req) {
  api::TransportApp& app = c.App();
  msg::Message m = msg::PrepareMessage(app.GetVersion(), "/transport/forwardTo", "POST", c.UserToken());
  auto cs = app.P2POverTcpServer(c.UserToken(), c.DeviceId(), c.DeviceType(), m);
  if (!cs) return base::Fail(cs.error());
  base::ConnPtr stream = std::move(*cs);
  msg::ForwarderOverTcp o;
  o.Regist = decltype(o.Regist)(req);
  o.Forwarder = decltype(o.Forwarder)(f);
  o.Wifi = app.Wifi();
  (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
  // The status is kept while the stream is closed, so the caller gets the result of the write and
  // the stream ends on failure too.
  auto s = conn::PackConnMessage(*stream, o);
  (void)stream->Close();
  return s;
}

base::Status P2PTryForwarder(TransportClient& c, const base::ContextPtr& ctx, base::TimePoint shake_time,
                             const msg::ForwarderInfo& f, int32_t fwd_index, const PathResultPtr& out) {
  api::TransportApp& app = c.App();
  Transport& t = c.GetTransport();
  // Both keys are checked before the relay is dialled.
  auto k = app.GetUserKey(c.UserToken());
  if (!k) return base::Fail(k.error());
  auto trans = SplitLinkKey(k->trans_key, "transfer key");
  if (!trans) return base::Fail(trans.error());
  auto relay_key = SplitLinkKey(f.ServerKey, "relay key");
  if (!relay_key) return base::Fail(relay_key.error());

  msg::Message m = RelayRegistMessage(c.UserToken());
  auto dialed = base::Dial("tcp", dnspod::FixAddr(f.ServerAddr), kRelayDialTimeout);
  if (!dialed) return base::Fail(dialed.error());
  base::ConnPtr raw = std::move(*dialed);
  bool linked = false;
  // Closes the relay connection on every early return. It holds references, so its destructor sees
  // the value that linked has at the end, not the one it had here.
  struct CloseUnlessLinked {
    const base::ConnPtr& c;
    const bool& linked;
    ~CloseUnlessLinked() {
      if (!linked) (void)c->Close();
    }
  } close_raw{raw, linked};
  // Declared after the guard above and therefore destroyed before it.
  CloseOnDone on_done(ctx, raw);

  msg::ForwarderRegistRequest req;
  req.Id = msg::NewForwarderRegistId();
  req.FromDevice = app.DeviceId();
  req.ToDevice = c.DeviceId();
  req.Regist = true;
  req.FwdIndex = fwd_index;
  // Drawn anew for every attempt, including ones that fail later, so a retry gets a session key of
  // its own and can't be mistaken for the attempt before it.
  req.NameUnique = t.NextNameUnique();
  auto w = NewHeaderWriter(*relay_key, raw);
  if (!w) return base::Fail(w.error());
  (void)raw->SetWriteDeadline(Deadline(kRelayDialTimeout));
  if (auto s = (*w)->WriteMessageData(m, req); !s) return s;
  // The peer is asked after this side has written its own registration, since the relay needs both
  // records to make a pair.
  if (auto s = RequestForwardTo(c, f, req); !s) return s;

  // From here the same connection is enciphered under the user's transfer key; the relay's key
  // served for the registration header alone.
  base::ConnPtr sc = NewCipherConn(raw, *trans);
  (void)raw->SetReadDeadline(Deadline(kRelayAnswerTimeout));
  msg::ForwarderRegistResponse resp;
  // This side reads first and then writes, while AnswerRelay writes first and then reads. With the
  // same order on both ends, each would wait for the other until its deadline.
  if (auto s = conn::UnpackConnMessage(*sc, resp); !s) {
    Log().Debugln("forwarder unpack message failed err=", s.error().Text());
    return s;
  }
  if (resp.Status != "OK") return base::Fail(base::Error(resp.Status));
  msg::ForwarderRegistResponse ok;
  ok.Status = "OK";
  (void)raw->SetWriteDeadline(Deadline(kIoTimeout));
  if (auto s = conn::PackConnMessage(*sc, ok); !s) return s;
  (void)raw->SetDeadline({});
  // The deadlines are cleared before the session starts, because one left over from the handshake
  // would break the long-lived link when it expired.
  auto sess = smux::Session::Client(sc, RelayLinkConfig());
  if (!sess) {
    Log().Debugln("forwarder smux client failed, err=", sess.error().Text());
    return base::Fail(sess.error());
  }
  std::string name = SmuxForwardKey(c.UserToken(), c.DeviceId(), app.DeviceId(), fwd_index, req.NameUnique);
  auto listener = swapsmux::SwapListener::New(name, true, std::make_shared<swapsmux::smuxSwapSession>(*sess),
                                              t.SwapProcessor(), t.Clock());
  // Set once the listener holds the session: from here the guard leaves the connection open, even
  // if the offer below is refused.
  linked = true;
  auto dialer = std::make_shared<TcpReqSwapDialerOld>(listener, sc, fwd_index, req.NameUnique, shake_time);
  if (!c.OfferLinkOrDie(out, dialer)) return base::Fail(ErrDie());
  return base::Ok();
}

// Leaves the connection open on failure, with its deadlines still set; closing it is the caller's
// part.
base::Status AnswerRelay(const base::ConnPtr& raw, const base::ConnPtr& sc, base::Duration write_timeout) {
  msg::ForwarderRegistResponse ok;
  ok.Status = "OK";
  (void)raw->SetWriteDeadline(Deadline(write_timeout));
  if (auto s = conn::PackConnMessage(*sc, ok); !s) return s;
  (void)raw->SetReadDeadline(Deadline(kRelayAnswerTimeout));
  msg::ForwarderRegistResponse resp;
  if (auto s = conn::UnpackConnMessage(*sc, resp); !s) return s;
  if (resp.Status != "OK") return base::Fail(base::Error(resp.Status));
  (void)raw->SetDeadline({});
  return base::Ok();
}

// --- the per-stream listener

base::Result<swapsmux::SwapStreamPtr> TcpForwarderListener::AcceptSwapStream() {
  // Streams come from RequestForwarder's Send. When Close has closed the queue, the failed receive
  // is turned into end of file.
  auto s = conns_.Receive();
  if (!s) return base::Fail(base::ErrEOF());
  return std::move(*s);
}

base::Result<swapsmux::SwapStreamPtr> TcpForwarderListener::OpenSwapStream() {
  return base::Fail(api::ErrNotSupported());
}

base::Status TcpForwarderListener::Close() {
  // The stop signal decides which of several callers closes. It is raised before the queue closes,
  // so a receiver woken by the queue already finds IsClosed true. Streams handed over earlier
  // aren't closed here.
  if (!die_.Close()) return base::Fail(conn::ErrAlreadyDie());
  conns_.Close();
  return base::Ok();
}

// Plays the answering side for one stream: registers the given record under the relay's key, then
// confirms through AnswerRelay under the transfer key. A request without a record is refused
// before anything is dialled.
base::Status TcpForwarderListener::RequestForwarder(const msg::ForwarderOverForwarder& req, Transport& t) {
  if (!req.Regist) return base::Fail(ErrForwarderParam());
  msg::Message m = RelayRegistMessage(user_token_);
  // The relay this session already reached: no name lookup.
  auto dialed = base::Dial("tcp", server_addr_, kRelayDialTimeout);
  if (!dialed) return base::Fail(dialed.error());
  base::ConnPtr raw = std::move(*dialed);
  auto fail = [&](base::Error e) {
    (void)raw->Close();
    return base::Fail(std::move(e));
  };
  CloseOnDone on_close(t.Context(), raw);
  auto w = NewHeaderWriter(server_key_, raw);
  if (!w) return fail(w.error());
  (void)raw->SetWriteDeadline(Deadline(kRelayAnswerTimeout));
  if (auto s = (*w)->WriteMessageData(m, *req.Regist); !s) return fail(s.error());
  base::ConnPtr sc = NewCipherConn(raw, trans_key_);
  if (auto s = AnswerRelay(raw, sc, kRelayAnswerTimeout); !s) return fail(s.error());
  auto stream = std::make_shared<swapsmux::TcpSwapStream>(sc, req.StreamId);
  // The send fails when the listener was closed meanwhile. Nobody will receive the stream then, so
  // it is closed here.
  if (!conns_.Send(stream)) {
    (void)stream->Close();
    return base::Fail(base::ErrEOF());
  }
  return base::Ok();
}

}  // namespace quillora::transport
