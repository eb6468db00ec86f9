// The absolute path of the running program.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::utils {

// The path the system gave the process at start (made absolute against the
// working directory of that moment and cleaned); without one, the absolute
// form of the first program argument.
base::Result<std::string> Executable();

}  // namespace quillora::utils
