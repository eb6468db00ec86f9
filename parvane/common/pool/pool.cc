/*
 * Serves byte buffers from free lists, one list and one lock per power-of-two capacity. Get takes
 * storage from its class before allocating, and Put returns storage to the list that Get would
 * search. Storage is not cleared on either path, so a new owner can find old bytes in it.
 */
#include "parvane/common/pool/pool.h"

#include <bit>

namespace parvane::pool {

Buffer::Buffer(size_t size, size_t capacity)
    : data_(capacity > 0 ? std::make_unique_for_overwrite<char[]>(capacity) : nullptr),
      size_(size < capacity ? size : capacity),
      cap_(capacity) {}

int msb(size_t size) { return static_cast<int>(std::bit_width(size)) - 1; }

Buffer Allocator::Get(size_t size) {
  if (size == 0 || size > kMaxSize) return Buffer();
  int b = msb(size);
  // Rounds up unless size is already a power of two: 1025 has msb 10 and goes to class 11 (2048
  // bytes), while 1024 stays in class 10.
  if ((size_t{1} << b) != size) ++b;
  Buffer out;
  out.cap_ = size_t{1} << b;
  out.size_ = size;
  {
    Class& c = buffers_[b];
    std::lock_guard lk(c.mu);
    if (!c.free.empty()) {
      out.data_ = std::move(c.free.back());
      c.free.pop_back();
    }
  }
  if (!out.data_) out.data_ = std::make_unique_for_overwrite<char[]>(out.cap_);
  return out;
}

quillora::base::Status Allocator::Put(Buffer b) {
  size_t cap = b.capacity();
  if (cap == 0 || cap > kMaxSize || !std::has_single_bit(cap) || !b.data_) {
    return quillora::base::Fail("allocator Put() incorrect buffer size");
  }
  Class& c = buffers_[msb(cap)];
  std::lock_guard lk(c.mu);
  if (c.free.size() < kKeepPerClass) c.free.push_back(std::move(b.data_));
  return quillora::base::Ok();
}

Allocator& Default() {
  static Allocator* a = new Allocator();  // lives as long as the process
  return *a;
}

Buffer Get(size_t size) { return Default().Get(size); }
quillora::base::Status Put(Buffer b) { return Default().Put(std::move(b)); }

}  // namespace parvane::pool
