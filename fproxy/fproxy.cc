/*
 * Runs the manager's tasks and the state they share. Reload builds new host and LAN maps aside,
 * swaps them in under mu_, reconciles the port forwards, and then raises a flag under box_mu_ that
 * wakes the monitor. The monitor copies the map pointers under mu_ and posts their contents to the
 * control API with no lock held, which works because a stored map is not changed again.
 * Connections being forwarded are listed in live_, so that Close can break them. dieCh_ is the
 * common end signal: tasks check it, and Close joins them last.
 */
#include "fproxy/fproxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "conn/helpers.h"
#include "fproxy/log.h"
#include "lib/base/budget.h"
#include "lib/base/budgetsettings.h"
#include "lib/base/connfd.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "lib/httpserver/wire.h"
#include "parvane/runner/api.h"

namespace quillora::fproxy {

// Built on first use and kept for the life of the program, so the reference stays valid and the
// order of static initialisation does not matter. The other errors here work the same way.
const base::Error& ErrLoopConnection() {
  static const base::Error e("loop connection");
  return e;
}
const base::Error& ErrNeedConfig() {
  static const base::Error e("need config");
  return e;
}
const base::Error& ErrAlreadyDie() {
  static const base::Error e("already die");
  return e;
}
const base::Error& ErrNotMatchTarget() {
  static const base::Error e("not match target");
  return e;
}
const base::Error& ErrSocketNotTrusted() {
  static const base::Error e("link service socket not trusted");
  return e;
}
namespace {
// Answer of a second Stop on one forward. Callers in this file discard it, since stopping twice is
// ordinary here.
const base::Error& ErrAlreadyClosed() {
  static const base::Error e("already closed");
  return e;
}
}  // namespace

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("fproxy", "Fproxy log");
  return l;
}

// --- one port forward

class portForwarder {
 public:
  portForwarder(std::string key, std::string localAddr, std::string remoteAddr, std::string remoteId)
      : key(std::move(key)), localAddr(std::move(localAddr)), remoteAddr(std::move(remoteAddr)),
        remoteId(std::move(remoteId)) {}

  // Identity of the forward across reloads: Reload keeps a running forward whose key equals that
  // of a new entry.
  const std::string key;
  const std::string localAddr;
  const std::string remoteAddr;
  // Either the plain device id or, with a share key, the combined form that Reload builds.
  const std::string remoteId;

  // Also true for a forward that was refused or could not listen. There is no restart; Reload
  // makes a new object instead.
  bool Stopped() const { return dieCh.Closed(); }
  // The first caller closes the signal and takes the listener in one locked step; later callers
  // get "already closed". The listener is closed after mu is released, and the serving task, whose
  // Accept then fails, calls Stop again without harm.
  base::Status Stop() {
    base::ListenerPtr l;
    {
      std::lock_guard g(mu);
      if (!dieCh.Close()) return base::Fail(ErrAlreadyClosed());
      l = listen;
    }
    if (l) (void)l->Close();  // a listener that fails to close is dropped anyway
    Log().Debugln("stop port forwarder localAddr=", localAddr);
    return base::Ok();
  }
  // Must come before the serving task starts, because serveForwarder fetches the listener once and
  // uses it without a null check.
  void SetListener(base::ListenerPtr l) {
    std::lock_guard g(mu);
    listen = std::move(l);
  }
  base::ListenerPtr Listener() {
    std::lock_guard g(mu);
    return listen;
  }

 private:
  std::mutex mu;
  base::StopSignal dieCh;
  base::ListenerPtr listen;  // guarded by mu
};

// --- the manager

FProxyMgr::FProxyMgr(std::shared_ptr<app::api::VirtualTransport> transport, Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : base::RealClock()),
      secret_(o_.secret ? *o_.secret : parvane::proxy::NewHeaderSecret()),
      mu_(sync::NewMutex()),
      remoteLans_(std::make_shared<LanMap>()),
      hosts_(std::make_shared<HostMap>()),
      transport_(std::move(transport)) {}

