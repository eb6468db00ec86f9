// The S3 and WebDAV drives of a user: one drive over one opened remote of
// the cloud-storage layer, seen as a NetFileSystem by transfers and file
// serving (drive paths: the root's name, then the path inside it), as the
// FileExplorer behind its file router (explorer paths: "/", device, "/",
// root, rest) and as the user's virtual device.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/app.h"
#include "app/api/explorer.h"
#include "lib/netfs/netfs.h"
#include "lib/objstore/objstore.h"
#include "sdkbase/message/records.h"
#include "ttlcache/cache.h"
#include "utils/creator.h"

namespace quillora::clouddrive {

namespace api = app::api;

// How long a directory seen in a listing is known without another listing.
inline constexpr base::Duration kDirCacheTTL = std::chrono::seconds(30);

enum class Kind { kS3, kWebdav };

class CloudNetFileSystem final : public netfs::NetFileSystem, public std::enable_shared_from_this<CloudNetFileSystem> {
 public:
  struct Options {
    std::string top;  // the layer path of the drive's root; "" for the remote's top
    std::string rootPath;
    std::string relativeDeviceId;
    std::string userToken;
    Kind kind = Kind::kS3;
    sdkbase::message::UserDevice userDev;
    api::App* app = nullptr;  // may be null (tests without an application)
  };
  // layer must be open: there is no drive without one.
  static std::shared_ptr<CloudNetFileSystem> New(Options o, objstore::FsPtr layer);
  ~CloudNetFileSystem() override;

  base::Status Close() override;
  base::Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path,
                                const std::string& target) override;
  base::Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                        const netfs::HashType& t) override;
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode mode,
                          base::TimePoint t) override;
  netfs::NetFileFeaturePtr NetFileFeature() override;
  base::Result<netfs::NetFilePtr> Open(const std::string& name) override;
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                                    netfs::FileMode perm) override;
  base::Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& from, const std::string& to) override;
  std::string RootPath() override { return o_.rootPath; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override;
  base::Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                             netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                             base::Reader& r) override;

  utils::Signal DieChannel() const { return die_; }
  const Options& options() const { return o_; }
  std::string VirtualName() const { return o_.kind == Kind::kS3 ? "S3" : "WEBDAV"; }
  // Explorer path -> drive path (root joined with the rest).
  base::Result<std::string> toAbsPath(std::string_view explorerPath);
  // The layer's object at a drive path.
  base::Result<objstore::Entry> lookup(const base::ContextPtr& ctx, const std::string& drivePath);
  objstore::Fs& layer() { return *layer_; }
  // Removes every folder below dir (not dir) that holds no object at any
  // depth, deepest first; no object is touched.
  base::Status Rmdirs(const base::ContextPtr& ctx, const std::string& dir);

 private:
  CloudNetFileSystem(Options o, objstore::FsPtr layer);
  // Whether the layer path (from drive path) is a directory; its time.
  std::optional<base::TimePoint> recognizeDir(const base::ContextPtr& ctx, const std::string& abs,
                                              const std::string& path);

  Options o_;
  objstore::FsPtr layer_;
  std::unique_ptr<ttlcache::Cache<base::TimePoint>> dirCache_;
  std::mutex dieMu_;  // guards closing
  utils::Signal die_;
};

// The drive's file router face.
std::shared_ptr<api::FileExplorer> NewExplorer(std::shared_ptr<CloudNetFileSystem> fs);

// The drive as the user's virtual device: owns the drive, its explorer and
// its router.
api::UserVirtualDevicePtr NewDevice(std::shared_ptr<CloudNetFileSystem> fs);

}  // namespace quillora::clouddrive
