/*
 * Turns likely deadlocks into a report and an exit instead of a hang. An acquire checks the
 * calling task's held locks and the known pair orders, waits on TimedRWLock for a limited time,
 * then records the hold. A release removes the record and then frees the lock. The locks share one
 * Detector, whose tables have their own mutex, which is not held during the waits.
 */
#include "lib/sync/deadlock.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/sync/logged.h"

namespace quillora::sync {
namespace {

struct Held {
  const void* lock;
  std::string at;
  bool reader;
};

// What every detecting lock shares: who holds what, and in which order pairs
// of locks have been taken. Never destroyed, so locks in other statics stay
// usable at exit.
class Detector {
 public:
  static Detector& Get() {
    static Detector* d = new Detector;
    return *d;
  }

  // Before waiting: a lock the task already holds, or an order that
  // contradicts one seen before, is a potential deadlock.
  void BeforeLock(const void* lock, const Loc& loc, bool reader) {
    std::string at = HolderAt(loc);
    int64_t me = Goid();
    std::lock_guard lk(mu_);
    for (auto& h : held_[me]) {
      // The mode does not matter here: a task that reads the same lock twice is reported too, and
      // the reader flags only change the text.
      if (h.lock == lock) {
        Report(fmt::format("Recursive locking:\ncurrent task {} lock {} at {}{}\nPrevious place where the lock was "
                           "grabbed (same task)\n{}{}",
                           me, lock, at, reader ? " (reader)" : "", h.at, h.reader ? " (reader)" : ""));
      }
    }
    for (auto& h : held_[me]) {
      // Looks for the reverse pair. A task that held A and took B left the key {A, B}; a task that
      // holds B and now wants A looks up {A, B} and is reported, even if A is free.
      auto it = order_.find({lock, h.lock});
      if (it != order_.end()) {
        Report(fmt::format("Inconsistent locking. Saw this ordering in one task:\n{} before {}\nand this "
                           "ordering in task {}:\n{} before {}",
                           it->second.first, it->second.second, me, h.at, at));
      }
    }
  }

  void AfterLock(const void* lock, const Loc& loc, bool reader) {
    std::string at = HolderAt(loc);
    int64_t me = Goid();
    std::lock_guard lk(mu_);
    auto& mine = held_[me];
    for (auto& h : mine) {
      // Holding A and B while taking C adds {A, C} and {B, C}. try_emplace keeps the places of the
      // first sighting of a pair.
      order_.try_emplace({h.lock, lock}, h.at, at);
    }
    mine.push_back({lock, at, reader});
  }

  void AfterUnlock(const void* lock) {
    int64_t me = Goid();
    std::lock_guard lk(mu_);
    auto it = held_.find(me);
    if (it == held_.end()) return;
    auto& mine = it->second;
    // The newest entry is tried first, but locks may be released in any order, so the scan covers
    // the whole list.
    for (size_t i = mine.size(); i-- > 0;) {
      if (mine[i].lock == lock) {
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (mine.empty()) held_.erase(it);
  }

  // The wait ran out: report who holds the lock.
  [[noreturn]] void TimedOut(const void* lock, const Loc& loc, base::Duration timeout) {
    std::string holders;
    {
      std::lock_guard lk(mu_);
      for (auto& [task, list] : held_) {
        for (auto& h : list) {
          if (h.lock == lock) holders += fmt::format("\ntask {} at {}{}", task, h.at, h.reader ? " (reader)" : "");
        }
      }
    }
    // The holder is unknown if it let go after the wait ended, or has the lock but has not reached
    // AfterLock yet.
    Report(fmt::format("Previous place where the lock was grabbed{}\nHave been trying to lock it for more than {} s "
                       "at {} (task {})",
                       holders.empty() ? "\n(unknown)" : holders,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), HolderAt(loc), Goid()));
  }

  // Run when a lock is destroyed: a later lock may get the same address, and stale pairs would be
  // taken for its own.
  void Forget(const void* lock) {
    std::lock_guard lk(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->first.first == lock || it->first.second == lock) {
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // Leaves by _exit, so no exit handlers or static destructors run. Callers may hold mu_, as
  // nothing here takes it.
  [[noreturn]] static void Report(const std::string& what) {
    std::string text = "POTENTIAL DEADLOCK:\n" + what + "\n";
    (void)::write(2, text.data(), text.size());
    ::_exit(2);
  }

  std::mutex mu_;  // guards held_ and order_
  std::map<int64_t, std::vector<Held>> held_;
  std::map<std::pair<const void*, const void*>, std::pair<std::string, std::string>> order_;
};

}  // namespace

bool TimedRWLock::LockFor(base::Duration d) {
  std::unique_lock lk(mu_);
  // A holder is marked by writer_ or readers_ and does not keep mu_. On false the wait ran out and
  // no state has changed.
  if (!cv_.wait_for(lk, d, [&] { return !writer_ && readers_ == 0; })) return false;
  writer_ = true;
  return true;
}

bool TimedRWLock::RLockFor(base::Duration d) {
  std::unique_lock lk(mu_);
  // Waiting writers are not considered, so new readers still get in ahead of them.
  if (!cv_.wait_for(lk, d, [&] { return !writer_; })) return false;
  ++readers_;
  return true;
}

void TimedRWLock::Unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  cv_.notify_all();
}

void TimedRWLock::RUnlock() {
  std::lock_guard lk(mu_);
  // Waiting readers look only at writer_, so just the last reader out has anyone to wake.
  if (--readers_ == 0) cv_.notify_all();
}

DeadlockMutex::DeadlockMutex(base::Duration timeout) : timeout_(timeout) {}
DeadlockMutex::~DeadlockMutex() { Detector::Get().Forget(this); }

void DeadlockMutex::Lock(const Loc& loc) {
  auto& d = Detector::Get();
  d.BeforeLock(this, loc, false);
  // TimedOut does not return, so AfterLock runs only with the lock held.
  if (!mu_.LockFor(timeout_)) d.TimedOut(this, loc, timeout_);
  d.AfterLock(this, loc, false);
}

void DeadlockMutex::Unlock(const Loc&) {
  // The record goes first: once mu_ is free another task may take it, and this one must no longer
  // be listed.
  Detector::Get().AfterUnlock(this);
  mu_.Unlock();
}

DeadlockRWMutex::DeadlockRWMutex(base::Duration timeout) : timeout_(timeout) {}
DeadlockRWMutex::~DeadlockRWMutex() { Detector::Get().Forget(this); }

void DeadlockRWMutex::Lock(const Loc& loc) {
  auto& d = Detector::Get();
  d.BeforeLock(this, loc, false);
  if (!mu_.LockFor(timeout_)) d.TimedOut(this, loc, timeout_);
  d.AfterLock(this, loc, false);
}

void DeadlockRWMutex::RLock(const Loc& loc) {
  auto& d = Detector::Get();
  d.BeforeLock(this, loc, true);
  if (!mu_.RLockFor(timeout_)) d.TimedOut(this, loc, timeout_);
  d.AfterLock(this, loc, true);
}

void DeadlockRWMutex::RUnlock(const Loc&) {
  Detector::Get().AfterUnlock(this);
  mu_.RUnlock();
}

void DeadlockRWMutex::Unlock(const Loc&) {
  Detector::Get().AfterUnlock(this);
  mu_.Unlock();
}

}  // namespace quillora::sync
