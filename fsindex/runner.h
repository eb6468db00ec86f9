// The layered index of one root and its snapshot cycle. The runner keeps
// the current view (the writable LevelDB layer, the layers it supersedes,
// the snapshot layer last), feeds it changed paths, answers lookups and
// searches through it, and rebuilds the snapshot in the background: when
// the writable layer has grown past a threshold (or a full re-index is
// due) it starts a new LevelDB layer, builds a snapshot from a walk of the
// file system or from the old layers on tasks of its own, swaps the result
// in under its lock, and removes the old layers' keys and old snapshot
// folders.
//
// A failed build changes nothing that answers: the view in use stays open
// and keeps taking writes, Status reports the error, the next DoSnapshot
// tries again, and the build's folder is removed. A build whose walk did not
// reach its end fails ("scan dir failed"). Layers newer than the snapshot
// that opens at start (a build cut short by a restart) stay as read-only
// layers, so nothing indexed before the restart is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/api/feature.h"
#include "app/api/search.h"
#include "fsindex/maker.h"
#include "fsindex/merge.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/sync/sync.h"
#include "sdkbase/models/listing.h"

namespace quillora::auto_close_db {
class DbWrapper;
}

namespace quillora::fsindex {

class LevelDBIndexer;

// "already closed": the runner was closed.
const base::Error& ErrAlreadyClosed();
// "merge conflict": a build is already running.
const base::Error& ErrMergeConflict();
// "scan dir failed": the walk of a build ended before its end entry.
const base::Error& ErrScanDirFailed();

// A build starts once the writable layer holds more net new entries.
inline constexpr int32_t kSnapshotThreshold = 131072;

struct RunnerOptions {
  int32_t snapshotThreshold = kSnapshotThreshold;
  // Times of builds, their day numbers and the refresh age; the real clock
  // when none.
  base::Clock* clock = nullptr;
  MakerOptions maker;
};

// The snapshot folders of dir, by id, then day. A folder without entries
// gives the not-exist error.
base::Result<std::vector<indexDayFileName>> getIndexDayFiles(const std::string& dir);
// Removes old snapshot folders from the front of list (ascending): those
// made before dayLimit, keeping at least the last one.
void removeOutdateDirs(const std::string& dir, int64_t dayLimit, const std::vector<indexDayFileName>& list);
// The paths of a change batch to index: sorted, those inside another path
// of the batch dropped; "." (the whole root) ends the list.
std::vector<std::string> getSortedPaths(std::vector<std::string> paths);

class FsIndexRunner {
 public:
  FsIndexRunner(netfs::NetFileSystemPtr fs, auto_close_db::DbWrapper& db, std::string prefix, std::string indexDir,
                app::api::GetAllFilesFn allFiles, RunnerOptions opts);
  ~FsIndexRunner();
  FsIndexRunner(const FsIndexRunner&) = delete;
  FsIndexRunner& operator=(const FsIndexRunner&) = delete;

  // Indexes changed paths (gone ones are removed with their subtree); may
  // start a build.
  base::Status IndexPaths(const base::ContextPtr& ctx, std::vector<std::string> paths);
  base::Status DeletePaths(const base::ContextPtr& ctx, std::vector<std::string> paths);
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path);
  // The direct children of a directory ("" for the root).
  base::Result<netfs::NetFileInfos> List(const base::ContextPtr& ctx, const std::string& dir);
  base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from, FsQueryResult& res);
  base::Status QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from, FsQueryResult& res);
  // Starts a build, or refuses it on progress.ErrorCh (then closed).
  void DoSnapshot(const base::ContextPtr& ctx, bool fromFs, app::api::IndexProgress progress);
  sdkbase::models::RootSearchStatus Status();
  bool isNeedRefresh();
  void setNeedRefresh(bool v);
  bool getNeedRefresh();
  // Cancels a running build and waits for it (its folder is removed),
  // closes the view; ErrAlreadyClosed the second time.
  base::Status Close();

  // The id of the newest layer.
  int64_t CurId();
  // The current view's layers (none after Close).
  std::vector<FsIndexerPtr> Layers();

 private:
  struct building;
  using viewPtr = std::shared_ptr<MergeIndexer>;

  // The view an index run works on, and the build running when it began.
  struct indexRun {
    viewPtr view;
    std::shared_ptr<building> build;
  };
  void start();
  base::Result<viewPtr> current();
  base::Result<indexRun> currentRun();
  // Removes a path (a directory with its subtree) from every layer.
  void removePath(const base::ContextPtr& ctx, const indexRun& run, IndexPathOps* ops, const std::string& path);
  std::shared_ptr<LevelDBIndexer> newLayer(int64_t id);
  base::Status indexPath(const base::ContextPtr& ctx, const indexRun& run, IndexPathOps* ops,
                         const std::string& path);
  void merging(std::shared_ptr<building> b);
  void merged(const std::shared_ptr<building>& b, viewPtr newView, std::optional<base::Error> err);
  // Deletes the keys of every layer for which keep is false.
  void removeLayerKeys(const std::function<bool(int64_t)>& keep);

  base::Clock& clock;
  const netfs::NetFileSystemPtr topFs;
  const FsCheckerPtr checker;
  auto_close_db::DbWrapper& ldb;
  const std::string dbPrefix;
  const std::string indexDir;
  const app::api::GetAllFilesFn allFiles;
  const RunnerOptions opts;

  // Held shared by index runs, and alone by a build while it hides the
  // paths of its new layer in its snapshot and swaps its view in.
  std::unique_ptr<sync::RWMutex> writeGate;
  std::unique_ptr<sync::Mutex> lock;  // guards the fields below
  bool needRefresh = false;
  std::shared_ptr<building> building_;  // the build in progress
  std::optional<base::Error> mergingErr;
  base::TimePoint mergedTime{};
  int64_t curId = 0;
  viewPtr cur;  // none after Close
  bool closed = false;
  // The task of the last build; each build task joins the one before.
  std::thread buildTask;
};

std::unique_ptr<FsIndexRunner> NewFsIndexerRunner(netfs::NetFileSystemPtr fs, auto_close_db::DbWrapper& db,
                                                  std::string prefix, std::string indexDir,
                                                  app::api::GetAllFilesFn allFiles = nullptr,
                                                  RunnerOptions opts = {});

}  // namespace quillora::fsindex
