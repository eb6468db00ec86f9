/*
 * Asks the default logger for one facility, on the first call only.
 */
#include "talvorine/lib/ur/log.h"

namespace talvorine::ur {

logger::Logger& Log() {
  static auto l = logger::Default().NewFacility("ur", "Usage reporting");
  return *l;
}

}  // namespace talvorine::ur
