// Reply bodies taken straight from an open file or from another socket:
// the server's writer on a socket has the kernel send the bytes (sendfile,
// splice) instead of reading them into this process and writing them out
// again.
#pragma once

#include <cstdint>

#include <string_view>

#include "lib/base/error.h"

namespace quillora::base {
class Conn;
}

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

class ConnBodyWriter {
 public:
  virtual ~ConnBodyWriter() = default;
  // Writes first, then n bytes read from src, as Write would write them
  // (the declared length counted, nothing sent or read for HEAD); first
  // is what a reader had already taken of src's bytes. A src that ends
  // early fails with ErrUnexpectedEOF after what it had was sent. Where
  // this reply cannot take src's bytes in the kernel (a body without a
  // declared length, a connection of another kind on either side) it fails
  // with ErrNotSupported with nothing sent or read, and the caller copies.
  virtual base::Status WriteFromConn(std::string_view first, base::Conn& src, uint64_t n) = 0;
};

}  // namespace quillora::httpserver
