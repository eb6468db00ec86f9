// The folder runner: the base of every folder type. Its service loop is the
// one place where a folder's files and local records change: scans (timed,
// from the watcher, requested, forced rescans of single paths), pulls
// (signalled, retried with back-off, the first one after the initial scan),
// version cleanups, watcher restarts and requests that must not overlap a
// scan or pull. Every timer runs on the model's clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/ignore/ignore.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/model/bytesemaphore.h"
#include "talvorine/lib/model/deviceactivity.h"
#include "talvorine/lib/model/folderstate.h"
#include "talvorine/lib/stats/stats.h"
#include "talvorine/lib/sync/sync.h"
#include "talvorine/lib/versioner/versioner.h"

namespace talvorine::model {

// One error of one item.
struct FileError {
  std::string Path;  // "path"
  std::string Err;   // "error"
  bool operator==(const FileError&) const = default;
};
using fileErrorList = std::vector<FileError>;
// Sorted by path, byte order.
void sortFileErrors(fileErrorList& l);

class ProgressEmitter;

// What a runner reads of its model.
class folderModel {
 public:
  virtual ~folderModel() = default;
  // The engine configuration (options, and the watcher's delay).
  virtual config::WrapperPtr cfg() const = 0;
  // The database handle, where the folder statistics live.
  virtual std::shared_ptr<db::Lowlevel> db() const = 0;
  virtual protocol::ShortID shortID() const = 0;
  virtual const locations::LocationDirs& locDirs() const = 0;
  // The folder's configured hashers; 1 when that is 0 or less.
  virtual int numHashers(const std::string& folder) const = 0;
  // The count of running folder runners.
  virtual std::atomic<int64_t>& foldersRunning() = 0;
  // The clock of every timer of the runners.
  virtual base::Clock& clock() const = 0;

  // ---- what the puller asks; a model without peers by default ----
  virtual protocol::DeviceID id() const { return {}; }
  virtual bool deviceConnected(const protocol::DeviceID&) { return false; }
  // The devices that can serve the block of the file.
  virtual std::vector<Availability> availabilityInSnapshot(const config::FolderConfiguration&, db::Snapshot&,
                                                           const protocol::FileInfo&, const protocol::BlockInfo&) {
    return {};
  }
  // A block of a peer's file.
  virtual base::Result<std::string> requestGlobal(const base::ContextPtr&, const protocol::DeviceID&,
                                                  const std::string&, const std::string&, int32_t, int64_t, int32_t,
                                                  const std::string&, uint32_t, bool) {
    return base::Fail("no connection to the device");
  }
  // The local files holding a block, across folders; none without one.
  virtual db::BlockFinder* blockFinder() { return nullptr; }
  // Where the puller registers the files it is working on; none without one.
  virtual ProgressEmitter* progressEmitter() { return nullptr; }
};

// The configured hashers of a folder; 1 when that is 0 or less (or the
// folder is not configured).
int numHashers(const config::Wrapper& cfg, const std::string& folder);

// How the model drives a runner.
class service {
 public:
  virtual ~service() = default;
  virtual void BringToFront(const std::string& name) = 0;
  // Moves the next timed scan to d from now; waits until the loop took it
  // or the runner ended.
  virtual void DelayScan(base::Duration d) = 0;
  virtual fileErrorList Errors() = 0;
  virtual base::Result<stats::FolderStatistics> GetStatistics() = 0;
  // (in progress, queued, entries before the page)
  virtual std::tuple<std::vector<std::string>, std::vector<std::string>, int> Jobs(int page, int perpage) = 0;
  virtual void Override() = 0;
  virtual void Revert() = 0;
  // Waits for the initial scan, then scans the paths (none: the whole
  // folder) inside the loop; the cancellation error when the runner ends
  // first.
  virtual base::Status Scan(const std::vector<std::string>& subdirs) = 0;
  virtual void ScheduleForceRescan(const std::string& path) = 0;
  virtual void SchedulePull() = 0;
  // Runs the loop until ctx ends (no error) or a fatal error (that error).
  virtual base::Status Serve(const base::ContextPtr& ctx) = 0;
  virtual std::optional<base::Error> WatchError() = 0;
  virtual std::tuple<folderState, base::TimePoint, std::optional<base::Error>> getState() const = 0;
};
using servicePtr = std::shared_ptr<service>;

// What a folder type adds to the base pull.
class puller {
 public:
  virtual ~puller() = default;
  // (success, error)
  virtual std::pair<bool, std::optional<base::Error>> pull() = 0;
};

// The factory of a folder type.
using folderFactory = std::function<servicePtr(
    folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
    versioner::VersionerPtr ver, events::LoggerPtr evLogger, byteSemaphorePtr ioLimiter,
    const config::FolderConfiguration& cfg)>;
// Folder types register at start-up; the model looks them up.
void registerFolderFactory(config::FolderType t, folderFactory f);
const folderFactory* lookupFolderFactory(config::FolderType t);

// A request run inside the loop.
struct syncRequest {
  std::function<base::Status()> fn;
  std::shared_ptr<base::Queue<base::Status>> err = std::make_shared<base::Queue<base::Status>>(1);
};

// The default pause before a failed pull is retried.
inline constexpr base::Duration kDefaultPullerPause = std::chrono::seconds(60);
// The first retry pause of a failed watch, and its cap.
inline constexpr base::Duration kWatchRetryPause = std::chrono::seconds(60);
inline constexpr base::Duration kMaxWatchRetryPause = std::chrono::hours(1);

// The next timed scan: (3 × interval + r) / 4 for r in [0, 2 × interval),
// so between 0.75 and 1.25 times the interval.
base::Duration rescanDelay(base::Duration interval, int64_t r);

class folder : public stateTracker, public service {
 public:
  folder(folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
         const config::FolderConfiguration& cfg, events::LoggerPtr evLogger, byteSemaphorePtr ioLimiter,
         versioner::VersionerPtr ver);
  ~folder() override;