std::unique_ptr<FProxyMgr> FProxyMgr::New(std::shared_ptr<app::api::VirtualTransport> transport, Options o) {
  std::unique_ptr<FProxyMgr> m(new FProxyMgr(std::move(transport), std::move(o)));
  auto l = base::Listen("tcp", m->o_.listen);
  if (!l) {
    auto hp = base::SplitHostPort(m->o_.listen);
    if (hp) l = base::Listen("tcp", base::JoinHostPort(hp->first, "0"));
  }
  if (l) {
    m->sock5Listener_ = *l;
    // Read from the listener and not from the options, since after the fallback only the listener
    // knows the port the system chose.
    m->sock5LocalAddr_ = (*l)->ListenAddr().address;
    Log().Debugln("tunAddr=", m->sock5LocalAddr_);
    // Tasks hold a bare pointer to the manager. That is sound because the destructor calls Close,
    // which joins them before the members go.
    FProxyMgr* self = m.get();
    base::ListenerPtr listener = *l;
    Log().Debugln("runParvane at", listener->ListenAddr().address);
    m->tasks_.Go([self, listener] { self->runSock5(listener); });
  }
  FProxyMgr* self = m.get();
  m->tasks_.Go([self] { self->parvaneMonitor(); });
  return m;
}

// After an explicit Close this one answers "already die", which is ignored.
FProxyMgr::~FProxyMgr() { (void)Close(); }

std::string FProxyMgr::ProxyAddress() const {
  sync::MutexLock g(*mu_);
  return sock5LocalAddr_;
}

std::vector<std::string> FProxyMgr::ListeningForwards() const {
  sync::MutexLock g(*mu_);
  std::vector<std::string> out;
  for (const auto& f : forwarders_) {
    // forwarders_ also keeps forwards that failed to listen or have ended since, so they are
    // filtered out here.
    if (!f->Stopped()) out.push_back(f->localAddr);
  }
  return out;
}

namespace {

// Strips blanks at both ends and keeps inner ones; a text of blanks alone gives an empty string.
std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(a, b - a + 1));
}

// A forward's listen address stays on this computer: a loopback address
// or "localhost".
bool LoopbackListen(std::string_view addr) {
  // No name is looked up: apart from "localhost" the host must be a literal address, and whatever
  // cannot be parsed counts as not loopback.
  auto hp = base::SplitHostPort(addr);
  if (!hp) return false;
  if (hp->first == "localhost") return true;
  auto ip = ParseIP(hp->first);
  return ip && ip->IsLoopback();
}

}  // namespace

base::Status FProxyMgr::Reload(const FProxyJson& cfg, int flags) {
  {
    sync::MutexLock g(*mu_);
    // A part whose flag is not set keeps its present state. The new map is filled completely
    // before it replaces the old one, so a reader still holding the old pointer sees a consistent
    // set.
    if (flags & kReloadLans) {
      auto lans = std::make_shared<LanMap>();
      for (const FProxyLan& l : cfg.Lans) {
        // A disabled LAN, or one whose text does not parse, is left out of the map, so it is
        // neither pushed to the service nor considered by CheckLoop.
        if (l.Disabled) continue;
        auto net = IPNet::Parse(l.RemoteLan);
        if (!net) continue;
        (*lans)[l.RemoteId].push_back(*net);
      }
      remoteLans_ = std::move(lans);
    }
    if (flags & kReloadHosts) {
      auto hosts = std::make_shared<HostMap>();
      // Keyed by virtual address: of two entries with the same one, the later wins.
      for (const FProxyHost& h : cfg.Hosts) (*hosts)[h.TunIp] = h;
      hosts_ = std::move(hosts);
    }
    // dieCh_ is closed under mu_ as well, so once it is closed no reload can start another
    // forward.
    if ((flags & kReloadForwards) && !dieCh_.Closed()) {
      std::unordered_map<std::string, std::shared_ptr<portForwarder>> current;
      for (const auto& f : forwarders_) current.emplace(f->key, f);
      std::vector<std::shared_ptr<portForwarder>> next, fresh;
      std::set<portForwarder*> kept;
      for (const FProxyInfo& info : cfg.Forwards) {
        std::string local = Trim(info.LocalAddr), remote = Trim(info.RemoteAddr), id = Trim(info.RemoteId),
                    share = Trim(info.ShareKey);
        // With id "devB" and share key "k" this gives "$devB$k"; without a share key it is plain
        // "devB". A changed share key therefore changes the key below and replaces the forward.
        std::string remoteId = share.empty() ? id : "$" + id + "$" + share;
        std::string key = local + "@" + remote + "@" + remoteId;
        auto it = current.find(key);
        // Reuse needs a running forward not yet claimed in this pass. A stopped one is built anew,
        // so each reload retries a port that was busy before, and the second of two equal entries
        // gets its own object.
        if (it != current.end() && !it->second->Stopped() && !kept.contains(it->second.get())) {
          kept.insert(it->second.get());
          next.push_back(it->second);
          continue;
        }
        auto f = std::make_shared<portForwarder>(key, local, remote, remoteId);
        next.push_back(f);
        fresh.push_back(f);
      }
      // Old forwards are stopped before new ones listen. Otherwise an entry that keeps its local
      // port but changes its target would find the port still held by its predecessor.
      for (const auto& f : forwarders_) {
        if (!kept.contains(f.get())) (void)f->Stop();  // "already closed" for one stopped before
      }
      for (const auto& f : fresh) {
        // Refused and failed forwards stay in the list as stopped, so one bad entry does not
        // hinder the rest and Reload still succeeds.
        if (!o_.allow_lan_forwards && !LoopbackListen(f->localAddr)) {
          Log().Warnln("port forward left stopped: it listens beyond this computer, localAddr=", f->localAddr);
          (void)f->Stop();
          continue;
        }
        auto l = base::Listen("tcp", f->localAddr);
        if (!l) {
          Log().Debugln("listen forwarder failed, localAddr=", f->localAddr, l.error().Text());
          (void)f->Stop();
          continue;
        }
        f->SetListener(*l);
        tasks_.Go([this, f] { serveForwarder(f); });
      }
      forwarders_ = std::move(next);
    }
  }
  {
    // Set under the mutex the monitor waits with, so the wake-up cannot fall between its check and
    // its sleep. Several reloads before it wakes merge into one push of the latest state.
    std::lock_guard g(box_mu_);
    update_pending_ = true;
  }
  box_cv_.notify_all();
  return base::Ok();
}

