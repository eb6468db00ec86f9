/*
 * Keeps one client for each pair of user and device and runs what those clients share: the path
 * table, the rendezvous bus, the stream budgets and the background tasks. Opening a stream finds
 * or creates the client and leaves the rest to it. The TCP paths come back here for their pings
 * and for the bus on which dialed-back connections arrive. Two locks guard the state: mu_ the maps
 * of clients and listeners, go_mu_ the start of tasks. Closing sets the die signal under both, so
 * nothing can be added afterwards, then winds everything down and waits for the tasks.
 */
#include "transport/transport.h"

#include <exception>
#include <random>

#include "app/api/errors.h"
#include "conn/pack.h"
#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/request.h"
#include "transport/log.h"
#include "utils/creator.h"

namespace quillora::transport {

using namespace std::chrono_literals;

// These error functions hold their object in a local static, built on first use. That is
// thread-safe and doesn't depend on the order in which source files are initialised, and the
// returned reference stays valid between calls.
const base::Error& ErrAlreadyClosed() {
  static const base::Error e("already closed");
  return e;
}
const base::Error& ErrEchoTarget() {
  static const base::Error e("echo target error");
  return e;
}
const base::Error& ErrParam() {
  static const base::Error e("param errors");
  return e;
}
const base::Error& ErrNatReverse() {
  static const base::Error e("nat reverse failed");
  return e;
}
const base::Error& ErrEncOffset() {
  static const base::Error e("encOffset not allowed");
  return e;
}
const base::Error& ErrForwarderNotFound() {
  static const base::Error e("forwarder not found");
  return e;
}
const base::Error& ErrClientNotFound() {
  static const base::Error e("client not found after connected");
  return e;
}

namespace {

// Network deadlines follow the real clock, not opts_.clock. A manual clock given in the options
// drives the clients and the bus but doesn't move these limits.
base::TimePoint Deadline(base::Duration d) { return base::RealClock().Now() + d; }

// User "u" and device "d" give "u:d". The device type is not part of the key, so a pair has one
// client whatever type is asked for.
std::string ClientKey(std::string_view user_token, std::string_view device_id) {
  std::string k(user_token);
  k += ':';
  k += device_id;
  return k;
}

// A fair coin for the order of the relays.
bool FairCoin() {
  // The generator is shared by all callers and changes on every draw, so the lock is needed. Only
  // its lowest bit is used.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return (gen() & 1) != 0;
}

}  // namespace

std::shared_ptr<Transport> NewTransport(api::TransportApp& app, Options opts) {
  return Transport::New(app, std::move(opts));
}

std::shared_ptr<Transport> Transport::New(api::TransportApp& app, Options opts) {
  // Construction takes two steps because the swap processor needs a shared pointer to the
  // transport, which doesn't exist inside the constructor. Routes are registered last, when the
  // processor they may lead to is in place.
  std::shared_ptr<Transport> t(new Transport(app, std::move(opts)));
  t->swap_proc_ = NewSwapProcessor(t);
  t->RegisterRoutes();
  return t;
}

Transport::Transport(api::TransportApp& app, Options opts)
    : app_(app),
      opts_([&] {
        // The defaults are filled in before opts_ is set because later members read it at once:
        // paths_ looks at opts_.paths, StreamBudget at link_streams, and bus_ dereferences the
        // clock. opts_ must therefore stay declared ahead of them in the class.
        if (!opts.clock) opts.clock = &base::RealClock();
        if (!opts.relay_order) opts.relay_order = FairCoin;
        return std::move(opts);
      }()),
      paths_(opts_.paths ? *opts_.paths : DefaultPathTable()),
      quick_streams_(StreamBudget()),
      ctx_(base::WithCancel(base::Background())),
      bus_(std::make_shared<ConnBus>(*opts_.clock)) {}

// After an explicit Close this second call just returns the "already closed" error, which is
// ignored.
Transport::~Transport() { (void)Close(); }

base::Status Transport::Close() {
  std::map<std::string, TransportClientPtr, std::less<>> clients;
  std::map<std::string, std::shared_ptr<swapsmux::SwapListener>, std::less<>> swaps;
  std::map<std::string, std::shared_ptr<TcpForwarderListener>, std::less<>> forwards;
  std::map<GroupListenerKey, groupconn::GroupConnListenerPtr> groups;
  {
    // Lock order is go_mu_, then mu_. Holding both while die_ is set means Go and TryGo can start
    // no further task and CreateClient can insert no further client, so the maps taken here and
    // the tasks waited for below are complete.
    std::lock_guard g(go_mu_);
    sync::WriteLock lk(mu_);
    // Closing the signal also decides between concurrent callers: one gets true and does the
    // teardown, the others leave with an error, possibly before that teardown has ended.
    if (!die_.Close()) return base::Fail(ErrAlreadyClosed());
    // The maps are moved into locals so that the teardown runs without the locks. Clients and
    // tasks that call back into the transport meanwhile can still take mu_ or go_mu_.
    clients.swap(clients_);
    swaps.swap(swap_servers_);
    forwards.swap(forward_servers_);
    groups.swap(group_listeners_);
  }
  // Everything starts to wind down before anything is waited for.
  for (auto& [k, c] : clients) (void)c->Close();
  // Cancels the context that each client received when it was created, and with it the attempts
  // that watch that context.
  ctx_.second();
  for (auto& [k, s] : swaps) (void)s->Close();
  for (auto& [k, f] : forwards) (void)f->Close();
  bus_->Close();
  group_wake_.Close();  // ends the group reaper
  // Their loops and accept tasks would otherwise live on.
  for (auto& [k, g] : groups) g->Shutdown();
  for (auto& [k, c] : clients) c->Shutdown();
  // The wait comes last because tasks may end only through the closings above. For the same reason
  // Close must not be called from a task started with Go, which would be waiting for itself.
  tasks_.Wait();
  return base::Ok();
}

// Returns false when the transport is closed or no thread could be made; fn has not run then, so
// the caller must undo whatever it prepared for it. The lock is held from the check to the start,
// or a task could slip in after Close had begun to wait.
bool Transport::Go(std::function<void()> fn) {
  std::lock_guard lk(go_mu_);
  if (die_.Closed()) return false;
  try {
    tasks_.Go(std::move(fn));
  } catch (const std::exception&) {
    return false;  // no thread could be made
  }
  return true;
}

// Has the same gate against Close as Go, but the start also depends on the budget, so false
// doesn't have to mean that the transport is closed.
bool Transport::TryGo(const std::shared_ptr<base::TaskBudget>& budget, std::function<void()> fn) {
  std::lock_guard lk(go_mu_);
  if (die_.Closed()) return false;
  return base::TryGo(tasks_, budget, std::move(fn));
}

// Each call makes a separate budget from opts_.link_streams, so its holders don't share one count.
// The constructor calls this while members are still being set up, so it may use opts_ but nothing
// declared after it.
std::shared_ptr<base::TaskBudget> Transport::StreamBudget() const {
  return std::make_shared<base::TaskBudget>(opts_.link_streams, base::PeerTaskBudget());
}

// Returns the existing client or a new one, and null only once the transport is closed. For an
// existing client the device_type passed in has no effect.
TransportClientPtr Transport::CreateClient(std::string_view user_token, std::string_view device_id,
                                           api::DeviceType device_type) {
  std::string key = ClientKey(user_token, device_id);
  {
    sync::ReadLock lk(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
    if (die_.Closed()) return nullptr;
  }
  // The client gets plain pointers to the app, this transport, the clock and the path table, so it
  // must not use them after the transport is gone.
  ClientEnv env{&app_, this, opts_.clock, &paths_, opts_.relay_order, ctx_.first};
  auto fresh = std::make_shared<TransportClient>(std::move(env), std::string(user_token), std::string(device_id),
                                                 device_type);
  // The client needs its own shared pointer here, so this can't be part of its constructor. It is
  // done before the client enters the map, where other threads could find it half set up.
  fresh->initGroupDialer(fresh);
  sync::WriteLock lk(mu_);
  // The client was built without the lock, so the map has to be searched again. If two threads
  // both missed the key, the first to get here inserts its client; the second finds that one,
  // returns it and drops its own.
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  // Close may have emptied the map since the first check. A client inserted now would never be
  // closed.
  if (die_.Closed()) return nullptr;
  clients_.emplace(std::move(key), fresh);
  return fresh;
}

// Looks up without creating; null means that nothing has yet asked for this user and device, or
// that the transport is closed.
TransportClientPtr Transport::FindClient(std::string_view user_token, std::string_view device_id) {
  sync::ReadLock lk(mu_);
  auto it = clients_.find(ClientKey(user_token, device_id));
  return it == clients_.end() ? nullptr : it->second;
}

base::Result<base::ConnPtr> Transport::OpenStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                  std::string_view device_id, api::DeviceType device_type,
                                                  api::AccessType access) {
  auto s = OpenStream2(ctx, user_token, device_id, device_type, access, api::kTransportNormal);
  if (!s) return base::Fail(s.error());
  return s->conn;
}

base::Result<api::PeerStream> Transport::OpenStream2(const base::ContextPtr& ctx, std::string_view user_token,
                                                     std::string_view device_id, api::DeviceType device_type,
                                                     api::AccessType access, api::TransportControl control) {
  auto c = CreateClient(user_token, device_id, device_type);
  if (!c) return base::Fail(ErrAlreadyClosed());
  // A null context is replaced by the background one, so such a call isn't cancelled by its
  // caller.
  return c->OpenStreamInner(ctx ? ctx : base::Background(), access, control);
}

base::Result<api::PeerStream> Transport::OpenGroupStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                         std::string_view device_id, api::DeviceType device_type,
                                                         api::GroupConnDirection direction,
                                                         api::TransportControl control) {
  auto c = CreateClient(user_token, device_id, device_type);
  if (!c) return base::Fail(ErrAlreadyClosed());
  return c->OpenGroupConn(ctx ? ctx : base::Background(), direction, control);
}

