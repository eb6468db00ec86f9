// The database layer's logger facility, "db".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::db {

logger::Logger& Log();
// The same facility, for what keeps a logger (the handle's supervisor).
const logger::LoggerPtr& LogPtr();

}  // namespace talvorine::db
