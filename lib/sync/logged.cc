/*
 * Wraps standard mutexes with a record of who took them, where and when, and logs long holds and
 * slow write locks. The record is written after the lock is taken and cleared before it is freed,
 * so it does not overwrite the next holder's. Small separate mutexes guard the records, which lets
 * other threads read them while the lock is held. A waiting writer raises a flag that makes
 * releasing readers queue their details for its report.
 */
#include "lib/sync/logged.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "lib/base/duration.h"

namespace quillora::sync {

int64_t Goid() {
  // Cached per thread, so the system call is made once and not on every lock.
  static thread_local int64_t id = [] {
    long tid = ::syscall(SYS_gettid);
    return tid > 0 ? static_cast<int64_t>(tid) : int64_t{-1};
  }();
  return id;
}

std::string HolderAt(const Loc& loc) {
  std::string_view file = loc.file_name();
  auto slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : file.substr(0, slash);
  if (auto s = dir.rfind('/'); s != std::string_view::npos) dir = dir.substr(s + 1);
  if (dir.empty()) dir = "/";
  return fmt::format("{}/{}:{}", dir, base, loc.line());
}

Holder GetHolder(const Loc& loc, base::Clock& clock) { return Holder{HolderAt(loc), clock.Now(), Goid()}; }

std::string Holder::String(base::Clock& clock) const {
  if (at.empty()) return "not held";
  return fmt::format("at {} goid: {} for {}", at, goid, base::FormatDuration(clock.Now() - time));
}

logger::Logger& SyncLog() {
  // ProcessSettings runs first to set the facility's debug state. It must not call SyncLog itself,
  // or this initialisation would be re-entered.
  static logger::Logger& l = (ProcessSettings(), logger::Default().NewFacility("sync", "Mutexes"));
  return l;
}

TraceOptions ProcessTraceOptions() {
  return TraceOptions{ProcessSettings().threshold, &base::RealClock(), &SyncLog()};
}

namespace {
logger::Logger& LogOf(const TraceOptions& o) { return o.log ? *o.log : SyncLog(); }
}  // namespace

LoggedMutex::LoggedMutex(TraceOptions opts) : opts_(opts) {}

Holder LoggedMutex::Current() {
  std::lock_guard lk(cell_mu_);
  return holder_;
}

void LoggedMutex::Store(Holder h) {
  std::lock_guard lk(cell_mu_);
  holder_ = std::move(h);
}

void LoggedMutex::Lock(const Loc& loc) {
  mu_.lock();
  // Stamped after the lock is obtained, so the hold time leaves out the wait.
  Store(GetHolder(loc, *opts_.clock));
}

void LoggedMutex::Unlock(const Loc& loc) {
  Holder h = Current();
  base::Duration held = opts_.clock->Now() - h.time;
  // A hold of exactly the threshold is logged, whereas a write wait in LoggedRWMutex::Lock must
  // exceed it.
  if (held >= opts_.threshold) {
    LogOf(opts_).Debugf("Mutex held for {}. Locked at {} unlocked at {}", base::FormatDuration(held), h.at,
                        GetHolder(loc, *opts_.clock).at);
  }
  Store(Holder{});
  mu_.unlock();
}

std::string LoggedMutex::Holders() { return Current().String(*opts_.clock); }

LoggedRWMutex::LoggedRWMutex(TraceOptions opts) : opts_(opts) {}

Holder LoggedRWMutex::Current() {
  std::lock_guard lk(cell_mu_);
  return holder_;
}

void LoggedRWMutex::Store(Holder h) {
  std::lock_guard lk(cell_mu_);
  holder_ = std::move(h);
}

void LoggedRWMutex::Lock(const Loc& loc) {
  base::TimePoint start = opts_.clock->Now();
  // Raised after start is read and before blocking, so a reader that releases during the wait can
  // see it.
  log_unlockers_.store(1);
  mu_.lock();
  log_unlockers_.store(0);
  Holder h = GetHolder(loc, *opts_.clock);
  Store(h);
  base::Duration waited = h.time - start;
  if (waited > opts_.threshold) {
    std::string joined;
    // The queue is emptied only for a slow wait, so records from earlier short waits show up in
    // the next report.
    while (auto u = unlockers_.TryReceive()) {
      if (!joined.empty()) joined += '\n';
      joined += u->String(*opts_.clock);
    }
    LogOf(opts_).Debugf("RWMutex took {} to lock. Locked at {}. RUnlockers while locking:\n{}",
                        base::FormatDuration(waited), h.at, joined);
  }
}

void LoggedRWMutex::Unlock(const Loc& loc) {
  Holder h = Current();
  base::Duration held = opts_.clock->Now() - h.time;
  if (held >= opts_.threshold) {
    LogOf(opts_).Debugf("RWMutex held for {}. Locked at {} unlocked at {}", base::FormatDuration(held), h.at,
                        GetHolder(loc, *opts_.clock).at);
  }
  Store(Holder{});
  mu_.unlock();
}

void LoggedRWMutex::RLock(const Loc& loc) {
  mu_.lock_shared();
  Holder h = GetHolder(loc, *opts_.clock);
  std::lock_guard lk(read_holders_mu_);
  read_holders_[h.goid].push_back(std::move(h));
}

void LoggedRWMutex::RUnlock(const Loc& loc) {
  int64_t id = Goid();
  {
    std::lock_guard lk(read_holders_mu_);
    auto& list = read_holders_[id];
    // Drops this task's newest read record. The list stays in the map when empty and adds nothing
    // to Holders.
    if (!list.empty()) list.pop_back();
  }
  if (log_unlockers_.load() == 1) {
    Holder h = GetHolder(loc, *opts_.clock);
    if (!unlockers_.TrySend(h)) {
      LogOf(opts_).Debugf("Dropped holder {} as channel full", h.String(*opts_.clock));
    }
  }
  // Released last, so this reader's record is queued before its release can let the writer in.
  mu_.unlock_shared();
}

std::string LoggedRWMutex::Holders() {
  // The writer's record and the readers' list are read under different mutexes, one after the
  // other, so the text may mix two moments.
  std::string out = Current().String(*opts_.clock) + " (writer)";
  std::lock_guard lk(read_holders_mu_);
  for (auto& [id, list] : read_holders_) {
    for (auto& h : list) out += "\n" + h.String(*opts_.clock) + " (reader)";
  }
  return out;
}

}  // namespace quillora::sync
