// The engine's glue to the supervisor tree: fatal errors with exit
// statuses, errors that ask not to be restarted, services made of functions,
// and the supervisor specifications with their logging event hooks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/svcutil/supervisor.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::svcutil {

// How an engine instance ended, for its owner.
enum class ExitStatus : int {
  Success = 0,        // stop requested
  Error = 1,          // a failure, or a stop whose error is not fatal
  Restart = 3,        // restart requested (also after a database reset)
  UpgradeRestart = 4, // exit after an upgrade
};
inline int AsInt(ExitStatus s) { return static_cast<int>(s); }

// The detail of a fatal error: the cause and the exit status. An error with
// this detail stops the whole supervisor tree; its text is the cause's.
struct FatalErr {
  base::Error Err;
  ExitStatus Status;
};
// An error that is the FatalErr {err, status}.
base::Error NewFatalErr(const base::Error& err, ExitStatus status);
// The FatalErr already in err's chain, or a new one with `status`.
base::Error AsFatalErr(const base::Error& err, ExitStatus status);
// The fatal detail in err's chain, or nullptr.
inline const FatalErr* FindFatalErr(const base::Error& err) { return err.As<FatalErr>(); }
// The owner's reading of a stopped engine: the fatal error's status, else 1.
ExitStatus ExitStatusOf(const base::Error& err);

// The do-not-restart signal itself when err is empty, else err marked so
// the supervisor does not restart the service (text and cause unchanged).
base::Error NoRestartErr(std::optional<base::Error> err = std::nullopt);

// A service that remembers the error of its last finished run.
class ServiceWithError : public Service {
 public:
  // The error of the last finished run; none while running.
  virtual std::optional<base::Error> Error() = 0;
};
using ServeFunc = std::function<base::Status(const base::ContextPtr&)>;
// "Service@0x... created by <creator>".
std::shared_ptr<ServiceWithError> AsService(ServeFunc fn, std::string creator);

// Runs fn once when the supervisor stops (its services' context ends).
void OnSupervisorDone(Supervisor& sup, std::function<void()> fn);

// Specifications whose event hook logs every event at debug level, or as
// infoEventHook does (info once per distinct failure, debug after).
Spec SpecWithDebugLogger(logger::LoggerPtr l);
Spec SpecWithInfoLogger(logger::LoggerPtr l);

}  // namespace talvorine::svcutil
