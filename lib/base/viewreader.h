// Readers that lend out the bytes they already hold: a consumer that only
// passes the bytes on (to a file, to a socket) writes them straight from
// the reader's own buffer instead of copying them into one of its own
// first. A reader offers this beside base::Reader; consumers look for it
// and fall back to Read where it is missing.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::base {

class ViewReader {
 public:
  virtual ~ViewReader() = default;
  // The next bytes, at most max of them (max > 0), gathered into runs as
  // long as the reader's buffer allows; an empty view at the end of the
  // data. The view stays valid until the next call on the reader (through
  // either interface).
  virtual Result<std::string_view> ReadView(size_t max) = 0;
};

}  // namespace quillora::base
