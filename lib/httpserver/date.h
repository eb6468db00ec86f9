// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"), as replies and listings
// write them.
#pragma once

#include <ctime>
#include <string>

namespace quillora::httpserver {

// The HTTP date of secs since the epoch; empty when the system cannot
// break it down.
std::string FormatHttpDate(std::time_t secs);

}  // namespace quillora::httpserver
