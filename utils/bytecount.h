// Human-readable byte counts with binary units: "1023B", "1.5K", "1.0G".
#pragma once

#include <cstdint>
#include <string>

namespace quillora::utils {

std::string ByteCountBinary(int64_t n);

}  // namespace quillora::utils
