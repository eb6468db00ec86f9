// The facility of the NAT-PMP provider.
#pragma once

#include "lib/logger/logger.h"

namespace quillora::pmp {

// "pmp": NAT-PMP discovery and port mapping.
logger::Logger& Log();

}  // namespace quillora::pmp
