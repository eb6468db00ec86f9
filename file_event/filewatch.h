// Shared file watching: one process-wide manager that shares the system's
// file watches between every subscriber in the process, the sync engine's
// folders included (through the watch hook of its file-system layer).
//
// Subscribed paths form a tree. Only top-level paths (under no other
// subscribed path) own a watch and a watch task; a nested path rides on the
// watch above it, and its subscribers get the events of their subtree with
// names relative to their own path. A new path that contains top-level
// paths takes their place; when the last subscriber of a top-level path
// leaves, the paths nested under it get watches of their own again.
//
// A watch that cannot start, or fails later, is retried after 60 s, then
// 2, 4, ... 256 and 512 minutes, then every 512 minutes. A watch the system
// refuses for lack of watches (the error text begins "failed to setup
// inotify handler.") is set aside in the steal state, so that the smaller
// paths under it are watched in its place; it returns to the tree once a
// retry succeeds.
//
// Each subscriber has a backlog of its own: routing never waits on a slow
// subscriber, and a backlog past its limit becomes the single name "."
// (everything may have changed). A subscription ends when its done signal
// fires, also when its tree is quiet; the watch ends with the last one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/fs/event.h"
#include "lib/fs/filesystem.h"

namespace quillora::file_event {

// A subscriber's done signal: the subscription ends when it fires.
using FileWatchDone = std::shared_ptr<const base::StopSignal>;
// The done signal of a context (kept alive with it).
FileWatchDone DoneOf(const base::ContextPtr& ctx);

// Delivers one event to a subscriber.
class FileWatchSend {
 public:
  virtual ~FileWatchSend() = default;
  // Blocks until the subscriber took {name, type}, or done fired or ctx
  // ended; true only when it was taken.
  virtual bool SendEvt(const base::Context& ctx, const base::StopSignal& done, const std::string& name,
                       fs::EventType type) = 0;
  // Hands {name, type} over only when that needs no wait; true when taken.
  // Lets routing skip the subscriber's hand-over task while it keeps up.
  virtual bool TrySendEvt(const std::string& /*name*/, fs::EventType /*type*/) { return false; }
};

// Delivers into a queue of the application layer's events.
class eventSender final : public FileWatchSend {
 public:
  explicit eventSender(std::shared_ptr<base::Queue<fs::Event>> ch) : evtCh(std::move(ch)) {}
  bool SendEvt(const base::Context& ctx, const base::StopSignal& done, const std::string& name,
               fs::EventType type) override;
  bool TrySendEvt(const std::string& name, fs::EventType type) override;
  std::shared_ptr<base::Queue<fs::Event>> evtCh;
};

using MatcherPtr = std::shared_ptr<const fs::Matcher>;

// Ignores nothing.
MatcherPtr zeroMatcher();
// The rules of every watch the manager starts: the transfer engine's
// receiver files (".syn", ".ops"), names whose last component holds
// ".zidov_data" or ".mutagen", anything inside ".quillora_data/" or
// ".quillora_recycle/".
MatcherPtr defaultMatcher();

// The handle of one subscription.
struct FileWatchInfo {
  int64_t item = 0;
  int64_t outputId = 0;
  int64_t GetItem() const { return item; }
  int64_t GetOutputId() const { return outputId; }
};

// The path cleaned ("/a/b/../c" is "/a/c"), with "/" put in front and
// behind when missing; "" stays "".
std::string NormalizeWatchPath(std::string_view path);

// Starts the system watch of an absolute path: the basic file system
// rooted there, watching "." with the matcher, until ctx ends.
using WatchStarter =
    std::function<base::Result<fs::WatchQueues>(const base::ContextPtr& ctx, const std::string& path, MatcherPtr m)>;

struct FileWatchOptions {
  // Retry timers; the real clock when none.
  base::Clock* clock = nullptr;
  // The system watch; the basic file system's when empty.
  WatchStarter start;
  // A subscriber's backlog past this many events becomes ".".
  size_t backlog = 0;  // 0: kDefaultBacklogLimit
};

// Whether err is the watch-limit failure.
bool reachedMaxUserWatches(const base::Error& err);

class FileWatchManager {
 public:
  explicit FileWatchManager(FileWatchOptions opts = {});
  // Ends every watch and subscriber task and joins them.
  ~FileWatchManager();
  FileWatchManager(const FileWatchManager&) = delete;
  FileWatchManager& operator=(const FileWatchManager&) = delete;

  // Subscribes path. Events are routed to send (names relative to path,
  // "." for path itself) unless the matcher ignores them; an error of the
  // watch goes to errCh (when given and it has room), which ends the
  // subscription. The subscription ends when done fires.
  FileWatchInfo AddWatch(FileWatchDone done, std::string_view path, MatcherPtr matcher,
                         std::shared_ptr<FileWatchSend> send, std::shared_ptr<base::Queue<base::Error>> errCh);
  // "item not found", "output not found".
  base::Status RemoveWatch(const FileWatchInfo& info);
  // Whether path, or a path under it, is in the steal state.
  bool IsWatchingError(std::string_view path);

  // For tests: the top-level paths and the stolen ones, and the number of
  // watch tasks running.
  std::vector<std::string> TopLevelPaths();
  std::vector<std::string> StolenPaths();
  size_t WatchTasks();

  struct item;
  struct output;

 private:
  struct addState;
  struct removeState;

  addState addOrGetWatch(FileWatchDone done, const std::string& path, MatcherPtr matcher,
                         std::shared_ptr<FileWatchSend> send, std::shared_ptr<base::Queue<base::Error>> errCh);
  void startOutput(const std::shared_ptr<item>& it, const std::shared_ptr<output>& out);
  void runWatch(std::shared_ptr<item> it, base::ContextPtr ctx, std::string path, bool steal,
                std::vector<base::CancelFunc> cancelFns);
  void startWatchTask(std::shared_ptr<item> it, base::ContextPtr ctx, std::string path, bool steal,
                      std::vector<base::CancelFunc> cancelFns);
  void processOutCh(const std::shared_ptr<item>& it, const std::string& name, fs::EventType type);
  void processErrCh(const std::shared_ptr<item>& it, const base::Error& err, bool withChilds,
                    std::vector<FileWatchInfo>& removals);
  // Steal and give back; both answer the work to do once the lock is gone.
  void stealWatch(const std::shared_ptr<item>& it);
  void unstealWatch(const std::shared_ptr<item>& it);

  const FileWatchOptions opts_;
  base::Clock& clock_;
  base::ContextPtr ctx_;  // ends every watch task on destruction
  base::CancelFunc cancel_;

  std::mutex mu;  // guards the fields below and the trees of items
  int64_t outputCurrId = 1;
  int64_t itemCurrId = 1;
  std::shared_ptr<item> rootEvent;
  std::map<int64_t, std::shared_ptr<item>> events;
  std::map<std::string, std::shared_ptr<item>> stealItems;
  size_t watchTasks_ = 0;

  base::TaskGroup tasks_;  // watch tasks and subscriber tasks
};

// The process-wide manager (made on first use, never destroyed: the
// engine's folders may watch until the process ends).
FileWatchManager& DefaultFileWatchManager();

// Installs the process-wide manager as the sync engine's watch hook: an
// engine folder watching root "/x/y" subscribes "/x/y/" and gets its events
// on a queue of 512 and the first error of the watch on a queue of 1.
void InstallWatchHook(FileWatchManager& m = DefaultFileWatchManager());

}  // namespace quillora::file_event
