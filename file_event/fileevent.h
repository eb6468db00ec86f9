// Change subscriptions: a component subscribes to a local folder and gets
// batches of changed paths relative to it. Paths come from the announcements
// of the application's own writes (Signal: received, copied, moved, renamed,
// uploaded, restored and removed files), and, for a subscription with local
// watching, from the system's watch of the folder, shared through the file
// watch manager and batched by the watch aggregation.
//
// Each of the two groups (without and with local watching) holds its
// subscriptions as a tree: a nested subscription gets the part of each
// batch that concerns its subtree; only top-level ones are looked up for
// announced paths and, in the watching group, own a watch.
//
// Batch entries have no leading "/"; "." stands for the subscribed folder
// as a whole (also when a subscriber fell too far behind: its backlog past
// the limit becomes "."); an announced path equal to the folder arrives as
// the empty path. Delivery never waits on a slow subscriber: announcements
// and watches only append to each subscriber's backlog.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "file_event/filewatch.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"

namespace quillora::events {
class Logger;
}

namespace quillora::cedar {
class Cedar;
}

namespace quillora::file_event {

using Batch = std::vector<std::string>;
using BatchQueue = base::Queue<Batch>;

// The handle of one subscription.
struct FileEventInfo {
  int64_t item = 0;
  int64_t outputId = 0;
  bool watch = false;
  int64_t GetItem() const { return item; }
  int64_t GetOutputId() const { return outputId; }
  bool WatchLocal() const { return watch; }
};

struct FileEventOptions {
  // The watches of the watching group; the process-wide manager when none.
  FileWatchManager* watches = nullptr;
  // The aggregation's event bus; the process-wide bus when none.
  events::Logger* bus = nullptr;
  // The aggregation's clock; the real clock when none.
  base::Clock* clock = nullptr;
  // The aggregation's delay, in seconds.
  int64_t delayS = 10;
  // A subscriber's backlog past this many paths becomes "."; 0: the
  // default of 65,536.
  size_t backlog = 0;
};

class FileEventManager {
 public:
  explicit FileEventManager(FileEventOptions opts = {});
  // Ends the signal task, every watch and every subscriber task.
  ~FileEventManager();
  FileEventManager(const FileEventManager&) = delete;
  FileEventManager& operator=(const FileEventManager&) = delete;

  // Subscribes path (group 1 with local watching, else group 0); batches go
  // to ch until closeCh fires.
  FileEventInfo AddEvent(std::string_view path, bool watchLocal, std::shared_ptr<BatchQueue> ch,
                         FileWatchDone closeCh);
  // "item not found", "output not found".
  base::Status RemoveEvent(const FileEventInfo& info);
  // Announces an absolute path to both groups, in order with every other
  // announcement; waits only while 4,096 announcements are queued.
  void Signal(std::string path);
  // Routes one announced path in a group; the not-exist error when no
  // top-level subscription holds it.
  base::Status ProcessEvent(int group, std::string_view path);

  // Routes a batch of the watch of a top-level path of the watching group
  // (what its aggregation delivers); false when path is not top-level.
  bool ProcessBatch(std::string_view path, const Batch& batch);

  // For tests: the top-level paths of a group.
  std::vector<std::string> TopLevelPaths(int group);

  struct item;
  struct output;
  struct group;

 private:
  // Both groups, in order; the signal task's step.
  void processSignal(const std::string& path);
  void runEventAfter(group& g, std::shared_ptr<item> it, base::ContextPtr ctx, std::string path,
                     std::vector<base::CancelFunc> cancelFns);
  void processOutCh(group& g, const std::shared_ptr<item>& it, const Batch& batch);

  friend FileEventManager& DefaultFileEventManager();
  // Announcements go to the process-wide change queue instead of ours.
  bool viaChangeQueue_ = false;

  const FileEventOptions opts_;
  FileWatchManager& watches_;
  events::Logger& bus_;
  base::Clock& clock_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<group> groups_[2];
  std::shared_ptr<base::Queue<std::string>> eventPathCh_;
  base::TaskGroup tasks_;
};

// The process-wide manager: made on first use, never destroyed; it takes
// the paths of the process-wide change queue (eventpath.h), and its Signal
// sends there.
FileEventManager& DefaultFileEventManager();

// The package's start-up: the "fevent" facility, the change manager, the
// watch manager installed as the sync engine's watch hook.
void Start();

}  // namespace quillora::file_event
