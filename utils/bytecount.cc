/*
 * Divides by 1024 until the value is below 1024, then prints one decimal and the unit; 1536 gives
 * "1.5K", 1023 stays "1023B".
 */
#include "utils/bytecount.h"

#include <fmt/format.h>

namespace quillora::utils {

std::string ByteCountBinary(int64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t d = 1024;
  int k = 0;
  for (int64_t c = n >> 10; c >= 1024; c >>= 10) {
    d *= 1024;
    ++k;
  }
  float q = static_cast<float>(static_cast<double>(n) / static_cast<double>(d));
  return fmt::format("{:.1f}{}", q, kUnits[k]);
}

}  // namespace quillora::utils
