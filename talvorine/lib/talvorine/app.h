// One running engine instance: its supervisor tree with the database, the
// model, discovery, the connection service, failure reporting, the optional
// audit and verbose services and the REST server. The host prepares the
// configuration, the database backend, the event hub (and serves the last
// two), the locations and the certificate, then calls New, Start and later
// Stop; several instances run side by side in one process.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/talvorine/utils.h"

namespace talvorine::model {
class model;
}
namespace talvorine::db {
class Lowlevel;
}
namespace talvorine::svcutil {
class Service;
}

namespace talvorine::app {

struct Options {
  std::string AssetDir;                        // web assets for the REST server (none in this build)
  std::shared_ptr<base::Writer> AuditWriter;   // every event as a JSON line, when set
  int DeadlockTimeoutS = 0;                    // > 0: the model's deadlock detector with this limit
  bool NoUpgrade = false;
  std::string ProfilerAddr;                    // "host:port" of a server of CPU and heap profiles, when set
  bool ResetDeltaIdxs = false;                 // drop index IDs: full indexes are exchanged
  bool Verbose = false;                        // the verbose event service
  base::Duration DBRecheckInterval{};          // used when > 0
  base::Duration DBIndirectGCInterval{};       // used when > 0
  // The REST service's clock (long-poll time-outs, sessions, profile
  // waits, the event buffers it reads); the real clock when null.
  base::Clock* APIClock = nullptr;
};

// Prints a service tree, one line per node: two blanks per level, then
// " + " for a node that runs a supervisor of its own or " - " for a leaf,
// and the node's name; a node that reports an error gets a second line
// "   -> <error>" at its level. Children follow their parent, sorted by
// name (byte order), and nested supervisors are printed all the way down.
void PrintServiceTree(std::ostream& out, svcutil::Service& root);

class App {
 public:
  // Makes the database handle over the backend (its error is returned);
  // nothing runs yet. Wait on an App that never started returns 0.
  static base::Result<std::unique_ptr<App>> New(config::WrapperPtr cfg, db::backend::BackendPtr backend,
                                                events::LoggerPtr evLogger, locations::LocationDirs locDirs,
                                                tlsconn::CertificatePtr cert, Options opts = {});
  // Stops a started instance that was not stopped (status 0) and joins it.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the start-up sequence with the services already supervised; on a
  // failure the instance is stopped with status 1 and the error returned.
  base::Status Start();
  // The exit status, once the instance has stopped completely.
  int Wait();
  // The error the instance stopped with; none while it runs.
  std::optional<base::Error> Error();
  // Stops the instance; the first call's status wins. Waits until stopped.
  int Stop(int status);

  // The own device ID (known once started).
  protocol::DeviceID MyID() const;
  std::shared_ptr<model::model> Model() const;
  std::shared_ptr<db::Lowlevel> DB() const;
  // The service tree from "main" down, as PrintServiceTree above prints it.
  void PrintServiceTree(std::ostream& out) const;

 private:
  struct impl;
  explicit App(std::unique_ptr<impl> i);
  int stopWithErr(int status, std::optional<base::Error> err);
  base::Status startup();
  void wait();

  std::unique_ptr<impl> m_;
};

}  // namespace talvorine::app
