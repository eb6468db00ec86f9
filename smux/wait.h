// Waiting on a condition variable until a predicate holds or a deadline of
// an injected clock passes. Internal to the multiplexer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/base/clock.h"

namespace quillora::smux {

// Waits until pred() holds (true) or the time point that deadline() returns
// has passed (false). A zero time point means no deadline. deadline() is read
// again after every wake-up, so whoever changes it notifies cv to have it
// apply to a wait in progress. The timer's callback takes lk's mutex, so the
// timer is stopped with the mutex released.
template <typename DeadlineFn, typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Clock& clock,
               DeadlineFn deadline, Pred pred) {
  std::unique_ptr<base::Timer> timer;
  base::TimePoint armed{};
  bool ok = false;
  while (true) {
    if (pred()) {
      ok = true;
      break;
    }
    base::TimePoint dl = deadline();
    if (base::HasDeadline(dl)) {
      base::TimePoint now = clock.Now();
      if (now >= dl) break;
      if (!timer || dl != armed) {
        armed = dl;
        std::mutex* m = lk.mutex();
        auto old = std::move(timer);
        lk.unlock();
        old.reset();
        timer = clock.AfterFunc(dl - now, [m, &cv] {
          std::lock_guard g(*m);
          cv.notify_all();
        });
        lk.lock();
        continue;
      }
    }
    cv.wait(lk);
  }
  if (timer) {
    lk.unlock();
    timer.reset();
    lk.lock();
  }
  return ok;
}

// Deadlines kept in atomics as nanoseconds since the epoch; 0 is none.
inline int64_t ToNanos(base::TimePoint t) { return t.time_since_epoch().count(); }
inline base::TimePoint FromNanos(int64_t n) { return base::TimePoint(base::Duration(n)); }

}  // namespace quillora::smux
