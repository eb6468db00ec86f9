// The folder-sync hosting's logger facility "zidov" of the engine logger;
// every line it writes is at debug level.
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace quillora::zidov {

talvorine::logger::Logger& Log();
const talvorine::logger::LoggerPtr& LogPtr();

}  // namespace quillora::zidov
