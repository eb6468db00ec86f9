// Stream codecs of the archive layer: each compressor is a writer over an
// output stream, each decompressor a reader over an input stream. The
// compressed tar formats and the single-file compressors share them.
#pragma once

#include <memory>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::archiver {

// A writer whose Close finishes the stream (last block, trailer); it never
// closes the underlying output.
class WriteCloser : public base::Writer {
 public:
  virtual base::Status Close() = 0;
};

enum class Codec { kGzip, kBzip2, kXz, kLz4, kSnappy, kZstd, kBrotli };

// `level` is the codec's level or quality; -1 is the codec's default. A
// level the codec refuses fails here, before anything is written.
base::Result<std::unique_ptr<WriteCloser>> NewCompressor(Codec codec, base::Writer& out, int level);

// Reads the start of the stream at once: input that does not begin the way
// the format requires fails here (Brotli has no signature). Concatenated
// streams (gzip members, bzip2 and xz streams, zstd and lz4 frames) are read
// one after the other.
base::Result<std::unique_ptr<base::Reader>> NewDecompressor(Codec codec, base::Reader& in);

// Copies r into w until the end of r; the number of bytes copied.
base::Result<int64_t> Copy(base::Writer& w, base::Reader& r);

}  // namespace quillora::archiver
