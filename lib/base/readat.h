// Positioned reads of an open file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::base {

// Reads the open file fd at offset until buf is full or the file ends,
// without moving its position; `what` names the file in an error.
Result<size_t> ReadFdAt(int fd, std::span<char> buf, int64_t offset, std::string_view what);

// A ReaderAt over an open file whose descriptor it lends, so that a sender
// can have the kernel move the bytes (sendfile) instead of reading them.
class FdReaderAt : public ReaderAt {
 public:
  // The open descriptor, still owned by the file; -1 once closed.
  virtual int ReadFd() const = 0;
};

}  // namespace quillora::base
