// The folder is the engine application's; its namespace is talvorine::app, since a
// namespace named like its parent would hide the parent from every header
// included after it.
// The engine application's logger facility, "app".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::app {

logger::Logger& Log();
const logger::LoggerPtr& LogPtr();

}  // namespace talvorine::app
