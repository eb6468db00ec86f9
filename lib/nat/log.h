// The facility of the port-mapping service.
#pragma once

#include "lib/logger/logger.h"

namespace quillora::nat {

// "nat": NAT discovery and port mapping.
logger::Logger& Log();

}  // namespace quillora::nat
