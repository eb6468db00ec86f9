#include "lib/base/condvar.h"

#if defined(__linux__)

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quillora::base {

namespace {

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op | FUTEX_PRIVATE_FLAG, val, ts, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void CondVar::Notify(int n) noexcept {
  seq_.fetch_add(1, std::memory_order_seq_cst);
  // A waiter counts itself before it sleeps, and sleeps only while seq_
  // holds what it read: one not counted yet sees the new value and does
  // not sleep.
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  (void)Futex(&seq_, FUTEX_WAKE, static_cast<uint32_t>(n), nullptr);
}

void CondVar::WaitUntil(std::unique_lock<std::mutex>& lk, const std::chrono::steady_clock::time_point* until) {
  const uint32_t seen = seq_.load(std::memory_order_seq_cst);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  lk.unlock();
  if (until == nullptr || *until == std::chrono::steady_clock::time_point::max()) {
    (void)Futex(&seq_, FUTEX_WAIT_BITSET, seen, nullptr);
  } else {
    // An absolute time on the monotonic clock, which the steady clock reads.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    timespec ts{};
    if (ns > 0) {
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    (void)Futex(&seq_, FUTEX_WAIT_BITSET, seen, &ts);
  }
  // Woken, timed out, interrupted or the value moved before the sleep: the
  // caller looks again under the mutex either way.
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  lk.lock();
}

}  // namespace quillora::base

#endif  // __linux__
