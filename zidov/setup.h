// Making one engine instance for a hosting application instance: its
// directories, certificate and configuration (a configuration that cannot
// be read for what it holds is set aside with the instance's data and
// started afresh), the host's settings forced into that configuration, and
// the engine application made and started over its database.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/talvorine/app.h"

namespace talvorine::svcutil {
class Supervisor;
class Service;
}  // namespace talvorine::svcutil

namespace quillora::zidov {

namespace tv = talvorine;
using talvorine::protocol::DeviceID;

struct RuntimeOptions {
  // Carried along; the engine gets the fixed set of NewTalvorineMain.
  tv::app::Options Options;
  std::string DataDir;
  // The instance URL, "quil2://KIND.DEVICE.INDEX".
  std::string WanAddr;
  bool AllowNewerConfig = false;
  bool NoDefaultFolder = false;
  bool Verbose = false;
  bool IsBackup = false;
};

// The "early" services of an instance, its event hub and its configuration
// wrapper, served by a supervisor of their own until the context they were
// given ends or this is destroyed (which joins them).
class EarlyServices {
 public:
  explicit EarlyServices(const base::ContextPtr& parent);
  ~EarlyServices();
  EarlyServices(const EarlyServices&) = delete;
  EarlyServices& operator=(const EarlyServices&) = delete;
  void Add(std::shared_ptr<tv::svcutil::Service> s);

 private:
  std::shared_ptr<tv::svcutil::Supervisor> sup_;
  base::CancelFunc cancel_;
  std::thread serving_;
};

// What NewZIdov prepared for an instance.
struct ZIdov {
  tv::config::WrapperPtr cfg;
  tlsconn::CertificatePtr cert;
  DeviceID id;  // the digest of the certificate
  std::unique_ptr<EarlyServices> early;
};

// Prepares an instance: ensureDir of the configuration directory (0700),
// the certificate, the configuration (the main instance accepts a newer
// file; the backup refuses one and fails), then setupConfig. A
// configuration file that reads but does not load (empty, not XML, not
// ours) is renamed to "<file>.broken-<UTC time>" and the data directory
// likewise before a fresh start; any other failure fails and changes
// nothing on disk.
base::Result<ZIdov> NewZIdov(const base::ContextPtr& ctx, const RuntimeOptions& ro, tv::events::LoggerPtr evLogger,
                             const tv::locations::LocationDirs& locs, base::Clock& clock = base::RealClock());

// Forces the host's settings: no local announcements, relays, port mapping,
// browser start or crash reports; the one announce server; no report or
// release URLs; the instance URL as the only listen address and, with the
// port 65431, as the GUI address; the GUI's insecure switches and
// debugging off; an API key when TVGUIADDRESS is set; every device and
// folder paused (the backup also gains its own device as "LocalBackup").
// The change is not waited for.
base::Status setupConfig(const RuntimeOptions& ro, tv::config::Wrapper& cfg, const DeviceID& myID);

// The engine's options: the fixed set, with TVDEADLOCKTIMEOUT,
// TVRECHECKDBEVERY and TVGCINDIRECTEVERY from env.
tv::app::Options engineOptions(const RuntimeOptions& ro, const std::function<const char*(const char*)>& env);

// Opens the database, makes and starts the engine application. The
// database is closed again when the application cannot be made or started.
base::Result<std::unique_ptr<tv::app::App>> NewTalvorineMain(const base::ContextPtr& ctx, const RuntimeOptions& ro,
                                                             tv::events::LoggerPtr evLogger, tv::config::WrapperPtr cfg,
                                                             tlsconn::CertificatePtr cert,
                                                             const tv::locations::LocationDirs& locs);

// Removes old leftovers (panic and audit logs, old indexes, archived
// configurations, support bundles, sorter files) from the configuration
// directory.
void cleanConfigDirectory(const tv::locations::LocationDirs& locs, base::Clock& clock = base::RealClock());

// Makes the directory (and its parents) with mode and sets the mode of an
// existing one.
base::Status ensureDir(const std::string& path, uint32_t mode);

}  // namespace quillora::zidov
