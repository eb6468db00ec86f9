/*
 * Connects an instance to its cloud through addresses learned over HTTP, one shared control
 * session and short-lived TLS connections. A failed session creation can refresh the addresses,
 * which the next attempt then dials. Streams accepted on the session run as tasks of the link and
 * are handed to the instance's peer router. The addresses share mu_ with the creator, while
 * create_mu_ only counts creations so that Close can wait for them. Closing die_ is what ends the
 * waits, the lookup and the session, so it comes before any joining.
 */
#include "app/cloudlink.h"

#include <condition_variable>
#include <map>
#include <random>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "app/log.h"
#include "conn/pack.h"
#include "device/errors.h"
#include "device/serverpeer.h"
#include "lib/base/budget.h"
#include "lib/base/budgetsettings.h"
#include "lib/base/jsonrec_read.h"
#include "lib/dnspod/fixaddr.h"
#include "lib/events/events.h"
#include "msgrouter/router.h"
#include "sdkbase/message/pool.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/sanssl/sanssl.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

const base::Error& ErrNetworkError() {
  static const base::Error e("network error");
  return e;
}

const base::Error& ErrDiscoveryAddrNotFound() {
  static const base::Error e("discovery addr not found");
  return e;
}

namespace {

// How long the serving task waits for a stream's leading Message.
constexpr base::Duration kStreamHeadTimeout = 10s;
// How long a caller of the user keys waits for the control session.
constexpr int kSessionWait = 10;

// The distribution includes both ends, hence the minus one: 0 to 149, which makes a busy wait of
// 30 to 179 seconds. The lock is there because links in one process share the generator.
int DrawJitter() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int>(0, kBusyJitter - 1)(gen);
}

}  // namespace

// opts_ is declared ahead of the members initialised from it, so they read opts_ and not the
// moved-from parameter. CreateSession takes mu_ itself, so the creator must not hold that lock
// while it runs the creation function.
CloudLink::CloudLink(api::App& app, CloudLinkOptions opts)
    : app_(app),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      own_http_(opts_.http ? nullptr : std::make_unique<httpclient::Client>(httpclient::Options{30s})),
      http_(opts_.http ? opts_.http : own_http_.get()),
      ctx_(base::WithCancel(base::Background())),
      creator_(mu_, [this](utils::CreatorOwner&) { return Create(); }, clock_) {
  // The instance's end is the link's end for every wait on it.
  if (utils::Signal app_die = app_.DieChannel()) {
    // The callback keeps the signal and not this, so it touches no member of the link if it fires
    // during destruction.
    utils::Signal die = die_;
    app_die_watch_ = app_die->OnClose([die] { die->Close(); });
  }
  if (!opts_.busy_jitter) opts_.busy_jitter = DrawJitter;
  if (!opts_.new_server_peer) {
    opts_.new_server_peer = [](api::App& a, std::string_view auth, std::string_view id, std::string_view from,
                               api::DeviceType type) { return device::NewServerPeer(a, auth, id, from, type); };
  }
}

CloudLink::~CloudLink() {
  Close();
  if (utils::Signal app_die = app_.DieChannel()) app_die->RemoveOnClose(app_die_watch_);
}

void CloudLink::Close() {
  // A flag of its own is needed because the instance's end may already have closed die_, and the
  // rest of the shutdown must still run. A second caller returns at once, even if the first is
  // still waiting.
  if (closed_.exchange(true)) return;
  // Must precede the wait below: it wakes a creation sleeping in WaitOrDie and cancels a lookup.
  die_->Close();
  ctx_.second();
  if (auto o = creator_.Try()) (void)o->Close();
  {
    std::unique_lock lk(create_mu_);
    create_cv_.wait(lk, [this] { return creating_ == 0; });
  }
  // A session stored by a creation that ended just now.
  if (auto o = creator_.Try()) (void)o->Close();
  // Comes after the sessions are closed, since an accept loop ends only when Accept fails or it
  // sees die_ closed.
  tasks_.Wait();
}

// --- cloud servers

