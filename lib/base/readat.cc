/*
 * Fills a buffer from a given file offset by repeating pread, which may return less than asked; a
 * count below the buffer's size means the file ended.
 */
#include "lib/base/readat.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillora::base {

Result<size_t> ReadFdAt(int fd, std::span<char> buf, int64_t offset, std::string_view what) {
  if (offset < 0) return Fail("readat: negative offset");
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read anything; done is unchanged, so the same
      // range is tried again.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + std::string(what), errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace quillora::base
