// Reply bodies taken straight from an open file: the server's writer on a
// socket has the kernel send the file's bytes (sendfile) instead of reading
// them into this process and writing them out again.
#pragma once

#include <cstdint>

#include "lib/base/error.h"

namespace quillora::httpserver {

class FileBodyWriter {
 public:
  virtual ~FileBodyWriter() = default;
  // Writes n bytes of the open file fd from offset as Write would write
  // them (the declared length counted, nothing sent for HEAD). A file that
  // ends early fails with ErrUnexpectedEOF after what it had was sent.
  // Where this reply cannot take the file (a body without a declared
  // length, a wrapped connection, a descriptor of no regular file) it fails
  // with ErrNotSupported with nothing sent, and the caller writes the bytes.
  virtual base::Status WriteFile(int fd, int64_t offset, int64_t n) = 0;
};

}  // namespace quillora::httpserver
