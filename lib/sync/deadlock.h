// Deadlock-detecting locks: a wait longer than the time-out, a task taking a
// lock it already holds, and two locks taken in opposite orders are reported
// on standard error as "POTENTIAL DEADLOCK:" with the places involved, and
// the process ends with exit status 2.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/sync/sync.h"

namespace quillora::sync {

// A reader-writer lock whose waits can time out. Built on a condition
// variable so that thread sanitizers follow it.
class TimedRWLock {
 public:
  bool LockFor(base::Duration d);
  bool RLockFor(base::Duration d);
  void Unlock();
  void RUnlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writer_ = false;  // guarded by mu_
  int readers_ = 0;      // guarded by mu_
};

class DeadlockMutex final : public MutexImpl {
 public:
  explicit DeadlockMutex(base::Duration timeout);
  ~DeadlockMutex() override;
  void Lock(const Loc& loc) override;
  void Unlock(const Loc& loc) override;

 private:
  const base::Duration timeout_;
  TimedRWLock mu_;
};

class DeadlockRWMutex final : public RWMutexImpl {
 public:
  explicit DeadlockRWMutex(base::Duration timeout);
  ~DeadlockRWMutex() override;
  void Lock(const Loc& loc) override;
  void RLock(const Loc& loc) override;
  void RUnlock(const Loc& loc) override;
  void Unlock(const Loc& loc) override;

 private:
  const base::Duration timeout_;
  TimedRWLock mu_;
};

}  // namespace quillora::sync
