// The logging facility of file watching and change subscriptions, "fevent"
// ("file event logging"). Its debug output is on when TVTRACE holds
// "file_event" or is exactly "all".
#pragma once

#include <string_view>

#include "lib/logger/logger.h"

namespace quillora::file_event {

logger::Logger& FeventLog();
// Whether a TVTRACE value switches the facility's debug output on.
bool FeventTraceOn(std::string_view tvtrace);

}  // namespace quillora::file_event
