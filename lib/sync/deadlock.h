// Deadlock-detecting locks: a wait longer than the time-out, a task taking a
// lock it already holds, and two locks taken in opposite orders are reported
// on standard error as "POTENTIAL DEADLOCK:" with the places involved, and
// the process ends with exit status 2.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "lib/sync/sync.h"

namespace quillora::sync {

class DeadlockMutex final : public MutexImpl {
 public:
  explicit DeadlockMutex(base::Duration timeout);
  ~DeadlockMutex() override;
  void Lock(const Loc& loc) override;
  void Unlock(const Loc& loc) override;

 private:
  const base::Duration timeout_;
  std::timed_mutex mu_;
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
  std::shared_timed_mutex mu_;
};

}  // namespace quillora::sync
