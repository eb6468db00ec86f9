// The protocol package's log facility, shared by the connection's files.
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::protocol {

// "protocol", "The BEP protocol"; every line of the connection is a debug line.
logger::Logger& ProtocolLog();

}  // namespace talvorine::protocol
