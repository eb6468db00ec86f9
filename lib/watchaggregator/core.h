// The aggregation task shared by the application's watch aggregation and
// the sync engine's: one task per watched root gathers change events in a
// tree, merges related changes, collapses floods into their directory or
// the whole root, and hands the paths on in batches once they have settled
// (or after a longer time-out for paths that keep changing), deletions
// after the other changes. A front end feeds it: where the events come
// from, which paths are in progress, changes of the delay and where the
// debug lines go.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/fs/event.h"

namespace quillora::watchaggregator {

// Output: batches of relative paths of one kind; unbuffered.
using BatchQueue = base::Queue<std::vector<std::string>>;

inline constexpr int kMaxFiles = 512;         // events before the whole root is tracked
inline constexpr int kMaxFilesPerDir = 128;   // children of a directory below the root
inline constexpr int kMaxRootChildren = 512;  // children of the root

// The notification time-out of a delay: six times a delay under 10 s, 60 s
// up to 59 s, the delay itself from 60 s on.
base::Duration NotifyTimeout(int64_t delayS);

// What the front end may do with a running task.
class Core {
 public:
  virtual ~Core() = default;
  // Starts fn on a task of the aggregation, joined before it reports done.
  virtual void Go(std::function<void()> fn) = 0;
  // True once the aggregation is ending: forwarding loops stop.
  virtual bool Stopping() const = 0;
  // Hands a path the owner is writing, or has finished writing, to the
  // task; returns at once.
  virtual void ItemStarted(std::string path) = 0;
  virtual void ItemFinished(std::string path) = 0;
  // Hands a new delay (seconds) to the task and waits until the task has
  // taken it; false when the context ended first. The running timer is not
  // touched.
  virtual bool SetDelay(int64_t delayS) = 0;
};

// One watched root's source of events and of the rest.
class Frontend {
 public:
  virtual ~Frontend() = default;
  // On the task, before its loop: subscribe to what tells of paths in
  // progress and of delay changes, forwarding on tasks started by core.Go.
  virtual void Start(Core& core) = 0;
  // On the task, once the context has ended: undo Start so that the
  // forwarding tasks end.
  virtual void Stop() = 0;
  // The next input event within d, or nothing. Names are relative to the
  // root ("." or "" for the root itself).
  virtual std::optional<fs::Event> Receive(base::Duration d) = 0;
  // The number of input events not taken yet.
  virtual size_t Pending() = 0;
};

// Where the debug lines go: `on` is asked before a line is made; `out`
// gets the line without its line feed.
struct DebugSink {
  std::function<bool()> on;
  std::function<void(std::string)> out;
};

class aggregator;

// A running aggregation task.
class Aggregation {
 public:
  explicit Aggregation(std::shared_ptr<aggregator> a) : a_(std::move(a)) {}
  // Closed once the task and its other tasks have ended.
  const base::StopSignal& Done() const;
  // Returns once the task has handled everything put on the input queue
  // before the call; false when the task has ended.
  bool Sync();
  // Read on the task, after a Sync: the event count, the count of one kind
  // (the number of tracked events of that kind), the tracked paths ("path
  // type" texts, sorted), whether a path is in progress, and the delay and
  // time-out in use.
  int EventCount();
  int64_t Count(fs::EventType kind);
  std::vector<std::string> Tracked();
  bool InProgress(const std::string& path);
  std::pair<base::Duration, base::Duration> Delays();

 private:
  std::shared_ptr<aggregator> a_;
};

// Makes the aggregator and starts its task; returns at once. The task ends
// when ctx is cancelled. `name` begins every debug line.
std::shared_ptr<Aggregation> StartAggregation(base::ContextPtr ctx, std::shared_ptr<Frontend> frontend,
                                              std::shared_ptr<BatchQueue> out, int64_t delayS, std::string name,
                                              DebugSink debug, base::Clock& clock);

// Joins the tasks of every aggregation; for shutdown (and tests), once all
// their contexts have ended.
void JoinAll();

}  // namespace quillora::watchaggregator
