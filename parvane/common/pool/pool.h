// A size-class buffer allocator: requests are rounded up to the next power of
// two (1 byte to 64 KiB) and buffers are recycled per class, so the hot paths
// (every TUN packet, every captured flow's copy) do not allocate.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace parvane::pool {

// A byte buffer with a length and a fixed capacity (a slice of its storage).
class Buffer {
 public:
  Buffer() = default;
  // A fresh buffer of `capacity` bytes whose length is `size` (<= capacity).
  Buffer(size_t size, size_t capacity);

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  // Sets the length within the capacity (clamped to it).
  void resize(size_t n) { size_ = n < cap_ ? n : cap_; }
  std::span<char> span() { return {data_.get(), size_}; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend class Allocator;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Index of the highest set bit of size (size > 0).
int msb(size_t size);

class Allocator {
 public:
  static constexpr int kClasses = 17;  // 1, 2, 4, ... 65536 bytes
  static constexpr size_t kMaxSize = size_t{1} << (kClasses - 1);
  // Free buffers kept per class; more are released to the system.
  static constexpr size_t kKeepPerClass = 256;

  // A buffer of length `size` from the class of the next power of two; an
  // empty buffer for 0 or more than 65536 bytes.
  Buffer Get(size_t size);
  // Gives a buffer back to the class of its capacity, whatever its length;
  // a capacity that is not a power of two from 1 to 65536 fails with
  // "allocator Put() incorrect buffer size" and the buffer is dropped.
  quillora::base::Status Put(Buffer b);

 private:
  struct Class {
    std::mutex mu;
    std::vector<std::unique_ptr<char[]>> free;  // guarded by mu
  };
  std::array<Class, kClasses> buffers_;
};

// The process-wide allocator.
Allocator& Default();
Buffer Get(size_t size);
quillora::base::Status Put(Buffer b);

}  // namespace parvane::pool
