// The explorer of one user's roots on this computer (`DeviceExplorer`): the
// roots shown as one tree under a virtual root, every device path
// '/<device id>/<root>/<rest>' resolved to an absolute path inside exactly
// one root. It is at once the user's FileExplorer with all its extras, the
// browsable local device and the device service's UserExplorer.
//
// The explorer's methods live in three files: listing, status and path
// resolution here (explorer.cc), the changes in explorer_changes.cc and
// the read-side services in explorer_services.cc. Those two keep their own
// state in ExplorerChangesState / ExplorerServicesState.
//
// Access rule for every operation: on the client role a caller that is not
// a local access (see isAccessFromLocal) reaches only the root "dl"; any
// other root answers the not-found error, as if it were not there. Every
// operation resolves its paths through toAbsPath / toAbsPaths /
// splitClean, which apply the rule when given the request's context; an
// operation that resolves a path another way must call checkRootAccess
// itself before touching the root.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "actionlvdb/actiondb.h"
#include "app/api/app.h"
#include "device/explorerpath.h"
#include "device/factories.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/models/listing.h"

namespace quillora::fs {
class RootDir;  // lib/fs/beneath.h
}  // namespace quillora::fs

namespace quillora::device {

class RecycleUtil;  // device/recycle.h
struct ExplorerChangesState;   // device/explorer_changes.h
struct ExplorerServicesState;  // device/explorer_services.h

// The error text of a bare "abs" root whose folder is a link elsewhere.
inline constexpr int64_t kAbsLinkCode = -1007;

// The virtual root of a device as an HTTP file: its entries are the roots
// whose folders can be read (with the folders' status), named by root;
// reading, writing and seeking answer "not supported". name is the device
// id of the path that opened it.
api::HttpFilePtr NewRootFile(std::string name, api::RootMap roots);

// The root list of the virtual root: one read-only directory record per
// root; the root "abs" carries the link path when abs_link_to is set.
api::FileEntries fileEntriesFromRoots(std::string_view device_id, std::string_view abs_link_to,
                                      const api::RootMap& roots);

// Drops the record "share" from the top of "private" when the root "share"
// is the folder "share" inside the root "private".
void removeShareFolderInRoot(api::FileEntries& entries, const api::RootMap& roots);

class DeviceExplorer final : public api::FileExplorer,
                             public api::RecycleExplorer,
                             public api::ActionRecycle,
                             public api::SearchExplorer,
                             public api::CallerSearchExplorer,
                             public api::CallerMediaExplorer,
                             public api::VideoFrame,
                             public api::TaskCancelExplorer,
                             public api::RangeHasher,
                             public api::UserVirtualDevice,
                             public actionlvdb::RootResolver,
                             public UserExplorer,
                             public std::enable_shared_from_this<DeviceExplorer> {
 public:
  DeviceExplorer(std::string user_token, api::RootMap roots, api::App& app);
  ~DeviceExplorer() override;
  DeviceExplorer(const DeviceExplorer&) = delete;
  DeviceExplorer& operator=(const DeviceExplorer&) = delete;

  // --- FileExplorer ---
  std::shared_ptr<actionlvdb::UserActionDB> ActionDB() override;
  base::Status AddRecent(const base::ContextPtr& ctx, std::string_view action, std::string_view path) override;
  base::Status AddStar(const base::ContextPtr& ctx, std::string_view path) override;
  base::Status ChangeModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t) override;
  base::Result<bool> CheckModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t,
                                  int64_t size) override;
  base::Status Chmod(const base::ContextPtr& ctx, const std::vector<std::string>& paths, uint32_t mode,
                     bool recursive) override;
  base::Status Compress(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                        std::string_view destination, std::string_view archive_name) override;
  base::Result<api::FileJobKeys> Copy(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view destination, std::string_view new_name, bool direct) override;
  base::Status CreateSymlink(const base::ContextPtr& ctx, std::string_view path, std::string_view link) override;
  base::Status Decompress(const base::ContextPtr& ctx, std::string_view archive, std::string_view destination,
                          std::string_view charset) override;
  base::Status Delete(const base::ContextPtr& ctx, const std::vector<std::string>& paths, bool force) override;
  base::Result<api::CachedImage> GetCacheImage(std::string_view path, int width, int height) override;
  base::Result<std::string> Hash(const base::ContextPtr& ctx, std::string_view path,
                                 std::string_view hash_type) override;
  base::Result<api::ListPage> ListDir(const base::ContextPtr& ctx,
                                      const sdkbase::models::FileBasicListRequest& req) override;
  base::Status Mkdir(const base::ContextPtr& ctx, std::string_view path, uint32_t mode) override;
  base::Result<api::FileJobKeys> Move(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view destination, std::string_view new_name, bool direct) override;
  base::Result<api::HttpFilePtr> Open(std::string_view path) override;
  base::Result<std::unique_ptr<api::ReadCloser>> OpenFile(const base::ContextPtr& ctx, std::string_view path,
                                                          int64_t offset, int64_t length) override;
  void RecentClick(const base::ContextPtr& ctx, std::string_view action, std::string_view path) override;
  base::Status RemoveStar(const base::ContextPtr& ctx, std::string_view path) override;
  // The root map itself (also RootResolver's and UserExplorer's).
  api::RootMap RootPaths() override;
  base::Result<api::FileEntries> Stat(const base::ContextPtr& ctx, const std::vector<std::string>& paths) override;
  base::Status UploadFile(const base::ContextPtr& ctx, std::string_view destination, std::string_view file_name,
                          bool force, base::Reader& data) override;

  // --- RecycleExplorer / ActionRecycle ---
  api::ActionRecycle* Recycle() override { return this; }
  base::Status ClearRecycle(const base::ContextPtr& ctx, std::string_view path) override;
  base::Status DeleteRecycle(const base::ContextPtr& ctx, const std::vector<std::string>& paths) override;
  base::Result<api::FileEntries> ListRecycles(const base::ContextPtr& ctx, std::string_view path) override;
  base::Status RestoreRecycle(const base::ContextPtr& ctx, const std::vector<std::string>& paths) override;

  // --- SearchExplorer ---
  base::Status IndexRoot(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text) override;
  base::Result<api::SearchPage> Search(std::string_view root_name, std::string_view filter, std::string_view ext,
                                       std::string_view text, std::string_view dir, std::string_view position,
                                       int64_t page_size) override;
  base::Result<sdkbase::models::RootSearchStatus> SearchStatus(std::string_view root_name) override;
  base::Result<api::SearchPage> Timeline(std::string_view root_name, std::string_view filter,
                                         std::string_view position, int64_t page_size) override;

  // --- CallerSearchExplorer (the rule of the caller of ctx applied) ---
  base::Result<api::SearchPage> SearchFor(const base::ContextPtr& ctx, std::string_view root_name,
                                          std::string_view filter, std::string_view ext, std::string_view text,
                                          std::string_view dir, std::string_view position,
                                          int64_t page_size) override;
  base::Result<sdkbase::models::RootSearchStatus> SearchStatusFor(const base::ContextPtr& ctx,
                                                                  std::string_view root_name) override;
  base::Result<api::SearchPage> TimelineFor(const base::ContextPtr& ctx, std::string_view root_name,
                                            std::string_view filter, std::string_view position,
                                            int64_t page_size) override;

  // --- CallerMediaExplorer (the rule of the caller of ctx applied) ---
  base::Result<api::HttpFilePtr> OpenFor(const base::ContextPtr& ctx, std::string_view path) override;
  base::Result<api::CachedImage> GetCacheImageFor(const base::ContextPtr& ctx, std::string_view path, int width,
                                                  int height) override;
  base::Result<api::VideoFrameFile> GetVideoFrameFor(const base::ContextPtr& ctx, std::string_view path,
                                                     std::string_view format) override;

  // --- VideoFrame / TaskCancelExplorer / RangeHasher ---
  base::Result<api::VideoFrameFile> GetVideoFrame(std::string_view path, std::string_view format) override;
  base::Status RemoveTempFiles(const base::ContextPtr& ctx, const std::vector<std::string>& dirs,
                               const std::vector<std::string>& files) override;
  base::Result<api::RangeHash> HashRange(const base::ContextPtr& ctx, std::string_view path,
                                         std::string_view hash_type, int64_t offset, int64_t length) override;

  // --- UserVirtualDevice ---
  base::Status Close() override { return base::Ok(); }
  std::string DeviceId() override { return deviceId_; }
  api::FileExplorer* FileExplorer() override { return this; }
  api::HttpHandler FileRouter() override { return router_; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return localNetfs_; }
  std::string RelativeDeviceId() override { return deviceId_; }
  std::string ReliativeDeviceId() { return deviceId_; }
  std::string ToAbs(const std::vector<std::string>& elems) override;
  sdkbase::message::UserDevice UserDevice() override;
  std::string VirtualName() override { return "LOCAL"; }
  // "device explorer:" and the device id.
  std::string String() const { return "device explorer:" + deviceId_; }

  // --- UserExplorer ---
  api::FileExplorerPtr Explorer() override { return shared_from_this(); }
  api::UserVirtualDevicePtr LocalDevice() override { return shared_from_this(); }
  api::HttpHandler WebDavRouter() override { return webdavRouter_; }
  std::shared_ptr<netfs::NetFileSystem> LocalNetfs() override { return localNetfs_; }
  void SetSearcher(const std::string& root_name, api::SearchRootPtr searcher) override;
  void SetActionDB(std::shared_ptr<actionlvdb::UserActionDB> db) override;
  void SetImageCache(std::shared_ptr<api::ImageCache> cache) override;

  // --- For the explorer's own files (changes, services, bin) ---

  // On the client role, a caller that is not a local access reaches only
  // the root "dl": any other root gives the not-found error. A null ctx
  // counts as not local.
  base::Status checkRootAccess(const base::ContextPtr& ctx, std::string_view root) const;
  // The request's origin (set by the server that accepted it) is a local
  // access.
  bool isAccessFromLocal(const base::ContextPtr& ctx) const;
  // The cleaned, split path of this device with checkRootAccess applied
  // (for a path naming a root): "empty path", "device not matched".
  base::Result<api::DeviceRootPath> splitClean(const base::ContextPtr& ctx, std::string_view path) const;
  // One device path to its absolute path: "empty path", "device not
  // matched", "not supported" (virtual root), not-found (unknown root or
  // one the caller may not reach). The rest may be empty (the root itself).
  base::Result<std::string> toAbsPath(const base::ContextPtr& ctx, std::string_view path) const;
  // Every path resolved as toAbsPath, refusing a whole root ("not
  // supported"); the first refusal ends the call.
  base::Result<std::vector<std::string>> toAbsPaths(const base::ContextPtr& ctx,
                                                    const std::vector<std::string>& paths) const;
  // The root's absolute path; nullptr when the map holds no such root.
  const sdkbase::message::DeviceRoot* root(std::string_view name) const;
  // The root's folder, opened once and kept, from which its paths are
  // reached; nullptr when the map holds no such root or it has no path.
  std::shared_ptr<const fs::RootDir> rootDir(std::string_view name) const;
  // The record of a listed or stat'ed entry of root_name/rest named name.
  sdkbase::models::FileBasicEntry entryFromStat(std::string_view root_name, std::string_view rest,
                                                std::string_view name, const struct stat& st) const;
  api::SearchRootPtr searcher(std::string_view root_name) const;
  std::shared_ptr<api::ImageCache> imageCache() const;
  // The bin of a root; nullptr without a bin or for an unknown root.
  std::shared_ptr<RecycleUtil> recycle(std::string_view root_name) const;
  bool isClientRole() const;

  // Fields, written only while the explorer is built (newDeviceExplorer)
  // unless a comment says otherwise; read by the explorer's own files.
  const std::string userUUID_;
  const std::string deviceId_;
  const api::RootMap rootPaths_;
  api::App& app_;
  // One bin per root ("cache" included); empty without a bin.
  std::map<std::string, std::shared_ptr<RecycleUtil>, std::less<>> recycles_;
  api::HttpHandler router_;
  api::HttpHandler webdavRouter_;
  std::shared_ptr<netfs::NetFileSystem> localNetfs_;
  std::unique_ptr<ExplorerChangesState> changes_;
  std::unique_ptr<ExplorerServicesState> services_;

 private:
  // One per root with a path, made with the explorer.
  std::map<std::string, std::shared_ptr<const fs::RootDir>, std::less<>> rootDirs_;
  // The setters may run while the service's setup is still handing the
  // explorer out; mu_ guards the three fields they write.
  mutable std::shared_mutex mu_;
  std::map<std::string, api::SearchRootPtr, std::less<>> searchers_;  // guarded by mu_
  std::shared_ptr<actionlvdb::UserActionDB> actionDb_;                // guarded by mu_
  std::shared_ptr<api::ImageCache> imageCache_;                       // guarded by mu_
};

// The explorer of user_token over roots, with a bin per root when recycle
// is set; nullptr when the roots cannot be merged (no root but "cache").
std::shared_ptr<DeviceExplorer> newDeviceExplorer(std::string_view user_token, const api::RootMap& roots,
                                                  bool recycle, api::App& app);

}  // namespace quillora::device