  // ---- service ----
  void BringToFront(const std::string&) override {}
  void DelayScan(base::Duration d) override;
  fileErrorList Errors() override;
  base::Result<stats::FolderStatistics> GetStatistics() override;
  std::tuple<std::vector<std::string>, std::vector<std::string>, int> Jobs(int, int) override { return {}; }
  void Override() override {}
  void Revert() override {}
  base::Status Scan(const std::vector<std::string>& subdirs) override;
  void ScheduleForceRescan(const std::string& path) override;
  void SchedulePull() override;
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::optional<base::Error> WatchError() override;
  std::tuple<folderState, base::TimePoint, std::optional<base::Error>> getState() const override {
    return stateTracker::getState();
  }

  // "<type>/<id>@0x..."
  std::string String() const;
  const config::FolderConfiguration& cfg() const { return cfg_; }

  // ---- for the folder types and the puller ----
  std::pair<bool, std::optional<base::Error>> pull();
  // Filters repeats; logs, publishes and stops or restarts the watch.
  void setError(std::optional<base::Error> err);
  void newScanError(const std::string& path, const base::Error& err);
  void clearScanErrors(const std::vector<std::string>& subDirs);
  void setPullErrors(fileErrorList errs);
  void updateLocalsFromScanning(const std::vector<protocol::FileInfo>& fs);
  void updateLocalsFromPulling(const std::vector<protocol::FileInfo>& fs);
  base::Result<std::unique_ptr<db::Snapshot>> dbSnapshot();
  std::optional<base::Error> getHealthErrorAndLoadIgnores();
  std::optional<base::Error> getHealthErrorWithoutIgnores();
  base::Status scanSubdirs(std::vector<std::string> subDirs);
  base::Status handleForcedRescans();
  // Runs fn inside the loop and waits for its result; the cancellation
  // error when the runner ends before the loop took it.
  base::Status doInSync(std::function<base::Status()> fn);

  // The loop's context; one that never ends before Serve.
  base::ContextPtr ctx() const;

 protected:
  void setPuller(puller* p) { puller_ = p; }
  void setLocalFlags(uint32_t flags) { localFlags_ = flags; }
  folderModel* model() const { return model_; }
  const std::shared_ptr<db::FileSet>& fset() const { return fset_; }
  const ignore::MatcherPtr& ignores() const { return ignores_; }
  const fs::FilesystemPtr& mtimefs() const { return mtimefs_; }
  const byteSemaphorePtr& ioLimiter() const { return ioLimiter_; }
  uint32_t localFlags() const { return localFlags_; }
  protocol::ShortID shortID() const { return shortID_; }
  base::Duration modTimeWindow() const { return modTimeWindow_; }
  base::Clock& clock() const { return clock_; }
  const versioner::VersionerPtr& versioner() const { return versioner_; }
  // Paths to scan when the running pull is over.
  void scanAfterPull(std::vector<std::string> paths);
  // Notes the last item a pull received in the folder statistics.
  void receivedFile(const std::string& name, bool deleted);

 private:
  // Sources of the loop.
  enum Source {
    SrcCtxDone,
    SrcPull,
    SrcPullFail,
    SrcInitialScan,
    SrcForcedRescan,
    SrcScanTimer,
    SrcSyncRequest,
    SrcScanDelay,
    SrcWatch,
    SrcRestartWatch,
    SrcVersionCleanup,
  };
  // A hand-over waiting for the loop.
  template <typename T>
  struct handOver {
    T value;
    bool taken = false;
  };

  // Gives a signal (coalescing) and wakes the loop.
  void signal(bool folder::*flag);
  // Waits until the loop took the value or done_ closed; true when taken.
  template <typename T>
  bool handTo(std::deque<std::shared_ptr<handOver<T>>> folder::*slot, T value, const base::Context* also = nullptr);
  void stopTimerLocked(bool folder::*flag);
  void stopTimer(std::unique_ptr<base::Timer>& t, bool folder::*flag);
  void resetTimer(std::unique_ptr<base::Timer>& t, bool folder::*flag, base::Duration d);

