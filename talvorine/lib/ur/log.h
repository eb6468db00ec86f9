// The usage and failure reports' logger facility, "ur".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::ur {

logger::Logger& Log();

}  // namespace talvorine::ur
