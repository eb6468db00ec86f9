// The process-wide registry of named request timers: how many, how long in
// total, the 1-, 5- and 15-minute rates and the 50th, 95th and 99th
// percentiles of recent durations. Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"

namespace talvorine::api {

namespace base = quillora::base;

struct TimerSnapshot {
  int64_t count = 0;
  base::Duration sum{};
  double rate1 = 0, rate5 = 0, rate15 = 0;  // per second
  base::Duration p50{}, p95{}, p99{};
};

class Timer {
 public:
  explicit Timer(base::Clock& clock) : clock_(clock), lastTick_(clock.Now()) {}
  void Update(base::Duration d);
  TimerSnapshot Snapshot();

 private:
  void tickLocked();

  base::Clock& clock_;
  std::mutex mu_;
  int64_t count_ = 0;            // guarded by mu_
  base::Duration sum_{};         // guarded by mu_
  int64_t uncounted_ = 0;        // since the last tick; guarded by mu_
  double r1_ = 0, r5_ = 0, r15_ = 0;  // guarded by mu_
  bool ratesSet_ = false;        // guarded by mu_
  base::TimePoint lastTick_;     // guarded by mu_
  std::vector<base::Duration> recent_;  // a ring of the latest durations; guarded by mu_
  size_t next_ = 0;              // guarded by mu_
};

class Registry {
 public:
  explicit Registry(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  // The timer of the name, made on first use.
  std::shared_ptr<Timer> GetOrRegisterTimer(const std::string& name);
  std::map<std::string, TimerSnapshot> Snapshot();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Timer>> timers_;  // guarded by mu_
};

// The registry shared by every engine instance of the process.
Registry& DefaultRegistry();

}  // namespace talvorine::api
