// A folder's activity state ("idle", "scanning", "syncing", ...) with the
// moment it was entered and the folder's current error. Every change is
// published as a StateChanged event, in the order of the changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

namespace base = quillora::base;

enum folderState : int {
  FolderIdle = 0,
  FolderScanning = 1,
  FolderScanWaiting = 2,
  FolderSyncWaiting = 3,
  FolderSyncPreparing = 4,
  FolderSyncing = 5,
  FolderCleaning = 6,
  FolderCleanWaiting = 7,
  FolderError = 8,
};

// The state's text; "unknown" outside the table.
std::string String(folderState s);

class stateTracker {
 public:
  stateTracker(std::string folderID, events::LoggerPtr evLogger, base::Clock& clock = base::RealClock());

  // Any state but FolderError, which only setError enters (the program
  // stops with "must use setError" otherwise). The same state again
  // publishes nothing.
  void setState(folderState newState);
  // With an error the state becomes "error", without one "idle"; every
  // call publishes, even a repeat.
  void setError(std::optional<base::Error> err);
  // The state, when it was entered (cut to a whole second; the zero time
  // before the first change) and the error, read together.
  std::tuple<folderState, base::TimePoint, std::optional<base::Error>> getState() const;

 protected:
  const std::string& folderID() const { return folderID_; }
  const events::LoggerPtr& evLogger() const { return evLogger_; }

 private:
  // The "duration" of an event; needs mut_.
  void addDurationLocked(events::MapData& data) const;

  std::string folderID_;
  events::LoggerPtr evLogger_;
  base::Clock& clock_;
  std::unique_ptr<sync::Mutex> mut_ = sync::NewMutex();
  folderState current_ = FolderIdle;  // guarded by mut_
  std::optional<base::Error> err_;    // guarded by mut_
  base::TimePoint changed_{};         // guarded by mut_
};

}  // namespace talvorine::model
