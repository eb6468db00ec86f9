// The block-size ladder, the digests of all-zero blocks and the process-wide
// buffer pool whose size classes are those block sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace talvorine::protocol {

inline constexpr size_t kMinBlockSize = 128 << 10;
inline constexpr size_t kMaxBlockSize = 16 << 20;

// 128 KiB doubling to 16 MiB.
const std::array<size_t, 8>& StandardBlockSizes();

// SHA-256 of an all-zero block of a standard size; none for other sizes.
std::optional<std::array<uint8_t, 32>> EmptyBlockHash(size_t size);

// A byte buffer with a length (bytes in use) and a capacity. Uncleared.
class Buffer {
 public:
  Buffer() = default;
  Buffer(size_t len, size_t cap) : p_(new char[cap]), len_(len), cap_(cap) {}
  Buffer(Buffer&& o) noexcept : p_(std::move(o.p_)), len_(o.len_), cap_(o.cap_) { o.len_ = o.cap_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept {
    p_ = std::move(o.p_);
    len_ = o.len_;
    cap_ = o.cap_;
    o.len_ = o.cap_ = 0;
    return *this;
  }

  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  // Length within the capacity.
  void resize(size_t n) { len_ = n; }
  std::string_view view() const { return {p_.get(), len_}; }

 private:
  std::unique_ptr<char[]> p_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Free lists, one per standard block size. Each list keeps at most
// kPoolBytesPerClass bytes (at least two buffers) so an idle pool does not
// pin unbounded memory.
class BufferPool {
 public:
  static constexpr size_t kPoolBytesPerClass = 64 << 20;

  // A buffer of length n: from the smallest class that fits or a larger
  // one, else new (exact size below 2048 bytes or above 16 MiB).
  Buffer Get(size_t n);
  // Gives a buffer back; buffers of non-class capacity are dropped.
  void Put(Buffer b);
  // b with length n when its capacity allows, else a fresh buffer.
  Buffer Upgrade(Buffer b, size_t n);

 private:
  struct List {
    std::mutex mu;
    std::vector<Buffer> free;  // guarded by mu
  };
  std::array<List, 8> lists_;
};

BufferPool& SharedBufferPool();

}  // namespace talvorine::protocol
