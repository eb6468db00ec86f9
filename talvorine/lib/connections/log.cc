/*
 * Creates the connection log facility on first use and hands out that same instance afterwards.
 */
#include "talvorine/lib/connections/log.h"

namespace talvorine::connections {

logger::LoggerPtr LogPtr() {
  static logger::LoggerPtr l = logger::Default().NewFacility("connections", "Connection handling");
  return l;
}

logger::Logger& Log() { return *LogPtr(); }

}  // namespace talvorine::connections
