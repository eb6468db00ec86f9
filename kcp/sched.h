// Timed scheduler: runs functions after their deadlines on a fixed set of
// workers, each with one heap and one wait, so any number of sessions costs
// one timer per worker rather than one per session.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::kcp {

class TimedSched {
 public:
  // `parallel` workers plus one distributing task.
  explicit TimedSched(int parallel);
  ~TimedSched();
  TimedSched(const TimedSched&) = delete;
  TimedSched& operator=(const TimedSched&) = delete;

  // Runs fn once, on one worker, after `deadline` has passed (at once when it
  // has passed already). Never blocks.
  void Put(std::function<void()> fn, base::TimePoint deadline);
  void Close();

  struct TimedFunc {
    std::function<void()> execute;
    base::TimePoint ts;
  };

 private:
  // A worker's inbox: the distributor deals tasks to the workers in turn,
  // waking only the worker it handed something to.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TimedFunc> inbox;  // guarded by mu
    bool die = false;              // guarded by mu
  };
  void Distribute();
  void Work(Worker& w);

  std::mutex prependLock_;
  std::vector<TimedFunc> prependTasks_;  // guarded by prependLock_
  base::Queue<bool> chPrependNotify_{1};
  std::vector<std::unique_ptr<Worker>> workers_;
  base::StopSignal die_;
  base::TaskGroup tasks_;
};

// The process's scheduler with one worker per logical processor; it drives
// every session's updates.
TimedSched& SystemTimedSched();

}  // namespace quillora::kcp
