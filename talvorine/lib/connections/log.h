// The connection service's log facility, shared by the service, the
// transports and the limiter.
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::connections {

// "connections", "Connection handling".
logger::Logger& Log();
// The same facility as a shared logger (the supervisors hold it).
logger::LoggerPtr LogPtr();

}  // namespace talvorine::connections