std::vector<msg::TransportClientInfo> Transport::LinkStatus() {
  // The shared pointers are copied under the lock and the clients asked after it is released. A
  // slow client then doesn't hold up the map, and each stays alive even if Close empties the map
  // meanwhile.
  std::vector<TransportClientPtr> clients;
  {
    sync::ReadLock lk(mu_);
    for (auto& [k, c] : clients_) clients.push_back(c);
  }
  std::vector<msg::TransportClientInfo> out;
  out.reserve(clients.size());
  for (auto& c : clients) out.push_back(c->LinkStatus());
  return out;
}

api::AccessInfo Transport::AccessInfo(std::string_view device_id) {
  TransportClientPtr client;
  {
    sync::ReadLock lk(mu_);
    for (auto& [k, c] : clients_) {
      // Clients are keyed by user and device but matched here by device alone, so the first in key
      // order wins: of "a:d" and "b:d", device "d" gives the client of user "a".
      if (c->DeviceId() == device_id) {
        client = c;
        break;
      }
    }
  }
  api::AccessInfo info;
  if (!client) return info;
  msg::TransportClientInfo st = client->LinkStatus();
  for (const auto& p : st.Peers) {
    // The first online peer of type 0, 1 or 2 is reported as the direct link. If none qualifies,
    // the direct fields keep their defaults.
    if (p.Online && p.PeerType >= 0 && p.PeerType <= 2) {
      info.peer_type = static_cast<int>(p.PeerType);
      info.direct_addr = p.RemoteAddr;
      break;
    }
  }
  // With five or six occupied slots the fifth entry is a relay link.
  if (st.Peers.size() > 4) info.relay_addr = st.Peers[4].RemoteAddr;
  return info;
}

