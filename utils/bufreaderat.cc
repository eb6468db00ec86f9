/*
 * Serves small reads from cached blocks, each kept in the slot given by its block number modulo
 * the slot count. ReadAt fills a slot on a miss, and copySafe copies from it, first rereading a
 * block marked by InvalidCache.
 */
#include "utils/bufreaderat.h"

#include <cstring>

namespace quillora::utils {

using base::Fail;
using base::Result;

Result<size_t> BufReaderAt::ReadAt(std::span<char> p, int64_t off) {
  const int64_t b = blockSize_;
  int64_t block_start = off - off % b;
  int64_t end = off + static_cast<int64_t>(p.size());
  // A read crossing a block boundary bypasses the cache: with blocks of 100, 20 bytes at 90 go
  // straight to the reader.
  if (end > block_start + b) return readerAt_.ReadAt(p, off);
  slot& s = slots_[static_cast<size_t>(block_start / b) % slots_.size()];
  if (s.sizeTilEOF >= 0 && s.offset == block_start) return copySafe(s, p, off);
  auto n = readAtAndRenewCache(s, block_start);
  if (!n) return n;
  if (*n == 0) return size_t{0};
  return copySafe(s, p, off);
}

Result<size_t> BufReaderAt::readAtAndRenewCache(slot& s, int64_t off) {
  if (s.buf.empty()) s.buf.resize(static_cast<size_t>(blockSize_));
  s.offset = off;
  // Marks the slot empty first, so a failed read cannot leave old data under the new offset.
  s.sizeTilEOF = -1;
  auto n = readerAt_.ReadAt(s.buf, off);
  if (!n) return n;
  s.sizeTilEOF = static_cast<int64_t>(*n);
  s.invalid = false;
  return n;
}

Result<size_t> BufReaderAt::copySafe(slot& s, std::span<char> p, int64_t off) {
  if (s.invalid) {
    auto n = readerAt_.ReadAt(s.buf, s.offset);
    if (!n) return n;
    if (static_cast<int64_t>(*n) != s.sizeTilEOF) return Fail("filesize changed");
    s.invalid = false;
  }
  // Also keeps avail below from wrapping.
  if (off >= s.offset + s.sizeTilEOF) return size_t{0};
  int64_t rel = off - s.offset;
  size_t avail = static_cast<size_t>(s.sizeTilEOF - rel);
  size_t n = std::min(avail, p.size());
  std::memcpy(p.data(), s.buf.data() + rel, n);
  return n;
}

void BufReaderAt::InvalidCache(int64_t, int64_t) {
  for (auto& s : slots_) {
    if (s.sizeTilEOF >= 0) s.invalid = true;
  }
}

}  // namespace quillora::utils