bool CloudLink::LookupServers() {
  {
    sync::WriteLock lk(mu_);
    base::TimePoint now = clock_.Now();
    // With a lookup at second 0, a call at second 29 is turned away and one at second 30 goes
    // through.
    if (base::HasDeadline(last_lookup_) && now - last_lookup_ < kLookupInterval) return false;
    // Stamped before the request, so a failed lookup also uses up the interval and a concurrent
    // caller does not send a second one. The lock is dropped before the HTTP call to keep readers
    // of the addresses from waiting on the network.
    last_lookup_ = now;
  }
  httpclient::Request req{"GET", opts_.server + api::GetCloudSettings().lookup_path, {}, {}};
  // Close ends a lookup under way.
  req.cancel = die_;
  if (!opts_.channel.empty()) req.headers.Set("CHANNEL", opts_.channel);
  auto resp = http_->Do(req, 1 << 20);
  if (!resp || resp->status != 200) {
    Log().Warnln("server lookup failed, err=", resp ? "status " + std::to_string(resp->status) : resp.error().Text());
    // True says that a request was made, not that it worked; the addresses known before stay in
    // place.
    return true;
  }
  auto urls = base::FromJson<msg::ServerUrl>(resp->body);
  if (!urls) {
    Log().Warnln("server lookup answer, err=", urls.error().Text());
    return true;
  }
  // The cloud's name pins answer our lookups before any HTTP DNS service.
  if (!urls->LocalDns.empty()) {
    std::map<std::string, std::string> pins;
    for (const auto& h : urls->LocalDns) {
      // Entries missing a host or an address are skipped, and the last one wins when a host is
      // repeated.
      if (!h.Host.empty() && !h.Ip.empty()) pins[h.Host] = h.Ip;
    }
    dnspod::UpdateLocalHost(pins);
  }
  sync::WriteLock lk(mu_);
  if (!urls->PeerAddr.empty()) peer_addr_ = urls->PeerAddr;
  // Unlike the other two, this address is overwritten even by an empty one, so an answer that
  // names no discovery service withdraws the earlier one.
  disc_addr_ = urls->DiscAddr;
  if (!urls->TunnelAddr.empty()) tunnel_addr_ = urls->TunnelAddr;
  return true;
}

std::string CloudLink::PeerAddr() {
  {
    // The read lock ends with this block because LookupServers takes the same mutex for writing.
    // The second read also serves a caller whose lookup was refused by the interval.
    sync::ReadLock lk(mu_);
    if (!peer_addr_.empty()) return peer_addr_;
  }
  LookupServers();
  sync::ReadLock lk(mu_);
  return peer_addr_;
}

std::string CloudLink::TunnelAddr() {
  {
    sync::ReadLock lk(mu_);
    if (!tunnel_addr_.empty()) return tunnel_addr_;
  }
  LookupServers();
  sync::ReadLock lk(mu_);
  return tunnel_addr_;
}

std::string CloudLink::DiscAddr() {
  sync::ReadLock lk(mu_);
  return disc_addr_;
}

base::Result<base::ConnPtr> CloudLink::Dial(std::string_view address, base::Duration timeout) {
  // Applied ahead of a custom dial too, so opts_.dial receives the fixed address.
  std::string fixed = dnspod::FixAddr(address);
  if (opts_.dial) return opts_.dial("tcp", fixed, timeout);
  return base::Dial("tcp", fixed, timeout);
}

base::Result<base::ConnPtr> CloudLink::DialPeer() {
  std::string addr = PeerAddr();
  if (addr.empty()) return base::Fail(api::ErrNetworkNotReady());
  auto c = Dial(addr, 6s);
  if (c) return c;
  auto hp = base::SplitHostPort(addr);
  // An address already on port 80 has no fallback, so the first dial's error is returned.
  if (!hp || hp->second == "80") return c;
  // Built from the address as looked up, not the fixed one: cloud.example:443 becomes
  // cloud.example:80, and FixAddr is applied again on every later dial.
  std::string on80 = base::JoinHostPort(hp->first, "80");
  auto c80 = Dial(on80, 10s);
  if (!c80) return c80;
  // Later dials go straight to port 80 until a lookup names a peer address again.
  sync::WriteLock lk(mu_);
  peer_addr_ = on80;
  return c80;
}

