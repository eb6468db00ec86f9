/*
 * Parses the leading decimal number of a name by hand-checked digits and from_chars.
 */
#include "utils/firstnumber.h"

#include <charconv>

namespace quillora::utils {

std::pair<int64_t, int> GetFirstNumberFromName(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && name[i] == ' ') ++i;
  size_t start = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == start) return {-1, 0};
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data() + start, name.data() + i, v);
  // Only digits get here, so an error means the value exceeds INT64_MAX.
  if (ec != std::errc()) return {-1, 0};
  return {v, static_cast<int>(i - start)};
}

}  // namespace quillora::utils
