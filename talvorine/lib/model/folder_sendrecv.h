// The send-receive folder: the runner that brings the folder on disk in
// line with the global versions the database holds. One pull walks the
// local device's need list, applies directories, links, metadata changes,
// ignored items and deletions directly, and passes changed files through a
// block pipeline (copiers, a puller, a finisher and a database updater).
// Every replacement or removal first checks that what is on disk is still
// what the database says this device has; a local change is never lost to
// a remote one: it is scanned first, or kept as a conflict copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/queue.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/model/blockpullreorderer.h"
#include "talvorine/lib/model/bytesemaphore.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/jobqueue.h"
#include "talvorine/lib/model/sharedpullerstate.h"

namespace talvorine::model {

enum dbUpdateType : int {
  dbJobDir = 0,
  dbJobDirDelete = 1,
  dbJobFile = 2,
  dbJobFileDelete = 3,
  dbJobMetadata = 4,
  dbJobSymlink = 5,
  dbJobInvalidate = 6,
};

struct dbUpdateJob {
  protocol::FileInfo file;
  dbUpdateType jobType = dbJobDir;
};

// "file modified but not rescanned; will try again later"
const base::Error& errNotRescanned();
// "no connected device has the required version of this file"
const base::Error& errNoDevice();

// The paths to scan once the pull is over, each once. Handlers and the
// finisher add to it from any task.
class scanPaths {
 public:
  void Send(const std::string& path);
  std::vector<std::string> Take();

 private:
  std::mutex mu_;
  std::vector<std::string> order_;  // guarded by mu_
  std::set<std::string> seen_;      // guarded by mu_
};

using dbUpdateQueue = base::Queue<dbUpdateJob>;

// A block file as the copier works on it.
struct copyBlocksState {
  sharedPullerStatePtr state;
  std::vector<protocol::BlockInfo> blocks;
  int have = 0;
};
// One block for the puller.
struct pullBlockState {
  sharedPullerStatePtr state;
  protocol::BlockInfo block;
};

// The temporary name of a pulled file.
std::string pullTempName(const std::string& name);
// The conflict copy's name: "<name without extension>.sync-conflict-
// <YYYYMMDD>-<HHMMSS>-<short ID><extension>", in local time.
std::string conflictName(const std::string& name, const std::string& shortID, std::time_t now);
bool isConflict(const std::string& name);
// The conflict copies of a name on the filesystem; pattern characters in
// the name match only themselves.
std::vector<std::string> existingConflicts(const std::string& name, fs::Filesystem& fs);
// Whether replacing (or deleting) `current` with `replacement` loses a
// local change.
bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement, protocol::ShortID me);
// (had, needed): the target's blocks compared with the source's index by
// index.
std::pair<std::vector<protocol::BlockInfo>, std::vector<protocol::BlockInfo>> blockDiff(
    const std::vector<protocol::BlockInfo>& src, const std::vector<protocol::BlockInfo>& tgt);
// "length mismatch" or "hash mismatch" unless the data is the block.
base::Status verifyBuffer(std::string_view data, const protocol::BlockInfo& block);

class sendReceiveFolder : public folder, public puller {
 public:
  sendReceiveFolder(folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                    const config::FolderConfiguration& cfg, versioner::VersionerPtr ver, events::LoggerPtr evLogger,
                    byteSemaphorePtr ioLimiter);
  ~sendReceiveFolder() override;

  std::pair<bool, std::optional<base::Error>> pull() override;
  std::tuple<std::vector<std::string>, std::vector<std::string>, int> Jobs(int page, int perpage) override;
  void BringToFront(const std::string& name) override;

  // ---- one iteration's parts; public for the tests ----
  // (changed items, error)
  std::pair<int, std::optional<base::Error>> pullerIteration(scanPaths& scanChan);

  // Item handlers: they run on the runner's task, record failures as pull
  // errors and send what they applied to the database queue.
  bool checkParent(const std::string& name, scanPaths& scanChan);
  void handleDir(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan, scanPaths& scanChan);
  void handleSymlink(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan, scanPaths& scanChan);
  void deleteDir(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan, scanPaths& scanChan);
  void deleteFile(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan, scanPaths& scanChan);
  void deleteFileWithCurrent(protocol::FileInfo file, protocol::FileInfo cur, bool hasCur, dbUpdateQueue& dbChan,
                             scanPaths& scanChan);
  base::Status renameFile(protocol::FileInfo cur, protocol::FileInfo source, protocol::FileInfo target,
                          db::Snapshot& snap, dbUpdateQueue& dbChan, scanPaths& scanChan);
  void shortcutFile(protocol::FileInfo file, const protocol::FileInfo& cur, dbUpdateQueue& dbChan);