void FProxyMgr::serveForwarder(std::shared_ptr<portForwarder> f) {
  Log().Debugln("new port forwarder localAddr=", f->localAddr);
  base::ListenerPtr l = f->Listener();
  // Connections of one forward served at once; one past them is closed.
  auto budget = std::make_shared<base::TaskBudget>(base::Budgets().listener_conns, base::ProcessTaskBudget());
  for (;;) {
    // Stop closes the listener, which is how this loop is ended from outside. Any other accept
    // error ends the forward as well, until a later reload builds it again.
    auto c = l->Accept();
    if (!c) {
      Log().Debugln("accept forward stream failed err=", c.error().Text());
      (void)f->Stop();
      return;
    }
    base::ConnPtr conn = *c;
    // When the budget has no room the task is not started, and the connection is closed at once
    // instead of waiting in a queue.
    if (!base::TryGo(tasks_, budget, [this, f, conn] { serveForwardConn(f, conn); })) (void)conn->Close();
  }
}

void FProxyMgr::serveForwardConn(std::shared_ptr<portForwarder> f, base::ConnPtr c) {
  // Registered before the stream is opened, so Close can already reach the local connection while
  // the remote side is being dialled.
  uint64_t id = Track(c);
  auto s = transport_->OpenStream(f->remoteId, f->remoteAddr);
  if (!s) {
    Log().Debugln("new forward stream failed err=", s.error().Text());
    (void)c->Close();
    Untrack(id);
    return;
  }
  base::ConnPtr stream = *s;
  uint64_t sid = Track(stream);
  // Both ends remain registered until this returns; closing them is how Close breaks a transfer
  // under way.
  conn::ProxyBothWays(c, stream);
  Untrack(sid);
  Untrack(id);
}

uint64_t FProxyMgr::Track(base::ConnPtr c) {
  std::lock_guard g(live_mu_);
  uint64_t id = ++live_next_;
  // Close closes dieCh_ before it empties live_ under live_mu_. A connection is therefore either
  // in the map in time to be closed there, or sees the signal and is closed here. The id returned
  // in the second case is unknown to Untrack, which then does nothing.
  if (dieCh_.Closed()) {
    (void)c->Close();
  } else {
    live_.emplace(id, std::move(c));
  }
  return id;
}

// Drops the map's reference only and does not close the connection.
void FProxyMgr::Untrack(uint64_t id) {
  std::lock_guard g(live_mu_);
  live_.erase(id);
}

// --- the control client

namespace {

struct ParvanePingResult {
  std::string Version;
  bool HasConfig = false;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("version", &ParvanePingResult::Version),
                      base::JsonField("hasConfig", &ParvanePingResult::HasConfig));
  }
};

struct ParvanePingResponse {
  std::string Detail;
  std::string Error;
  std::string Scope;
  // A status code in spite of its name: 0 means the call worked.
  int64_t Success = 0;
  ParvanePingResult Result;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("detail", &ParvanePingResponse::Detail),
                      base::JsonField("error", &ParvanePingResponse::Error),
                      base::JsonField("scope", &ParvanePingResponse::Scope),
                      base::JsonField("success", &ParvanePingResponse::Success),
                      base::JsonField("result", &ParvanePingResponse::Result));
  }
};

