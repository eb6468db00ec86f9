/*
 * Routes engine connections between instances by their instance URL. Dial splits the target URL:
 * for the caller's own device it makes a pipe and hands the far end to the other instance;
 * otherwise it opens a transport stream, writes one request message and returns the stream. Ends
 * meant for a local engine go through Offer into the queue that ServerConns gives out for the same
 * URL. The maps share one reader-writer lock, which is not held while a dial check, a queue send
 * or the missing-folder callback runs. An instance must be registered with PutApp before it can
 * dial.
 */
#include "zidov/manager.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "app/api/app.h"
#include "app/api/transport.h"
#include "app/api/user.h"
#include "conn/pack.h"
#include "lib/base/stop.h"
#include "lib/nio/pipe.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/session.qpb.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/sync/sync.h"
#include "talvorine/lib/util/url.h"
#include "zidov/log.h"

namespace quillora::zidov {

namespace msg = sdkbase::message;

namespace {

// Bounds the write of the opening request in Dial, not the traffic that follows on the stream.
constexpr base::Duration kRequestWriteLimit = std::chrono::seconds(10);

base::Error Err(const char* text) { return base::Error(text); }

// A listener whose socket is never opened: Accept returns only once it is
// closed. The REST server holds it while the host serves its handler.
class dummyListener final : public base::Listener {
 public:
  explicit dummyListener(std::string localAddr) : localAddr_(std::move(localAddr)) {}
  base::Result<base::ConnPtr> Accept() override {
    waitCh_.Wait();
    return base::Fail(base::Error("closed"));
  }
  base::Status Close() override {
    waitCh_.Close();
    return base::Ok();
  }
  base::Addr ListenAddr() const override { return base::Addr{"quil2", localAddr_}; }

 private:
  const std::string localAddr_;
  base::StopSignal waitCh_;
};

// The host of a URL without its port.
std::string hostWithoutPort(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  auto hp = base::SplitHostPort(host);
  // Text that does not split as host and port is cut at its last colon instead of being refused.
  return hp ? hp->first : host.substr(0, host.rfind(':'));
}

// Empty pieces are kept, so "a..b" gives "a", "" and "b", and a text without dots gives itself.
// Dial relies on fixed positions: kind, device, index.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::string InstanceURL(const std::string& kind, const std::string& device, int index) {
  return "quil2://" + kind + "." + device + "." + std::to_string(index);
}

std::string KindOf(int deviceType) {
  return deviceType == static_cast<int>(app::api::DeviceType::DeviceTypeUser) ? "endpoint" : "share";
}

// The server name carries the peer's engine ID, which GetDeviceID parses back out; no TLS
// handshake takes place in this class.
appext::TLSConnectionState syncExtConn::ConnectionState() const {
  appext::TLSConnectionState s;
  s.ServerName = fromTalvorineID_;
  return s;
}

appext::ConnPtr NewTalvorineConn(base::ConnPtr c, std::string fromTalvorineID) {
  return std::make_shared<syncExtConn>(std::move(c), std::move(fromTalvorineID));
}

AppExtManager::AppExtManager(base::Clock& clock)
    : clock_(clock), mu_(talvorine::sync::NewRWMutex()), life_(base::WithCancel(base::Background())) {}

// Cancelling first makes the waiting Offer calls return, so Wait need not sit out kHandOverLimit.
// The tasks use this object and must end before its members go.
AppExtManager::~AppExtManager() {
  life_.second();
  handOvers_.Wait();
}

void AppExtManager::WaitHandOvers() { handOvers_.Wait(); }

void AppExtManager::SetDialCheck(const std::string& uri, DialCheck check) {
  std::unique_lock g(*mu_);
  if (check) {
    dialChecks_[uri] = std::move(check);
  } else {
    dialChecks_.erase(uri);
  }
}

app::api::App* AppExtManager::getApp(const std::string& uri) {
  std::shared_lock g(*mu_);
  auto it = apps_.find(uri);
  return it == apps_.end() ? nullptr : it->second;
}

// The usual case needs just the shared lock. Between the two locks another thread may have made
// the queue, so the entry is looked up again before one is created; sender and listener thus get
// the same queue whichever asks first.
std::shared_ptr<appext::ConnQueue> AppExtManager::GetConns(const std::string& uri) {
  {
    std::shared_lock g(*mu_);
    if (auto it = appConns_.find(uri); it != appConns_.end()) return it->second;
  }
  std::lock_guard g(*mu_);
  auto& q = appConns_[uri];
  if (!q) q = std::make_shared<appext::ConnQueue>(0);
  return q;
}

std::shared_ptr<appext::ConnQueue> AppExtManager::ServerConns(const std::string& uri) {
  Log().Debugln("serverConns, linkHost=", uri);
  return GetConns(uri);
}

base::Result<DeviceID> AppExtManager::GetDeviceID(const appext::TLSConnectionState& state) {
  return talvorine::protocol::DeviceIDFromString(state.ServerName);
}

void AppExtManager::SetGuiHandler(const std::string& address, std::shared_ptr<appext::GuiHandler> handler) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return;
  auto rec = std::dynamic_pointer_cast<talvorine::api::GuiHandler>(handler);
  if (!rec) return;  // only the REST server's record is kept
  std::lock_guard g(*mu_);
  handlers_["quil2://" + hp->first] = std::move(rec);
}