  base::Status scanIfItemChanged(const std::string& name, const fs::FileInfoPtr& stat, const protocol::FileInfo& item,
                                 bool hasItem, scanPaths& scanChan);
  base::Status checkToBeDeleted(const protocol::FileInfo& file, const protocol::FileInfo& cur, bool hasCur,
                                scanPaths& scanChan);
  base::Status deleteItemOnDisk(const protocol::FileInfo& item, db::Snapshot& snap, scanPaths& scanChan);
  base::Status deleteDirOnDisk(const std::string& dir, db::Snapshot& snap, scanPaths& scanChan);
  base::Status deleteDirOnDiskHandleChildren(const std::string& dir, db::Snapshot& snap, scanPaths& scanChan);
  base::Status moveForConflict(const std::string& name, const std::string& shortID, scanPaths& scanChan);
  base::Status maybeCopyOwner(const std::string& path);
  bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement) const;

  // The block pipeline.
  void handleFile(protocol::FileInfo file, db::Snapshot& snap, base::Queue<copyBlocksState>& copyChan);
  void copierRoutine(base::Queue<copyBlocksState>& in, base::Queue<pullBlockState>& pullChan,
                     base::Queue<sharedPullerStatePtr>& out);
  void pullerRoutine(db::Snapshot& snap, base::Queue<pullBlockState>& in, base::Queue<sharedPullerStatePtr>& out);
  void pullBlock(const pullBlockState& state, db::Snapshot& snap, base::Queue<sharedPullerStatePtr>& out);
  void finisherRoutine(db::Snapshot& snap, base::Queue<sharedPullerStatePtr>& in, dbUpdateQueue& dbChan,
                       scanPaths& scanChan);
  base::Status performFinish(const protocol::FileInfo& file, const protocol::FileInfo& curFile, bool hasCurFile,
                             const std::string& tempName, db::Snapshot& snap, dbUpdateQueue& dbChan,
                             scanPaths& scanChan);
  void dbUpdaterRoutine(dbUpdateQueue& in);

  void newPullError(const std::string& path, const base::Error& err);
  // The errors of the running iteration (path -> stored text).
  std::map<std::string, std::string> tempPullErrors();

  // The clock for conflict names; tests fix it.
  std::function<std::time_t()> now = [] { return std::time(nullptr); };

 private:
  base::Status withLimiter(const std::function<base::Status()>& fn);
  base::Status limitedWriteAt(lockedWriterAt& w, std::string_view data, int64_t offset);
  void itemStarted(const std::string& item, const std::string& type, const std::string& action);
  void itemFinished(const std::string& item, const std::string& type, const std::string& action,
                    const std::optional<base::Error>& err);
  // (file deletions, dir deletions, changed, error)
  struct needResult {
    int changed = 0;
    std::map<std::string, protocol::FileInfo> fileDeletions;
    std::vector<protocol::FileInfo> dirDeletions;
    std::optional<base::Error> err;
  };
  needResult processNeeded(db::Snapshot& snap, dbUpdateQueue& dbChan, base::Queue<copyBlocksState>& copyChan,
                           scanPaths& scanChan);
  void processDeletions(std::map<std::string, protocol::FileInfo>& fileDeletions,
                        std::vector<protocol::FileInfo>& dirDeletions, db::Snapshot& snap, dbUpdateQueue& dbChan,
                        scanPaths& scanChan);
  bool ctxDone() const;

  jobQueue queue_;
  std::unique_ptr<blockPullReorderer> blockPullReorderer_;
  byteSemaphorePtr writeLimiter_;
  config::FolderConfiguration pcfg_;  // the folder's settings with the puller's defaults applied
  std::unique_ptr<sync::Mutex> tempErrMu_ = sync::NewMutex();
  std::map<std::string, std::string> tempPullErrors_;  // guarded by tempErrMu_
};

// Enters the send-receive folder in the folder registry under its type.
void registerSendReceiveFolder();

}  // namespace talvorine::model
