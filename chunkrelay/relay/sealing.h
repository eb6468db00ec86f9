// Chunk objects are sealed: every 64 KiB block enciphered and authenticated
// under a key that the reader's file downloader makes and sends along with
// its messages (never through the bucket), bound to the file's size, time
// and identity hash, its chunk and its block. A bucket holder can neither
// read a chunk nor slip in one of another file, chunk or downloader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chunkrelay/relay/chunk_file.h"
#include "chunkrelay/types/types.h"

namespace quillora::chunkrelay::relay {

// The size of one sealed block, and of a sealed chunk object.
extern const int64_t kSealedBlock;
extern const int64_t kSealedChunk;

// A new random downloader key, as the hex text messages carry.
std::string NewSealKey();
// The key that seals the chunks of one file, from the downloader's key
// (hex) and the file's identity; fails for a key that is not 32 bytes of hex.
base::Result<std::string> FileSealKey(std::string_view sealKeyHex, const types::StorageFileInfo& info);

// The upload body of chunk n: the reversed chunk `reversed` sealed block by
// block. Owns and closes the chunk reader.
types::ReadSeekCloserPtr SealedChunkBody(types::ReadSeekCloserPtr reversed, std::string fileKey, int64_t chunk);

struct ReceiveResult {
  int64_t written = 0;  // plain bytes placed in the chunk file
  base::Status status;
};
// Reads a sealed chunk object from src one block at a time into buf
// (exactly kSealedBlock bytes), opens each block and writes it in place,
// from the chunk's end. A block that does not open ends the transfer
// before it is written ("sealed block does not open"); so does the end of
// ctx (the cancellation error).
ReceiveResult ReceiveSealed(const base::Context& ctx, std::span<char> buf, base::Reader& src, ChunkAppender& dst,
                            std::string_view fileKey, int64_t chunk);

const base::Error& ErrSealBroken();

}  // namespace quillora::chunkrelay::relay
