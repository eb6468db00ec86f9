// Stops the process on a programming error that no peer input can cause.
#pragma once

#include <string>

namespace talvorine::protocol {

[[noreturn]] void Stop(const std::string& msg);

}  // namespace talvorine::protocol
