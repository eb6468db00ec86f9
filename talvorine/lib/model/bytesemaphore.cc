/*
 * Limits how much may be in use at once, counted in an amount that callers take and give back.
 * Takers wait on one condition variable until enough is free or their context ends; give and
 * setCapacity wake them to check again.
 */
#include "talvorine/lib/model/bytesemaphore.h"

#include <algorithm>

namespace talvorine::model {

byteSemaphore::byteSemaphore(int64_t capacity) : max_(std::max<int64_t>(capacity, 0)) {}

// used_ can exceed max_ after setCapacity lowers it: 8 used of 5 counts as 0 free, not -3.
int64_t byteSemaphore::availableLocked() const { return std::clamp<int64_t>(max_ - used_, 0, max_); }

int64_t byteSemaphore::available() const {
  std::lock_guard g(mut_);
  return availableLocked();
}

int64_t byteSemaphore::capacity() const {
  std::lock_guard g(mut_);
  return max_;
}

base::Status byteSemaphore::takeInner(const base::Context* ctx, int64_t amount) {
  if (ctx != nullptr && ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
  bool ended = false;  // guarded by mut_
  uint64_t watch = 0;
  if (ctx != nullptr) {
    watch = ctx->Done().OnClose([&] {
      // Setting the flag under the mutex keeps the wake-up from slipping in between a waiter's
      // check and its wait.
      std::lock_guard g(mut_);
      ended = true;
      cond_.notify_all();
    });
  }
  bool taken = false;
  {
    std::unique_lock lk(mut_);
    for (;;) {
      // Worked out anew on each round, as the capacity may have changed. An amount above the
      // capacity is cut to it, so it waits for everything to be free instead of forever.
      int64_t want = std::min(amount, max_);
      if (availableLocked() >= want) {
        used_ += std::max<int64_t>(want, 0);
        taken = true;
        break;
      }
      if (ended) break;
      cond_.wait(lk);
      // A take that finds room on the same wake-up as the context's end
      // still takes: the caller then owns the amount.
    }
  }
  // The callback refers to this call's local flag, so it is removed before returning.
  if (ctx != nullptr) ctx->Done().RemoveOnClose(watch);
  if (taken) return base::Ok();
  return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
}

void byteSemaphore::take(int64_t amount) {
  // Without a context the wait ends only by taking.
  (void)takeInner(nullptr, amount);
}

base::Status byteSemaphore::takeWithContext(const base::ContextPtr& ctx, int64_t amount) {
  return takeInner(ctx.get(), amount);
}

void byteSemaphore::give(int64_t amount) {
  std::lock_guard g(mut_);
  used_ -= std::clamp<int64_t>(amount, 0, used_);
  cond_.notify_all();
}

void byteSemaphore::setCapacity(int64_t capacity) {
  std::lock_guard g(mut_);
  max_ = std::max<int64_t>(capacity, 0);
  cond_.notify_all();
}

}  // namespace talvorine::model
