// Sealed chunk objects: every 64 KiB block of a chunk object (and every
// 64 KiB piece of the last, partial chunk) enciphered and authenticated
// with XChaCha20-Poly1305 under a random key per offer, bound to its chunk
// and block numbers. The key travels with the offer on the transfer
// stream, never through the bucket, so a bucket holder can neither read a
// chunk nor slip in a block of another chunk or another offer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::chunkrelay::range_transfer {

inline constexpr size_t kKeySize = 32;
inline constexpr int64_t kPlainBlock = 65536;
inline constexpr int64_t kTagSize = 16;
inline constexpr int64_t kSealedBlock = kPlainBlock + kTagSize;

// A fresh random key.
std::string NewRelayKey();
// The object size of a chunk of plain bytes.
int64_t SealedSize(int64_t plain);
// ct || tag of one block.
std::string SealBlock(std::string_view key, int64_t chunk, int64_t block, std::string_view plain);
// The plain bytes of a sealed block; "sealed block does not open" when it
// was changed, cut, or belongs to another chunk, block or key.
base::Result<std::string> OpenBlock(std::string_view key, int64_t chunk, int64_t block, std::string_view sealed);

// Reads plain bytes of the chunk at a plain offset (up to the buffer's size
// or the chunk's end).
using PlainReadAt = std::function<base::Result<size_t>(std::span<char> buf, int64_t off)>;

// The sealed object body of one chunk, read and sealed block by block;
// seekable, as uploads need. With reversed, object block i holds plain
// block (blocks - 1 - i) (a whole chunk in the reversed layout).
class sealedReader final : public base::ReadSeeker {
 public:
  sealedReader(PlainReadAt source, int64_t plainLen, std::string key, int64_t chunk, bool reversed);
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;

 private:
  base::Status load(int64_t objectBlock);

  PlainReadAt source_;
  const int64_t plainLen_, sealedLen_, blocks_;
  const std::string key_;
  const int64_t chunk_;
  const bool reversed_;
  int64_t pos_ = 0;
  int64_t cached_ = -1;  // object block held in cache_
  std::string cache_;
};

}  // namespace quillora::chunkrelay::range_transfer