// --- the control session

base::Result<api::ServerPeerPtr> CloudLink::GetServerPeer(int timeout_seconds) {
  if (die_->Closed()) return base::Fail(utils::ErrDie());
  auto o = creator_.Get(*this, timeout_seconds);
  if (!o) return base::Fail(o.error());
  return std::static_pointer_cast<api::ServerPeer>(*o);
}

// Counts the creation around CreateSession, whatever its outcome, so that Close can wait for
// creating_ to return to zero.
base::Result<utils::CreatorObjectPtr> CloudLink::Create() {
  {
    std::lock_guard lk(create_mu_);
    ++creating_;
  }
  auto r = CreateSession();
  std::lock_guard lk(create_mu_);
  if (--creating_ == 0) create_cv_.notify_all();
  return r;
}

base::Result<utils::CreatorObjectPtr> CloudLink::CreateSession() {
  std::string auth, from;
  std::string device_id = app_.DeviceId();
  api::DeviceType type = app_.DeviceType();
  if (type == api::DeviceType::DeviceTypeShare) {
    auth = app_.Serial();
    // A storage without a serial still needs an auth code: device NAS2 would register with
    // serial-NAS2.
    if (auth.empty()) auth = "serial-" + device_id;
  } else {
    // A missing service or user fails the creation before anything is dialled, with no lookup and
    // no wait.
    api::UserService* us = app_.GetUserService();
    if (!us) return base::Fail(api::ErrUserNotFound());
    auto u = us->GetUser(api::kAppSession);
    if (!u) return base::Fail(u.error());
    auth = u->SessionId;
    from = u->UUID;
  }
  auto p = opts_.new_server_peer(app_, auth, device_id, from, type);
  if (!p) {
    if (p.error().Text() == device::ErrMultipleProgress().Text()) {
      // A drawn jitter of 17 gives 30 + 17 = 47 seconds. Sleeping inside the creation is what
      // holds back other registrations, as the creator runs one at a time.
      int secs = static_cast<int>(kBusyWait / 1s) + opts_.busy_jitter();
      Log().Warnln("server busy, wait sec=", secs);
      WaitOrDie(std::chrono::seconds(secs));
    } else {
      // The known address may be stale, so it is refreshed for the next attempt; this one fails
      // all the same.
      LookupServers();
    }
    std::string addr;
    {
      sync::ReadLock lk(mu_);
      addr = peer_addr_;
    }
    Log().Warnln("newServerPeer failed, peerAddr=", addr, "err=", p.error().Text());
    return base::Fail(p.error());
  }
  api::ServerPeerPtr peer = *p;
  // The link may have closed during registration. The creator does not hold this session yet, so
  // it has to be closed here.
  if (die_->Closed()) {
    (void)peer->Close();
    return base::Fail(utils::ErrDie());
  }
  if (!Serve(peer)) {
    (void)peer->Close();
    return base::Fail(base::Error("cloud session not served: no task free"));
  }
  // Runs inside the creation, before the creator has the session, so the callback should use the
  // peer it is given and not wait in GetServerPeer.
  if (opts_.on_session) opts_.on_session(peer);
  app_.Logger().Log(events::DeviceConnected, {{"deviceId", device_id}});
  return utils::CreatorObjectPtr(peer);
}

