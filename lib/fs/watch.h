// Watching a tree of the basic file system: the platform's recursive event
// watcher turned into root-relative Events, with the ignore filter, the
// overflow rule and the end on cancellation. Events come on queues read by
// a watch task (WatchTree), or straight from the watcher's own task
// (WatchTreeTo), which saves two task switches per event. The watcher is
// injectable so the rules can be checked with planted raw events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/fs/filesystem.h"
#include "platform/fsevents/fsevents.h"

namespace quillora::fs {

namespace fsevents = platform::fsevents;

// Room between the platform watcher and the watch task; a queue found this
// full means events were lost.
inline constexpr size_t kWatchRawQueue = 500;
// Creation, removal, rename and modification.
inline constexpr uint32_t kWatchEventSet = 0x1B00;
// Removal or rename: either makes a remove event.
inline constexpr uint32_t kWatchRemoveMask = 0xA00;

class RawWatcher {
 public:
  virtual ~RawWatcher() = default;
  virtual Status Start(std::string_view path, std::shared_ptr<fsevents::EventQueue> q, fsevents::SkipFunc skip,
                       uint32_t events) = 0;
  virtual void Stop(const std::shared_ptr<fsevents::EventQueue>& q) = 0;
  // Hands raw events to f on the watcher's own task until the stream ends.
  virtual Result<std::unique_ptr<fsevents::Stream>> Open(std::string_view path, fsevents::EventFunc f,
                                                         fsevents::SkipFunc skip, uint32_t events) = 0;
};
RawWatcher& PlatformWatcher();

// What a watch needs to know of its file system.
struct WatchTarget {
  FilesystemType type = FilesystemTypeBasic;
  std::string uri;   // for log lines and the outside-root text
  std::string root;  // the file system's root, symbolic links unresolved
};

Result<WatchQueues> WatchTree(RawWatcher& watcher, const WatchTarget& target, std::string_view name,
                              std::shared_ptr<const Matcher> matcher, base::ContextPtr ctx);

// Where WatchTreeTo delivers, on the watcher's own task and in order. An
// event must not wait long: the watcher reads nothing meanwhile. error is
// called at most once (an event outside the root, the watch limit reached
// for a folder made later); nothing arrives after it.
struct WatchSink {
  std::function<void(Event)> event;
  std::function<void(Error)> error;
};
// A running WatchTreeTo; destroying it ends the watch and waits until the
// sink is no longer called. Never destroyed from within the sink.
using WatchStream = std::unique_ptr<fsevents::Stream>;

// The names, types, ignore and overflow rules of WatchTree, delivered to
// sink with no task in between. A lost-events notice is the event of name.
Result<WatchStream> WatchTreeTo(RawWatcher& watcher, const WatchTarget& target, std::string_view name,
                                std::shared_ptr<const Matcher> matcher, WatchSink sink);

// Made for an event reported outside the watched root; Is() this.
const Error& ErrWatchEventOutsideRoot();

// The address of the support forum named in the outside-root message.
std::string WatchSupportAddress();
void SetWatchSupportAddress(std::string address);

// The root-relative name of an absolute path below resolvedRoot ("" for the
// root itself); nullopt for a path outside it. The prefix test respects
// separators: /a/bc is not below /a/b.
std::optional<std::string> RelativeToRoot(std::string_view path, std::string_view resolvedRoot);

}  // namespace quillora::fs