void Transport::NetworkReset(base::TimePoint t) {
  // The network info is read once so that all clients reset against the same picture. It is a
  // local, so the pointer handed to them is good only during the loop.
  msg::NetInfo info;
  (void)app_.GetLocalNetInfo(info);
  std::vector<TransportClientPtr> clients;
  {
    sync::ReadLock lk(mu_);
    for (auto& [k, c] : clients_) clients.push_back(c);
  }
  for (auto& c : clients) (void)c->ShakerReset(&info, t);
}

base::Result<base::ConnPtr> Transport::LanReverse(std::string_view target_device_id, std::string_view public_ipv4,
                                                  std::string_view local_ip, int port) {
  msg::Message m = msg::PrepareMessage(app_.GetVersion(), "/discdevice/proxy", "POST", "");
  msg::DiscNotifyProxyRequest req;
  req.FromDeviceId = app_.DeviceId();
  req.ToDeviceId = std::string(target_device_id);
  req.Id = NewV4UUID();
  req.LocalIP = std::string(local_ip);
  req.PublicIPv4 = std::string(public_ipv4);
  req.Port = port;
  // Registered before the request is sent, since the other device may connect back before
  // DiscRequestPeer returns.
  auto q = bus_->Register(req.Id);
  if (!q) return base::Fail(q.error());
  if (auto s = app_.DiscRequestPeer(m, req, nullptr); !s) return base::Fail(s.error());
  // Blocks until the connection with this id is delivered or the queue ends without one. The
  // latter is reported as an unexpected end of file.
  if (auto c = (*q)->Receive()) return std::move(*c);
  return base::Fail(base::ErrUnexpectedEOF());
}

