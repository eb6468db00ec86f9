// The number a file name starts with, so listings order "2 x" before "10 x".
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace quillora::utils {

// (number, digit count) of the digits after leading blanks; (-1, 0) when
// there are none or they do not fit in 64 bits.
std::pair<int64_t, int> GetFirstNumberFromName(std::string_view name);

}  // namespace quillora::utils