struct SDKNormalResponse {
  std::string Error;
  std::string Scope;
  int64_t Success = 0;
  std::string Detail;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("error", &SDKNormalResponse::Error),
                      base::JsonField("scope", &SDKNormalResponse::Scope),
                      base::JsonField("success", &SDKNormalResponse::Success),
                      base::JsonField("detail", &SDKNormalResponse::Detail));
  }
};

// The largest reply read from the control API.
constexpr size_t kMaxReply = 64 << 10;

}  // namespace

// Opens a new connection for each call and checks who answers before anything is written. The
// deadline is one fixed moment for both sending and reading, taken from real time even when the
// options supply another clock. The outcome of the request itself is judged by the callers from
// the JSON text.
base::Result<std::string> FProxyMgr::apiPost(std::string_view path, std::string_view body) {
  auto dialed = base::Dial("unix", o_.api_socket, o_.api_connect_timeout);
  if (!dialed) return base::Fail(dialed.error());
  base::ConnPtr c = *dialed;
  // The socket lives in a folder anyone may write; the secret goes only to
  // the service itself.
  std::optional<uid_t> owner;
  (void)base::ControlConn(*c, [&](int fd) -> base::Status {
    // The kernel supplies the peer's uid, so the peer cannot choose it. If the query fails, owner
    // stays empty and the call is refused below like a wrong uid.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) owner = cred.uid;
    return base::Ok();
  });
  if (!owner || *owner != o_.api_owner) {
    (void)c->Close();
    return base::Fail(ErrSocketNotTrusted());
  }
  (void)c->SetDeadline(base::RealClock().Now() + o_.api_request_timeout);
  // The length counts the body's bytes, and "Connection: close" fits the single request made per
  // connection.
  std::string req = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  if (auto s = base::WriteAll(*c, req); !s) {
    (void)c->Close();
    return base::Fail(s.error());
  }
  auto resp = httpserver::ReadResponse(c, "POST");
  if (!resp) {
    (void)c->Close();
    return base::Fail(resp.error());
  }
  // The body is read from the connection, so it must be fetched before the close; the limit is
  // 65536 bytes.
  auto text = base::ReadAll(*resp->body, kMaxReply);
  (void)c->Close();
  if (!text) return base::Fail(text.error());
  return std::move(*text);
}

// Copies the pointers and the proxy address under mu_ and then releases it, so a slow service,
// which can take seconds to time out, does not hold up Reload or CheckLoop.
base::Status FProxyMgr::ReloadHosts() {
  std::shared_ptr<const HostMap> hosts;
  std::shared_ptr<const LanMap> lans;
  parvane::runner::HostConfig hc;
  {
    sync::MutexLock g(*mu_);
    hosts = hosts_;
    lans = remoteLans_;
    hc.ProxyUrl = sock5LocalAddr_;
  }
  for (const auto& [ip, h] : *hosts) hc.Hosts.push_back(parvane::runner::ProxyHost{h.TunIp, h.Host});
  for (const auto& [device, nets] : *lans) {
    // One entry per network: a device with two LANs appears twice.
    for (const IPNet& n : nets) hc.Lans.push_back(parvane::runner::ProxyLan{n.String(), device});
  }
  hc.HeaderSecret = secret_.Hex();
  std::string body = base::ToJson(hc);
  auto reply = apiPost("/api/config/update/", body);
  if (!reply) return base::Fail(reply.error());
  return ParseUpdateReply(*reply);
}

base::Status ParseUpdateReply(std::string_view body) {
  auto r = base::FromJson<SDKNormalResponse>(body);
  if (!r) return base::Fail(r.error());
  if (r->Success != 0) return base::Fail(r->Error);
  return base::Ok();
}

// The reply's own error is tested before the configuration flag. "need config" must remain a
// distinct error, because the monitor answers it with a push and treats other failures as a
// service it cannot reach.
base::Status ParsePingReply(std::string_view body) {
  auto r = base::FromJson<ParvanePingResponse>(body);
  if (!r) return base::Fail(r.error());
  if (r->Success != 0) return base::Fail(r->Error);
  if (!r->Result.HasConfig) return base::Fail(ErrNeedConfig());
  return base::Ok();
}

base::Status FProxyMgr::pingParvane() {
  auto reply = apiPost("/api/echo/ping/", "{}");
  if (!reply) return base::Fail(reply.error());
  return ParsePingReply(*reply);
}

// --- the monitor

