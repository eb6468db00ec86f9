// The engine's locks. Every mutex, reader-writer lock and wait group comes
// from NewMutex, NewRWMutex or NewWaitGroup, which choose once per process
// between plain locks, logging locks (TVTRACE selects "sync") and
// deadlock-detecting locks (TVDEADLOCKTIMEOUT).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "lib/base/clock.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::sync {

namespace base = quillora::base;
using Loc = std::source_location;

class Mutex {
 public:
  virtual ~Mutex() = default;
  virtual void Lock(Loc loc = Loc::current()) = 0;
  virtual void Unlock(Loc loc = Loc::current()) = 0;
  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
};

class RWMutex {
 public:
  virtual ~RWMutex() = default;
  virtual void Lock(Loc loc = Loc::current()) = 0;
  virtual void RLock(Loc loc = Loc::current()) = 0;
  virtual void RUnlock(Loc loc = Loc::current()) = 0;
  virtual void Unlock(Loc loc = Loc::current()) = 0;
  // For std::lock_guard and std::shared_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
};

class WaitGroup {
 public:
  virtual ~WaitGroup() = default;
  virtual void Add(int delta) = 0;
  virtual void Done() = 0;
  virtual void Wait(Loc loc = Loc::current()) = 0;
};

std::unique_ptr<Mutex> NewMutex();
std::unique_ptr<RWMutex> NewRWMutex();
std::unique_ptr<WaitGroup> NewWaitGroup();

// The process-wide choice of lock kinds.
struct Settings {
  base::Duration threshold = std::chrono::milliseconds(100);
  bool tracing = false;
  bool deadlock = false;
  base::Duration deadlock_timeout{};
};

// Registers the "sync" facility with `l` and reads the settings from the
// two environment texts (nullptr when unset), logging what it enables.
Settings LoadSettings(logger::Logger& l, const char* lock_threshold, const char* deadlock_timeout);
// The settings in force; on first use they are loaded from the process-wide
// engine logger and the environment.
const Settings& CurrentSettings();
// Replaces the settings and the logger of the logging locks (tests and
// start-up code only; locks made earlier keep their kind).
void Configure(const Settings& s, logger::LoggerPtr sync_logger);
// The clock of every measurement here; replaceable for tests.
void SetClock(base::Clock& clock);
base::Clock& GetClock();

// The calling task's numeric identifier.
int64_t Goid();

// Who took a lock: "dir/file.cc:12", when, and the task.
struct Holder {
  std::string at;
  base::TimePoint time{};
  int64_t goid = 0;
  // "not held", or "at <at> goid: <goid> for <time since>".
  std::string String() const;
};
Holder GetHolder(const Loc& loc);

// The logging locks also say who holds them (a debugging aid).
class HolderReporter {
 public:
  virtual ~HolderReporter() = default;
  virtual std::string Holders() = 0;
};

// A plain wait group (the counter and wait of the engine's tasks).
class PlainWaitGroup final : public WaitGroup {
 public:
  void Add(int delta) override;
  void Done() override { Add(-1); }
  void Wait(Loc loc = Loc::current()) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;  // guarded by mu_
};

class TimeoutCond;

// One wait with a time-out counted from SetupWait; serves several Wait calls.
class TimeoutCondWaiter {
 public:
  ~TimeoutCondWaiter() { Stop(); }
  // With L held: true when woken by Broadcast, false on time-out; L is held
  // again on return.
  bool Wait();
  void Stop();

 private:
  friend class TimeoutCond;
  explicit TimeoutCondWaiter(TimeoutCond& c) : c_(c) {}
  TimeoutCond& c_;
  std::unique_ptr<base::Timer> timer_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

// A condition variable whose waits end after a time-out. Callers hold L
// around Broadcast and Wait.
class TimeoutCond {
 public:
  explicit TimeoutCond(Mutex& l, base::Clock& clock = GetClock()) : L(l), clock_(clock) {}
  void Broadcast();
  std::unique_ptr<TimeoutCondWaiter> SetupWait(base::Duration timeout);

  Mutex& L;

 private:
  friend class TimeoutCondWaiter;
  base::Clock& clock_;
  std::mutex mu_;  // guards the fields below and orders wake-ups
  std::condition_variable cv_;
  bool has_ch_ = false;  // a waiter made the broadcast signal
  uint64_t gen_ = 0;     // bumped by each Broadcast that closes the signal
};

}  // namespace talvorine::sync