bool CloudLink::Serve(const api::ServerPeerPtr& peer) {
  // The streams the cloud opens on this session are served at once up to a
  // link's budget (drawn on the process's too); one past it is closed.
  auto budget = std::make_shared<base::TaskBudget>(base::Budgets().link_streams, base::ProcessTaskBudget());
  // The accept loop takes no place in the stream budget, so all of link_streams is left for
  // streams.
  bool started = base::TryGo(tasks_, nullptr, [this, peer, budget] {
    // The link's end ends the session too.
    uint64_t watch = die_->OnClose([peer] { (void)peer->Close(); });
    while (true) {
      auto s = peer->Accept();
      if (!s) break;
      base::ConnPtr stream = *s;
      if (die_->Closed()) {
        (void)stream->Close();
        break;
      }
      // A refused stream is closed without reading its message, and the loop goes on accepting.
      if (!base::TryGo(tasks_, budget, [this, stream] { ServeStream(stream); })) {
        Log().Debugln("cloud stream refused, the session's streams are all served");
        (void)stream->Close();
      }
    }
    // Otherwise die_ would keep a callback, and with it the dead peer, for every session the link
    // has had.
    die_->RemoveOnClose(watch);
  });
  if (!started) return false;
  if (app_.DeviceType() == api::DeviceType::DeviceTypeShare) {
    // A separate task, so the creation does not wait for the report. If it cannot start, the
    // session is kept and only a warning is logged.
    if (!base::TryGo(tasks_, nullptr, [this, peer] {
          if (api::DeviceService* ds = app_.GetDeviceService()) (void)ds->UpdateDevice(peer, true);
        })) {
      Log().Warnln("device update on the new session not started: no task free");
    }
  }
  return true;
}

void CloudLink::ServeStream(base::ConnPtr stream) {
  msg::Message m;
  (void)stream->SetReadDeadline(base::RealClock().Now() + kStreamHeadTimeout);
  // The read deadline set above keeps a silent stream from holding its budget place for more than
  // 10 seconds. It is cleared afterwards so that a handler may read for as long as it needs.
  if (auto s = conn::UnpackConnMessage(*stream, m); !s) {
    Log().Debugln("cloud stream message, err=", s.error().Text());
    (void)stream->Close();
    return;
  }
  (void)stream->SetReadDeadline(base::TimePoint{});
  // Close cancels this context. From here on the stream is left to the router and its handler;
  // this method does not close it.
  if (auto s = app_.GetPeerRouter().ServeMux(ctx_.first, m, stream); !s) {
    Log().Debugln("cloud stream serve, path=", m.Path, "err=", s.error().Text());
  }
}

bool CloudLink::WaitOrDie(base::Duration d) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared with both callbacks, since one of them may still be running when this method returns.
  auto sh = std::make_shared<Shared>();
  auto wake = [sh] {
    std::lock_guard lk(sh->mu);
    sh->fired = true;
    sh->cv.notify_all();
  };
  auto timer = clock_.AfterFunc(d, wake);
  uint64_t watch = die_->OnClose(wake);
  {
    std::unique_lock lk(sh->mu);
    // The flag covers a wake that comes before the wait begins.
    sh->cv.wait(lk, [&] { return sh->fired; });
  }
  timer->Stop();
  die_->RemoveOnClose(watch);
  // Answers from die_ and not from which callback fired, so a timer that expires just as the link
  // closes still gives false.
  return !die_->Closed();
}

base::Status CloudLink::ResetServerPeer() {
  if (app_.DeviceType() == api::DeviceType::DeviceTypeShare) return base::Ok();
  api::UserService* us = app_.GetUserService();
  if (!us) return base::Fail(api::ErrUserNotFound());
  // Checked before closing, so a failed user query leaves the live session untouched.
  if (auto u = us->GetUser(api::kAppSession); !u) return base::Fail(u.error());
  if (auto o = creator_.Try()) (void)o->Close();
  return base::Ok();
}

// --- one-shot requests

