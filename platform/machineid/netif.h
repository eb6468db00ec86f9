// Network interfaces as the machine identity needs them: their names in the
// order the system lists them, and their hardware addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::platform::machineid {

std::vector<std::string> InterfaceNames();
// The raw hardware address of the named interface; empty when it has none
// (an all-zero address counts as none); an error when there is no such
// interface.
base::Result<std::string> HardwareAddr(std::string_view name);

}  // namespace quillora::platform::machineid
