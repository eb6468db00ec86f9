// Logged locks: they remember who holds them and log holds and waits longer
// than the threshold through the facility "sync".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/queue.h"
#include "lib/logger/logger.h"
#include "lib/sync/sync.h"

namespace quillora::sync {

// Who took a lock: "dir/file.cc:line", when, and the task's id.
struct Holder {
  std::string at;  // empty: not held
  base::TimePoint time{};
  int64_t goid = -1;
  // "not held", or "at <at> goid: <id> for <time held>".
  std::string String(base::Clock& clock) const;
};

// The calling task's numeric id, or -1 when it cannot be read.
int64_t Goid();
// A record for the code at loc, now.
Holder GetHolder(const Loc& loc, base::Clock& clock);
// "parent-dir/file:line" of a source location.
std::string HolderAt(const Loc& loc);

struct TraceOptions {
  base::Duration threshold = std::chrono::milliseconds(100);
  base::Clock* clock = &base::RealClock();
  logger::Logger* log = nullptr;  // nullptr: the facility "sync"
};
// The process's threshold, the real clock and the facility "sync".
TraceOptions ProcessTraceOptions();
// The facility "sync" of the default logger.
logger::Logger& SyncLog();

class LoggedMutex final : public MutexImpl {
 public:
  explicit LoggedMutex(TraceOptions opts = ProcessTraceOptions());
  void Lock(const Loc& loc) override;
  void Unlock(const Loc& loc) override;
  std::string Holders();

 private:
  Holder Current();
  void Store(Holder h);

  const TraceOptions opts_;
  std::mutex mu_;
  std::mutex cell_mu_;  // makes the holder record one atomic cell
  Holder holder_;       // guarded by cell_mu_
};

class LoggedRWMutex final : public RWMutexImpl {
 public:
  explicit LoggedRWMutex(TraceOptions opts = ProcessTraceOptions());
  void Lock(const Loc& loc) override;
  void RLock(const Loc& loc) override;
  void RUnlock(const Loc& loc) override;
  void Unlock(const Loc& loc) override;
  std::string Holders();
  // True while a writer waits in Lock (diagnostics and tests).
  bool WriterWaiting() const { return log_unlockers_.load() == 1; }

  static constexpr size_t kUnlockers = 1024;

 private:
  Holder Current();
  void Store(Holder h);

  const TraceOptions opts_;
  std::shared_mutex mu_;
  std::mutex cell_mu_;
  Holder holder_;  // writer; guarded by cell_mu_
  std::mutex read_holders_mu_;
  std::map<int64_t, std::vector<Holder>> read_holders_;  // guarded by read_holders_mu_
  std::atomic<uint32_t> log_unlockers_{0};  // 1 while a writer waits in Lock
  base::Queue<Holder> unlockers_{kUnlockers};
};

}  // namespace quillora::sync
