// Positioned reads of an open file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::base {

// Reads the open file fd at offset until buf is full or the file ends,
// without moving its position; `what` names the file in an error.
Result<size_t> ReadFdAt(int fd, std::span<char> buf, int64_t offset, std::string_view what);

}  // namespace quillora::base