base::Result<LinkKeys> Transport::UserKeys(std::string_view user_token) {
  auto k = app_.GetUserKey(user_token);
  if (!k) return base::Fail(k.error());
  return SplitLinkKeys(k->server_key, k->trans_key);
}

base::Result<base::ConnPtr> Transport::DialPeerAddr(std::string_view addr, base::Duration timeout) {
  auto hp = base::SplitHostPort(addr);
  // The address is split only to check its host before any connection is made; the dial takes the
  // full text. An address that can't be split is refused here under the label "target address".
  if (!hp) return base::Fail(base::Wrap("target address", hp.error()));
  if (auto s = app_.CheckLanLoop(hp->first); !s) return base::Fail(s.error());
  return base::Dial("tcp", addr, timeout);
}

// Sends one echo over a short-lived connection of its own, closed on every way out after the dial.
// A result means that a reply was read and deciphered; its Status is left to the caller.
base::Result<msg::EchoResponse> Transport::PingOther(const base::ContextPtr& ctx, const LinkKeys& keys,
                                                     std::string_view user_token, std::string_view target_addr,
                                                     std::string_view target_device) {
  auto c = DialPeerAddr(target_addr, kLinkDialTimeout);
  if (!c) return base::Fail(c.error());
  base::ConnPtr raw = std::move(*c);
  CloseOnDone guard(ctx, raw);
  auto w = NewHeaderWriter(keys.server, raw);
  if (!w) {
    (void)raw->Close();
    return base::Fail(w.error());
  }
  msg::Message m = msg::PrepareMessage(app_.GetVersion(), "/transport/echo", "POST", std::string(user_token));
  m.Extra["targetDevice"] = std::string(target_device);
  (void)raw->SetWriteDeadline(Deadline(kIoTimeout));
  if (auto s = (*w)->WriteMessage(m, 0); !s) {
    (void)raw->Close();
    return base::Fail(s.error());
  }
  base::ConnPtr sc = NewCipherConn(raw, keys.trans, (*w)->RanBytes());
  (void)raw->SetReadDeadline(Deadline(kIoTimeout));
  msg::EchoResponse resp;
  // The result is held back so that the connection is closed once, whether the read worked or not.
  auto read = conn::UnpackConnMessage(*sc, resp);
  (void)raw->Close();
  if (!read) return base::Fail(read.error());
  return resp;
}

base::Result<msg::EchoResponse> Transport::PingMe(const base::ContextPtr& ctx, std::string_view user_token,
                                                  std::string_view device_id, std::string_view target_addr,
                                                  api::DeviceType device_type) {
  msg::Message m = msg::PrepareMessage(app_.GetVersion(), "/transport/pingTo", "POST", std::string(user_token));
  auto cs = app_.P2POverTcpServer(user_token, device_id, device_type, m);
  if (!cs) return base::Fail(cs.error());
  base::ConnPtr stream = std::move(*cs);
  CloseOnDone guard(ctx, stream);
  // The opening message m only selects the route; what to ping follows as a second message on the
  // stream. TargetDevice is this device's id, as the far side pings back here, while device_id
  // names the device being asked.
  msg::PingRequest req;
  req.TargetAddr = std::string(target_addr);
  req.TargetDevice = app_.DeviceId();
  (void)stream->SetWriteDeadline(Deadline(kIoTimeout));
  if (auto s = conn::PackConnMessage(*stream, req); !s) {
    (void)stream->Close();
    return base::Fail(s.error());
  }
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  msg::EchoResponse resp;
  auto read = conn::UnpackConnMessage(*stream, resp);
  (void)stream->Close();
  if (!read) return base::Fail(read.error());
  return resp;
}

base::Status Transport::GetRemoteNetInfo(std::string_view user_token, std::string_view device_id,
                                         api::DeviceType device_type, msg::NetInfo& out) {
  msg::Message m = msg::PrepareMessage(app_.GetVersion(), "/transport/netinfo", "POST", std::string(user_token));
  auto cs = app_.P2POverTcpServer(user_token, device_id, device_type, m);
  if (!cs) return base::Fail(cs.error());
  base::ConnPtr stream = std::move(*cs);
  // There is no context parameter, so the wait is tied to the transport's own context, which Close
  // cancels. Nothing is sent after the opening message: the far side answers it directly with its
  // network info.
  CloseOnDone guard(Context(), stream);
  (void)stream->SetReadDeadline(Deadline(kIoTimeout));
  auto read = conn::UnpackConnMessage(*stream, out);
  (void)stream->Close();
  return read;
}

}  // namespace quillora::transport
