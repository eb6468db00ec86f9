// Recursive file-system event watching: the stand-in for the macOS event
// streams, over inotify. A watch hands absolute paths with item-flag bits to
// a function on the watch's own task (a stream), or feeds them into a queue
// the caller owns; the watcher never waits on a full queue, it drops what
// does not fit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/queue.h"

namespace quillora::platform::fsevents {

// Item flags of an event, as the macOS event streams number them.
inline constexpr uint32_t MustScanSubDirs = 0x1;  // events were lost below the path
inline constexpr uint32_t KernelDropped = 0x4;
inline constexpr uint32_t ItemCreated = 0x100;
inline constexpr uint32_t ItemRemoved = 0x200;
inline constexpr uint32_t ItemRenamed = 0x800;
inline constexpr uint32_t ItemModified = 0x1000;
inline constexpr uint32_t AllItemEvents = ItemCreated | ItemRemoved | ItemRenamed | ItemModified;
// Our own flag: a directory made after the start could not be watched
// because the system's watch limit is reached; the tree is no longer watched
// whole. Always delivered, and repeated until the queue takes it.
inline constexpr uint32_t WatchLimitReached = 0x80000000;

// The text every watch-limit failure begins with.
inline constexpr std::string_view kWatchLimitText = "failed to setup inotify handler.";
// The watch-limit failure (out of inotify instances or watches) for path.
base::Error WatchLimitError(std::string_view path, int err);

struct EventInfo {
  std::string Path;  // absolute
  uint32_t Flags = 0;
};
using EventQueue = base::Queue<EventInfo>;

// Answers true for an absolute path that should not be watched or reported.
// May be called from the watcher's own task.
using SkipFunc = std::function<bool(const std::string& absPath)>;

// Takes one event on the watch's own task, in order; answers false when it
// had no room (the event is dropped, a limit notice is offered again).
using EventFunc = std::function<bool(EventInfo)>;

// A running watch that calls its function on its own task. Destroying it
// stops the watch and waits for the task; never from within the function.
class Stream {
 public:
  virtual ~Stream() = default;
};

// Starts watching path as Watch does, handing each event to f on the
// watch's task: the caller routes it there, with no queue in between.
base::Result<std::unique_ptr<Stream>> Open(std::string_view path, EventFunc f, SkipFunc skip, uint32_t events);

// Starts watching path; a path ending in "/..." watches the whole tree below
// it, directories made later included. When the system's limit of inotify
// instances or watches is met, at the root or at any directory below it,
// nothing is watched and the error is WatchLimitError's. Only events whose flags meet `events`
// are delivered; a lost-events notice (MustScanSubDirs) always is.
base::Status Watch(std::string_view path, std::shared_ptr<EventQueue> q, SkipFunc skip, uint32_t events);
// Stops every watch that feeds q and waits for their tasks to end. Must not
// be called from a skip callback.
void Stop(const std::shared_ptr<EventQueue>& q);

// Translates one buffer read from an inotify descriptor; exposed so that the
// translation, lost events included, can be checked without the kernel.
class Translator {
 public:
  // Called for each path to report, and for each new directory to watch.
  struct Sink {
    std::function<void(std::string path, uint32_t flags)> event;
    std::function<void(const std::string& dir)> newDir;
    std::function<void(const std::string& dir)> goneDir;
  };
  Translator(std::string root, Sink sink) : root_(std::move(root)), sink_(std::move(sink)) {}
  void SetDir(int wd, std::string path);
  void DropDir(int wd);
  const std::string* DirOf(int wd) const;
  void Handle(const char* buf, size_t len);
  size_t Dirs() const { return dirs_.size(); }
  // Watched directories strictly below or at dir, the root excepted.
  std::vector<int> DirsBelow(const std::string& dir) const;

 private:
  std::string root_;
  Sink sink_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
};

}  // namespace quillora::platform::fsevents
