// The peer transport's log facility, "transport".
#pragma once

#include "lib/logger/logger.h"

namespace quillora::transport {

logger::Logger& Log();

}  // namespace quillora::transport
