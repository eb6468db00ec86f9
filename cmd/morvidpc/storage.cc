/*
 * Turns a storage pre-configuration into a running application core. StartStorage checks the
 * record against the signed-in user, creates the folders, fills the core's options with the help
 * of the functions above it and starts the core. The Storage it returns owns both the core and the
 * path resolver the core borrows, so shutdown order matters.
 */
#include "cmd/morvidpc/storage.h"

#include <filesystem>

#include "filesync/client.h"
#include "fsindex/rootindex.h"
#include "httpcache/diskcache.h"
#include "httpcache/httpcache.h"
#include "httpcache/imagecache.h"
#include "utils/executable.h"

namespace quillora::cmd::morvidpc {

// Fills only the cache and file sync slots; root_index is left for the caller, as StartStorage
// does. The lambdas capture nothing, so f may be copied or kept freely.
void SetCacheFactories(device::Factories& f) {
  f.disk_cache = [](const std::string& dir) { return httpcache::NewDiskCache(dir); };
  f.level_cache = [](const std::string& dir) { return httpcache::NewLevelCache(dir); };
  f.http_cache = [](std::shared_ptr<app::api::Cache> c) { return httpcache::NewHttpCache(std::move(c)); };
  f.http_none_cache = [](std::shared_ptr<app::api::HttpCache> inner) -> std::shared_ptr<app::api::HttpCache> {
    return std::make_shared<httpcache::HttpNoneCache>(std::move(inner));
  };
  f.image_cache = [](const std::string& ffmpeg, const std::string& heic, std::shared_ptr<app::api::Cache> c,
                     bool images, bool videos) {
    return httpcache::NewImageCache(ffmpeg, heic, std::move(c), images, videos);
  };
  f.file_sync = [](std::shared_ptr<auto_close_db::DbWrapper> db, std::shared_ptr<app::api::Cache> cache) {
    return filesync::NewFileSyncClient(std::move(db), std::move(cache));
  };
}

void FindHelpers(app::api::AppStaticInfo& info, const std::string& root_dir) {
  std::string bin_dir;
  // If the program's own path can't be found, bin_dir stays empty and the search goes on without
  // it.
  if (auto exe = utils::Executable()) bin_dir = std::filesystem::path(*exe).parent_path().string();
  auto [media, heic] = httpcache::FindBinary(root_dir, bin_dir);
  info.FfmpegPath = media;
  info.HeicPath = heic;
  // Follows the media tool alone; a missing HEIC converter doesn't turn it off.
  info.LocalProcessVideo = !media.empty();
}

app::api::AppFeature InitialFeature(app::api::DeviceType type) {
  app::api::AppFeature f;
  f.SearchSupported = true;
  f.ActionSupported = true;
  f.SMBSupported = true;
  f.BisyncSupported = type == app::api::DeviceType::DeviceTypeShare;
  f.ArchiveSupported = true;
  f.S3CIncrement = true;
  f.ImageThumbnail = true;
  f.VideoThumbnail = true;
  f.SFTPSupported = true;
  f.WebDavSupported = true;
  f.RecycleSupported = false;
  f.MemoryTotal = -1;
  f.RelaySupported = true;
  f.WebdavLocalMount = true;
  f.SsdpAdvertise = false;
  return f;
}

// A destructor can't report the status, so it is dropped; call Close first to see it. Members are
// then destroyed in reverse order, app_ before resolver_, because the core holds a plain pointer
// to the resolver.
Storage::~Storage() { (void)Close(); }

base::Status Storage::Close() {
  // app_ is null when StartStorage failed midway, and then there is nothing to close.
  if (closed_ || !app_) return {};
  // Set before the core is closed, so a second call, such as the destructor's, returns success at
  // once even if the first one failed.
  closed_ = true;
  return app_->Close();
}

base::Result<std::unique_ptr<Storage>> StartStorage(StorageOptions o) {
  const auto& c = o.config;
  // The empty test is needed because two empty UUIDs would compare equal and let an unbound record
  // start.
  if (o.user_uuid.empty() || c.Uuid != o.user_uuid) return base::Fail("admin user not equal");
  if (c.DeviceId.empty() || c.RootDir.empty()) return base::Fail("empty config");
  std::error_code ec;
  // A folder that already exists is no error. The first failure ends the start, and folders made
  // before it stay.
  for (const std::string& d : {c.RootDir, o.state_dir, o.cache_dir}) {
    std::filesystem::create_directories(d, ec);
    if (ec) return base::Fail("storage folder " + d + ": " + ec.message());
  }
  auto s = std::unique_ptr<Storage>(new Storage());
  s->device_id_ = c.DeviceId;
  // Created before the core, which gets only the raw pointer below. Indexes and databases go to
  // the state folder, user files to the record's RootDir.
  s->resolver_ = std::make_unique<cmd::pathresolver::PathResolverV2>(cmd::pathresolver::V2Options{
      .root_dir = o.state_dir, .data_dir = c.RootDir, .cache_dir = o.cache_dir, .admin_user_token = c.Uuid});
  app::AppBaseOptions a;
  a.device_id = c.DeviceId;
  a.device_type = app::api::DeviceType::DeviceTypeShare;
  a.serial = c.SerialCode;
  a.root_dir = o.state_dir;
  a.cache_dir = o.cache_dir;
  a.path_resolver = s->resolver_.get();
  a.device.factories.root_index = fsindex::RootIndexFactory();
  a.channel = o.channel;
  a.feature = InitialFeature(a.device_type);
  SetCacheFactories(a.device.factories);
  FindHelpers(a.static_info, o.state_dir);
  a.static_info.LiveOtherDevice = [id = o.client_device_id] { return id; };
  a.static_info.SambaBinary = o.samba_binary;
  a.listen = o.listen.empty() ? ":" + std::to_string(app::kStoragePort) : o.listen;
  a.server = o.server;
  // Sets the NAT options with an empty list of discoverers instead of leaving them unset, so there
  // is no way given to find a gateway.
  if (o.no_port_mapping) {
    a.nat = nat::Service::Options{};
    a.nat->discoverers = std::vector<nat::DiscoverFunc>{};
  }
  auto inst = app::NewAppBase(std::move(a));
  if (!inst) return base::Fail(inst.error());
  s->app_ = std::move(*inst);
  return s;
}

}  // namespace quillora::cmd::morvidpc
