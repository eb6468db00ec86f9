// Single-file compressors: one stream through one codec, no entries.
#pragma once

#include <string>

#include "archiver/archiver.h"
#include "archiver/codec.h"

namespace quillora::archiver {

// Ties one codec to a file extension and two names, so that a format class is little more than a
// constructor call. Each final class below passes its codec and texts to the protected
// constructor, and those with a tunable level override Level to return their public field. The
// base holds all the fixed data and the two stream operations, which read from a Reader and write
// to a Writer and know nothing of archive entries.
class Compressor : public Format {
 public:
  base::Status Compress(base::Reader& in, base::Writer& out);
  base::Status Decompress(base::Reader& in, base::Writer& out);
  base::Status CheckExt(std::string_view name) const override;
  std::string String() const override { return name_; }
  std::string TypeName() const override { return type_; }

 protected:
  Compressor(Codec codec, std::string ext, std::string name, std::string type)
      : codec_(codec), ext_(std::move(ext)), name_(std::move(name)), type_(std::move(type)) {}
  // Gz, Bz2, Lz4 and Brotli return their public field here, so a value changed after construction
  // still counts. Snappy, Xz and Zstd offer no setting and keep this -1.
  virtual int Level() const { return -1; }

 private:
  Codec codec_;
  std::string ext_, name_, type_;
};

class Gz final : public Compressor {
 public:
  Gz() : Compressor(Codec::kGzip, ".gz", "gz", "*archiver.Gz") {}
  int CompressionLevel = -1;
  bool SingleThreaded = false;

 protected:
  int Level() const override { return CompressionLevel; }
};
class Bz2 final : public Compressor {
 public:
  Bz2() : Compressor(Codec::kBzip2, ".bz2", "bz2", "*archiver.Bz2") {}
  int CompressionLevel = 6;

 protected:
  int Level() const override { return CompressionLevel; }
};
class Lz4 final : public Compressor {
 public:
  Lz4() : Compressor(Codec::kLz4, ".lz4", "lz4", "*archiver.Lz4") {}
  int CompressionLevel = 9;

 protected:
  int Level() const override { return CompressionLevel; }
};
class Brotli final : public Compressor {
 public:
  // The extension and the name are separate texts because they can differ: files end in .br while
  // String() gives brotli. Zstd has the same split with .zst and zstd.
  Brotli() : Compressor(Codec::kBrotli, ".br", "brotli", "*archiver.Brotli") {}
  int Quality = -1;

 protected:
  int Level() const override { return Quality; }
};
class Snappy final : public Compressor {
 public:
  Snappy() : Compressor(Codec::kSnappy, ".sz", "sz", "*archiver.Snappy") {}
};
class Xz final : public Compressor {
 public:
  Xz() : Compressor(Codec::kXz, ".xz", "xz", "*archiver.Xz") {}
};
class Zstd final : public Compressor {
 public:
  Zstd() : Compressor(Codec::kZstd, ".zst", "zstd", "*archiver.Zstd") {}
};

}  // namespace quillora::archiver
