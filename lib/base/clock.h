// Time as an injectable service: the real clock, and a manual clock for
// tests that fires timers in order when advanced, without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quillora::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A pending call. Stop and Reset may be called from any task, including the
// timer's own callback.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call. True when it was still pending. When the call is
  // running on another task, waits for it to finish first.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire `d` from now. True when it was still pending.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Calls fn once, `d` from now, on the clock's timer task (the real clock)
  // or on the task that advances the clock (the manual clock). fn must not
  // block. Destroying the returned timer stops it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(TimePoint t) const { return Now() - t; }
  // Blocks the caller for d of this clock's time.
  void Sleep(Duration d);
};

// The process's real clock.
Clock& RealClock();

class TimerQueue;

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  ~ManualClock() override;

  TimePoint Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the clock forward by d, firing every timer that falls due, in
  // order of due time (ties in creation order), each with Now() at its due
  // time. Timers armed by callbacks fire too when due within the step.
  void Advance(Duration d);
  // Number of armed timers.
  size_t Pending() const;
  // Blocks until at least n timers are armed (a task under test has reached
  // its wait), then returns.
  void WaitForTimers(size_t n) const;
  // The same, giving up after `limit` of real time: false then, so that a
  // test can fail with a message instead of hanging.
  bool WaitForTimers(size_t n, Duration limit) const;

 private:
  std::shared_ptr<TimerQueue> q_;
  TimePoint now_;  // guarded by q_'s lock
};

// Deadline helpers: a zero TimePoint means "no deadline".
inline bool HasDeadline(TimePoint t) { return t != TimePoint{}; }

}  // namespace quillora::base
