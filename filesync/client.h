// The registry of an instance's mirror paths and mirror backups, and the
// place where a mirror's listing is fetched from the other device and its
// pictures' thumbnails are pulled into the local media cache. Mirror paths
// belong to the user who made them: every lookup names the user.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/api/cache.h"
#include "app/api/filesync.h"
#include "filesync/backup.h"
#include "filesync/mirrorpath.h"
#include "lib/base/clock.h"

namespace quillora::filesync {

const base::Error& ErrMirrorPathNotFound();  // "mirror path not found"

// "<device>/imageonline/small/<device>/<root>/<target>/".
std::string thumbnailCachePrefix(const MirrorPath& mp);
// "<last element of device/root/target>-<fnv32 of that path>".
std::string remoteToCacheDir(const MirrorPath& mp);

// The media cache as the cacher of mirror listings and thumbnails.
MirrorCacherPtr CacheAsMirrorCacher(std::shared_ptr<app::api::Cache> cache);

class FileSyncClient final : public app::api::FileSyncClient {
 public:
  static constexpr base::Duration kThumbnailRetry = std::chrono::seconds(5);

  FileSyncClient(DbPtr ldb, MirrorCacherPtr cacher, base::Clock& clock = base::RealClock());
  ~FileSyncClient() override;

  // The record and whether a full sync is needed (nothing stored yet).
  std::pair<MirrorPathPtr, bool> CreateMirrorPath(std::string_view user_token, const MirrorPath& mp);
  base::Result<MirrorPathPtr> GetMirrorPath(std::string_view user_token, const MirrorPath& mp);
  base::Result<MirrorPathPtr> RemoveMirrorPath(std::string_view user_token, const MirrorPath& mp);
  // Fetches the listing and merges it. progress gets 0 when the listing
  // starts, running counts, then the total; it is closed at the end. The
  // caller reads it until then.
  base::Result<SyncCounts> SyncMirrorPath(const base::ContextPtr& ctx, app::api::FileSyncApp& app,
                                          const MirrorPathPtr& record, bool force, base::Queue<int64_t>* progress);
  base::Status SyncMirrorThumbnail(const base::ContextPtr& ctx, app::api::FileSyncApp& app,
                                   std::string_view user_token, const MirrorPathPtr& record, bool restart,
                                   base::Queue<int64_t>* progress);
  base::Result<MirrorPathBackupPtr> CreateMirrorBackup(app::api::FileSyncApp& app, const MirrorPathPtr& record);
  base::Status RemoveMirrorBackup(const MirrorPath& mp, const MirrorPathBackupPtr& backup);
  DbPtr DB() const { return ldb_; }

 private:
  static std::string registryKey(std::string_view user_token, const MirrorPath& mp);

  std::mutex path_mu_;
  std::map<std::string, MirrorPathPtr> mirror_paths_;        // guarded by path_mu_
  std::map<std::string, MirrorPathBackupPtr> mirror_backups_;  // guarded by path_mu_
  DbPtr ldb_;
  MirrorCacherPtr cacher_;
  base::Clock& clock_;
};

// What the device service makes for an instance with a database.
std::shared_ptr<app::api::FileSyncClient> NewFileSyncClient(DbPtr ldb, std::shared_ptr<app::api::Cache> cache);

}  // namespace quillora::filesync
