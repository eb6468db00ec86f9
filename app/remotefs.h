// Another device of the same user as a file system: every operation is one
// request of that device's local file API, written onto a peer-transport
// stream of its own and answered there by the device's file router. The
// same object opens the transfer streams of uploads to the device, and the
// files it opens read by byte ranges (optionally through a file cache) and
// write through the content-defined upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/api/app.h"
#include "app/netdircache.h"
#include "easyrsync/job.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/netfs/netfs.h"
#include "lib/netfs/remotefile.h"
#include "sdkbase/message/records.h"

namespace quillora::httpserver {
struct Request;
struct Response;
}  // namespace quillora::httpserver

namespace quillora::app {

class NetFileCache;
class remoteFile;

// "invalid path": a path that climbs above its root, or an upload
// destination that names no root of the device.
const base::Error& ErrInvalidPath();
// "invalid state": a read of a file being written, or a second upload.
const base::Error& ErrInvalidState();
// "response result empty".
const base::Error& ErrResponseResultEmpty();
// "range request not support".
const base::Error& ErrRangeNotSupported();
// "size not match".
const base::Error& ErrSizeNotMatch();

// Idle limit of reads and writes on a request's stream, in seconds.
inline constexpr int kRemoteIdleSeconds = 16;
// Every request's stream may take any link (access type 511).
inline constexpr api::AccessType kRemoteAccess = 511;
// The address that only fills the request line and "Host".
inline constexpr std::string_view kRemoteBaseUrl = "http://127.0.0.1:8896";

// A bodyless request to another device's file router, carried over a peer
// stream: query is the raw query, without "?".
httpserver::Request NewDeviceRequest(std::string method, const std::string& path, const std::string& query);

// An entry of the device's answer.
class remoteFileInfo final : public netfs::NetFileInfo {
 public:
  std::string p;
  std::string link;
  bool readonly = false;
  base::TimePoint modTime{};
  uint32_t mode = 0;
  std::atomic<int64_t> size{0};

  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return (mode & netfs::kModeDir) != 0; }
  bool IsSymlink() const override { return !link.empty(); }
  std::string Link() const override { return link; }
  base::TimePoint ModTime() const override { return modTime; }
  netfs::FileMode Mode() const override { return mode; }
  std::string Name() const override;
  std::string Path() const override { return p; }
  bool Readonly() const override { return readonly; }
  int64_t Size() const override { return size.load(); }
};

// The range digest the device reports ("result" of a hash request).
struct RangeHashResult {
  std::string fileSize;
  std::string hashValue;
  std::string modifiedTick;
};

// The answer of one request: status, headers and a body that owns the
// stream (closing or dropping it releases the stream).
struct RemoteResponse {
  int status = 0;
  base::Headers header;
  std::unique_ptr<netfs::ReadCloser> body;
};

