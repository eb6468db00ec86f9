// A process-wide pool of datagram-sized buffers for segment payloads and
// outgoing datagrams, so that steady traffic allocates nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace quillora::kcp {

// The largest datagram the package handles.
inline constexpr size_t kMaxPacketSize = 1500;

class BufferPool {
 public:
  // A buffer of at least n bytes: a pooled kMaxPacketSize buffer when n fits,
  // else a fresh one of n bytes. Give it back with Put and the same n.
  char* Get(size_t n) {
    if (n > kMaxPacketSize) return new char[n];
    std::lock_guard lk(mu_);
    if (free_.empty()) return new char[kMaxPacketSize];
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Put(char* b, size_t n) {
    if (b == nullptr) return;
    if (n <= kMaxPacketSize) {
      std::lock_guard lk(mu_);
      if (free_.size() < kMaxIdle) {
        free_.push_back(b);
        return;
      }
    }
    delete[] b;
  }
  // Capacity a buffer of Get(n) has.
  static size_t Capacity(size_t n) { return n > kMaxPacketSize ? n : kMaxPacketSize; }

 private:
  // Bounds the memory kept after a burst (about 24 MB).
  static constexpr size_t kMaxIdle = 16384;
  std::mutex mu_;
  std::vector<char*> free_;  // guarded by mu_
};

// The package's pool; never destroyed, so tasks running at exit may use it.
inline BufferPool& Pool() {
  static BufferPool* p = new BufferPool;
  return *p;
}

}  // namespace quillora::kcp
