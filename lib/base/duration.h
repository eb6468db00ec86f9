// The product's duration text: "1h2m3.5s", "1.5s", "250ms", "1.5µs", "0s".
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::base {

std::string FormatDuration(Duration d);
// Reads the same texts back, plus sums such as "1h30m" and a leading sign;
// units "ns", "us", "µs", "ms", "s", "m", "h".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace quillora::base
