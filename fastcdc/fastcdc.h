// Content-defined chunking with a gear rolling hash: a byte stream is cut at
// positions chosen by its content, so an insertion or deletion moves the
// boundaries only near it and unchanged chunks of two versions match by
// their hashes. Boundaries depend only on the content and on where the
// split started, never on how the reader delivers its bytes.
//
//   auto c = NewChunker(ctx, {WithChunksSize(32768, 65536, 163840)});
//   (*c)->split(reader, handler);   // every chunk whose cut was found
//   (*c)->Finalize(handler);        // the tail
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::fastcdc {

// Sizes the transfer engine always uses.
inline constexpr uint64_t kEngineMinSize = 32768;
inline constexpr uint64_t kEngineAvgSize = 65536;
inline constexpr uint64_t kEngineMaxSize = 163840;

struct config {
  uint64_t bufferSize = 0;  // 0: twice maxSize
  uint64_t minSize = 32768;
  uint64_t avgSize = 65536;
  uint64_t maxSize = 131072;
};

using Option = std::function<void(config&)>;
Option WithChunksSize(uint64_t minSize, uint64_t avgSize, uint64_t maxSize);
Option WithBufferSize(uint64_t bufferSize);

// "invalid chunks size" and "invalid buffer length", wrapped by the texts of
// NewChunker's checks.
const base::Error& ErrInvalidChunksSize();
const base::Error& ErrInvalidBufferLength();

// Called for every chunk: its offset in the stream (from 0 at the start of
// the split), its length and its bytes, which stay valid only until the
// handler returns.
using ChunkHandler = std::function<base::Status(int64_t offset, int64_t length, std::string_view bytes)>;

class FastCDC {
 public:
  // Reads r to its end, calling h for every chunk whose cut it finds; the
  // bytes after the last cut stay for Finalize. The reader's, the handler's
  // or the context's error ends it. Calling it again before Finalize is a
  // programming error and aborts.
  base::Status split(base::Reader& r, const ChunkHandler& h);
  // Hands out the tail, if any, and resets for another split. Calling it
  // without a split before is a programming error and aborts.
  base::Status Finalize(const ChunkHandler& h);
  // The length of the next chunk at the front of data, or 0 when more bytes
  // are needed to decide.
  size_t breakpoint(std::string_view data) const;

 private:
  friend base::Result<std::unique_ptr<FastCDC>> NewChunker(base::ContextPtr ctx, const std::vector<Option>& options);
  FastCDC() = default;

  std::vector<char> buffer;
  int64_t realOffset = 0;
  int64_t offset = 0;
  uint64_t minSize = 0, avgSize = 0, maxSize = 0;
  uint64_t maskS = 0, maskL = 0;
  bool firstCall = false;
  base::ContextPtr ctx;
};

base::Result<std::unique_ptr<FastCDC>> NewChunker(base::ContextPtr ctx, const std::vector<Option>& options = {});

}  // namespace quillora::fastcdc
