// The conversion of one HEIF file into a picture of a requested size, via an
// intermediate JPEG that carries the file's EXIF block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "pictorn/image/image.h"

namespace pictorn {

using quillora::base::Result;
using quillora::base::Status;

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p, or reports how much was written and why not.
  virtual Result<size_t> Write(std::string_view p) = 0;
};

class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    buf.append(p);
    return p.size();
  }
  std::string buf;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view p) override;

 private:
  int fd_;
};

// Drops the first bytesToSkip bytes written through it.
class writerSkipper : public Writer {
 public:
  writerSkipper(Writer* w, int64_t bytesToSkip) : w_(w), bytesToSkip_(bytesToSkip) {}
  Result<size_t> Write(std::string_view p) override;

 private:
  Writer* w_;
  int64_t bytesToSkip_;
};

// Starts a JPEG with an APP1 segment holding `exif` (left out when empty or
// too long for one segment) and returns a writer that drops the encoder's
// own start-of-image marker.
Result<std::unique_ptr<Writer>> newWriterExif(Writer* target, std::string_view exif);

// Input files above this size keep their intermediate JPEG on disk.
inline constexpr int64_t kInMemoryLimit = 6 << 20;

struct ConvertOptions {
  std::string tmpdir;  // where the intermediate JPEG of large inputs goes; "/tmp" when empty
};

// Decodes the HEIF file at `path` and fills it to width by height (either 0
// leaves the size unchanged).
Result<image::RGBA> ImageFromHeif(const std::string& path, int64_t width, int64_t height,
                                  const ConvertOptions& opts);

}  // namespace pictorn
