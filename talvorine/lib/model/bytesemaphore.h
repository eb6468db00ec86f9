// The counting limiter behind the model's byte and concurrency limits
// (incoming request bytes, folders doing I/O at once, concurrent writes,
// pending pull bytes). The unit is whatever the caller counts.
//
// A take larger than the capacity takes the whole capacity, and a capacity
// of 0 means no limit (every take succeeds at once, taking nothing). The
// limiter counts the units in use, so that shrinking and growing the
// capacity while units are out never lets more than the capacity be taken
// at once: capacity 100 with 70 taken, shrunk to 40, grown back to 100
// leaves 30 available.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace talvorine::model {

namespace base = quillora::base;

class byteSemaphore {
 public:
  // A negative capacity counts as 0.
  explicit byteSemaphore(int64_t capacity);
  byteSemaphore(const byteSemaphore&) = delete;
  byteSemaphore& operator=(const byteSemaphore&) = delete;

  // Waits until the amount (at most the capacity) is available.
  void take(int64_t amount);
  // The same, ending with the context's error when the context ends first
  // (at once, taking nothing, when it has ended already). The end of the
  // context wakes the wait; nothing is left pending after the call.
  base::Status takeWithContext(const base::ContextPtr& ctx, int64_t amount);
  // Returns units; never more than are in use.
  void give(int64_t amount);
  // A negative capacity counts as 0. Units in use stay in use.
  void setCapacity(int64_t capacity);

  // What can be taken now, and the capacity.
  int64_t available() const;
  int64_t capacity() const;

 private:
  base::Status takeInner(const base::Context* ctx, int64_t amount);
  int64_t availableLocked() const;

  mutable std::mutex mut_;
  std::condition_variable cond_;
  int64_t max_ = 0;   // guarded by mut_
  int64_t used_ = 0;  // units taken and not given back; guarded by mut_
};

using byteSemaphorePtr = std::shared_ptr<byteSemaphore>;
inline byteSemaphorePtr newByteSemaphore(int64_t capacity) { return std::make_shared<byteSemaphore>(capacity); }

}  // namespace talvorine::model
