// The engine's REST service frame: each run builds the request handler (the
// route table inside a fixed chain of layers) from the GUI settings and
// either hands it to the host, when the host serves the GUI address, or
// serves it on a listener of its own. A change of the GUI settings (other
// than the debugging switch) ends the run; the supervisor starts the next.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/conn.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/svcutil/supervisor.h"

namespace quillora::httpserver {
class Router;
}  // namespace quillora::httpserver

namespace talvorine::model {
class model;
class FolderSummaryService;
}  // namespace talvorine::model
namespace talvorine::discover {
class Manager;
}
namespace talvorine::connections {
class Service;
}
namespace talvorine::logger {
class Recorder;
}
namespace talvorine::events {
class BufferedSubscription;
}
namespace talvorine::ur {
class Service;
}

namespace talvorine::api {

namespace base = quillora::base;
namespace httpserver = quillora::httpserver;
using protocol::DeviceID;

class service;

// The service as the application holds it.
class Service : public svcutil::Service, public config::Committer {
 public:
  // Waits until the first run serves or has failed; its error.
  virtual base::Status WaitForStart() = 0;
  // The same, giving up with ctx's error when ctx ends first (the service
  // may never run when its owner stops meanwhile).
  virtual base::Status WaitForStart(const base::ContextPtr& ctx) = 0;
  // "api.service@0x..." (the name in the supervisor and the configuration).
  std::string String() const override = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// What a run hands to the host: the engine's own device, its model and
// folder summaries, and the request handler of the run.
class GuiHandler final : public appext::GuiHandler {
 public:
  DeviceID Id;
  std::shared_ptr<model::model> Model;
  std::shared_ptr<model::FolderSummaryService> Fss;

  // The last 100 local and remote change events of every folder.
  std::vector<events::Event> GetDiskEvents(const std::string& folder) override;
  appext::HttpHandler GetHttpHandle() override { return handle; }
  config::WrapperPtr GetWrapper() const;

  appext::HttpHandler handle;
  std::shared_ptr<service> srv;
};

// The parts a service reads; those a route does not need may be null.
struct Deps {
  DeviceID id;
  config::WrapperPtr cfg;
  std::string assetDir;  // no effect in this build
  std::string tlsDefaultCommonName;
  std::shared_ptr<model::model> model;
  std::shared_ptr<events::BufferedSubscription> defaultSub;  // mask 0x7ffff9ff
  std::shared_ptr<events::BufferedSubscription> diskSub;     // mask 0x600
  events::LoggerPtr evLogger;
  std::shared_ptr<discover::Manager> discoverer;
  connections::Service* connectionsService = nullptr;
  std::shared_ptr<ur::Service> urService;  // reports, previews and the uptime
  std::shared_ptr<model::FolderSummaryService> fss;
  std::shared_ptr<logger::Recorder> guiErrors;
  std::shared_ptr<logger::Recorder> systemLog;
  bool noUpgrade = false;
  locations::LocationDirs locDirs;
};

// Fills the route table: handlers by the names of the table's rows (rows
// without one answer 501 until theirs is built) and rows of their own.
struct Routes {
  std::map<std::string, std::function<void(httpserver::ResponseWriter&, httpserver::Request&)>> handlers;
  std::function<void(httpserver::Router&)> extra;  // registered after the table's rows
  // The service's own handlers fill the rows not given above; false: only
  // the handlers above (stand-ins), every other row answers 501.
  bool builtin = true;
};

struct Options {
  Routes routes;
  // The service's own listener for a GUI address the host does not serve;
  // unset, HTTPS and HTTP on the GUI address with the certificate of the
  // instance's locations.
  std::function<base::Result<base::ListenerPtr>(const config::GUIConfiguration&)> ownListener;
  base::Clock* clock = nullptr;  // the real clock when null
};

ServicePtr New(Deps deps, Options opts = {});

// "localhost", "localhost.", names ending in ".localhost" and loopback IPs,
// with or without a port.
bool addressIsLocalhost(std::string_view addr);

// 200 with the value's JSON indented by two blanks and a line feed, or 500
// {"error": ...} when it cannot be encoded.
void sendJSON(httpserver::ResponseWriter& w, const nlohmann::json& value);
// The text and a line feed, sent at once.
void flushResponse(const std::string& text, httpserver::ResponseWriter& w);

}  // namespace talvorine::api
