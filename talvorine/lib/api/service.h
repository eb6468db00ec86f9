// The REST service record as the frame and the route files share it: its
// runs, its stop requests, its event subscriptions per mask and the
// registration of each family of routes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/httpserver/router.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::logger {
class Logger;
}

namespace talvorine::api {

// The package's log facility "api".
logger::Logger& Log();

using HandlerFunc = httpserver::HandlerFunc;

// What ends a run, in the order it arrived.
namespace apimsg {
struct configChangedMsg {
  std::shared_ptr<base::StopSignal> taken;
};
struct serveErrMsg {
  uint64_t run;
  base::Error err;
};
struct fatalMsg {
  base::Error err;
};
using runMsg = std::variant<configChangedMsg, serveErrMsg, fatalMsg>;
}  // namespace apimsg

// The body of GET /rest/config, kept between changes of the configuration.
// The service is a committer of the wrapper, and the wrapper verifies every
// change with each committer under its lock before it installs the change:
// the mark made there makes a kept body stale before anyone can read the
// new configuration. Without the service subscribed nothing marks a change,
// so nothing is kept then.
class configBodyCache {
 public:
  // A change may follow: what is kept is stale.
  void Changed();
  // Whether the service is subscribed now; either way, what is kept goes.
  void SetLive(bool live);
  // The body of the current configuration: the kept one, or make()'s
  // (kept when no change was marked while it ran).
  std::shared_ptr<const std::string> Get(const std::function<std::string()>& make);

 private:
  std::mutex mu_;
  uint64_t gen_ = 0;                         // guarded by mu_
  bool live_ = false;                        // guarded by mu_
  uint64_t keptGen_ = 0;                     // guarded by mu_
  std::shared_ptr<const std::string> kept_;  // made at keptGen_; guarded by mu_
};

// Every event kind but the local and remote change events, and those two.
inline constexpr events::EventType kDefaultEventMask =
    events::AllEvents & ~(events::LocalChangeDetected | events::RemoteChangeDetected);
inline constexpr events::EventType kDiskEventMask = events::LocalChangeDetected | events::RemoteChangeDetected;

class service final : public Service, public std::enable_shared_from_this<service> {
 public:
  service(Deps d, Options o);

  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override;
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    configBody_->Changed();
    return base::Ok();
  }
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;
  base::Status WaitForStart(const base::ContextPtr& ctx) override;
  base::Status WaitForStart() override;

  // A stop request of the restart, reset, shutdown and upgrade routes; one
  // already pending makes this one dropped.
  void RequestExit(base::Error fatal);
  std::string ListenerAddr();

  const Deps& deps() const { return d_; }
  base::Clock& clock() const { return clock_; }
  // The chain of a run; own: served on the service's own listener.
  HandlerFunc buildChain(const config::GUIConfiguration& gui, bool own = false);

  // The buffered subscription of a mask, made (1000 events) on first use
  // and kept as long as the service.
  std::shared_ptr<events::BufferedSubscription> getEventSub(events::EventType mask);

  // Runs fn on a task of the service's, joined when the service goes.
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

 private:
  HandlerFunc named(const std::string& name, const std::map<std::string, HandlerFunc>& builtin);

  Deps d_;
  Options opts_;
  base::Clock& clock_;
  std::shared_ptr<configBodyCache> configBody_ = std::make_shared<configBodyCache>();
  std::shared_ptr<base::Queue<apimsg::runMsg>> mailbox_ = std::make_shared<base::Queue<apimsg::runMsg>>(64);
  base::StopSignal started_;

  std::mutex mu_;
  std::optional<base::Error> startupErr_;  // guarded by mu_
  std::string listenerAddr_;               // guarded by mu_
  bool exitPending_ = false;               // guarded by mu_
  base::ContextPtr runCtx_;                // the active run's; null between runs; guarded by mu_
  uint64_t runs_ = 0;                      // guarded by mu_

  std::mutex eventSubsMut_;
  std::map<events::EventType, std::shared_ptr<events::BufferedSubscription>> eventSubs_;  // guarded by eventSubsMut_

  base::TaskGroup tasks_;  // last: joined first
};

// The handlers of the system, event and service routes, by the names of the
// route table's rows.
void addSystemRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& into);

// The handlers of the database and folder routes (none without a model).
void addDBRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& into);
// The handlers of the statistics, status, browse and QR routes.
void addReportRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& into);
// The facility switches, the profiles and the support bundle.
void addDebugRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& into);
// The release check and upgrade.
void addUpgradeRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& into);

// The configuration with the GUI's API key, user and password and every
// folder's encryption passwords reading "REDACTED" (empty ones stay empty).
config::Configuration getRedactedConfig(const config::WrapperPtr& cfg);
// One member of a support bundle.
struct bundleEntry {
  std::string name;
  std::string data;
};
// The entries, in order, as a ZIP archive (Deflate).
base::Result<std::string> writeZip(const std::vector<bundleEntry>& entries);

// The entries [first, second) of a page (pages count from 1); none when
// the page starts at or past the end.
std::optional<std::pair<size_t, size_t>> pageWindow(size_t size, int page, int perpage);
// Registers the configuration routes, in their order, on the router; the
// whole configuration's body is kept in `body` when one is given.
void registerConfigRoutes(httpserver::Router& router, const DeviceID& id, const config::WrapperPtr& cfg,
                          std::shared_ptr<configBodyCache> body = nullptr);

// "2006-01-02T15:04:05[.999999999](Z|+07:00)"; times past what the clock
// holds are its ends.
std::optional<base::TimePoint> parseRFC3339(std::string_view s);

// The mask of an "events" parameter: the default mask when empty, else the
// kinds named in its comma-separated list (unknown names add nothing).
events::EventType getEventMask(std::string_view text);

// A JSON text (as the foundation's writer makes it) indented by two blanks
// per level, keys in their order and escapes kept.
std::string indentJSON(std::string_view compact);
// The answer's text of a compact JSON text: indented, with a line feed.
std::string jsonAnswer(std::string_view compact);
// 200 with a text jsonAnswer made.
void sendJSONAnswer(httpserver::ResponseWriter& w, std::string_view answer);
// 200 with the JSON text indented and a line feed.
void sendJSONText(httpserver::ResponseWriter& w, std::string_view compact);

}  // namespace talvorine::api