base::Status CloudLink::Exchange(base::ConnPtr raw, const msg::Message& m, const sdkbase::protowire::Record& body,
                                 sdkbase::protowire::Record* reply) {
  // This method owns raw from here on: the early exits close it directly, and once wrapped it is
  // closed through tls.
  auto cfg = sdkbase::sanssl::GetServerTlsConfig();
  if (!cfg) {
    (void)raw->Close();
    return base::Fail(cfg.error());
  }
  cfg->handshake_timeout = opts_.write_timeout;
  auto ctx = tlsconn::NewClientContext(*cfg);
  if (!ctx) {
    (void)raw->Close();
    return base::Fail(ctx.error());
  }
  tlsconn::ConnPtr tls = tlsconn::Client(raw, *ctx);
  base::Status st = base::Ok();
  {
    // Each frame takes 4 bytes beyond its encoded record. A 20-byte message and a 6-byte body give
    // n1 = 24 and n2 = 10, so the body's frame starts at offset 24 of 34.
    size_t n1 = 4 + m.Size(), n2 = 4 + body.Size();
    msg::Buffer buf = msg::Get(static_cast<long>(n1 + n2));
    auto p1 = conn::PackMessage(std::span<char>(buf.data(), n1), m);
    auto p2 = conn::PackMessage(std::span<char>(buf.data() + n1, n2), body);
    if (!p1 || !p2) {
      st = base::Fail(!p1 ? p1.error() : p2.error());
    } else {
      (void)tls->SetWriteDeadline(base::RealClock().Now() + opts_.write_timeout);
      if (auto w = tls->Write(std::string_view(buf.data(), n1 + n2)); !w) st = base::Fail(w.error());
    }
    // Returned to the pool whether packing and writing worked or not, and only after the write has
    // finished with the bytes.
    msg::Put(std::move(buf));
  }
  if (st && reply) {
    (void)tls->SetReadDeadline(base::RealClock().Now() + opts_.read_timeout);
    st = conn::UnpackConnMessage(*tls, *reply);
  }
  (void)tls->Close();
  return st;
}

base::Status CloudLink::TlsRequest(const msg::Message& m, const sdkbase::protowire::Record& body,
                                   sdkbase::protowire::Record* reply) {
  auto raw = DialPeer();
  if (!raw) return base::Fail(raw.error());
  return Exchange(*raw, m, body, reply);
}

base::Status CloudLink::DiscRequestPeer(const msg::Message& m, const sdkbase::protowire::Record& body,
                                        sdkbase::protowire::Record* reply) {
  // Only reads the stored address and starts no lookup, so this fails until some other call has
  // made one.
  std::string addr = DiscAddr();
  if (addr.empty()) return base::Fail(ErrDiscoveryAddrNotFound());
  auto raw = Dial(addr, 10s);
  if (!raw) return base::Fail(raw.error());
  return Exchange(*raw, m, body, reply);
}

base::Result<msg::FetchForwarderResponse> CloudLink::FetchForwarders(std::string_view user_token,
                                                                     const msg::FetchForwarderRequest& req) {
  msg::Message m =
      msg::PrepareMessage(std::string(api::kVersion), "/transport/fetchForwarders", "POST", std::string(user_token));
  msg::FetchForwarderResponse resp;
  if (auto s = TlsRequest(m, req, &resp); !s) return base::Fail(s.error());
  if (resp.Status != "OK") return base::Fail(resp.Status);
  return resp;
}

// --- registration data

std::shared_ptr<api::ServerPeerCache> CloudLink::ServerPeerCache() {
  if (auto o = creator_.Try()) return std::static_pointer_cast<api::ServerPeer>(o);
  // Before the first registration the cache holds no key, and null tells the caller so.
  if (key_cache_.ServerKey().empty()) return nullptr;
  // The cache lives as long as the link.
  return std::shared_ptr<api::ServerPeerCache>(std::shared_ptr<void>(), &key_cache_);
}

std::string CloudLink::GetServerKey() {
  auto c = ServerPeerCache();
  return c ? c->ServerKey() : std::string();
}

base::Result<api::UserKey> CloudLink::GetUserKey(std::string_view user_token) {
  std::shared_ptr<api::ServerPeerCache> src;
  if (auto p = GetServerPeer(kSessionWait)) {
    src = *p;
  } else {
    // An empty owner paired with a raw pointer: the result is not null, yet releasing it never
    // deletes key_cache_.
    src = std::shared_ptr<api::ServerPeerCache>(std::shared_ptr<void>(), &key_cache_);
  }
  std::string server_key = src->ServerKey();
  // Reached mainly through the cache, when no session could be had and none had registered before.
  if (server_key.empty()) return base::Fail(ErrNetworkError());
  if (user_token.empty()) return api::UserKey{server_key, ""};
  auto u = src->GetDeviceUser(user_token);
  if (!u) return base::Fail(device::ErrDeviceUserNotFound());
  return api::UserKey{server_key, u->TransKey};
}

}  // namespace quillora::app
