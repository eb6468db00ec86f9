/*
 * Implements the engine's locks and wait groups and the factories that pick a kind from settings
 * loaded on first use. Deadlock-detecting locks compare the calling thread's held locks with a
 * process-wide record of locking orders before they block, and end the process on a conflict or a
 * time-out. Logging locks store a Holder once they have the lock and write a debug line when it
 * was held or awaited too long. Holder times and logged durations come from one replaceable clock.
 * TimeoutCond is separate: a broadcast and a timer both wake its waiters through an inner mutex,
 * always taken after the caller's lock.
 */
#include "talvorine/lib/sync/sync.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <shared_mutex>
#include <vector>

#include "lib/base/queue.h"
#include "lib/base/quote.h"

namespace talvorine::sync {

namespace {

struct State {
  std::mutex mu;
  Settings settings;         // guarded by mu
  logger::LoggerPtr log;     // guarded by mu
  base::Clock* clock = &base::RealClock();
};

// A positive decimal integer, else 0.
int64_t PositiveInt(const char* s) {
  if (s == nullptr || *s == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0) return 0;
  return v;
}

// The static is initialised once, even when several threads arrive together. Nothing the
// initialiser calls may come back here, for instance by way of NewMutex, since re-entering the
// initialisation of a static is undefined.
State& St() {
  static State* s = [] {
    auto* st = new State;  // lives until the process ends
    st->settings = LoadSettings(logger::Default(), std::getenv("TVLOCKTHRESHOLD"), std::getenv("TVDEADLOCKTIMEOUT"));
    st->log = logger::Default().NewFacility("sync", "Mutexes");
    return st;
  }();
  return *s;
}

// Copies both values under one lock, so a new lock never combines the settings of one Configure
// call with the logger of another.
std::pair<Settings, logger::LoggerPtr> Snapshot() {
  State& s = St();
  std::lock_guard lk(s.mu);
  return {s.settings, s.log};
}

// Kept outside State so that reading the time needs no mutex. Release on store and acquire on load
// make a clock's construction visible to each thread that sees its pointer. Only the address is
// kept, so the clock must outlive its use.
std::atomic<base::Clock*> g_clock{&base::RealClock()};

base::TimePoint Now() { return g_clock.load(std::memory_order_acquire)->Now(); }

// Writes straight to standard error and leaves through _exit, because the logger, destructors or
// exit handlers might need the very lock that is stuck. The result of the write is ignored, as the
// process ends either way.
[[noreturn]] void ReportDeadlock(const std::string& what) {
  std::string msg = "POTENTIAL DEADLOCK: " + what + "\n";
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
  _exit(2);
}

// Pairs of deadlock-detecting locks seen taken in order (first held while the
// second was taken), to catch a later opposite order.
struct LockOrder {
  // A std::mutex and not one from NewMutex, whose deadlock-detecting kind would come back into
  // this check.
  std::mutex mu;
  std::set<std::pair<const void*, const void*>> seen;  // guarded by mu
  // For each pair in seen, the place where the second lock was being taken when the pair was first
  // met.
  std::map<std::pair<const void*, const void*>, std::string> where;  // guarded by mu
};
LockOrder& Order() {
  static LockOrder* o = new LockOrder;
  return *o;
}
// The locks this thread holds, oldest first, each with the place it was taken. A lock must be
// released on the thread that took it, or its entry stays here.
thread_local std::vector<std::pair<const void*, std::string>> t_held;

// Runs before the thread blocks, so a wrong order is reported even when no other thread is in the
// way. For example, taking B while holding A records {A, B}; a later attempt on A while holding B
// finds that pair and stops the process.
void BeforeDeadlockLock(const void* lock, const Loc& loc) {
  std::string at = GetHolder(loc).at;
  LockOrder& o = Order();
  std::lock_guard lk(o.mu);
  for (auto& [held, held_at] : t_held) {
    // Read locks go through this check too, so a second RLock of the same lock on one thread is
    // also reported.
    if (held == lock) {
      ReportDeadlock(fmt::format("recursive locking at {}, previously locked at {}", at, held_at));
    }
    if (o.seen.contains({lock, held})) {
      ReportDeadlock(fmt::format("inconsistent locking at {} (holding lock taken at {}); the opposite order was seen at {}",
                                 at, held_at, o.where[{lock, held}]));
    }
  }
  // All held locks have passed the checks by now. insert adds a pair only once, so where keeps the
  // first place it was seen.
  for (auto& [held, held_at] : t_held) {
    if (o.seen.insert({held, lock}).second) o.where[{held, lock}] = at;
  }
}

void AfterDeadlockLock(const void* lock, const Loc& loc) { t_held.emplace_back(lock, GetHolder(loc).at); }

void AfterDeadlockUnlock(const void* lock) {
  // Searches from the newest entry, since locks are mostly released in reverse order. A lock has
  // at most one entry, as taking it twice ends the process.
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->first == lock) {
      // A reverse iterator's base() is one element further on. In [A, B, C] with it at B,
      // it.base() is C and std::next(it).base() is B, the element to erase.
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

// Called when a lock is destroyed. A new lock may get the same address, and leftover pairs would
// then report an order that it never took part in.
void ForgetDeadlockLock(const void* lock) {
  LockOrder& o = Order();
  std::lock_guard lk(o.mu);
  for (auto it = o.seen.begin(); it != o.seen.end();) {
    if (it->first == lock || it->second == lock) {
      // The text goes first because *it is its key, and erasing from seen invalidates the
      // iterator.
      o.where.erase(*it);
      it = o.seen.erase(it);
    } else {
      ++it;
    }
  }
}

class PlainMutex final : public Mutex {
 public:
  void Lock(Loc) override { mu_.lock(); }
  void Unlock(Loc) override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class PlainRWMutex final : public RWMutex {
 public:
  void Lock(Loc) override { mu_.lock(); }
  void RLock(Loc) override { mu_.lock_shared(); }
  void RUnlock(Loc) override { mu_.unlock_shared(); }
  void Unlock(Loc) override { mu_.unlock(); }

 private:
  std::shared_mutex mu_;
};

class DeadlockMutex final : public Mutex {
 public:
  explicit DeadlockMutex(base::Duration timeout) : timeout_(timeout) {}
  ~DeadlockMutex() override { ForgetDeadlockLock(this); }
  void Lock(Loc loc) override {
    BeforeDeadlockLock(this, loc);
    // The time-out runs on real time, not on the clock set by SetClock, so a manual clock does not
    // affect it.
    if (!mu_.try_lock_for(timeout_)) {
      ReportDeadlock(fmt::format("lock at {} waited more than {}; previously locked at {}", GetHolder(loc).at,
                                 base::V(timeout_), Taken()));
    }
    SetTaken(GetHolder(loc).at);
    AfterDeadlockLock(this, loc);
  }
  void Unlock(Loc) override {
    AfterDeadlockUnlock(this);
    mu_.unlock();
  }

 private:
  // Read by a thread that failed to get mu_, hence the separate mutex for the text.
  std::string Taken() {
    std::lock_guard lk(at_mu_);
    return taken_at_;
  }
  void SetTaken(std::string at) {
    std::lock_guard lk(at_mu_);
    taken_at_ = std::move(at);
  }
  const base::Duration timeout_;
  std::timed_mutex mu_;
  std::mutex at_mu_;
  // Not cleared by Unlock: a report names the last place that took the lock.
  std::string taken_at_;  // guarded by at_mu_
};

class DeadlockRWMutex final : public RWMutex {
 public:
  explicit DeadlockRWMutex(base::Duration timeout) : timeout_(timeout) {}
  ~DeadlockRWMutex() override { ForgetDeadlockLock(this); }
  void Lock(Loc loc) override {
    BeforeDeadlockLock(this, loc);
    if (!mu_.try_lock_for(timeout_)) Report(loc);
    SetTaken(GetHolder(loc).at);
    AfterDeadlockLock(this, loc);
  }
  // Same steps as Lock, so shared and exclusive use feed one record of orders. With several
  // readers the stored place is that of the latest one.
  void RLock(Loc loc) override {
    BeforeDeadlockLock(this, loc);
    if (!mu_.try_lock_shared_for(timeout_)) Report(loc);
    SetTaken(GetHolder(loc).at);
    AfterDeadlockLock(this, loc);
  }
  void RUnlock(Loc) override {
    AfterDeadlockUnlock(this);
    mu_.unlock_shared();
  }
  void Unlock(Loc) override {
    AfterDeadlockUnlock(this);
    mu_.unlock();
  }

 private:
  // Never returns, which is why its callers can go on to the next line as owners of the lock.
  [[noreturn]] void Report(const Loc& loc) {
    std::string prev;
    {
      std::lock_guard lk(at_mu_);
      prev = taken_at_;
    }
    ReportDeadlock(fmt::format("lock at {} waited more than {}; previously locked at {}", GetHolder(loc).at,
                               base::V(timeout_), prev));
  }
  void SetTaken(std::string at) {
    std::lock_guard lk(at_mu_);
    taken_at_ = std::move(at);
  }
  const base::Duration timeout_;
  std::shared_timed_mutex mu_;
  std::mutex at_mu_;
  std::string taken_at_;  // guarded by at_mu_
};

using HolderPtr = std::shared_ptr<const Holder>;

class LoggedMutex final : public Mutex, public HolderReporter {
 public:
  LoggedMutex(base::Duration threshold, logger::LoggerPtr log) : threshold_(threshold), log_(std::move(log)) {}
  void Lock(Loc loc) override {
    mu_.lock();
    // Stored after the lock is obtained, so the time counts from there and waiting is not part of
    // the held time.
    holder_.store(std::make_shared<const Holder>(GetHolder(loc)));
  }
  void Unlock(Loc loc) override {
    HolderPtr h = holder_.load();
    base::Duration d = Now() - h->time;
    if (d >= threshold_) {
      log_->Debugf("Mutex held for {}. Locked at {} unlocked at {}", base::V(d), h->at, GetHolder(loc).at);
    }
    // Must come before the unlock; afterwards it could wipe the record of the next owner.
    holder_.store(std::make_shared<const Holder>());
    mu_.unlock();
  }
  std::string Holders() override { return holder_.load()->String(); }

 private:
  const base::Duration threshold_;
  logger::LoggerPtr log_;
  std::mutex mu_;
  // The Holder behind the pointer never changes and is replaced as a whole, so Holders() can read
  // it without taking mu_.
  std::atomic<HolderPtr> holder_{std::make_shared<const Holder>()};
};

class LoggedRWMutex final : public RWMutex, public HolderReporter {
 public:
  LoggedRWMutex(base::Duration threshold, logger::LoggerPtr log) : threshold_(threshold), log_(std::move(log)) {}

  // While the writer waits, the flag makes each RUnlock leave its Holder in the queue, so a slow
  // wait can be logged with the readers that were in the way.
  void Lock(Loc loc) override {
    base::TimePoint start = Now();
    log_unlockers_.store(1);
    mu_.lock();
    log_unlockers_.store(0);
    auto h = std::make_shared<const Holder>(GetHolder(loc));
    holder_.store(h);
    base::Duration waited = h->time - start;
    // Strictly longer, unlike the held time below: with a threshold of 100ms, a wait of exactly
    // 100ms is not logged but a hold of 100ms is.
    if (waited > threshold_) {
      std::string texts;
      while (auto u = unlockers_.TryReceive()) {
        if (!texts.empty()) texts += '\n';
        texts += u->String();
      }
      log_->Debugf("RWMutex took {} to lock. Locked at {}. RUnlockers while locking:\n{}", base::V(waited), h->at,
                   texts);
    }
  }

  void Unlock(Loc loc) override {
    HolderPtr h = holder_.load();
    base::Duration d = Now() - h->time;
    if (d >= threshold_) {
      log_->Debugf("RWMutex held for {}. Locked at {} unlocked at {}", base::V(d), h->at, GetHolder(loc).at);
    }
    holder_.store(std::make_shared<const Holder>());
    mu_.unlock();
  }

  void RLock(Loc loc) override {
    mu_.lock_shared();
    Holder h = GetHolder(loc);
    std::lock_guard lk(read_holders_mut_);
    read_holders_[h.goid].push_back(std::move(h));
  }

  // Drops the newest record of this thread. If the lock was taken on another thread the list may
  // be empty, and then nothing is popped.
  void RUnlock(Loc loc) override {
    int64_t id = Goid();
    {
      std::lock_guard lk(read_holders_mut_);
      auto& list = read_holders_[id];
      if (!list.empty()) list.pop_back();
    }
    // Done before mu_ is released, so the record is queued before the waiting writer can get the
    // lock and drain the queue.
    if (log_unlockers_.load() == 1) {
      Holder h = GetHolder(loc);
      // TrySend does not wait, so a queue with 1024 unread entries costs a record and not a
      // stalled reader.
      if (!unlockers_.TrySend(h)) log_->Debugf("Dropped holder {} as channel full", h.String());
    }
    mu_.unlock_shared();
  }

  std::string Holders() override {
    std::string out = holder_.load()->String() + " (writer)";
    std::lock_guard lk(read_holders_mut_);
    for (auto& [id, list] : read_holders_) {
      for (auto& h : list) out += "\n" + h.String() + " (reader)";
    }
    return out;
  }

  size_t ReadHolderCount(int64_t id) {
    std::lock_guard lk(read_holders_mut_);
    // find and not [], so that asking about an unknown thread adds no entry.
    auto it = read_holders_.find(id);
    return it == read_holders_.end() ? 0 : it->second.size();
  }

 private:
  const base::Duration threshold_;
  logger::LoggerPtr log_;
  std::shared_mutex mu_;
  std::atomic<HolderPtr> holder_{std::make_shared<const Holder>()};
  // Readers share mu_, so it cannot protect the map they all change.
  std::mutex read_holders_mut_;
  std::map<int64_t, std::vector<Holder>> read_holders_;  // guarded by read_holders_mut_
  std::atomic<uint32_t> log_unlockers_{0};
  base::Queue<Holder> unlockers_{1024};
};

class LoggedWaitGroup final : public WaitGroup {
 public:
  LoggedWaitGroup(base::Duration threshold, logger::LoggerPtr log) : threshold_(threshold), log_(std::move(log)) {}
  void Add(int delta) override { wg_.Add(delta); }
  void Done() override { wg_.Done(); }
  void Wait(Loc loc) override {
    base::TimePoint start = Now();
    wg_.Wait();
    base::Duration waited = Now() - start;
    if (waited >= threshold_) {
      log_->Debugf("WaitGroup took {} at {}", base::V(waited), GetHolder(loc).String());
    }
  }

 private:
  const base::Duration threshold_;
  logger::LoggerPtr log_;
  PlainWaitGroup wg_;
};

}  // namespace

Settings LoadSettings(logger::Logger& l, const char* lock_threshold, const char* deadlock_timeout) {
  Settings s;
  auto log = l.NewFacility("sync", "Mutexes");
  s.tracing = log->ShouldDebug("sync");
  // A text that is not a positive number leaves the default threshold of 100ms.
  if (int64_t ms = PositiveInt(lock_threshold); ms > 0) s.threshold = std::chrono::milliseconds(ms);
  log->Debugf("Enabling lock logging at {} threshold", base::V(s.threshold));
  // Seconds here, milliseconds above: "20" turns detection on with a 20s time-out, and without a
  // valid number it stays off.
  if (int64_t secs = PositiveInt(deadlock_timeout); secs > 0) {
    s.deadlock_timeout = std::chrono::seconds(secs);
    log->Debugf("Enabling lock deadlocking at {}", base::V(s.deadlock_timeout));
    s.deadlock = true;
  }
  return s;
}

const Settings& CurrentSettings() {
  State& s = St();
  std::lock_guard lk(s.mu);
  return s.settings;
}

void Configure(const Settings& settings, logger::LoggerPtr sync_logger) {
  State& s = St();
  std::lock_guard lk(s.mu);
  s.settings = settings;
  s.log = std::move(sync_logger);
}

void SetClock(base::Clock& clock) { g_clock.store(&clock, std::memory_order_release); }
base::Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

// Numbers threads from 1 in the order of their first call. These are not system thread
// identifiers, and a number is not given out again.
int64_t Goid() {
  static std::atomic<int64_t> next{1};
  thread_local int64_t id = next.fetch_add(1);
  return id;
}

Holder GetHolder(const Loc& loc) {
  std::string_view file = loc.file_name();
  // Keep the last directory and the file name.
  size_t cut = file.rfind('/');
  // "/src/lib/sync/sync.cc" becomes "sync/sync.cc", while "sync/sync.cc" and "/sync.cc" stay
  // whole. The test for cut > 0 keeps cut - 1 from wrapping round.
  if (cut != std::string_view::npos && cut > 0) {
    size_t dir = file.rfind('/', cut - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  return Holder{fmt::format("{}:{}", file, loc.line()), Now(), Goid()};
}

std::string Holder::String() const {
  if (at.empty()) return "not held";
  return fmt::format("at {} goid: {} for {}", at, goid, base::V(Now() - time));
}

std::unique_ptr<Mutex> NewMutex() {
  auto [s, log] = Snapshot();
  // Tested first, so deadlock detection wins when tracing is on as well.
  if (s.deadlock) return std::make_unique<DeadlockMutex>(s.deadlock_timeout);
  if (!s.tracing) return std::make_unique<PlainMutex>();
  return std::make_unique<LoggedMutex>(s.threshold, log);
}

std::unique_ptr<RWMutex> NewRWMutex() {
  auto [s, log] = Snapshot();
  if (s.deadlock) return std::make_unique<DeadlockRWMutex>(s.deadlock_timeout);
  if (!s.tracing) return std::make_unique<PlainRWMutex>();
  return std::make_unique<LoggedRWMutex>(s.threshold, log);
}

std::unique_ptr<WaitGroup> NewWaitGroup() {
  auto [s, log] = Snapshot();
  // Wait groups have no deadlock-detecting kind, so only tracing matters here.
  if (!s.tracing) return std::make_unique<PlainWaitGroup>();
  return std::make_unique<LoggedWaitGroup>(s.threshold, log);
}

void PlainWaitGroup::Add(int delta) {
  std::lock_guard lk(mu_);
  n_ += delta;
  if (n_ < 0) std::abort();  // more Done than Add: a programming error
  if (n_ == 0) cv_.notify_all();
}

void PlainWaitGroup::Wait(Loc) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0; });
}

void TimeoutCond::Broadcast() {
  std::lock_guard lk(mu_);
  // A broadcast with nobody waiting since the last one is not remembered. Otherwise one step of
  // gen_ releases all present waiters.
  if (has_ch_) {
    gen_++;
    has_ch_ = false;
    cv_.notify_all();
  }
}

std::unique_ptr<TimeoutCondWaiter> TimeoutCond::SetupWait(base::Duration timeout) {
  std::unique_ptr<TimeoutCondWaiter> w(new TimeoutCondWaiter(*this));
  auto fired = w->fired_;
  // The callback shares the flag, which thus outlives the waiter if need be, but the TimeoutCond
  // itself must still exist when it runs. Setting the flag under mu_ keeps it from falling between
  // a waiter's check and its sleep. It is never reset, so later waits on this waiter time out at
  // once.
  w->timer_ = clock_.AfterFunc(timeout, [this, fired] {
    std::lock_guard lk(mu_);
    fired->store(true);
    cv_.notify_all();
  });
  return w;
}

bool TimeoutCondWaiter::Wait() {
  // Taken before L is released, so a Broadcast that gets L next has to wait for mu_ until this
  // thread sleeps, and the wake-up is not lost.
  std::unique_lock lk(c_.mu_);
  c_.has_ch_ = true;
  uint64_t gen = c_.gen_;
  c_.L.Unlock();
  c_.cv_.wait(lk, [&] { return c_.gen_ != gen || fired_->load(); });
  // Decided by the generation alone: if gen_ went from 7 to 8 and the timer fired too, the result
  // is still true.
  bool woken = c_.gen_ != gen;
  // mu_ must be free before L is taken again. Broadcast callers hold L and then want mu_, so the
  // opposite order here could block both.
  lk.unlock();
  c_.L.Lock();
  return woken;
}

void TimeoutCondWaiter::Stop() {
  if (timer_) timer_->Stop();
}

}  // namespace talvorine::sync
