// The package's log facility, "fproxy".
#pragma once

#include "lib/logger/logger.h"

namespace quillora::fproxy {

logger::Logger& Log();

}  // namespace quillora::fproxy
