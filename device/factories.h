// What the device service builds its users' instances from: the explorer
// of a user's roots (`UserExplorer`, made by newDeviceExplorer), the file,
// HTTP and media caches, the search index of a root and the mirror client.
// The application sets the factories when it makes the service; tests set
// doubles. A factory left unset gives: the explorer of explorer.h
// (newDeviceExplorer; the stand-in of rootsexplorer.h only for a root set
// that cannot be merged), no cache, no index, no mirror client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/app.h"

namespace quillora::auto_close_db {
class DbWrapper;
}

namespace quillora::device {

namespace api = app::api;

// The explorer of one user over that user's roots, as the device service
// holds it. The setters run while the instance is built, before anyone else
// sees the explorer.
class UserExplorer {
 public:
  virtual ~UserExplorer() = default;
  // The explorer behind the user's file routes.
  virtual api::FileExplorerPtr Explorer() = 0;
  // This computer as one of the user's devices.
  virtual api::UserVirtualDevicePtr LocalDevice() = 0;
  virtual api::HttpHandler FileRouter() = 0;
  virtual api::HttpHandler WebDavRouter() = 0;
  // The roots merged under one virtual root.
  virtual std::shared_ptr<netfs::NetFileSystem> LocalNetfs() = 0;
  virtual api::RootMap RootPaths() = 0;
  virtual void SetSearcher(const std::string& root_name, api::SearchRootPtr searcher) = 0;
  virtual void SetActionDB(std::shared_ptr<actionlvdb::UserActionDB> db) = 0;
  virtual void SetImageCache(std::shared_ptr<api::ImageCache> cache) = 0;
};
using UserExplorerPtr = std::shared_ptr<UserExplorer>;

struct Factories {
  // newDeviceExplorer: the explorer of user_token over roots, with a
  // recycle bin per root when recycle is set.
  std::function<UserExplorerPtr(std::string_view user_token, const api::RootMap& roots, bool recycle, api::App& app)>
      explorer;
  // A month-bucketed disk cache in dir (a user's own cache).
  std::function<std::shared_ptr<api::Cache>(const std::string& dir)> disk_cache;
  // The service-wide cache: a level cache over a disk cache in dir, with an
  // empty trie of cache paths. It is also the mirror thumbnails' cacher.
  std::function<std::shared_ptr<api::Cache>(const std::string& dir)> level_cache;
  // The HTTP cache over a file cache.
  std::function<std::shared_ptr<api::HttpCache>(std::shared_ptr<api::Cache> cache)> http_cache;
  // The pass-through HTTP cache over another HTTP cache.
  std::function<std::shared_ptr<api::HttpCache>(std::shared_ptr<api::HttpCache> inner)> http_none_cache;
  // The media cache of an explorer: thumbnails and first video frames kept
  // in cache, made with the media tool and the HEIF converter.
  std::function<std::shared_ptr<api::ImageCache>(const std::string& ffmpeg, const std::string& heic,
                                                 std::shared_ptr<api::Cache> cache, bool images, bool videos)>
      image_cache;
  // NewRootIndex: opens the index in index_dir and starts indexing dir;
  // all_files, when set, lists the root's files instead of a walk.
  std::function<base::Result<api::SearchRootPtr>(const base::ContextPtr& ctx, std::string_view root_name,
                                                 std::string_view dir, std::string_view index_dir,
                                                 events::Logger& bus, const api::GetAllFilesFn& all_files)>
      root_index;
  // The mirror client over the instance's database, with the service-wide
  // cache as its thumbnail cacher and no mirror paths or backups yet.
  std::function<std::shared_ptr<api::FileSyncClient>(std::shared_ptr<auto_close_db::DbWrapper> db,
                                                     std::shared_ptr<api::Cache> cacher)>
      file_sync;
};

}  // namespace quillora::device
