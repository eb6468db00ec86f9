/*
 * Serves reads from a string in memory; Read is ReadAt at the current position, which it then
 * advances by the bytes copied.
 */
#include "lib/base/io.h"

#include <algorithm>
#include <cstring>

namespace quillora::base {

Result<size_t> StringReader::Read(std::span<char> buf) {
  auto n = ReadAt(buf, pos_);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : static_cast<int64_t>(data_.size());
  // Only positions before the start are refused; one past the end is kept, and reads there return
  // 0.
  if (base + offset < 0) return Fail("seek: negative position");
  pos_ = base + offset;
  return pos_;
}

Result<size_t> StringReader::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0) return Fail("readat: negative offset");
  if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

}  // namespace quillora::base