  std::pair<bool, std::optional<base::Error>> pullOnce();
  base::Status serveLoop(bool& initialScanRef);
  base::Status scanTimerFired();
  void versionCleanupTimerFired();
  void startWatch();
  void stopWatch();
  base::Status restartWatch();
  void monitorWatch(const base::ContextPtr& watchCtx, std::shared_ptr<base::Queue<std::vector<std::string>>> out);
  void setWatchError(std::optional<base::Error> err, base::Duration nextTryIn);
  void scanOnWatchErr(const base::Context* watchCtx);
  void updateLocals(const std::vector<protocol::FileInfo>& fs);
  void emitDiskChangeEvents(const std::vector<protocol::FileInfo>& fs, events::EventType typeOfEvent);

  // Scanning.
  using appendFunc = std::function<bool(protocol::FileInfo, db::Snapshot&)>;
  class scanWriter;
  appendFunc scanSubdirsBatchAppendFunc(db::FileInfoBatch& batch);
  std::pair<int, std::optional<base::Error>> scanSubdirsChangedAndNew(const std::vector<std::string>& subDirs,
                                                                      db::FileInfoBatch& batch,
                                                                      const scanWriter& writer,
                                                                      const appendFunc& append);
  std::pair<int, std::optional<base::Error>> scanSubdirsDeletedAndIgnored(const std::vector<std::string>& subDirs,
                                                                          db::FileInfoBatch& batch,
                                                                          const appendFunc& append);
  // What one scan's rename search has learnt so far.
  struct renameSearch {
    // Names already taken as a rename's source or found existing.
    std::set<std::string> alreadyUsedOrExisting;
    // Contents (blocks hash, size) whose every candidate was looked at and
    // refused: under the scan's one snapshot a refusal is final, so later
    // files of that content skip the walk (many copies of one file would
    // otherwise walk each other's records, a cost growing with the square).
    std::set<std::pair<std::string, int64_t>> exhausted;
    // Searches made so far. After some, the first 8 bytes of every blocks
    // hash in the snapshot's block-list map, sorted: a content outside them
    // has no candidate, which spares a database seek per new file.
    int searches = 0;
    std::optional<std::vector<uint64_t>> hashPrefixes;
  };
  std::optional<protocol::FileInfo> findRename(db::Snapshot& snap, const protocol::FileInfo& file,
                                               renameSearch& search);

  folderModel* model_;
  config::FolderConfiguration cfg_;
  std::unique_ptr<stats::FolderStatisticsReference> stats_;
  byteSemaphorePtr ioLimiter_;
  const locations::LocationDirs& locDirs_;
  uint32_t localFlags_ = 0;
  protocol::ShortID shortID_;
  std::shared_ptr<db::FileSet> fset_;
  ignore::MatcherPtr ignores_;
  fs::FilesystemPtr mtimefs_;
  base::Duration modTimeWindow_;
  base::Clock& clock_;
  base::Duration scanInterval_;
  base::Duration versionCleanupInterval_;
  base::Duration basePullPause_;
  base::Duration pullPause_;  // only the loop task
  puller* puller_ = nullptr;
  versioner::VersionerPtr versioner_;

  // The loop's mailbox: every source below, guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::ContextPtr ctx_;
  bool ctxDone_ = false;
  bool pullScheduled_ = false;
  bool pullFailFired_ = false;
  bool forcedRescanRequested_ = false;
  bool scanTimerFired_ = false;
  bool restartWatchRequested_ = false;
  bool versionCleanupFired_ = false;
  std::deque<std::shared_ptr<handOver<syncRequest>>> doInSyncChan_;
  std::deque<std::shared_ptr<handOver<base::Duration>>> scanDelay_;
  std::deque<std::shared_ptr<handOver<std::vector<std::string>>>> watchChan_;

  std::unique_ptr<base::Timer> scanTimer_;
  std::unique_ptr<base::Timer> versionCleanupTimer_;
  std::unique_ptr<base::Timer> pullFailTimer_;

  base::StopSignal done_;
  base::StopSignal initialScanFinished_;

  std::unique_ptr<sync::Mutex> errorsMut_ = sync::NewMutex();
  fileErrorList scanErrors_;  // guarded by errorsMut_
  fileErrorList pullErrors_;  // guarded by errorsMut_
  std::vector<std::string> scanAfterPull_;  // guarded by errorsMut_

  std::unique_ptr<sync::Mutex> forcedRescanPathsMut_ = sync::NewMutex();
  std::set<std::string> forcedRescanPaths_;  // guarded by forcedRescanPathsMut_

  std::unique_ptr<sync::Mutex> watchMut_ = sync::NewMutex();
  base::CancelFunc watchCancel_;      // guarded by watchMut_
  std::optional<base::Error> watchErr_;  // guarded by watchMut_
  // The watch monitor and its forwarder; joined when the loop ends.
  base::TaskGroup watchTasks_;
};

}  // namespace talvorine::model
