/*
 * Creates the "app" logger facility once, on first use and thread-safely, for all later callers.
 */
#include "talvorine/lib/talvorine/log.h"

namespace talvorine::app {

const logger::LoggerPtr& LogPtr() {
  static auto l = logger::Default().NewFacility("app", "Main run facility");
  return l;
}

logger::Logger& Log() { return *LogPtr(); }

}  // namespace talvorine::app
