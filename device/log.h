// The device service's log facility, "device".
#pragma once

#include "lib/logger/logger.h"

namespace quillora::device {

logger::Logger& Log();

}  // namespace quillora::device