base::Result<std::shared_ptr<talvorine::api::GuiHandler>> AppExtManager::GetGuiHandler(const std::string& uri) {
  std::lock_guard g(*mu_);
  auto it = handlers_.find(uri);
  if (it == handlers_.end()) return base::Fail(Err("not ready"));
  return it->second;
}

void AppExtManager::RemoveGuiHandler(const std::string& uri) {
  std::lock_guard g(*mu_);
  handlers_.erase(uri);
}

// The first claim stays for the manager's lifetime. The owner may ask again and still gets true,
// while a different URL gets false.
bool AppExtManager::ClaimGuiAddress(const std::string& uri) {
  std::lock_guard g(*mu_);
  if (guiOwner_.empty()) guiOwner_ = uri;
  return guiOwner_ == uri;
}

base::Result<base::ListenerPtr> AppExtManager::GetGuiListener(const std::string& network, const std::string& address) {
  Log().Debugln("get gui listener, network=", network, "localAddr=", address);
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  if (hp->second != kGuiPort) return base::Fail(appext::ErrNext());
  const char* over = std::getenv("TVGUIADDRESS");
  if (over && *over) {
    // The claim must already be made when the engine asks for its listener; without it, the engine
    // gets the dummy listener even with the variable set.
    std::shared_lock g(*mu_);
    if (guiOwner_ == "quil2://" + hp->first) return base::Fail(appext::ErrNext());
  }
  return base::ListenerPtr(std::make_shared<dummyListener>(hp->first));
}

void AppExtManager::OnLocalFolderMissing(const DeviceID& local, const DeviceID& remote, const std::string& folder) {
  const std::string want = local.String();
  app::api::App* found = nullptr;
  {
    std::shared_lock g(*mu_);
    for (const auto& [uri, a] : apps_) {
      if (a->TalvorineID() == want) found = a;
    }
  }
  // Called after the lock is released, so the instance may call back into the manager without
  // deadlocking on mu_.
  if (found) found->OnLocalFolderMissing(remote.String(), folder);
}

void AppExtManager::PutApp(const std::string& uri, app::api::App* a) {
  std::lock_guard g(*mu_);
  apps_[uri] = a;
}

// If a newer instance has replaced the entry, a late removal by the old one leaves the new
// registration in place.
void AppExtManager::RemoveApp(const std::string& uri, app::api::App* a) {
  std::lock_guard g(*mu_);
  auto it = apps_.find(uri);
  if (it != apps_.end() && it->second == a) apps_.erase(it);
}

