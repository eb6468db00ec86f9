#include "talvorine/lib/connections/log.h"

namespace talvorine::connections {

logger::Logger& Log() {
  static logger::LoggerPtr l = logger::Default().NewFacility("connections", "Connection handling");
  return *l;
}

}  // namespace talvorine::connections
