// Machine identity: the platform UUID of the computer. On macOS it is the
// "IOPlatformUUID" that `ioreg -rd1 -c IOPlatformExpertDevice` prints; on
// Linux the machine id (/etc/machine-id), else the DMI product UUID.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::platform::machineid {

// The platform UUID text, or an error when the machine has none readable.
base::Result<std::string> PlatformUUID();

// The value of the first "IOPlatformUUID" line of ioreg's output that splits
// in two at `" = "`: trailing double quotes removed, then line feeds and
// surrounding white space trimmed. Empty when there is no such line.
std::string ParseIoregPlatformUUID(std::string_view output);

}  // namespace quillora::platform::machineid
