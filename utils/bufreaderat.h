// A one-block cache in front of a random-access source, for the many small
// reads of an index file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/io.h"

namespace quillora::utils {

class BufReaderAt final : public base::ReaderAt {
 public:
  BufReaderAt(base::ReaderAt& source, size_t block_size) : buf_(block_size), readerAt_(source) {}
  // Fewer bytes than asked only at the end of the data.
  base::Result<size_t> ReadAt(std::span<char> p, int64_t off) override;
  // Marks the cached block stale: the next cached read loads it again. Any
  // range drops the cache, so no later read returns bytes older than the
  // caller's last write.
  void InvalidCache(int64_t from, int64_t to);

 private:
  base::Result<size_t> readAtAndRenewCache(int64_t off);
  base::Result<size_t> copySafe(std::span<char> p, int64_t off);

  int64_t offset_ = 0;
  std::vector<char> buf_;
  base::ReaderAt& readerAt_;
  int64_t sizeTilEOF_ = -1;
  bool cacheInvalid_ = false;
};

}  // namespace quillora::utils