void FProxyMgr::parvaneMonitor() {
  enum class Wake { kStop, kUpdate, kTick };
  // Waits for the next reason to act, stop before update before tick. A tick pending during an
  // update is kept and returned by the following call. With ticking false, ticks do not wake it.
  auto next = [this](bool ticking) {
    std::unique_lock lk(box_mu_);
    box_cv_.wait(lk, [&] { return dieCh_.Closed() || update_pending_ || (ticking && tick_pending_); });
    if (dieCh_.Closed()) return Wake::kStop;
    if (update_pending_) {
      update_pending_ = false;
      return Wake::kUpdate;
    }
    tick_pending_ = false;
    return Wake::kTick;
  };
  // Nothing is pushed before the first Reload.
  if (next(false) == Wake::kStop) return;
  // Tells later ticks whether the service is believed to have received a configuration.
  bool pushed = false;
  if (auto s = ReloadHosts(); !s) {
    Log().Warnln("reloadHost failed, err=", s.error().Text());
  } else {
    pushed = true;
  }
  {
    std::lock_guard g(box_mu_);
    if (!dieCh_.Closed()) {
      // The timer fires once and is set again by its own callback. Both sides hold box_mu_, so the
      // callback cannot look at ticker_ before it is assigned, and it stops renewing once dieCh_
      // is closed.
      ticker_ = clock_.AfterFunc(o_.monitor_period, [this] {
        {
          std::lock_guard g(box_mu_);
          tick_pending_ = true;
          if (!dieCh_.Closed() && ticker_) ticker_->Reset(o_.monitor_period);
        }
        box_cv_.notify_all();
      });
    }
  }
  for (;;) {
    Wake w = next(true);
    if (w == Wake::kStop) break;
    if (w == Wake::kUpdate) {
      if (auto s = ReloadHosts(); !s) {
        Log().Warnln("reloadHost failed, err=", s.error().Text());
      } else {
        pushed = true;
      }
      continue;
    }
    auto ping = pingParvane();
    // An unreachable service is assumed to have lost its configuration. If it restarts, one tick
    // fails and clears pushed, and the next tick that gets an answer pushes again, even if the
    // service reports holding one. "need config" leads to a push at once.
    if (!ping && !ping.error().Is(ErrNeedConfig())) {
      pushed = false;
    } else if (!ping || !pushed) {
      pushed = ReloadHosts().has_value();
    }
  }
  // Taken out under the lock, so a late callback finds no timer to renew, and stopped after the
  // lock is released, since that callback may be waiting for it.
  std::unique_ptr<base::Timer> t;
  {
    std::lock_guard g(box_mu_);
    t = std::move(ticker_);
  }
  if (t) t->Stop();
}

// --- loop check

base::Status FProxyMgr::CheckLoop(std::string_view host) {
  // A host name passes unexamined; only literal addresses are checked.
  auto ip = ParseIP(host);
  if (!ip) return base::Ok();
  static const IPNet kTun = *IPNet::Parse("10.255.0.0/16"), kTun2 = *IPNet::Parse("10.254.0.0/16");
  if (kTun.Contains(*ip) || kTun2.Contains(*ip)) return base::Fail(ErrLoopConnection());
  std::shared_ptr<const LanMap> lans;
  {
    sync::MutexLock g(*mu_);
    lans = remoteLans_;
  }
  for (const auto& [device, nets] : *lans) {
    for (const IPNet& n : nets) {
      if (n.Contains(*ip)) return base::Fail(ErrLoopConnection());
    }
  }
  return base::Ok();
}

// --- close

base::Status FProxyMgr::Close() {
  std::vector<std::shared_ptr<portForwarder>> fwds;
  {
    sync::MutexLock g(*mu_);
    fwds = forwarders_;
  }
  for (const auto& f : fwds) (void)f->Stop();
  base::ListenerPtr l;
  {
    sync::MutexLock g(*mu_);
    {
      // Holding box_mu_ while the signal closes keeps the monitor from missing it between check
      // and sleep. Where both are held, mu_ is taken first. A second Close ends here without
      // waiting for the tasks.
      std::lock_guard b(box_mu_);
      if (!dieCh_.Close()) return base::Fail(ErrAlreadyDie());
    }
    l = std::move(sock5Listener_);
    forwarders_.clear();
  }
  box_cv_.notify_all();
  if (l) (void)l->Close();
  // Flows and forwarded connections under way end here, so that every
  // task of the manager can be joined.
  std::map<uint64_t, base::ConnPtr> live;
  {
    std::lock_guard g(live_mu_);
    // Swapped out so the connections are closed without live_mu_, which the ending tasks need for
    // Untrack.
    live.swap(live_);
  }
  for (auto& [id, c] : live) (void)c->Close();
  // Comes last and with no lock held, as the ending tasks still take the mutexes. Close must not
  // run on one of these tasks, which would then wait for itself.
  tasks_.Wait();
  return base::Ok();
}

}  // namespace quillora::fproxy
