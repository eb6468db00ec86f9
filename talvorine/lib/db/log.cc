#include "talvorine/lib/db/log.h"

namespace talvorine::db {

logger::Logger& Log() {
  static auto l = logger::Default().NewFacility("db", "The database layer");
  return *l;
}

}  // namespace talvorine::db
