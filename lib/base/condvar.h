// A condition variable over std::mutex that waits on a futex of its own.
//
// The C library's condition variable takes the mutex back after a wait in
// its "contended" state, whatever happened meanwhile, so every unlock that
// follows a wake-up makes a system call to wake nobody. Hand-overs between
// tasks (a parked thread taking its next task, a connection's writer) wake
// and unlock once per item: here the mutex is taken back the ordinary way,
// and a notify with nobody waiting makes no system call either.
//
// Same use as std::condition_variable with std::unique_lock<std::mutex>.
// A notify may come before or after the notifier lets go of the mutex; as
// with the standard one, the object must outlive every notify, so one whose
// waiter may destroy it as soon as it can take the mutex is notified under
// the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillora::base {

#if !defined(__linux__)
// Elsewhere the standard one serves: the futex is Linux's.
using CondVar = std::condition_variable;
#else
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { Notify(1); }
  void notify_all() noexcept { Notify(kAll); }

  void wait(std::unique_lock<std::mutex>& lk) { WaitUntil(lk, nullptr); }
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    while (!pred()) wait(lk);
  }

  template <typename C, typename D>
  std::cv_status wait_until(std::unique_lock<std::mutex>& lk, const std::chrono::time_point<C, D>& t) {
    // The futex waits on the monotonic clock (the steady clock's); another
    // clock's time is taken as the time left on it.
    const auto left = t - C::now();
    if (left <= decltype(left)::zero()) return std::cv_status::timeout;
    const auto until = SteadyAfter(left);
    WaitUntil(lk, &until);
    return C::now() < t ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <typename C, typename D, typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, const std::chrono::time_point<C, D>& t, Pred pred) {
    while (!pred()) {
      if (wait_until(lk, t) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <typename R, typename P>
  std::cv_status wait_for(std::unique_lock<std::mutex>& lk, const std::chrono::duration<R, P>& d) {
    return wait_until(lk, SteadyAfter(d));
  }
  template <typename R, typename P, typename Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, const std::chrono::duration<R, P>& d, Pred pred) {
    return wait_until(lk, SteadyAfter(d), std::move(pred));
  }

 private:
  static constexpr int kAll = 0x7fffffff;

  template <typename R, typename P>
  static std::chrono::steady_clock::time_point SteadyAfter(const std::chrono::duration<R, P>& d) {
    // A wait "for ever" (a huge duration or time) must not wrap around.
    if (std::chrono::duration<double>(d).count() > 3e9) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(d);
  }

  void Notify(int n) noexcept;
  // Unlocks lk, sleeps until notified, until `until` (steady clock; none:
  // no limit) or spuriously, and locks lk again.
  void WaitUntil(std::unique_lock<std::mutex>& lk, const std::chrono::steady_clock::time_point* until);

  // Moved by every notify; a waiter sleeps only while it still holds the
  // value it read under the mutex, so a notify after that is never missed.
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> waiters_{0};
};
#endif

}  // namespace quillora::base
