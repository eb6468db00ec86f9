// The peer's side of relay links: the instruction to register at a relay
// ("/transport/forwardTo", through the cloud), the relay session it then
// serves, the per-stream requests of older peers
// ("/transport/forwardInForward") and the registry of relay listeners.
#include "conn/pack.h"
#include "lib/dnspod/fixaddr.h"
#include "transport/log.h"
#include "transport/relaylink.h"
#include "transport/transport.h"

namespace quillora::transport {

namespace {

// Dials the relay a peer names, turns that connection into an smux session and serves its streams
// until accepting fails. ForwardTo does all of this on the calling task, so it returns only on an
// error or once serving has ended. For an older peer it runs a second listener beside the first;
// ForwardInForward, a separate request, finds that listener by key and has it request a relay
// connection. The listeners sit in two maps guarded by mu_, are registered before their accept
// loops start and are removed when the session ends.
base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

}  // namespace

base::Status Transport::ForwardTo(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream) {
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::ForwarderOverTcp o;
  auto read = conn::UnpackConnMessage(*stream, o);
  (void)stream->Close();
  // No reply goes out on this stream, so this failure and the later ones are reported through the
  // returned status alone.
  if (!read) return read;
  auto keys = app_.GetUserKey(m.FromUser);
  if (!keys) return base::Fail(keys.error());
  // Two keys are in play: this one, from the local account, wraps the connection after the header,
  // while the ServerKey in the message is for the header written to the relay.
  auto trans = SplitLinkKey(keys->trans_key, "transfer key");
  if (!trans) return base::Fail(trans.error());
  if (!o.Forwarder || !o.Regist) return base::Fail(ErrForwarderParam());
  auto relay_key = SplitLinkKey(o.Forwarder->ServerKey, "relay key");
  if (!relay_key) return base::Fail(relay_key.error());
  msg::ForwarderRegistRequest regist = *o.Regist;
  // Forced on the copy, so whatever the peer put in this field is not passed on to the relay.
  regist.Regist = false;
  msg::Message rm = RelayRegistMessage(m.FromUser);
  // The relay's address comes from the requesting peer: it passes the same
  // check as every other address a peer names before it is dialled.
  auto dialed = DialPeerAddr(dnspod::FixAddr(o.Forwarder->ServerAddr), kRelayDialTimeout);
  if (!dialed) return base::Fail(dialed.error());
  base::ConnPtr raw = std::move(*dialed);
  auto fail = [&](base::Error e) {
    (void)raw->Close();
    return base::Fail(std::move(e));
  };
  std::shared_ptr<smux::Session> session;
  {
    // Until the session exists, the end of either the transport or the request must close raw to
    // break off a blocked handshake. The scope ends before serving starts, since the session goes
    // on using raw.
    CloseOnDone on_close(Context(), raw);
    CloseOnDone on_done(ctx, raw);
    auto w = NewHeaderWriter(*relay_key, raw);
    if (!w) return fail(w.error());
    (void)raw->SetWriteDeadline(Deadline(kHeaderWriteTimeout));
    if (auto s = (*w)->WriteMessageData(rm, regist); !s) return fail(s.error());
    base::ConnPtr sc = NewCipherConn(raw, *trans);
    if (auto s = AnswerRelay(raw, sc, kIoTimeout); !s) return fail(s.error());
    auto sess = smux::Session::Server(sc, RelayLinkConfig());
    if (!sess) return fail(sess.error());
    session = std::move(*sess);
  }

  // OnClientConnected builds the same key on the requester from the same five values and sends it
  // as the swap's Name; a change in their order here would make GetSwapListener miss.
  std::string key = SmuxForwardKey(m.FromUser, app_.DeviceId(), regist.FromDevice, regist.FwdIndex,
                                   regist.NameUnique);
  Log().Debugln("smuxSwapKey=", key);
  auto listener = swapsmux::SwapListener::New(key, true, std::make_shared<swapsmux::smuxSwapSession>(session),
                                              swap_proc_, Clock());
  // SwapClient reads both marks: it refuses a stream marked as forwarded, and compares the link
  // user with the user in the swap key.
  base::ContextPtr serve_ctx = api::WithLinkUser(WithStreamForwarder(ctx), m.FromUser);
  PutSwapListener(key, listener);

  // The session's streams are bounded like a link's.
  base::TaskGroup tasks;
  // One budget for both accept loops, so an older peer gets no second allowance for its extra
  // connections.
  const auto budget = StreamBudget();
  std::shared_ptr<TcpForwarderListener> tcp;
  std::shared_ptr<swapsmux::SwapListener> tcp_swap;
  std::string tcp_key;
  if (regist.NameUnique == 0) {
    // An older peer: it asks for one relay connection per stream.
    tcp = std::make_shared<TcpForwarderListener>(m.FromUser, raw->RemoteAddr().String(), *relay_key, *trans,
                                                 raw->LocalAddr());
    tcp_key = TcpForwardKey(m.FromUser, app_.DeviceId(), regist.FromDevice, regist.FwdIndex);
    tcp_swap = swapsmux::SwapListener::New(tcp_key, false, tcp, swap_proc_, Clock());
    // Registered twice: ForwardInForward needs the raw listener to request connections, the swap
    // map holds its wrapper.
    PutTcpForwardListener(tcp_key, tcp);
    PutSwapListener(tcp_key, tcp_swap);
    if (!base::TryGo(tasks, base::PeerTaskBudget(), [this, serve_ctx, tcp_swap, key, &tasks, budget] {
          auto s = ServeRelayStreams(serve_ctx, tcp_swap, tasks, budget);
          Log().Debugln("tcp swap listener, err=", s.error().Text(), "swapSmuxKey=", key);
        })) {
      // No task for the older peer's relay connections: they are refused.
      (void)tcp_swap->Close();
    }
  }
  auto s = ServeRelayStreams(serve_ctx, listener, tasks, budget);
  Log().Debugln("swapListener accept error=", s.error().Text(), "smuxSwapKey", key);
  // Removal also closes the listeners, and must come before Wait: the second accept loop leaves
  // only when its AcceptStream fails.
  RemoveSwapListener(key, listener);
  if (tcp) {
    RemoveTcpForwardListener(tcp_key, tcp);
    RemoveSwapListener(tcp_key, tcp_swap);
  }
  // The tasks use this, and the second loop holds a reference to tasks itself, so none may outlive
  // this frame.
  tasks.Wait();
  return s;
}

// Returns only when accepting fails, so the status is never Ok. A stream over budget is closed and
// the loop carries on.
base::Status Transport::ServeRelayStreams(const base::ContextPtr& ctx, const std::shared_ptr<swapsmux::SwapListener>& l,
                                          base::TaskGroup& tasks,
                                          const std::shared_ptr<base::TaskBudget>& budget) {
  for (;;) {
    auto st = l->AcceptStream();
    if (!st) return base::Fail(st.error());
    base::ConnPtr stream = std::move(*st);
    if (!base::TryGo(tasks, budget, [this, ctx, stream] {
          CloseOnDone on_close(Context(), stream);
          app_.ServeNatStream(ctx, stream, true);
        })) {
      (void)stream->Close();
    }
  }
}

base::Status Transport::ForwardInForward(const base::ContextPtr& /*ctx*/, const msg::Message& m,
                                         const base::ConnPtr& stream) {
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::ForwarderOverForwarder req;
  if (auto s = conn::UnpackConnMessage(*stream, req); !s) {
    (void)stream->Close();
    return s;
  }
  if (!req.Regist) {
    (void)stream->Close();
    return base::Fail(ErrForwarderParam());
  }
  req.Regist->Regist = false;
  // The user comes from the message, not the request body; the four parts must match those
  // ForwardTo used for tcp_key.
  std::string key = TcpForwardKey(m.FromUser, app_.DeviceId(), req.Regist->FromDevice, req.Regist->FwdIndex);
  auto l = GetTcpForwardListener(key);
  msg::ForwarderOverForwarderResponse resp;
  (void)stream->SetWriteDeadline(Deadline(kHeaderWriteTimeout));
  if (l) {
    // "OK" says only that the listener was found. It is sent before the relay connection is
    // requested, so a later failure shows in the log and the status, not to the peer.
    resp.Status = "OK";
    auto s = conn::PackConnMessage(*stream, resp);
    (void)stream->Close();
    if (!s) return s;
    s = l->RequestForwarder(req, *this);
    if (!s) Log().Debugln("requestForworder err=", s.error().Text());
    return s;
  }
  resp.Status = std::string(ErrListenerNotFound().Text());
  (void)conn::PackConnMessage(*stream, resp);
  Log().Debugln("forwardInForward err=", ErrListenerNotFound().Text(), "key=", key);
  (void)stream->Close();
  return base::Fail(ErrListenerNotFound());
}

// --- registry

namespace {

// The transparent std::less<> lets find take a string_view without building a string.
template <typename L>
using Registry = std::map<std::string, std::shared_ptr<L>, std::less<>>;

// Stores l under key (closing a different one it replaces); a closed
// transport keeps nothing and closes l.
template <typename L>
void PutIn(sync::RWMutex& mu, const base::StopSignal& die, Registry<L>& m, const std::string& key,
           const std::shared_ptr<L>& l) {
  // Declared outside the lock's scope so that the replaced listener is closed after mu is
  // released.
  std::shared_ptr<L> old;
  bool stored = false;
  {
    sync::WriteLock lk(mu);
    // Tested under the lock: tested earlier, the transport could stop in between and the listener
    // still be stored.
    if (!die.Closed()) {
      old = std::exchange(m[key], l);
      stored = true;
    }
  }
  if (!stored) {
    (void)l->Close();
    return;
  }
  if (old && old != l) (void)old->Close();
}

// Deletes key only while it still holds l; always closes l.
template <typename L>
void RemoveFrom(sync::RWMutex& mu, Registry<L>& m, const std::string& key, const std::shared_ptr<L>& l) {
  {
    sync::WriteLock lk(mu);
    auto it = m.find(key);
    // Say A is registered under K and the peer registers again with B: PutIn closes A, A's
    // ForwardTo then ends and removes K with A. The map holds B by then, so the entry stays and
    // only A is closed, for the second time.
    if (it != m.end() && it->second == l) m.erase(it);
  }
  (void)l->Close();
}

template <typename L>
std::shared_ptr<L> GetFrom(sync::RWMutex& mu, const Registry<L>& m, std::string_view key) {
  // The returned shared_ptr keeps the listener alive after the lock is gone, but it may be closed
  // at any moment; null means no such key.
  sync::ReadLock lk(mu);
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

void Transport::PutSwapListener(const std::string& key, std::shared_ptr<swapsmux::SwapListener> l) {
  Log().Debugln("putSwapLisener key=", key);
  PutIn(mu_, die_, swap_servers_, key, l);
}

void Transport::RemoveSwapListener(const std::string& key, const std::shared_ptr<swapsmux::SwapListener>& l) {
  RemoveFrom(mu_, swap_servers_, key, l);
}

std::shared_ptr<swapsmux::SwapListener> Transport::GetSwapListener(std::string_view key) {
  return GetFrom(mu_, swap_servers_, key);
}

void Transport::PutTcpForwardListener(const std::string& key, std::shared_ptr<TcpForwarderListener> l) {
  PutIn(mu_, die_, forward_servers_, key, l);
}

void Transport::RemoveTcpForwardListener(const std::string& key, const std::shared_ptr<TcpForwarderListener>& l) {
  RemoveFrom(mu_, forward_servers_, key, l);
}

std::shared_ptr<TcpForwarderListener> Transport::GetTcpForwardListener(std::string_view key) {
  return GetFrom(mu_, forward_servers_, key);
}

}  // namespace quillora::transport
