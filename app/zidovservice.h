// The sync engines an application instance hosts: the main engine instance,
// and in the storage role a backup instance, each in a slot with its
// configuration, identity and event hub, registered with the process's
// engine manager under its instance URL. An engine is made when its slot is
// first needed (at once when its configuration has folders), stopped when
// the instance closes, and made again after it stopped by itself on a
// restart request or, not before a delay, after an error.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/explorer.h"
#include "app/zidovoptions.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::app {
class App;
}
namespace talvorine::config {
class Wrapper;
using WrapperPtr = std::shared_ptr<Wrapper>;
}  // namespace talvorine::config
namespace talvorine::events {
class Logger;
using LoggerPtr = std::shared_ptr<Logger>;
}  // namespace talvorine::events
namespace quillora::zidov {
class DiskEventSubscription;
class EarlyServices;
}  // namespace quillora::zidov

namespace quillora::app {

namespace api {
class App;
}

// One engine instance of the application instance.
struct zidovApp {
  int index = 0;
  talvorine::config::WrapperPtr cfg;
  talvorine::protocol::DeviceID sID;  // all zero: slot not in use
  talvorine::events::LoggerPtr sLogger;
  std::string uri;
  std::optional<talvorine::locations::LocationDirs> locs;
  // Makes and starts the engine; kept for the restarts.
  std::function<base::Result<std::unique_ptr<talvorine::app::App>>()> createFn;
  std::unique_ptr<zidov::EarlyServices> early;

  std::mutex mu;  // serialises creation; guards the fields below
  std::shared_ptr<talvorine::app::App> sapp;
  bool shutDown = false;              // stopped itself with status 0: never made again
  base::TimePoint retryAt{};          // after an error: not made again before this
  std::optional<base::Error> lastErr;  // that error
};

class ZidovClusters;

class zidovService {
 public:
  // zidovInit's work: sets up the main instance (and in the storage role
  // the backup instance) below root, makes an engine whose configuration
  // has folders, and registers the instance URLs with the engine manager.
  // Fails when the main instance cannot be set up.
  static base::Result<std::unique_ptr<zidovService>> New(api::App& app, const std::string& root, base::Clock& clock,
                                                         ZidovOptions opts);
  // zidovStop.
  ~zidovService();
  zidovService(const zidovService&) = delete;
  zidovService& operator=(const zidovService&) = delete;

  // Stops both engines in parallel (status 0) and unregisters them; from
  // then on no engine is made ("zidov stopped"). Twice is harmless.
  void Stop();

  // The running engine of slot 0 (main) or 1 (backup), made when there is
  // none: a creation under way is waited for; a failure is returned and
  // tried again at the next call.
  base::Result<std::shared_ptr<talvorine::app::App>> getOrCreate(int slot);
  zidovApp& Slot(int slot) { return slots_[slot == 1 ? 1 : 0]; }
  bool Stopping() const { return stopping_.load(); }

  std::string TalvorineID();
  std::string TalvorineBackupID();
  base::Result<api::HttpHandler> GetTalvorineHandler();
  void putRequestDevice(std::string_view device_id, std::string token);
  std::optional<std::string> GetZidovUserToken(std::string_view device_id);
  zidov::DiskEventSubscription* DiskEvents() { return diskEventSub_.get(); }

  // The first full cluster load of the role, run on each served cloud
  // session until one succeeds; the loads themselves are set by the
  // cluster service (unset: nothing is loaded).
  void ReloadFirst(bool storage);
  bool ReloadInited();
  std::function<base::Status()> reload_storage, reload_endpoint;
  // A peer offers a folder the main engine lacks (unset: dropped).
  std::function<void(std::string_view remote_id, std::string_view folder_id)> on_folder_missing;
  // The cloud's clusters as the engines' configuration, the reload gate and
  // the peer route; set by New.
  ZidovClusters* Clusters() { return clusters_.get(); }

 private:
  zidovService(api::App& app, base::Clock& clock, ZidovOptions opts);
  void initial(zidovApp& s);
  void watch(zidovApp& s, std::shared_ptr<talvorine::app::App> a);

  api::App& app_;
  base::Clock& clock_;
  const ZidovOptions opts_;
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  zidovApp slots_[2];
  std::atomic<bool> stopping_{false};
  std::once_flag stopOnce_;

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> deviceToUserToken_;  // guarded by mu_
  bool isReloadInited_ = false;                                        // guarded by mu_

  std::unique_ptr<zidov::DiskEventSubscription> diskEventSub_;
  std::unique_ptr<ZidovClusters> clusters_;
  base::TaskGroup tasks_;  // the engines' watchers
};

}  // namespace quillora::app
