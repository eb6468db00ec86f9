// The backend's logger facility, "backend".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::db::backend {

logger::Logger& Log();

}  // namespace talvorine::db::backend
