/*
 * Starts and stops the device service, and reports the device's state to the cloud. Start opens
 * the database and the caches, registers the message handlers, and launches the event loop and the
 * thumbnail workers; Close undoes this in an order that lets each thread finish before what it
 * uses goes away. Handlers reach the service through weak references and refuse work once it is
 * closed. DeviceRegistSave keeps the owner found in a registration, and UpdateDevice sets up a
 * peer's users before it leaves the slower work to a background task.
 */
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

// The id of -1 lies outside the positive ids DeviceRegistSave accepts for an owner, so this user
// cannot be mistaken for one. Its transfer key is the server key itself.
msg::DeviceUser SystemUser(api::App& app, std::string_view server_key) {
  msg::DeviceUser u;
  u.UserId = -1;
  u.UserToken = api::GetCloudSettings().system_user_token;
  u.TransKey = std::string(server_key);
  u.UserAddr = app.PeerAddr();
  return u;
}

// clock_ is chosen from opts_, not from the moved-from parameter, so opts_ has to stay declared
// before clock_ in the class.
deviceService::deviceService(api::App& app, ServiceOptions opts)
    : app_(app),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      deviceId_(app.DeviceId()),
      localClient_(LocalClientOptions()),
      ctx_(base::WithCancel(base::Background())) {}

deviceService::~deviceService() { (void)Close(); }

// Start is a separate step because it calls shared_from_this, which works only once a shared_ptr
// owns the object; the constructor would be too early.
std::shared_ptr<api::DeviceService> NewService(api::App& app, ServiceOptions opts) {
  auto s = std::make_shared<deviceService>(app, std::move(opts));
  s->Start();
  return s;
}

void deviceService::Start() {
  setupDB();
  // The service-wide caches: a level cache over the instance's HTTP cache
  // folder, and the HTTP cache over it.
  if (api::AppPathResolver* r = app_.GetPathResolver(); r && factories_.level_cache) {
    // Without a path resolver or a level cache factory neither cache is made here, and the HTTP
    // cache is made only over an existing level cache.
    cache_ = factories_.level_cache(r->HttpCachePath("", ""));
    if (cache_ && factories_.http_cache) httpCache_ = factories_.http_cache(cache_);
    if (cache_) (void)cache_->Refresh();
  }

  // The routers keep these handlers, so a strong reference would keep the service alive for as
  // long as they do.
  std::weak_ptr<deviceService> weak = shared_from_this();
  using Handler = base::Status (deviceService::*)(const base::ContextPtr&, const msg::Message&, const base::ConnPtr&);
  // Wraps a member function so that a message arriving after the end closes its stream and gets
  // ErrClosed. The path is kept as a bare pointer for the log, so pass string literals only.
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
  // This router hands over a header reader instead of a connection, so route does not fit; the
  // same closed check is repeated and closes the reader's original connection.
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

  // The thumbnail workers end with the application, and with the service.
  thumbCtx_ = base::WithCancel(ctx_.first);
  // Captures the cancel function and the queue, not this. The returned handle is kept so that
  // Close can take the callback off the application's signal.
  dieWatch_ = app_.DieChannel()->OnClose([cancel = thumbCtx_.second, q = thumbnailItemCh_] {
    cancel();
    q->Close();
  });
  for (int i = 0; i < opts_.thumbnail_workers; ++i) tasks_.Go([this] { processThumbnail(); });
}

// Runs until the subscription's queue is closed, by the application's end or by Close, and then
// unsubscribes.
void deviceService::eventLoop(events::SubscriptionPtr sub) {
  while (auto ev = sub->C().Receive()) {
    if (ev->type != events::RecentClick || !ev->data.is_object()) continue;
    // A missing or non-string field reads as empty text, so a malformed event does not throw and
    // end the thread.
    auto text = [&](const char* k) {
      auto it = ev->data.find(k);
      return it != ev->data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto ex = GetExplorer(text("userToken"));
    if (ex && *ex) (void)(*ex)->AddRecent(base::Background(), text("action"), text("item"));
  }
  app_.Logger().Unsubscribe(sub);
}

// Returns false and drops fn once the service is closed. Accepted work joins tasks_, which Close
// waits for, so fn may use this.
bool deviceService::Go(std::function<void()> fn) {
  if (closed_.Closed()) return false;
  tasks_.Go(std::move(fn));
  return true;
}

base::Result<base::ConnPtr> deviceService::Dial(std::string_view address, base::Duration timeout) {
  if (opts_.dial) return opts_.dial("tcp", address, timeout);
  return base::Dial("tcp", address, timeout);
}

// Only the first call does the work; later ones return Ok at once. Cancelling and closing the
// queues come first so that the threads can end, and the database goes last because tasks may use
// it until Wait returns. Calling this from the event loop or from a task would make it wait for
// itself.
base::Status deviceService::Close() {
  if (!closed_.Close()) return base::Ok();
  ctx_.second();
  thumbnailItemCh_->Close();
  if (sub_) sub_->C().Close();
  if (event_task_.joinable()) event_task_.join();
  // The set is swapped out under the lock and closed outside it, so no session is closed while
  // sessions_mu_ is held.
  std::set<std::shared_ptr<smux::Session>> sessions;
  {
    std::lock_guard lk(sessions_mu_);
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) (void)s->Close();
  tasks_.Wait();
  app_.DieChannel()->RemoveOnClose(dieWatch_);
  closeAll();
  if (kvdb_) (void)kvdb_->Close();
  return base::Ok();
}

// An owner id of zero or below, or one that matches no listed user, leaves the previous owner in
// place. With owner 9 and users 9, 4, 9, the first entry is stored.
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

// Returns Ok in every case: failures of the background part are at most logged, and after Close
// that part is not run at all. The task holds its own reference to peer, so the caller may drop
// theirs.
base::Status deviceService::UpdateDevice(api::ServerPeerPtr peer, bool notify) {
  for (const auto& u : peer->GetDeviceUsers()) (void)DeviceUserSetup(u, nullptr);
  (void)Go([this, peer, notify] {
    if (notify) {
      auto s = UpdateDeviceToServer(peer);
      Log().Warnln("updated device to server err=", s ? std::string("<nil>") : s.error().Text());
    }
    (void)removeOutdateDirs();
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
    for (const auto& [token, in] : instancesForUpdate()) {
      // The client reports its users' downloads only, and never the
      // anonymous user.
      if (client && token == anonymous) continue;
      msg::DeviceUserUpdate up;
      up.UserToken = token;
      up.UserAddr = in->deviceUser.UserAddr;
      for (const auto& [name, root] : in->roots) {
        // A client's user without a "dl" root is still reported, with no root paths.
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
  // A delivered answer is not yet a success: any status but "OK" becomes the error text.
  if (resp.Status != "OK") return base::Fail(resp.Status);
  // An empty list leaves the version setup untouched instead of clearing it.
  if (!resp.DeviceRepos.empty()) {
    api::DeviceRepoMap repos;
    for (const auto& r : resp.DeviceRepos) repos[r.UserToken] = r;
    versionSetup(peer, repos);
  }
  return base::Ok();
}

}  // namespace quillora::device
