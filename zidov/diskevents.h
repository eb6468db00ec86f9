// The recent file changes of each sync folder of an engine instance, for the
// folder-sync routes' "recent changes" pages: one ring of a fixed size per
// folder, filled from the instance's event hub (local and remote change
// events), newest first when read. Rings nobody looked at for a day are
// dropped at the next lookup of any folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.h"

namespace talvorine::events {
struct Event;
class Subscription;
using SubscriptionPtr = std::shared_ptr<Subscription>;
}  // namespace talvorine::events
namespace talvorine::sync {
class Mutex;
}

namespace quillora::zidov {

// One recorded change.
struct DiskEvent {
  int64_t SubscriptionID = 0;  // the event's number in the subscription: the paging cursor
  base::TimePoint Time{};
  std::string Path;
  std::string Action;
  std::string EventType;  // "LocalChangeDetected" or "RemoteChangeDetected"
  std::string ModifiedBy;  // short ID of the device that made the change
  bool operator==(const DiskEvent&) const = default;
};

// The ring of one folder.
class folderEventSubscription {
 public:
  explicit folderEventSubscription(size_t size);
  ~folderEventSubscription();
  // Overwrites the oldest event once the ring is full.
  void addDiskEvent(DiskEvent ev);
  // Newest first, the events numbered below `before` (0: from the newest),
  // at most `limit` of them (0: all).
  std::vector<DiskEvent> Since(int64_t before, size_t limit);

 private:
  friend class DiskEventSubscription;
  std::unique_ptr<talvorine::sync::Mutex> mut_;
  std::vector<DiskEvent> buf_;  // guarded by mut_
  size_t next_ = 0;             // guarded by mut_
  uint64_t total_ = 0;          // guarded by mut_
  base::TimePoint lastUse_{};   // guarded by the owner's lock
};

class DiskEventSubscription {
 public:
  // Starts the polling task, which ends when the subscription's queue
  // closes. `size` events are kept per folder.
  DiskEventSubscription(talvorine::events::SubscriptionPtr sub, size_t size, base::Clock& clock = base::RealClock());
  // Unsubscribes and joins the polling task.
  ~DiskEventSubscription();
  DiskEventSubscription(const DiskEventSubscription&) = delete;
  DiskEventSubscription& operator=(const DiskEventSubscription&) = delete;

  // The folder's events as Since gives them; the folder's ring is made
  // (empty) when it has none.
  std::vector<DiskEvent> FolderSince(const std::string& folder, int64_t before, size_t limit);
  // Files one event as the polling task does: events whose data is not a
  // map of texts are skipped.
  void Add(const talvorine::events::Event& ev);
  // The folders that have a ring.
  size_t Folders() const;

 private:
  std::shared_ptr<folderEventSubscription> getFolder(const std::string& folder);

  talvorine::events::SubscriptionPtr sub_;
  const size_t size_;
  base::Clock& clock_;
  std::unique_ptr<talvorine::sync::Mutex> mut_;
  std::map<std::string, std::shared_ptr<folderEventSubscription>> folders_;  // guarded by mut_
  base::TimePoint lastCheck_{};                                              // guarded by mut_
  std::thread poller_;
};

std::unique_ptr<DiskEventSubscription> NewDiskEventSubscription(talvorine::events::SubscriptionPtr sub, size_t size,
                                                                base::Clock& clock = base::RealClock());

}  // namespace quillora::zidov