base::Status AppExtManager::Offer(const base::ContextPtr& ctx, const std::string& uri, appext::ConnPtr conn) {
  auto q = GetConns(uri);
  auto [limited, cancel] = base::WithTimeout(ctx, kHandOverLimit, clock_);
  auto st = q->Send(std::move(conn), *limited);
  cancel();
  if (st) return st;
  // The caller's ctx is tested, not the limited one, to tell a cancelled caller from an expired
  // hand-over. A closed queue keeps its own error, and other failures are reported as a timeout.
  if (ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
  if (st.error().Is(base::ErrClosed())) return st;
  return base::Fail(base::ErrTimeout());
}

void AppExtManager::localAddServerConn(const std::string& uri, std::string peerID, base::ConnPtr end) {
  auto ctx = life_.first;
  // The task keeps its own reference to the pipe end, because Offer leaves the connection open on
  // failure and the end must then be closed here.
  handOvers_.Go([this, ctx, uri, peerID = std::move(peerID), end = std::move(end)] {
    if (!Offer(ctx, uri, NewTalvorineConn(end, peerID))) (void)end->Close();
  });
}

// Connects the two instances of one device. The target ID must be that of the instance the index
// names: the main ID for 0, the backup ID for 1. The near end is returned without waiting for the
// hand-over, so success does not yet mean that the other engine took its end.
base::Result<base::ConnPtr> AppExtManager::dialLocal(app::api::App& a, const DeviceID& target, const std::string& kind,
                                                     const std::string& device, const std::string& index) {
  if (index != "0" && index != "1") return base::Fail(Err("invalid device index"));
  const std::string mainID = a.TalvorineID();
  const std::string want = index == "1" ? a.TalvorineBackupID() : mainID;
  // An instance that does not exist (no backup here) answers to no ID.
  if (want.empty() || target.String() != want) {
    if (index == "1") Log().Debugln("dialLocal, mainID=", mainID, "protocolDeviceID=", target.String());
    return base::Fail(Err("id not matched"));
  }
  Log().Debugln("dialLocal net.Pipe");
  auto [mine, theirs] = nio::NetPipe();
  // The peer ID is that of the dialling side, the opposite of the target: a dial to index 0 shows
  // up there as coming from the backup, and a dial to index 1 as coming from the main instance.
  if (index == "0") {
    localAddServerConn(InstanceURL(kind, device, 0), a.TalvorineBackupID(), theirs);
  } else {
    localAddServerConn(InstanceURL(kind, device, 1), mainID, theirs);
  }
  return mine;
}

base::Result<base::ConnPtr> AppExtManager::Dial(const base::ContextPtr& ctx, const std::string& from,
                                                const DeviceID& target, const talvorine::util::URL& uri) {
  Log().Debugln("dial from=", from, "target device=", target.String(), "target uri=", uri.String());
  const std::vector<std::string> parts = splitDots(hostWithoutPort(uri.Host));
  if (parts.size() < 3) return base::Fail(Err("invalid uri"));
  if (uri.Scheme != "quil2") return base::Fail(Err("invalid scheme"));
  const std::string& kind = parts[0];
  const std::string& device = parts[1];
  const std::string& index = parts[2];
  app::api::App* a = getApp(from);
  if (!a) {
    std::string known;
    {
      std::shared_lock g(*mu_);
      for (const auto& [u, _] : apps_) known += (known.empty() ? "" : " ") + u;
    }
    Log().Debugln("invalid app", "map[" + known + "]");
    return base::Fail(Err("invalid app"));
  }
  if (device == a->DeviceId()) return dialLocal(*a, target, kind, device, index);
  // Index 1 can be reached only from the same device, through dialLocal above; toward another
  // device it is refused.
  if (index != "0") return base::Fail(Err("invalid device index"));
  // The check is copied under the lock and run outside it, so it may take its time or use the
  // manager itself.
  DialCheck check;
  {
    std::shared_lock g(*mu_);
    if (auto it = dialChecks_.find(from); it != dialChecks_.end()) check = it->second;
  }
  if (check && !check(target, device)) {
    Log().Debugln("dial refused, target not configured for device=", device, "target=", target.String());
    return base::Fail(Err("target not confirmed"));
  }

  const bool endpoint = kind == "endpoint";
  std::string token;
  // The token depends on both roles. A client instance uses the UUID of its own user; a share
  // instance dialling an endpoint needs the token held for that device, and one dialling another
  // share uses the admin token. A missing token ends the dial before a stream is opened.
  if (a->DeviceType() == app::api::DeviceType::DeviceTypeUser) {
    auto* us = a->GetUserService();
    if (!us) return base::Fail(Err("user service not ready"));
    auto u = us->GetUser("app-any");
    if (!u) {
      Log().Debugln("get local session failed, err=", u.error().Text());
      return base::Fail(u.error());
    }
    token = u->UUID;
  } else if (endpoint) {
    auto t = a->GetZidovUserToken(device);
    if (!t) {
      Log().Debugln("user not in zidov userTokens");
      return base::Fail(Err("user not in zidov userTokens"));
    }
    token = *t;
  } else {
    token = a->GetAdminUserToken();
    if (token.empty()) {
      Log().Debugln("admin user token is invalid");
      return base::Fail(Err("admin user token is invalid"));
    }
  }

  // Kinds other than "endpoint" count as a share, matching the token choice above.
  const auto type = endpoint ? app::api::DeviceType::DeviceTypeUser : app::api::DeviceType::DeviceTypeShare;
  auto* tr = a->GetTransport();
  if (!tr) return base::Fail(Err("transport not ready"));
  auto stream = tr->OpenStream(ctx, token, device, type, app::api::kAllPaths);
  if (!stream) {
    Log().Debugln("zidovTransport openstream failed, err=", stream.error().Text(),
                  "targetProtocolDeviceId=", target.String(), "deviceType=", static_cast<int>(type));
    return base::Fail(stream.error());
  }
  base::ConnPtr s = *stream;
  // The request names the dialling device and its engine ID, and must be the first thing written,
  // ahead of the engine's own bytes.
  msg::Message m = msg::PrepareMessage(a->GetVersion(), std::string(kRequestPath), "POST", token);
  m.Extra["fromQuilloraId"] = a->DeviceId();
  m.Extra["fromTalvorineId"] = a->TalvorineID();
  (void)s->SetWriteDeadline(base::RealClock().Now() + kRequestWriteLimit);
  // The write deadline keeps a stalled peer from holding the dial. On failure the stream is closed
  // here, since the caller never receives it; on success the deadline is cleared, or it would cut
  // off the engine's later writes.
  if (auto st = conn::PackConnMessage(*s, m); !st) {
    (void)s->Close();
    Log().Debugln("zidovTransport pack message failed, err=", st.error().Text());
    return base::Fail(st.error());
  }
  (void)s->SetWriteDeadline(base::TimePoint{});
  return s;
}

// Static initialisation runs once even with concurrent first callers. The shared pointer given to
// the engine has a deleter that does nothing, because the manager is a static object and must not
// be deleted through it.
AppExtManager& Mgr() {
  static AppExtManager* m = [] {
    static AppExtManager mgr;
    appext::SetMgr(std::shared_ptr<appext::Manager>(&mgr, [](appext::Manager*) {}));
    return &mgr;
  }();
  return *m;
}

void PutApp(const std::string& uri, app::api::App* a) { Mgr().PutApp(uri, a); }
void RemoveApp(const std::string& uri, app::api::App* a) { Mgr().RemoveApp(uri, a); }

}  // namespace quillora::zidov
