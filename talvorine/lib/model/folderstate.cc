/*
 * Tracks a folder's current state, the time it was entered and the last error, and publishes a
 * StateChanged event for transitions. Setters and getState take the same mutex, so a reader gets
 * the three values together. Events are logged under that lock, which keeps them in the order of
 * the changes.
 */
#include "talvorine/lib/model/folderstate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace talvorine::model {

std::string String(folderState s) {
  switch (s) {
    case FolderIdle: return "idle";
    case FolderScanning: return "scanning";
    case FolderScanWaiting: return "scan-waiting";
    case FolderSyncWaiting: return "sync-waiting";
    case FolderSyncPreparing: return "sync-preparing";
    case FolderSyncing: return "syncing";
    case FolderCleaning: return "cleaning";
    case FolderCleanWaiting: return "clean-waiting";
    case FolderError: return "error";
  }
  return "unknown";
}

stateTracker::stateTracker(std::string folderID, events::LoggerPtr evLogger, base::Clock& clock)
    : folderID_(std::move(folderID)), evLogger_(std::move(evLogger)), clock_(clock) {}

namespace {
base::TimePoint TruncSecond(base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }
}  // namespace

void stateTracker::addDurationLocked(events::MapData& data) const {
  // A default time point means no change has been made yet, so there is no duration to report.
  if (changed_ == base::TimePoint{}) return;
  data.values["duration"] = std::chrono::duration<double>(clock_.Now() - changed_).count();
}

void stateTracker::setState(folderState newState) {
  // The error state needs an error to go with it, which only setError can store.
  if (newState == FolderError) {
    std::fputs("must use setError\n", stderr);
    std::abort();
  }
  std::lock_guard g(*mut_);
  // Setting the same state again publishes nothing and keeps the original start time.
  if (newState == current_) return;
  auto data = std::make_shared<events::MapData>();
  data->values["folder"] = folderID_;
  data->values["to"] = String(newState);
  data->values["from"] = String(current_);
  // Must run before changed_ is overwritten. As changed_ is cut to whole seconds, a state entered
  // at 10.7 and left at 12.0 reports 2.0 seconds.
  addDurationLocked(*data);
  current_ = newState;
  changed_ = TruncSecond(clock_.Now());
  if (evLogger_) evLogger_->Log(events::StateChanged, std::move(data));
}

// Without an error the folder goes to idle. Unlike setState, this publishes even if the state
// stays the same, so a new error text is still announced.
void stateTracker::setError(std::optional<base::Error> err) {
  std::lock_guard g(*mut_);
  auto data = std::make_shared<events::MapData>();
  data->values["folder"] = folderID_;
  data->values["from"] = String(current_);
  if (err) {
    data->values["error"] = err->Text();
    current_ = FolderError;
  } else {
    current_ = FolderIdle;
  }
  data->values["to"] = String(current_);
  addDurationLocked(*data);
  err_ = std::move(err);
  changed_ = TruncSecond(clock_.Now());
  if (evLogger_) evLogger_->Log(events::StateChanged, std::move(data));
}

std::tuple<folderState, base::TimePoint, std::optional<base::Error>> stateTracker::getState() const {
  std::lock_guard g(*mut_);
  return {current_, changed_, err_};
}

}  // namespace talvorine::model
