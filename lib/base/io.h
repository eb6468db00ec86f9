// Byte-stream interfaces shared by files, connections and in-memory data.
// Read returns at least one byte, or 0 at the end of the data, or an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::base {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes everything or fails.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads from `offset` without moving any position; fewer bytes than asked
  // only at the end of the data (0 at or past it).
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
};

class ReadSeeker : public Reader, public Seeker {};

// A seekable reader over bytes held in memory.
class StringReader final : public ReadSeeker, public ReaderAt {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;

 private:
  std::string data_;
  int64_t pos_ = 0;
};

}  // namespace quillora::base
