// The package's logger facility "groupconn" (debug output with TVTRACE
// containing "groupconn" or equal to "all").
#pragma once

#include "lib/logger/logger.h"

namespace quillora::groupconn {

logger::Logger& Log();

}  // namespace quillora::groupconn
