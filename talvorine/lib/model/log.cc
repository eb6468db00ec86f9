/*
 * Creates the model's logger facility once, on first use, and shares it.
 */
#include "talvorine/lib/model/log.h"

namespace talvorine::model {

const logger::LoggerPtr& LogPtr() {
  static auto l = logger::Default().NewFacility("model", "The root hub");
  return l;
}

logger::Logger& Log() { return *LogPtr(); }

}  // namespace talvorine::model
