// Tasks are threads. A component that starts tasks owns them and joins them
// in its Close; nothing is detached.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::base {

// A set of tasks joined together (the wait group of a component). Finished
// tasks are reaped as new ones start, so a long-lived group does not grow.
//
// The group may be destroyed from the last step of one of its own tasks
// (an owner whose last reference that task drops): the other tasks are
// joined and the calling task, which cannot join itself, finishes on its
// own; the group's bookkeeping outlives it for that task's sake.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far (and any they start meanwhile), except
  // the calling task when it is one of them.
  void Wait();
  size_t Running() const;

 private:
  struct State {
    mutable std::mutex mu;
    uint64_t next_id = 0;                  // guarded by mu
    std::map<uint64_t, std::thread> tasks;  // guarded by mu
    std::vector<uint64_t> done;            // finished task ids; guarded by mu
  };
  static void ReapLocked(State& s, std::vector<std::thread>& out);
  // Shared with the running tasks, which report their end to it.
  const std::shared_ptr<State> s_ = std::make_shared<State>();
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
