// The file operations behind one file router (`FileExplorer`), the optional
// extras an explorer may offer, a browsable device of a user
// (`UserVirtualDevice`) and the stream opener of virtual drives
// (`VirtualTransport`). Every path is a device path
// '/<device>/<root>/<path inside the root>'.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/cache.h"
#include "app/api/fwd.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::app::api {

class App;

// An HTTP handler (the same type as the HTTP server's handler functions).
using HttpHandler = std::function<void(httpserver::ResponseWriter&, httpserver::Request&)>;

// A byte stream that must be closed.
class ReadCloser : public base::Reader {
 public:
  virtual base::Status Close() = 0;
};

using RootMap = std::map<std::string, sdkbase::message::DeviceRoot>;
using FileJobKeys = std::vector<sdkbase::models::FileJobKey>;
using FileEntries = std::vector<sdkbase::models::FileBasicEntry>;

// One page of a listing.
struct ListPage {
  FileEntries entries;
  std::string next;  // the position of the next page; empty at the end
  int64_t total = 0;
};

// A picture from the media cache and its source's modification time.
struct CachedImage {
  HttpFilePtr file;
  base::TimePoint mod_time{};
};

class FileExplorer {
 public:
  virtual ~FileExplorer() = default;
  // The user's store of stars and recent actions; nullptr when it keeps none.
  virtual std::shared_ptr<actionlvdb::UserActionDB> ActionDB() = 0;
  virtual base::Status AddRecent(const base::ContextPtr& ctx, std::string_view action, std::string_view path) = 0;
  virtual base::Status AddStar(const base::ContextPtr& ctx, std::string_view path) = 0;
  virtual base::Status ChangeModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t) = 0;
  // True when the path is missing, differs from size (0: any) or is older
  // than t; "dir not supported" for a folder.
  virtual base::Result<bool> CheckModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t,
                                          int64_t size) = 0;
  virtual base::Status Chmod(const base::ContextPtr& ctx, const std::vector<std::string>& paths, uint32_t mode,
                             bool recursive) = 0;
  // Packs paths into the archive archive_name inside destination.
  virtual base::Status Compress(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                std::string_view destination, std::string_view archive_name) = 0;
  // Copies paths into destination (one path may get new_name); with direct
  // the work is done before returning, else jobs are started and named.
  virtual base::Result<FileJobKeys> Copy(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                         std::string_view destination, std::string_view new_name, bool direct) = 0;
  virtual base::Status CreateSymlink(const base::ContextPtr& ctx, std::string_view path, std::string_view link) = 0;
  // Extracts the archive into destination; charset names the character set
  // of the names inside it.
  virtual base::Status Decompress(const base::ContextPtr& ctx, std::string_view archive,
                                  std::string_view destination, std::string_view charset) = 0;
  // Removes paths, into the recycle bin unless force; every path is tried
  // and the first error returned.
  virtual base::Status Delete(const base::ContextPtr& ctx, const std::vector<std::string>& paths, bool force) = 0;
  virtual base::Result<CachedImage> GetCacheImage(std::string_view path, int width, int height) = 0;
  // The lower-case hexadecimal digest of the whole file.
  virtual base::Result<std::string> Hash(const base::ContextPtr& ctx, std::string_view path,
                                         std::string_view hash_type) = 0;
  virtual base::Result<ListPage> ListDir(const base::ContextPtr& ctx,
                                         const sdkbase::models::FileBasicListRequest& req) = 0;
  // mode 0: the default.
  virtual base::Status Mkdir(const base::ContextPtr& ctx, std::string_view path, uint32_t mode) = 0;
  virtual base::Result<FileJobKeys> Move(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                         std::string_view destination, std::string_view new_name, bool direct) = 0;
  // The file or folder for downloads and ranged reads.
  virtual base::Result<HttpFilePtr> Open(std::string_view path) = 0;
  // length bytes from offset (negative length: to the end).
  virtual base::Result<std::unique_ptr<ReadCloser>> OpenFile(const base::ContextPtr& ctx, std::string_view path,
                                                             int64_t offset, int64_t length) = 0;
  virtual void RecentClick(const base::ContextPtr& ctx, std::string_view action, std::string_view path) = 0;
  virtual base::Status RemoveStar(const base::ContextPtr& ctx, std::string_view path) = 0;
  virtual RootMap RootPaths() = 0;
  // One entry per path, in order; the first failing path ends the call.
  virtual base::Result<FileEntries> Stat(const base::ContextPtr& ctx, const std::vector<std::string>& paths) = 0;
  // Stores the stream as file_name inside destination; force creates
  // missing folders.
  virtual base::Status UploadFile(const base::ContextPtr& ctx, std::string_view destination,
                                  std::string_view file_name, bool force, base::Reader& data) = 0;
};
using FileExplorerPtr = std::shared_ptr<FileExplorer>;

// Optional extras, found through a type query of the explorer.

class ActionRecycle {
 public:
  virtual ~ActionRecycle() = default;
  virtual base::Status ClearRecycle(const base::ContextPtr& ctx, std::string_view path) = 0;
  virtual base::Status DeleteRecycle(const base::ContextPtr& ctx, const std::vector<std::string>& paths) = 0;
  virtual base::Result<FileEntries> ListRecycles(const base::ContextPtr& ctx, std::string_view path) = 0;
  virtual base::Status RestoreRecycle(const base::ContextPtr& ctx, const std::vector<std::string>& paths) = 0;
};

