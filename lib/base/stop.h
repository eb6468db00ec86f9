// A stop signal: closed once, waited on, observed by every loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/clock.h"

namespace quillora::base {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal; true for the call that closed it, false afterwards.
  // Watchers run on the closing task, once each.
  bool Close();
  bool Closed() const;
  void Wait() const;
  // True when the signal closed within d of `clock`'s time.
  bool WaitFor(Duration d, Clock& clock = RealClock()) const;

  // Runs fn once when the signal closes (at once, on this task, when it is
  // closed already). The id removes a watcher that is no longer wanted.
  // Watching does not change the signal, so it works on a const one (a
  // context's Done()).
  uint64_t OnClose(std::function<void()> fn) const;
  // After it returns the watcher neither runs nor is running (unless it is
  // the caller itself), so it may capture locals by reference.
  void RemoveOnClose(uint64_t id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;                                // guarded by mu_
  mutable uint64_t next_id_ = 1;                               // guarded by mu_
  mutable std::map<uint64_t, std::function<void()>> watchers_;  // guarded by mu_
  // Watchers taken by Close and not run yet, the one running, and the
  // closing task; guarded by mu_.
  mutable std::map<uint64_t, std::function<void()>> firing_;
  mutable uint64_t running_id_ = 0;
  std::thread::id closer_;
};

}  // namespace quillora::base
