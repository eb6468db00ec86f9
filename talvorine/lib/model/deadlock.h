// The deadlock detector: watches a few named locks of the model and ends
// the process with a report when one of them cannot be taken within the
// time-out. Its monitor tasks run for the rest of the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

namespace base = quillora::base;

// Anything that can be taken and released exclusively.
struct lockable {
  std::function<void()> lock;
  std::function<void()> unlock;
  // Who holds it, when the lock can say; null otherwise.
  sync::HolderReporter* holders = nullptr;
};
lockable lockableOf(sync::RWMutex& m);
lockable lockableOf(sync::Mutex& m);

class deadlockDetector {
 public:
  // What ends the process: writes the report to standard error and exits
  // at once with status 1. Tests replace it.
  using Fatal = std::function<void(const std::string& report)>;
  explicit deadlockDetector(base::Duration timeout, Fatal fatal = nullptr);

  // Watches the lock under the name, from now until the process ends.
  void Watch(const std::string& name, lockable lock);

  // "deadlock detected at <name>", then "\n===<name>===\n<holders>" for each
  // watched lock that reports its holders.
  std::string report(const std::string& name) const;

 private:
  struct state;
  std::shared_ptr<state> st_;
};
std::shared_ptr<deadlockDetector> newDeadlockDetector(base::Duration timeout);

}  // namespace talvorine::model
