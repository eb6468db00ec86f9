/*
 * Creates the "db" logging facility on first use and returns it thereafter.
 */
#include "talvorine/lib/db/log.h"

namespace talvorine::db {

const logger::LoggerPtr& LogPtr() {
  static auto l = logger::Default().NewFacility("db", "The database layer");
  return l;
}

logger::Logger& Log() { return *LogPtr(); }

}  // namespace talvorine::db
