// A cache of a few blocks in front of a random-access source, for the many
// small reads of an index file. Each block has one place (its number modulo
// the count), so a scan in any order reads a file that fits only once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/io.h"

namespace quillora::utils {

class BufReaderAt final : public base::ReaderAt {
 public:
  BufReaderAt(base::ReaderAt& source, size_t block_size, size_t blocks = 1)
      : blockSize_(static_cast<int64_t>(block_size)), slots_(blocks == 0 ? 1 : blocks), readerAt_(source) {}
  // Fewer bytes than asked only at the end of the data.
  base::Result<size_t> ReadAt(std::span<char> p, int64_t off) override;
  // Marks the cached blocks stale: the next cached read loads each again.
  // Any range drops the cache, so no later read returns bytes older than
  // the caller's last write.
  void InvalidCache(int64_t from, int64_t to);

 private:
  struct slot {
    int64_t offset = 0;
    int64_t sizeTilEOF = -1;  // -1: holds nothing
    bool invalid = false;
    std::vector<char> buf;  // made on first use
  };
  base::Result<size_t> readAtAndRenewCache(slot& s, int64_t off);
  base::Result<size_t> copySafe(slot& s, std::span<char> p, int64_t off);

  int64_t blockSize_;
  std::vector<slot> slots_;
  base::ReaderAt& readerAt_;
};

}  // namespace quillora::utils
