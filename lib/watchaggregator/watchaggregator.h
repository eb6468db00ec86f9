// Watch aggregation: one task per watched root gathers the file-system
// events of a watch in a tree, merges related changes, collapses floods
// into their directory or the whole root, and hands the paths on in batches
// once they have settled (or after a longer time-out for paths that keep
// changing). Paths the file index announces as in progress on the event bus
// are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/config/config.h"
#include "lib/events/events.h"
#include "lib/fs/event.h"

namespace quillora::watchaggregator {

// Input: relative paths ("." for the root) with their kind. Give it room for
// 512 events.
using EventQueue = base::Queue<fs::Event>;
// Output: batches of relative paths of one kind; unbuffered.
using BatchQueue = base::Queue<std::vector<std::string>>;

inline constexpr int kMaxFiles = 512;          // events before the whole root is tracked
inline constexpr int kMaxFilesPerDir = 128;    // children of a directory below the root
inline constexpr int kMaxRootChildren = 512;   // children of the root

class aggregator;

// A running aggregation task.
class Aggregation {
 public:
  explicit Aggregation(std::shared_ptr<aggregator> a) : a_(std::move(a)) {}
  // Closed once the task and its sending task have ended.
  const base::StopSignal& Done() const;
  // Returns once the task has handled everything put on the input queue
  // before the call; false when the task has ended.
  bool Sync();
  // Read on the task, after a Sync: the event count, the count of one kind
  // (the number of tracked events of that kind), the tracked paths ("path
  // type" texts, sorted) and whether a path is in progress.
  int EventCount();
  int64_t Count(fs::EventType kind);
  std::vector<std::string> Tracked();
  bool InProgress(const std::string& path);

 private:
  std::shared_ptr<aggregator> a_;
};

// Makes the aggregator of cfg's root and starts its task; returns at once.
// The task ends when ctx is cancelled. bus is the process-wide default bus
// in the application.
std::shared_ptr<Aggregation> Aggregate(base::ContextPtr ctx, std::shared_ptr<EventQueue> in,
                                       std::shared_ptr<BatchQueue> out, const config::FolderConfiguration& cfg,
                                       events::Logger& bus, base::Clock& clock = base::RealClock());

}  // namespace quillora::watchaggregator
