// The two managers behind New.
#pragma once

#include <signal.h>

#include <memory>

#include "platform/service/service.h"

namespace quillora::platform::service::internal {

base::Result<std::unique_ptr<Service>> NewSystemd(Program* program, Config config, ManagerOptions opts);
base::Result<std::unique_ptr<Service>> NewKeeper(Program* program, Config config, ManagerOptions opts);
// SIGTERM, SIGINT and SIGHUP.
sigset_t StopSignals();
// Start, wait for SIGTERM, SIGINT or SIGHUP, Stop.
base::Status RunProgram(Program& p);

}  // namespace quillora::platform::service::internal
