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
  // Whether WriteFile can take the open descriptor fd on this reply: a
  // body of a declared length on a plain socket, from a regular file.
  virtual bool CanWriteFile(int fd) = 0;
  // Writes n bytes of the open file fd from offset as Write would write
  // them (the declared length counted, nothing sent for HEAD). A file that
  // ends early fails with ErrUnexpectedEOF after what it had was sent; a
  // reply CanWriteFile refuses fails with ErrNotSupported with nothing sent.
  virtual base::Status WriteFile(int fd, int64_t offset, int64_t n) = 0;
};

}  // namespace quillora::httpserver
