// Fixed-capacity first-in first-out byte buffers: writes beyond the capacity
// are cut short with the short-write error instead of growing the buffer.
// They carry each direction of the in-memory pipes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::nio_buffer {

// A count together with an error: partial writes and reads report both.
struct IOResult {
  size_t n = 0;
  std::optional<base::Error> err;
  bool ok() const { return !err; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::string_view p) = 0;
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual int64_t Cap() const = 0;
  virtual int64_t Len() const = 0;
  // Up to p.size() bytes from the front; end-of-data (ErrEOF) when empty.
  virtual IOResult Read(std::span<char> p) = 0;
  virtual void Reset() = 0;
  // Appends what fits; the short-write error when not all of p fits.
  virtual IOResult Write(std::string_view p) = 0;
};

class BufferAt : public Buffer {
 public:
  // Reads from off (counted from the first unread byte) without consuming.
  virtual IOResult ReadAt(std::span<char> p, int64_t off) = 0;
  // Overwrites from off, appending what runs past the end.
  virtual IOResult WriteAt(std::string_view p, int64_t off) = 0;
};

// Free room: Cap - Len.
int64_t Gap(const Buffer& b);

// Passes on at most n bytes in total to w; the short-write error beyond.
class LimitedWriter final : public Writer {
 public:
  LimitedWriter(Writer& w, int64_t n) : w_(w), n_(n) {}
  IOResult Write(std::string_view p) override;
  int64_t Remaining() const { return n_; }

 private:
  Writer& w_;
  int64_t n_;
};

// The memory buffer.
class Memory final : public BufferAt {
 public:
  explicit Memory(int64_t capacity) : n_(capacity) {}

  int64_t Cap() const override { return n_; }
  int64_t Len() const override { return static_cast<int64_t>(data_.size() - off_); }
  IOResult Read(std::span<char> p) override;
  void Reset() override;
  IOResult Write(std::string_view p) override;
  IOResult ReadAt(std::span<char> p, int64_t off) override;
  IOResult WriteAt(std::string_view p, int64_t off) override;

  // Appends from r until its end or until the buffer is full.
  IOResult ReadFrom(base::Reader& r);
  // "<capacity>\n<unread content>".
  std::string MarshalBinary() const;
  // Takes capacity and content from MarshalBinary's form; the content is
  // set even when the first line is malformed.
  base::Status UnmarshalBinary(std::string_view data);

 private:
  class Appender;
  void Compact();

  int64_t n_;
  std::string data_;  // data_[off_, end) is unread
  size_t off_ = 0;
};

std::unique_ptr<Memory> NewMemory(int64_t capacity);

}  // namespace quillora::nio_buffer
