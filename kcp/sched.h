// Timed scheduler: runs functions after their deadlines on a fixed set of
// workers, each with one heap and one wait, so any number of sessions costs
// one timer per worker rather than one per session.
#pragma once

#include <functional>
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

 private:
  struct TimedFunc {
    std::function<void()> execute;
    base::TimePoint ts;
  };
  void Distribute();
  void Work();

  std::mutex prependLock_;
  std::vector<TimedFunc> prependTasks_;  // guarded by prependLock_
  base::Queue<bool> chPrependNotify_{1};
  base::Queue<TimedFunc> chTask_{0};
  base::StopSignal die_;
  base::TaskGroup tasks_;
};

// The process's scheduler with one worker per logical processor; it drives
// every session's updates.
TimedSched& SystemTimedSched();

}  // namespace quillora::kcp
