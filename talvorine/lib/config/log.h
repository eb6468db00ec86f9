// The configuration package's logger facility, "config".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::config {

logger::Logger& Log();

}  // namespace talvorine::config
