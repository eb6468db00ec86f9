#include "utils/bufreaderat.h"

#include <cstring>

namespace quillora::utils {

using base::Fail;
using base::Result;

Result<size_t> BufReaderAt::ReadAt(std::span<char> p, int64_t off) {
  const auto b = static_cast<int64_t>(buf_.size());
  int64_t block_start = off - off % b;
  int64_t end = off + static_cast<int64_t>(p.size());
  if (end > block_start + b) return readerAt_.ReadAt(p, off);
  if (sizeTilEOF_ >= 0 && offset_ == block_start) return copySafe(p, off);
  auto n = readAtAndRenewCache(block_start);
  if (!n) return n;
  if (*n == 0) return size_t{0};
  return copySafe(p, off);
}

Result<size_t> BufReaderAt::readAtAndRenewCache(int64_t off) {
  offset_ = off;
  sizeTilEOF_ = -1;
  auto n = readerAt_.ReadAt(buf_, off);
  if (!n) return n;
  sizeTilEOF_ = static_cast<int64_t>(*n);
  cacheInvalid_ = false;
  return n;
}

Result<size_t> BufReaderAt::copySafe(std::span<char> p, int64_t off) {
  if (cacheInvalid_) {
    auto n = readerAt_.ReadAt(buf_, offset_);
    if (!n) return n;
    if (static_cast<int64_t>(*n) != sizeTilEOF_) return Fail("filesize changed");
    cacheInvalid_ = false;
  }
  if (off >= offset_ + sizeTilEOF_) return size_t{0};
  int64_t rel = off - offset_;
  size_t avail = static_cast<size_t>(sizeTilEOF_ - rel);
  size_t n = std::min(avail, p.size());
  std::memcpy(p.data(), buf_.data() + rel, n);
  return n;
}

void BufReaderAt::InvalidCache(int64_t, int64_t) {
  if (sizeTilEOF_ >= 0) cacheInvalid_ = true;
}

}  // namespace quillora::utils
