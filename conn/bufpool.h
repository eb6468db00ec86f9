// Pooled byte buffers for framing and ciphers, in the size classes of the
// message buffer pool: 512, 1,024, 4,096 and 8,192 bytes; above 8,192 a
// fresh buffer of exactly the size asked. A buffer goes back to its class
// when its handle is destroyed, so every path releases it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quillora::conn {

class PoolBuf {
 public:
  PoolBuf() = default;
  PoolBuf(PoolBuf&& o) noexcept : data_(std::move(o.data_)), cap_(o.cap_), size_(o.size_) { o.cap_ = o.size_ = 0; }
  PoolBuf& operator=(PoolBuf&& o) noexcept;
  ~PoolBuf();

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  // The size asked for; the buffer may be larger (its capacity).
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  std::span<char> span() { return {data_.get(), size_}; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend PoolBuf GetBuf(size_t n);
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// A buffer of at least n bytes; never fails.
PoolBuf GetBuf(size_t n);

}  // namespace quillora::conn
