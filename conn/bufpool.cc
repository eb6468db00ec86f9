/*
 * Recycles byte buffers through four free lists, one per size class, guarded by one mutex. GetBuf
 * takes a buffer from the smallest class that fits or allocates one, and the handle's destructor
 * puts it back; sizes above the largest class bypass the lists.
 */
#include "conn/bufpool.h"

#include <mutex>
#include <vector>

namespace quillora::conn {
namespace {

constexpr size_t kClasses[] = {512, 1024, 4096, 8192};
// Buffers kept per class; more than this are freed, so a burst does not pin
// memory for good.
constexpr size_t kKeep = 256;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> free[4];  // guarded by mu
};

Pool& ThePool() {
  // Never deleted, so a handle destroyed during static destruction still finds a live pool.
  static Pool* p = new Pool;
  return *p;
}

int ClassOf(size_t cap) {
  for (int i = 0; i < 4; ++i) {
    if (kClasses[i] == cap) return i;
  }
  return -1;
}

}  // namespace

PoolBuf GetBuf(size_t n) {
  PoolBuf b;
  b.size_ = n;
  for (int i = 0; i < 4; ++i) {
    // 600 bytes skip class 512 and get capacity 1024 with size 600.
    if (n <= kClasses[i]) {
      b.cap_ = kClasses[i];
      Pool& p = ThePool();
      {
        std::lock_guard lk(p.mu);
        if (!p.free[i].empty()) {
          b.data_ = std::move(p.free[i].back());
          p.free[i].pop_back();
          return b;
        }
      }
      b.data_.reset(new char[b.cap_]);
      return b;
    }
  }
  b.cap_ = n;
  b.data_.reset(new char[n]);
  return b;
}

PoolBuf& PoolBuf::operator=(PoolBuf&& o) noexcept {
  if (this != &o) {
    // Takes the current buffer, which returns to its class when this local dies at the end of the
    // block.
    PoolBuf old(std::move(*this));
    data_ = std::move(o.data_);
    cap_ = o.cap_;
    size_ = o.size_;
    o.cap_ = o.size_ = 0;
  }
  return *this;
}

PoolBuf::~PoolBuf() {
  if (!data_) return;
  int c = ClassOf(cap_);
  if (c < 0) return;
  Pool& p = ThePool();
  std::lock_guard lk(p.mu);
  // With a full list data_ keeps the buffer, and the member's own destructor frees it.
  if (p.free[c].size() < kKeep) p.free[c].push_back(std::move(data_));
}

}  // namespace quillora::conn
