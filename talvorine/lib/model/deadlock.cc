/*
 * Probes each watched lock from separate threads and ends the process when a probe does not get
 * through in time. Watch records the lock in a state that copies of the detector share, then
 * starts a monitor that loops: sleep, start a probe, wait for it. On a time-out the monitor builds
 * the report from the recorded locks and hands it to fatal.
 */
#include "talvorine/lib/model/deadlock.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

namespace talvorine::model {

struct deadlockDetector::state {
  base::Duration timeout;
  Fatal fatal;
  mutable std::mutex mu;
  std::map<std::string, lockable> lockers;  // guarded by mu
};

// The closures hold a reference, so the mutex must outlive the monitor and its probes. The cast
// gives null for a mutex that cannot name its holders, and report skips it.
lockable lockableOf(sync::RWMutex& m) {
  return lockable{[&m] { m.Lock(); }, [&m] { m.Unlock(); }, dynamic_cast<sync::HolderReporter*>(&m)};
}
lockable lockableOf(sync::Mutex& m) {
  return lockable{[&m] { m.Lock(); }, [&m] { m.Unlock(); }, dynamic_cast<sync::HolderReporter*>(&m)};
}

deadlockDetector::deadlockDetector(base::Duration timeout, Fatal fatal) : st_(std::make_shared<state>()) {
  st_->timeout = timeout;
  st_->fatal = fatal ? std::move(fatal) : [](const std::string& report) {
    std::string msg = report + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(1);
  };
}

std::shared_ptr<deadlockDetector> newDeadlockDetector(base::Duration timeout) {
  return std::make_shared<deadlockDetector>(timeout);
}

std::string deadlockDetector::report(const std::string& name) const {
  std::string msg = "deadlock detected at " + name;
  std::lock_guard g(st_->mu);
  for (const auto& [n, l] : st_->lockers) {
    if (l.holders == nullptr) continue;
    msg += "\n===" + n + "===\n" + l.holders->Holders();
  }
  return msg;
}

void deadlockDetector::Watch(const std::string& name, lockable lock) {
  {
    // Watching a name again replaces its entry in the report, while the earlier monitor goes on
    // with its own copy.
    std::lock_guard g(st_->mu);
    st_->lockers[name] = lock;
  }
  // The monitor, like the probes it starts, is never joined: a probe stuck
  // on a deadlocked lock stays stuck, and the process ends anyway.
  std::thread([st = st_, name, lock, self = deadlockDetector(*this)] {
    // Owned by both threads: the monitor returns on a time-out while the stuck probe may still
    // write here later.
    struct probe {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    for (;;) {
      std::this_thread::sleep_for(st->timeout / 4);
      auto p = std::make_shared<probe>();
      std::thread([p, lock] {
        lock.lock();
        lock.unlock();
        std::lock_guard g(p->mu);
        p->done = true;
        p->cv.notify_all();
      }).detach();
      std::unique_lock lk(p->mu);
      // With a time-out of 400 ms, a probe starts 100 ms after the last success and gets 400 ms,
      // so a lock never released is reported after about 500 ms at the latest.
      if (p->cv.wait_for(lk, st->timeout, [&] { return p->done; })) continue;
      lk.unlock();
      st->fatal(self.report(name));
      return;
    }
  }).detach();
}

}  // namespace talvorine::model