class RemoteNetFileSystem final : public netfs::NetFileSystem,
                                  public NetCacheSystem,
                                  public easyrsync::StreamFactory,
                                  public std::enable_shared_from_this<RemoteNetFileSystem> {
 public:
  // The upload of a stream to the device (the content-defined upload by
  // default); tests put a stand-in here.
  using StreamUploader = std::function<base::Result<int64_t>(const base::ContextPtr&, easyrsync::StreamFactory&,
                                                             base::Reader&, int64_t, bool, const std::string&)>;

  // app must be the application core and outlive the file system.
  RemoteNetFileSystem(api::App& app, std::string sessionId, std::string userUUID, std::string uid,
                      sdkbase::message::UserDevice userDev, std::string rootPath = "");

  void SetCache(std::shared_ptr<NetDirCache> dirCache, std::shared_ptr<NetFileCache> fileCache);
  std::shared_ptr<NetDirCache> DirCache() const { return dirCache_; }
  std::shared_ptr<NetFileCache> FileCache() const { return fileCache_; }
  void SetStreamUploader(StreamUploader u) { uploader_ = std::move(u); }
  // Shown every request before it is sent (tests count what reaches the
  // device); set before the first operation.
  using RequestHook = std::function<void(const httpserver::Request&)>;
  void SetRequestHook(RequestHook h) { requestHook_ = std::move(h); }
  const sdkbase::message::UserDevice& Device() const { return userDev_; }
  const std::string& UserUUID() const { return userUUID_; }

  // The path without one leading "/", rootPath and surrounding slashes.
  std::string normalize(std::string_view path) const;
  // "/" + DeviceId + "/" + the normalized path, cleaned; ErrInvalidPath
  // when a ".." climbs out of the path's root.
  base::Result<std::string> remotePath(std::string_view path) const;

  // NetFileSystem.
  base::Status Close() override { return {}; }
  base::Status CreateNetSymlink(const base::ContextPtr&, const std::string&, const std::string&) override {
    return {};
  }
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
  base::Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) override;
  std::string RootPath() override { return rootPath_; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override;
  base::Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool force,
                             netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                             base::Reader& r) override;

  // NetCacheSystem.
  bool HasParent(const std::string& path) override;
  base::Result<netfs::NetFileInfos> ListFileNoneCache(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<netfs::NetFileInfoPtr> StatFileNoneCache(const base::ContextPtr& ctx,
                                                        const std::string& path) override;

  // StreamFactory: transfer streams to the device, never relayed.
  std::shared_ptr<easyrsync::RelayFactory> GetRelayFactory() override { return nullptr; }
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx) override;
  base::Result<easyrsync::TransferStream> OpenStream2(const base::ContextPtr& ctx,
                                                      easyrsync::TransportControl control, bool big) override;

  // One request on a new stream; the caller owns the answer's body.
  base::Result<RemoteResponse> openRequest(const base::ContextPtr& ctx, httpserver::Request& req);
  // One JSON request under a background context; reply may be null.
  base::Status requestObject(std::string_view route, const std::string* body, std::string* reply);
  base::Result<RangeHashResult> rangeInfo(const base::ContextPtr& ctx, const std::string& path, int64_t offset,
                                          int64_t length);
  base::Result<netfs::ReadCloserPtr> openRangeFile(const base::ContextPtr& ctx, const std::string& path,
                                                   int64_t offset, int64_t length, int64_t size);
  // The entity tag and content type the device answers for the file.
  base::Result<std::pair<std::string, std::string>> etagFile(const base::ContextPtr& ctx, const std::string& path);

  // Used by the open files.
  base::Result<int64_t> uploadStream(const base::ContextPtr& ctx, easyrsync::StreamFactory& f, base::Reader& r,
                                     int64_t streamNum, bool compress, const std::string& dest);

 private:
  base::Result<std::unique_ptr<remoteFile>> openFile(const base::ContextPtr& ctx, const std::string& path);
  void setRequestHeaders(httpserver::Request& req);
  std::string parentOf(std::string_view path) const;
  void flushDir(const std::string& dir, bool deep);

  api::App& app_;
  const std::string sessionId_;
  const std::string userUUID_;
  const std::string uid_;
  const std::string rootPath_;
  const sdkbase::message::UserDevice userDev_;
  std::shared_ptr<NetDirCache> dirCache_;
  std::shared_ptr<NetFileCache> fileCache_;
  StreamUploader uploader_;
  RequestHook requestHook_;

  friend class remoteFile;
};

// The user's other device as a virtual device of this one: its file system
// (without caches) and a file router whose explorer knows only copy and
// move, which become transfer jobs on this device.
api::UserVirtualDevicePtr CreateRemoteExplorer(api::App& app, std::string_view sessionId, std::string_view userUUID,
                                               std::string_view uid, const sdkbase::message::UserDevice& device);

// The explorer behind a remote device's router: copy and move hand the
// device paths to the transfer engine; everything else is "not supported".
class remoteExplorerRouter;

}  // namespace quillora::app
