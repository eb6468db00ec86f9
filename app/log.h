// The application core's log facility, "appbase".
#pragma once

#include "lib/logger/logger.h"

namespace quillora::app {

logger::Logger& Log();

}  // namespace quillora::app
