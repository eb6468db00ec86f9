/*
 * Builds up to two engine slots, starts an engine on demand, watches it and tears everything down
 * in a fixed order. New fills the slots through setUpSlot, and each start or restart then goes
 * through getOrCreate, which holds the slot's mutex for the whole creation. Every engine made gets
 * a watcher task that turns its exit status into the slot's next state. The stopping_ flag and the
 * slot mutexes together ensure that Stop misses no engine. The process-wide manager is keyed by
 * the slot's URL, so whatever is registered under it must be removed under the same one.
 */
#include "app/zidovservice.h"

#include "app/api/app.h"
#include "app/log.h"
#include "app/zidovclusters.h"
#include "sdkbase/message/session.qpb.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/talvorine/app.h"
#include "zidov/diskevents.h"
#include "zidov/log.h"
#include "zidov/manager.h"
#include "zidov/meta.h"
#include "zidov/settings.h"
#include "zidov/setup.h"

namespace quillora::app {

namespace tv = talvorine;

namespace {

const base::Error& errStopped() {
  static const base::Error e("zidov stopped");
  return e;
}

struct slotDirs {
  const char *home, *conf, *data;
};
// Indexed by slot number: 0 is the main instance, 1 the backup.
constexpr slotDirs kDirs[2] = {{"zidov-home", "zidov-conf", "zidov-data"},
                               {"backup-home", "backup-conf", "backup-data"}};

// The options, locations and set-up of one engine instance below root.
base::Status setUpSlot(zidovApp& s, int index, const std::string& root, const std::string& kind,
                       const std::string& device, const base::ContextPtr& ctx) {
  zidov::RuntimeOptions ro;
  // With root "/r" and index 1 the data directory is "/r/backup-data".
  ro.DataDir = root + "/" + kDirs[index].data;
  ro.WanAddr = zidov::InstanceURL(kind, device, index);
  ro.IsBackup = index == 1;
  ro.AllowNewerConfig = ro.NoDefaultFolder = index == 0;
  auto [locs, err] = tv::locations::CreateLocations(root + "/" + kDirs[index].home, root + "/" + kDirs[index].conf,
                                                    ro.DataDir);
  if (err) return base::Fail(*err);
  if (!locs) return base::Fail(base::Error("no locations"));
  for (const char* d : {kDirs[index].home, kDirs[index].data}) {
    if (auto st = zidov::ensureDir(root + "/" + d, 0700); !st) return st;
  }
  auto ev = tv::events::NewLogger();
  auto z = zidov::NewZIdov(ctx, ro, ev, *locs);
  if (!z) return base::Fail(z.error());
  // The slot is written only after every step has succeeded. A failed set-up leaves uri and
  // createFn empty, which Stop and getOrCreate take as a slot not in use.
  s.index = index;
  s.cfg = z->cfg;
  s.sID = z->id;
  s.sLogger = ev;
  s.uri = ro.WanAddr;
  s.locs = *locs;
  s.early = std::move(z->early);
  // Captures by value, so a restart long after this function returned uses the same options,
  // configuration, certificate and event hub.
  s.createFn = [ctx, ro, ev, cfg = z->cfg, cert = z->cert, l = *locs] {
    return zidov::NewTalvorineMain(ctx, ro, ev, cfg, cert, l);
  };
  return base::Ok();
}

}  // namespace

zidovService::zidovService(api::App& app, base::Clock& clock, ZidovOptions opts)
    : app_(app), clock_(clock), opts_(std::move(opts)), ctx_(base::WithCancel(base::Background())) {
  // setUpSlot may never run for the backup or may fail, so its index is set here.
  slots_[1].index = 1;
}

base::Result<std::unique_ptr<zidovService>> zidovService::New(api::App& app, const std::string& root,
                                                              base::Clock& clock, ZidovOptions opts) {
  // The manager is installed before the first engine exists.
  zidov::AppExtManager& mgr = zidov::Mgr();
  std::unique_ptr<zidovService> z(new zidovService(app, clock, std::move(opts)));
  const std::string kind = zidov::KindOf(static_cast<int>(app.DeviceType()));
  const std::string device = app.DeviceId();
  if (auto st = setUpSlot(z->slots_[0], 0, root, kind, device, z->ctx_.first); !st) {
    Log().Warnln("zidov setup failed, err=", st.error().Text());
    return base::Fail(st.error());
  }
  // Subscribed before initial can start the engine, so that its first change events are not
  // missed.
  z->diskEventSub_ = zidov::NewDiskEventSubscription(
      z->slots_[0].sLogger->Subscribe(tv::events::LocalChangeDetected | tv::events::RemoteChangeDetected), 512);
  // The first instance built serves TVGUIADDRESS when it is set.
  (void)mgr.ClaimGuiAddress(z->slots_[0].uri);
  z->initial(z->slots_[0]);
  if (app.DeviceType() == api::DeviceType::DeviceTypeShare) {
    zidovApp& b = z->slots_[1];
    if (auto st = setUpSlot(b, 1, root, kind, device, z->ctx_.first); !st) {
      // The device runs without a backup instance.
      Log().Warnln("zidov backup setup failed, err=", st.error().Text());
    } else {
      z->initial(b);
      mgr.PutApp(b.uri, &app);
    }
  }
  z->clusters_ = std::make_unique<ZidovClusters>(app, *z, clock);
  ZidovClusters* c = z->clusters_.get();
  // These lambdas hold a bare pointer. It stays valid because clusters_ is set once and lives as
  // long as the service.
  z->reload_storage = [c] { return c->Load(true, 0, 0); };
  z->reload_endpoint = [c] { return c->Load(false, 0, 0); };
  z->on_folder_missing = [c](std::string_view remote, std::string_view folder) {
    c->onLocalFolderMissing(remote, folder);
  };
  // The main engine dials another device's engine only where its
  // configuration places that engine.
  mgr.SetDialCheck(z->slots_[0].uri, [cfg = z->slots_[0].cfg](const DeviceID& target, const std::string& device) {
    // A target that the main configuration does not know is refused, whatever device is named.
    auto [d, ok] = cfg->Device(target);
    return ok && zidov::MetaNamesDevice(d.Meta, device);
  });
  mgr.PutApp(z->slots_[0].uri, &app);
  return z;
}

zidovService::~zidovService() { Stop(); }

// Starts the engine early when there are folders to sync. Otherwise, or when this start fails, the
// first getOrCreate call makes it.
void zidovService::initial(zidovApp& s) {
  const size_t folders = s.cfg->FolderList().size();
  zidov::Log().Debugln("folderLen=", folders);
  if (folders == 0) return;
  if (auto a = getOrCreate(s.index); !a) zidov::Log().Debugln("create zidovApp failed, err=", a.error().Text());
}

// Concurrent callers queue on the slot's mutex and receive the same engine. Do not call this with
// s.mu held, as the mutex is not recursive.
base::Result<std::shared_ptr<tv::app::App>> zidovService::getOrCreate(int index) {
  zidovApp& s = Slot(index);
  std::lock_guard lk(s.mu);
  // Tested before sapp, because Stop leaves sapp set and a stopped engine must not be handed out.
  if (stopping_.load()) return base::Fail(errStopped());
  if (s.sapp) return s.sapp;
  if (!s.createFn || s.shutDown) return base::Fail(errStopped());
  // With an error at second 100 and a delay of 30, calls before second 130 get the stored error;
  // from 130 on an engine is made.
  if (s.lastErr && clock_.Now() < s.retryAt) return base::Fail(*s.lastErr);
  if (opts_.before_create) opts_.before_create(s.index);
  auto made = s.createFn();
  // Only a running engine's REST handler is handed out.
  if (!made) zidov::Mgr().RemoveGuiHandler(s.uri);
  if (!made) {
    zidov::Log().Debugln("create zidovApp failed, err=", made.error().Text());
    // lastErr and retryAt stay as they are: the delay follows an engine that stopped with an
    // error, not a failed creation.
    return base::Fail(made.error());
  }
  std::shared_ptr<tv::app::App> a(std::move(*made));
  // A stop that came meanwhile ends the new engine at once.
  if (stopping_.load()) {
    (void)a->Stop(0);
    return base::Fail(errStopped());
  }
  s.sapp = a;
  s.lastErr.reset();
  // Started under s.mu, so even an engine that ends at once finds sapp set when its watcher gets
  // the lock.
  watch(s, a);
  return a;
}

// Waits until the engine stops. A stop it did not get from here is read by
// its status: 3 asks for a new engine at once, 0 for none, anything else
// (an error) for a new one at the first use after the retry delay.
void zidovService::watch(zidovApp& s, std::shared_ptr<tv::app::App> a) {
  // The task uses this and the slot by reference, which holds because Stop waits for tasks_ before
  // the members go.
  tasks_.Go([this, &s, a] {
    const int status = a->Wait();
    if (status == 1) Log().Warnln("Talvorine stopped with error:", a->Error() ? a->Error()->Text() : "");
    bool again = false;
    {
      std::lock_guard lk(s.mu);
      if (stopping_.load() || s.sapp != a) return;
      s.sapp.reset();
      zidov::Mgr().RemoveGuiHandler(s.uri);
      if (status == 3) {
        again = true;
      } else if (status == 0) {
        s.shutDown = true;
      } else {
        // Without an error from the engine, status 4 gives "engine stopped with status 4".
        s.lastErr = a->Error().value_or(base::Error("engine stopped with status " + std::to_string(status)));
        s.retryAt = clock_.Now() + zidov::GetSettings().retry_after_error;
      }
    }
    if (again) {
      // Runs after the lock is released, since getOrCreate takes s.mu itself.
      if (auto r = getOrCreate(s.index); !r) zidov::Log().Debugln("restart zidovApp failed, err=", r.error().Text());
    }
  });
}

void zidovService::Stop() {
  std::call_once(stopOnce_, [this] {
    // Set before the slot locks are taken: a creation under way either sees the flag and stops its
    // engine, or has stored it in sapp for the loop below to find.
    stopping_.store(true);
    // No load starts any more; one under way ends first.
    if (clusters_) clusters_->Close();
    zidov::AppExtManager& mgr = zidov::Mgr();
    // Engines are collected first and stopped without s.mu, which their watchers need once Wait
    // returns.
    std::vector<std::shared_ptr<tv::app::App>> running;
    for (auto& s : slots_) {
      std::lock_guard lk(s.mu);  // waits for a creation under way
      if (s.sapp) running.push_back(s.sapp);
    }
    {
      base::TaskGroup stops;
      for (auto& a : running) stops.Go([a] { (void)a->Stop(0); });
      stops.Wait();
    }
    for (auto& s : slots_) {
      if (s.uri.empty()) continue;
      mgr.SetDialCheck(s.uri, nullptr);
      mgr.RemoveApp(s.uri, &app_);
      mgr.RemoveGuiHandler(s.uri);
    }
    // The watchers finish once their engines have stopped. Only then are the context and the early
    // services, which the engines may still use, released.
    tasks_.Wait();
    diskEventSub_.reset();
    ctx_.second();
    for (auto& s : slots_) s.early.reset();
  });
}

std::string zidovService::TalvorineID() { return slots_[0].sID.String(); }
std::string zidovService::TalvorineBackupID() { return slots_[1].sID.String(); }

// Asks the manager rather than the slot, so it starts no engine and returns the manager's error
// when it has no handler.
base::Result<api::HttpHandler> zidovService::GetTalvorineHandler() {
  auto rec = zidov::Mgr().GetGuiHandler(slots_[0].uri);
  if (!rec) return base::Fail(rec.error());
  return api::HttpHandler((*rec)->GetHttpHandle());
}

void zidovService::putRequestDevice(std::string_view device_id, std::string token) {
  std::lock_guard lk(mu_);
  deviceToUserToken_[std::string(device_id)] = std::move(token);
}

std::optional<std::string> zidovService::GetZidovUserToken(std::string_view device_id) {
  std::lock_guard lk(mu_);
  auto it = deviceToUserToken_.find(device_id);
  if (it == deviceToUserToken_.end()) return std::nullopt;
  return it->second;
}

bool zidovService::ReloadInited() {
  std::lock_guard lk(mu_);
  return isReloadInited_;
}

// One flag serves both roles: after either load succeeds, later calls do nothing. A failed load
// leaves it unset, so the next call tries again.
void zidovService::ReloadFirst(bool storage) {
  if (ReloadInited()) return;
  const auto& load = storage ? reload_storage : reload_endpoint;
  if (!load) return;
  // Runs without mu_, so token lookups are not held up by a slow load.
  auto st = load();
  if (st) {
    std::lock_guard lk(mu_);
    isReloadInited_ = true;
  }
  Log().Warnln(storage ? "zidov reload storage err=" : "zidov reload endpoint err=",
               st ? std::string("<nil>") : st.error().Text());
  if (st && clusters_) clusters_->FirstLoadDone();
}

}  // namespace quillora::app
