// Tasks are threads. A component that starts tasks owns them and joins them
// in its Close; nothing is detached.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::base {

// A set of tasks joined together (the wait group of a component). Finished
// tasks are reaped as new ones start, so a long-lived group does not grow.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far (and any they start meanwhile).
  void Wait();
  size_t Running() const;

 private:
  void ReapLocked(std::vector<std::thread>& out);
  mutable std::mutex mu_;
  uint64_t next_id_ = 0;                  // guarded by mu_
  std::map<uint64_t, std::thread> tasks_;  // guarded by mu_
  std::vector<uint64_t> done_;            // finished task ids; guarded by mu_
};

// Runs a function once; later calls wait for the first to finish.
class Once {
 public:
  template <typename F>
  void Do(F&& fn) {
    std::call_once(flag_, [&] {
      fn();
      done_.store(true, std::memory_order_release);
    });
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace quillora::base
