/*
 * Creates the facility on first use and returns that same logger afterwards.
 */
#include "talvorine/lib/config/log.h"

namespace talvorine::config {

logger::Logger& Log() {
  static logger::LoggerPtr l = logger::Default().NewFacility("config", "Configuration loading and saving");
  return *l;
}

}  // namespace talvorine::config
