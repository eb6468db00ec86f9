// The database layer's logger facility, "db".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::db {

logger::Logger& Log();

}  // namespace talvorine::db
