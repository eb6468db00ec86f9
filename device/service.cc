#include "device/service.h"

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "device/errors.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "sdkbase/message/request.h"
#include "auto_close_db/kvdb.h"
#include "utils/rootcerts.h"

namespace quillora::device {

namespace {

std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

httpclient::Options LocalClientOptions() {
  httpclient::Options o;
  o.cookies = std::make_shared<httpclient::CookieJar>();
  o.roots = utils::RootCertPool();
  o.no_proxy = true;
  o.follow_redirects = true;
  // What the cloud may have replayed: web addresses only, redirects too.
  o.protocols = "http,https";
  return o;
}

}  // namespace

msg::DeviceUser SystemUser(api::App& app, std::string_view server_key) {
  msg::DeviceUser u;
  u.UserId = -1;
  u.UserToken = api::GetCloudSettings().system_user_token;
  u.TransKey = std::string(server_key);
  u.UserAddr = app.PeerAddr();
  return u;
}

deviceService::deviceService(api::App& app, ServiceOptions opts)
    : app_(app),
      opts_(std::move(opts)),
      deviceId_(app.DeviceId()),
      localClient_(LocalClientOptions()),
      ctx_(base::WithCancel(base::Background())) {}

deviceService::~deviceService() { (void)Close(); }

std::shared_ptr<api::DeviceService> NewService(api::App& app, ServiceOptions opts) {
  auto s = std::make_shared<deviceService>(app, std::move(opts));
  s->Start();
  return s;
}

void deviceService::Start() {
  std::weak_ptr<deviceService> weak = shared_from_this();
  using Handler = base::Status (deviceService::*)(const base::ContextPtr&, const msg::Message&, const base::ConnPtr&);
  auto route = [weak](const char* path, Handler h) {
    return [weak, path, h](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s,
                           const msgrouter::Params&) -> base::Status {
      auto self = weak.lock();
      if (!self || self->closed_.Closed()) {
        (void)s->Close();
        return base::Fail(base::ErrClosed());
      }
      auto st = ((*self).*h)(ctx, m, s);
      if (!st) Log().Debugln("err=", st.error().Text(), "path=", path);
      return st;
    };
  };
  msgrouter::MuxRouter& pr = app_.GetPeerRouter();
  pr.Handle("PUT", "/device/usersession", route("/device/usersession", &deviceService::deviceNewUserSession));
  pr.Handle("PUT", "/device/discovered", route("/device/discovered", &deviceService::deviceDiscovered));
  pr.Handle("PUT", "/device/user-discovered", route("/device/user-discovered", &deviceService::deviceUserDiscovered));
  pr.Handle("PUT", "/device/user-message", route("/device/user-message", &deviceService::deviceUserMessage));
  pr.Handle("PUT", "/device/upload-signal", route("/device/upload-signal", &deviceService::deviceUploadSignal));
  pr.Handle("PUT", "/device/http-request", route("/device/http-request", &deviceService::deviceHttpRequest));
  app_.GetMsgRouter().Handle(
      "POST", "/device/checkAddr",
      [weak](const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r,
             const msgrouter::Params&) -> base::Status {
        auto self = weak.lock();
        if (!self || self->closed_.Closed()) {
          (void)r.OrigConn()->Close();
          return base::Fail(base::ErrClosed());
        }
        auto st = self->deviceCheckAddr(ctx, m, r);
        if (!st) Log().Debugln("err=", st.error().Text(), "path=", "/device/checkAddr");
        return st;
      });

  sub_ = app_.Logger().Subscribe(events::RecentClick);
  // The application's end ends the loop: the subscription's queue closes.
  auto sub = sub_;
  app_.DieChannel()->OnClose([sub] { sub->C().Close(); });
  event_task_ = std::thread([this, sub] { eventLoop(sub); });
}

void deviceService::eventLoop(events::SubscriptionPtr sub) {
  while (auto ev = sub->C().Receive()) {
    if (ev->type != events::RecentClick || !ev->data.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = ev->data.find(k);
      return it != ev->data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto ex = GetExplorer(text("userToken"));
    if (ex && *ex) (void)(*ex)->AddRecent(base::Background(), text("action"), text("item"));
  }
  app_.Logger().Unsubscribe(sub);
}

bool deviceService::Go(std::function<void()> fn) {
  if (closed_.Closed()) return false;
  tasks_.Go(std::move(fn));
  return true;
}

base::Result<base::ConnPtr> deviceService::Dial(std::string_view address, base::Duration timeout) {
  if (opts_.dial) return opts_.dial("tcp", address, timeout);
  return base::Dial("tcp", address, timeout);
}

base::Status deviceService::Close() {
  if (!closed_.Close()) return base::Ok();
  if (hooks_.close_search_roots) hooks_.close_search_roots();
  ctx_.second();
  if (sub_) sub_->C().Close();
  if (event_task_.joinable()) event_task_.join();
  std::set<std::shared_ptr<smux::Session>> sessions;
  {
    std::lock_guard lk(sessions_mu_);
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) (void)s->Close();
  tasks_.Wait();
  return base::Ok();
}

void deviceService::DeviceRegistSave(const msg::DeviceRegistResponse& resp) {
  if (resp.OwnerUserId <= 0) return;
  for (const auto& u : resp.DeviceUsers) {
    if (u.UserId == static_cast<int32_t>(resp.OwnerUserId)) {
      sync::WriteLock lk(mu_);
      ownerUser_ = u;
      return;
    }
  }
}

int64_t deviceService::GetOwnerRootUpdated() {
  sync::ReadLock lk(mu_);
  return ownerRootUpdated_;
}

std::string deviceService::GetOwnerUserToken() {
  sync::ReadLock lk(mu_);
  return ownerUser_.UserToken;
}

base::Status deviceService::UpdateDevice(api::ServerPeerPtr peer, bool notify) {
  for (const auto& u : peer->GetDeviceUsers()) (void)DeviceUserSetup(u, nullptr);
  (void)Go([this, peer, notify] {
    if (notify) {
      auto s = UpdateDeviceToServer(peer);
      Log().Warnln("updated device to server err=", s ? std::string("<nil>") : s.error().Text());
    }
    if (hooks_.remove_outdated_search_dirs) hooks_.remove_outdated_search_dirs();
    if (auto s = app_.SambaReload(); !s) Log().Warnln("sambaReload err=", s.error().Text());
  });
  return base::Ok();
}

base::Status deviceService::UpdateDeviceToServer(const api::ServerPeerPtr& peer) {
  msg::DeviceUpdateRequest req;
  req.DeviceId = deviceId_;
  req.DeviceType = app_.DeviceType();
  bool client = req.DeviceType == api::DeviceType::DeviceTypeUser;
  std::string anonymous = api::GetCloudSettings().anonymous_token;
  {
    // The instances come from their own part, under its own guard.
    std::vector<UserInstanceInfo> instances = hooks_.instances ? hooks_.instances() : std::vector<UserInstanceInfo>{};
    for (const auto& in : instances) {
      // The client reports its users' downloads only, and never the
      // anonymous user.
      if (client && in.user_token == anonymous) continue;
      msg::DeviceUserUpdate up;
      up.UserToken = in.user_token;
      up.UserAddr = in.user.UserAddr;
      for (const auto& [name, root] : in.roots) {
        if (client && name != "dl") continue;
        up.RootPaths[name] = sdkbase::protowire::Box<msg::DeviceRoot>(root);
      }
      req.UserUpdate.push_back(std::move(up));
    }
  }
  if (hooks_.calc_disk_usage) {
    auto [total, used] = hooks_.calc_disk_usage();
    req.DiskTotal = total;
    req.DiskUsed = used;
  }
  req.LiveOtherDevice = app_.GetStaticInfo().OtherDevice();
  msg::Message m = msg::PrepareMessage(std::string(api::kVersion), "/device/update", "POST", "");
  msg::DeviceUpdateResponse resp;
  if (auto s = app_.TlsRequest(m, req, &resp); !s) return s;
  if (resp.Status != "OK") return base::Fail(resp.Status);
  if (!resp.DeviceRepos.empty()) {
    api::DeviceRepoMap repos;
    for (const auto& r : resp.DeviceRepos) repos[r.UserToken] = r;
    // The version set-up of the device users keeps them in the session.
    peer->UpdateUserRepos(repos);
  }
  return base::Ok();
}

// --- slots of the device users, search roots and network facts

#define SLOT_OR(expr, otherwise) \
  do {                           \
    if (hooks_.slots) return hooks_.slots->expr; \
    otherwise;                   \
  } while (0)

void deviceService::AnonymousSetup() { SLOT_OR(AnonymousSetup(), return ); }
base::Status deviceService::AppUserResetup(std::string_view t) { SLOT_OR(AppUserResetup(t), return NotSupported()); }
base::Status deviceService::AppUserSetup(const msg::DeviceUser& u) { SLOT_OR(AppUserSetup(u), return NotSupported()); }
std::shared_ptr<api::FileSyncClient> deviceService::CreateFileSync() { SLOT_OR(CreateFileSync(), return nullptr); }
base::Result<std::unique_ptr<auto_close_db::KVDB>> deviceService::CreateKVDB() {
  SLOT_OR(CreateKVDB(), return NotSupported());
}
base::Status deviceService::DeviceUserSetup(const msg::DeviceUser& u, const msg::DeviceRepo* r) {
  SLOT_OR(DeviceUserSetup(u, r), return NotSupported());
}
std::shared_ptr<api::Cache> deviceService::GetCache(std::string_view t) { SLOT_OR(GetCache(t), return nullptr); }
base::Result<msg::DeviceUser> deviceService::GetDeviceUser(std::string_view t) {
  SLOT_OR(GetDeviceUser(t), return NotSupported());
}
base::Result<api::FileExplorerPtr> deviceService::GetExplorer(std::string_view t) {
  SLOT_OR(GetExplorer(t), return NotSupported());
}
base::Result<api::HttpHandler> deviceService::GetFileRouter(std::string_view t) {
  SLOT_OR(GetFileRouter(t), return NotSupported());
}
std::shared_ptr<api::HttpCache> deviceService::GetHttpCache(std::string_view t) {
  SLOT_OR(GetHttpCache(t), return nullptr);
}
base::Result<api::UserVirtualDevicePtr> deviceService::GetLocalDevice(std::string_view t) {
  SLOT_OR(GetLocalDevice(t), return NotSupported());
}
base::Status deviceService::GetLocalNetInfo(msg::NetInfo& info) { SLOT_OR(GetLocalNetInfo(info), return NotSupported()); }
base::Result<std::shared_ptr<netfs::NetFileSystem>> deviceService::GetNetFileSystem(std::string_view t) {
  SLOT_OR(GetNetFileSystem(t), return NotSupported());
}
base::Result<api::UserVirtualDevicePtr> deviceService::GetVersionDevice(std::string_view t) {
  SLOT_OR(GetVersionDevice(t), return NotSupported());
}
base::Result<api::HttpHandler> deviceService::GetWebDavRouter(std::string_view t) {
  SLOT_OR(GetWebDavRouter(t), return NotSupported());
}
api::IconStatMap deviceService::IconStats(std::string_view t, std::string_view root) {
  SLOT_OR(IconStats(t, root), return {});
}
void deviceService::IndexAll() { SLOT_OR(IndexAll(), return ); }
base::Status deviceService::MirrorPathResponse(const base::ContextPtr& ctx, const msg::MirrorPathRequest& req,
                                               std::string_view t, base::ConnPtr stream) {
  SLOT_OR(MirrorPathResponse(ctx, req, t, std::move(stream)), return NotSupported());
}
base::Status deviceService::NetworkDiscovery() { SLOT_OR(NetworkDiscovery(), return NotSupported()); }
void deviceService::RefreshNetInfo() { SLOT_OR(RefreshNetInfo(), return ); }
void deviceService::SetExternalIpv4(std::string_view host) { SLOT_OR(SetExternalIpv4(host), return ); }
base::Result<std::string> deviceService::VerifyDeviceToken(std::string_view t) {
  SLOT_OR(VerifyDeviceToken(t), return NotSupported());
}
base::Status deviceService::VersionBackup() { SLOT_OR(VersionBackup(), return NotSupported()); }

#undef SLOT_OR

}  // namespace quillora::device
