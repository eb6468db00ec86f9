#include "sdkbase/message/pool.h"

#include <mutex>
#include <vector>

namespace quillora::sdkbase::message {
namespace {

// One class of buffers. A cache, not a reservation: it keeps at most
// kMaxIdle idle buffers so that a burst does not pin memory for good.
class ClassPool {
 public:
  explicit ClassPool(size_t size) : size_(size) {}

  Buffer Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buffer(size_);
  }

  void Put(Buffer&& b) {
    b.resize(size_);
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 4096;
  const size_t size_;
  std::mutex mu_;
  std::vector<Buffer> free_;  // guarded by mu_
};

// Never destroyed, so tasks still running at exit may use the pools.
ClassPool& Pool512() {
  static auto* p = new ClassPool(512);
  return *p;
}
ClassPool& Pool1024() {
  static auto* p = new ClassPool(1024);
  return *p;
}
ClassPool& Pool4096() {
  static auto* p = new ClassPool(4096);
  return *p;
}
ClassPool& Pool8192() {
  static auto* p = new ClassPool(8192);
  return *p;
}

}  // namespace

Buffer Get512() { return Pool512().Get(); }
Buffer Get1024() { return Pool1024().Get(); }
Buffer Get4096() { return Pool4096().Get(); }
Buffer Get8192() { return Pool8192().Get(); }

Buffer Get(long size) {
  if (size <= 512) return Get512();
  if (size <= 1024) return Get1024();
  if (size <= 4096) return Get4096();
  if (size <= 8192) return Get8192();
  return Buffer(static_cast<size_t>(size));
}

void Put(Buffer&& b) {
  switch (b.capacity()) {
    case 8192:
      Pool8192().Put(std::move(b));
      break;
    case 4096:
      Pool4096().Put(std::move(b));
      break;
    case 1024:
      Pool1024().Put(std::move(b));
      break;
    case 512:
      Pool512().Put(std::move(b));
      break;
    default:
      break;  // not of a class: dropped
  }
}

}  // namespace quillora::sdkbase::message
