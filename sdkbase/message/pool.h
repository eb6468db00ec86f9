// Pooled byte buffers in four size classes (512, 1024, 4096, 8192 bytes),
// so framing and transfer paths need no allocation per message.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quillora::sdkbase::message {

// A byte array of fixed capacity whose length can be cut and restored up to
// that capacity. A buffer's capacity says which pool it goes back to.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t capacity) : data_(new char[capacity]), size_(capacity), cap_(capacity) {}
  Buffer(Buffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_), cap_(o.cap_) { o.size_ = o.cap_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = o.size_;
    cap_ = o.cap_;
    o.size_ = o.cap_ = 0;
    return *this;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  // Sets the length; n is capped at the capacity.
  void resize(size_t n) { size_ = n < cap_ ? n : cap_; }
  std::span<char> span() { return {data_.get(), size_}; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A buffer of at least size bytes: from the smallest class that holds it
// (its length is the class size), or above 8192 a new buffer of exactly size
// bytes. Size 0 and negative sizes take the 512 class.
Buffer Get(long size);
Buffer Get512();
Buffer Get1024();
Buffer Get4096();
Buffer Get8192();
// Returns a buffer of capacity 512, 1024, 4096 or 8192 to its pool at full
// length; any other buffer is dropped.
void Put(Buffer&& b);

}  // namespace quillora::sdkbase::message