class RecycleExplorer {
 public:
  virtual ~RecycleExplorer() = default;
  virtual ActionRecycle* Recycle() = 0;
};

// A page of search results.
struct SearchPage {
  int64_t total = 0;
  std::string next;
  FileEntries entries;
  std::vector<sdkbase::models::Facet> facets;
};

class SearchExplorer {
 public:
  virtual ~SearchExplorer() = default;
  // Starts an index job of the root.
  virtual base::Status IndexRoot(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text) = 0;
  virtual base::Result<SearchPage> Search(std::string_view root_name, std::string_view filter, std::string_view ext,
                                          std::string_view text, std::string_view dir, std::string_view position,
                                          int64_t page_size) = 0;
  virtual base::Result<sdkbase::models::RootSearchStatus> SearchStatus(std::string_view root_name) = 0;
  // Files of one type by time.
  virtual base::Result<SearchPage> Timeline(std::string_view root_name, std::string_view filter,
                                            std::string_view position, int64_t page_size) = 0;
};

// The search calls for a caller whose request context is known: an
// explorer whose roots depend on who asks (a caller over a peer link sees
// fewer of them) offers these beside SearchExplorer, and the file routes
// prefer them.
class CallerSearchExplorer {
 public:
  virtual ~CallerSearchExplorer() = default;
  virtual base::Result<SearchPage> SearchFor(const base::ContextPtr& ctx, std::string_view root_name,
                                             std::string_view filter, std::string_view ext, std::string_view text,
                                             std::string_view dir, std::string_view position,
                                             int64_t page_size) = 0;
  virtual base::Result<sdkbase::models::RootSearchStatus> SearchStatusFor(const base::ContextPtr& ctx,
                                                                          std::string_view root_name) = 0;
  virtual base::Result<SearchPage> TimelineFor(const base::ContextPtr& ctx, std::string_view root_name,
                                               std::string_view filter, std::string_view position,
                                               int64_t page_size) = 0;
};

// The byte routes' calls for a caller whose request context is known: an
// explorer whose roots depend on who asks offers these, and the routes
// prefer them to Open, GetCacheImage and GetVideoFrame.
struct VideoFrameFile;
class CallerMediaExplorer {
 public:
  virtual ~CallerMediaExplorer() = default;
  virtual base::Result<HttpFilePtr> OpenFor(const base::ContextPtr& ctx, std::string_view path) = 0;
  virtual base::Result<CachedImage> GetCacheImageFor(const base::ContextPtr& ctx, std::string_view path, int width,
                                                     int height) = 0;
  virtual base::Result<VideoFrameFile> GetVideoFrameFor(const base::ContextPtr& ctx, std::string_view path,
                                                        std::string_view format) = 0;
};

// The first-frame clip of a video.
struct VideoFrameFile {
  HttpFilePtr file;
  base::TimePoint mod_time{};
  std::string content_type;
};

class VideoFrame {
 public:
  virtual ~VideoFrame() = default;
  virtual base::Result<VideoFrameFile> GetVideoFrame(std::string_view path, std::string_view format) = 0;
};

class TaskCancelExplorer {
 public:
  virtual ~TaskCancelExplorer() = default;
  virtual base::Status RemoveTempFiles(const base::ContextPtr& ctx, const std::vector<std::string>& dirs,
                                       const std::vector<std::string>& files) = 0;
};

struct RangeHash {
  std::string hash;  // lower-case hexadecimal
  FileInfoPtr info;
};

class RangeHasher {
 public:
  virtual ~RangeHasher() = default;
  // The digest of length bytes from offset (length <= 0: to the end).
  virtual base::Result<RangeHash> HashRange(const base::ContextPtr& ctx, std::string_view path,
                                            std::string_view hash_type, int64_t offset, int64_t length) = 0;
};

// A device that a user can browse: this computer's explorer, another device
// of the user, a network drive.
class UserVirtualDevice {
 public:
  virtual ~UserVirtualDevice() = default;
  virtual base::Status Close() = 0;
  virtual std::string DeviceId() = 0;
  virtual api::FileExplorer* FileExplorer() = 0;
  // The device's HTTP file router.
  virtual HttpHandler FileRouter() = 0;
  virtual std::shared_ptr<netfs::NetFileSystem> NetFileSystem() = 0;
  virtual std::string RelativeDeviceId() = 0;
  // The joined elements as a path of the device's own storage; empty when
  // they name nothing.
  virtual std::string ToAbs(const std::vector<std::string>& elems) = 0;
  virtual sdkbase::message::UserDevice UserDevice() = 0;
  virtual std::string VirtualName() = 0;
};
using UserVirtualDevicePtr = std::shared_ptr<UserVirtualDevice>;

// Opens TCP streams to addresses reachable from a device (this computer or
// another device of the user) for the virtual drives.
class VirtualTransport {
 public:
  virtual ~VirtualTransport() = default;
  virtual App* GetApp() = 0;
  // A stream to address ("host:port") as seen from device_id.
  virtual base::Result<base::ConnPtr> OpenStream(std::string_view device_id, std::string_view address) = 0;
  virtual std::string UserUUID() = 0;
};

}  // namespace quillora::app::api
