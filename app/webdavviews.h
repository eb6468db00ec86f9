// The remote WebDAV views: one WebDAV tree that shows all of the user's
// other devices. The top level holds one folder per device, the second one
// folder per shared root of that device, and below that the device's own
// files, reached through its remote file system with a listing cache and a
// file cache per device (kept for the view's life). The protocol itself is
// lib/webdav's handler; the view is its file system.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "app/devicecache.h"
#include "app/netdircache.h"
#include "lib/base/clock.h"
#include "lib/netfs/netfs.h"
#include "lib/webdav/webdav.h"
#include "sdkbase/message/records.h"

namespace quillora::app {

class NetFileCache;

// Where a view's device list comes from.
class remoteDeviceList {
 public:
  virtual ~remoteDeviceList() = default;
  virtual base::Result<std::vector<DeviceEntry>> getDeviceList(std::string_view user_uuid, std::string_view session,
                                                               api::App& app) = 0;
  virtual bool needUpdate(api::App& app, base::Duration interval) = 0;
};

// The exclusive-device list (monoCache) and the online storage list
// (storageCache) of the instance's caches, which must outlive the source.
std::shared_ptr<remoteDeviceList> MonoDeviceSource(DeviceListCaches& caches);
std::shared_ptr<remoteDeviceList> StorageDeviceSource(DeviceListCaches& caches);

// A device's file system as the view uses it: the files, and what its
// listing cache asks for.
struct ViewDeviceFs {
  std::shared_ptr<netfs::NetFileSystem> fs;
  std::shared_ptr<NetCacheSystem> cache;
};
// Builds a device's file system with its two caches attached (the remote
// file system of the device by default).
using ViewFsMaker = std::function<ViewDeviceFs(api::App& app, const sdkbase::message::User& user,
                                               const sdkbase::message::UserDevice& device,
                                               std::shared_ptr<NetDirCache> dir_cache,
                                               std::shared_ptr<NetFileCache> file_cache)>;

struct remoteWebDavDevice {
  std::string deviceId;
  std::string name;  // its folder name
  ViewDeviceFs rfs;
  std::map<std::string, std::string> rdev;  // root folder name -> root name
};
using RemoteDeviceTable = std::map<std::string, remoteWebDavDevice>;

// The folder name of a device: its name without the characters file
// managers trip over; an empty result is the lower-cased id; a name
// already taken gets "_" and the lower-cased id.
std::string webdavDeviceName(const DeviceEntry& e, const std::map<std::string, remoteWebDavDevice>& taken);

struct RemoteWebDavOptions {
  base::Clock* clock = nullptr;
  // Root of the file caches; empty: the instance's HTTP cache folder.
  std::string cache_root;
  // none: the remote file system of the device.
  ViewFsMaker make_fs;
};

class RemoteWebDavFs final : public webdav::FileSystem {
 public:
  // prefix: the view's path ("/clients"); list: its device list,
  // refreshed at most every interval.
  RemoteWebDavFs(api::App& app, std::string prefix, std::shared_ptr<remoteDeviceList> list, base::Duration interval,
                 RemoteWebDavOptions opts = {});
  ~RemoteWebDavFs() override;

  // The view's WebDAV handler.
  webdav::Handler& Router() { return *webdavRouter_; }

  base::Status Mkdir(const base::ContextPtr& ctx, const std::string& name, netfs::FileMode perm) override;
  base::Result<webdav::FilePtr> OpenFile(const base::ContextPtr& ctx, const std::string& name, int flags,
                                         netfs::FileMode perm) override;
  base::Status RemoveAll(const base::ContextPtr& ctx, const std::string& name) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& old_name, const std::string& new_name) override;
  base::Result<webdav::FileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& name) override;

  // The device table for a request of name (only the top may refresh).
  base::Result<RemoteDeviceTable> getDevices(const std::string& name);
  // The entries of a synthetic folder ("" top, device, device/root).
  base::Result<netfs::NetFileInfos> listRoot(const base::ContextPtr& ctx, const std::string& p);
  // The file caches of every device seen, under the view's lock.
  std::vector<std::shared_ptr<NetFileCache>> FileCaches();
  // The device's file system for its listing cache ("device not found").
  base::Result<std::shared_ptr<NetCacheSystem>> GetCacheSystem(const std::string& device_id);

 private:
  struct Parts {
    std::vector<std::string> p;  // at most three
  };
  static Parts split(const std::string& name);
  void getDeviceCache(const std::string& device_id, std::shared_ptr<NetDirCache>& dir,
                      std::shared_ptr<NetFileCache>& file);
  base::Result<RemoteDeviceTable> refresh(const sdkbase::message::User& user);
  // The device and mapped path of a three-part name.
  base::Result<std::pair<remoteWebDavDevice, std::string>> resolve(const Parts& parts);

  api::App& app_;
  base::Clock& clock_;
  const std::string prefix_;
  const std::shared_ptr<remoteDeviceList> devList_;
  const base::Duration devListTimeout_;
  std::string cacheRoot_;
  ViewFsMaker makeFs_;
  std::unique_ptr<webdav::Handler> webdavRouter_;

  std::mutex mu_;
  std::optional<sdkbase::message::User> cacheUser_;                    // guarded by mu_
  RemoteDeviceTable cacheRemoteDevices_;                               // guarded by mu_
  std::map<std::string, std::shared_ptr<NetDirCache>> dirCaches_;      // guarded by mu_
  std::map<std::string, std::shared_ptr<NetFileCache>> fileCaches_;    // guarded by mu_
  std::map<std::string, std::string> nameToDevices_;                   // guarded by mu_
};

}  // namespace quillora::app
