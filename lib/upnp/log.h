// The facility of the UPnP provider.
#pragma once

#include "lib/logger/logger.h"

namespace quillora::upnp {

// "upnp": UPnP discovery and port mapping.
logger::Logger& Log();

}  // namespace quillora::upnp
