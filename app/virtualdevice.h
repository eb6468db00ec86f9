// Device routing: what the device identifier of a file request means (this
// device, another device of the user, a drive attached as a virtual device,
// a versioned device), whether the request goes on to another device, and
// the live drive objects of one instance, made on first use by the creator
// registered for the drive's kind and closed when the drive is deleted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/api/app.h"
#include "app/fileroutes.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/httpserver/request.h"
#include "lib/sync/sync.h"
#include "sdkbase/message/records.h"
#include "url_virtual/address.h"
#include "utils/kmutex.h"

namespace quillora::app {

// The parts of a device identifier.
struct VirtualDeviceRef {
  bool is_virtual = false;
  std::string kind;        // "LOCAL", "REMOTE", or the virtual TYPE in capitals
  std::string owner;       // the owner device, or the identifier itself
  std::string virtual_id;  // the drive's record number; may be empty
  bool operator==(const VirtualDeviceRef&) const = default;
};
// "VIRTUAL_" TYPE "_" owner ["_" virtual id] is virtual; this_device gives
// "LOCAL", anything else "REMOTE".
VirtualDeviceRef parseVirtualDevice(std::string_view id, std::string_view this_device);
std::string toVirtualDevice(std::string_view type, std::string_view owner, std::string_view virtual_id);

// The settings a drive is verified with before it is stored.
using VirtualSettings = std::variant<url_virtual::DeviceVirtualAddSamba, url_virtual::DeviceVirtualAddSftp,
                                     url_virtual::DeviceVirtualAddS3, url_virtual::DeviceVirtualAddWebdav>;

// What a drive kind brings: the creation of a live drive from its device
// record, and the check that a drive with these settings can be reached.
struct VirtualCreator {
  // (context, instance, session id, user UUID, virtual id, device record).
  std::function<base::Result<api::UserVirtualDevicePtr>(const base::ContextPtr&, api::App&, std::string_view,
                                                        std::string_view, std::string_view,
                                                        const sdkbase::message::UserDevice&)>
      create;
  // (context, instance, user UUID, owner, settings); none: every drive passes.
  // It may complete the settings with what it learnt (an SFTP server's host
  // key met when none was given), which are then stored.
  std::function<base::Status(const base::ContextPtr&, api::App&, std::string_view, std::string_view,
                             VirtualSettings&)>
      verify;
};
// The process-wide creator table, filled at program start ("SMB", "SFTP",
// "S3", "WEBDAV").
void RegisterVirtualCreator(std::string kind, VirtualCreator c);
// nullptr when the kind has no creator.
const VirtualCreator* FindVirtualCreator(std::string_view kind);
// Empties the table (tests).
void ResetVirtualCreators();

// The live drives of one instance by key TYPE:user:owner:virtual id.
class VirtualDeviceMap {
 public:
  VirtualDeviceMap();
  static std::string Key(std::string_view type, std::string_view user, std::string_view owner,
                         std::string_view vid);
  // The live drive or nullptr; waits while the drive is being made.
  api::UserVirtualDevicePtr getVd(std::string_view type, std::string_view user, std::string_view owner,
                                  std::string_view vid);
  void lockVd(std::string_view type, std::string_view user, std::string_view owner, std::string_view vid);
  void unlockVd(std::string_view type, std::string_view user, std::string_view owner, std::string_view vid);
  // Both while the caller holds the key's lock.
  void putVd_(std::string_view type, std::string_view user, std::string_view owner, std::string_view vid,
              api::UserVirtualDevicePtr d);
  api::UserVirtualDevicePtr delVd_(std::string_view type, std::string_view user, std::string_view owner,
                                   std::string_view vid);
  // The live drive of the key, else the one make builds: the key is looked
  // up again under its lock, so first uses at the same time build one drive.
  base::Result<api::UserVirtualDevicePtr> GetOrCreate(
      std::string_view type, std::string_view user, std::string_view owner, std::string_view vid,
      const std::function<base::Result<api::UserVirtualDevicePtr>()>& make);
  // Closes and forgets every drive (the instance ends).
  void CloseAll();
  size_t Size();

 private:
  std::unique_ptr<sync::Mutex> vd_mu_;
  std::map<std::string, api::UserVirtualDevicePtr> vds_;  // guarded by vd_mu_
  utils::Kmutex<std::string> km_;
};

// The key-value prefix of a user's drive records.
std::string VirtualDevicesPrefix(std::string_view user_uuid);

// The device routing of one instance.
class VirtualDevices {
 public:
  // kv may be null (no drive records); both must outlive this.
  VirtualDevices(api::App& app, auto_close_db::KVDB* kv);

  VirtualDeviceRef parseVirtualDevice(std::string_view id) { return app::parseVirtualDevice(id, app_.DeviceId()); }

  struct Forward {
    bool forward = false;
    // The request to go on with: a copy whose body reads again once the
    // body had to be read.
    std::optional<httpserver::Request> request;
  };
  // Whether a file request for the device goes on to another device.
  base::Result<Forward> isVirtualForward(std::string_view kind, std::string_view owner, std::string_view vid,
                                         httpserver::Request& r);
  // A download ("/api/file/basic/download") of another device or a drive
  // asked with a session lands in this device's download folder: the
  // body's "destination" is replaced by it (r by a copy reading the new
  // body).
  base::Status downloadHere(httpserver::Request& r);
  base::Result<api::HttpHandler> GetVirtualFileRouter(const base::ContextPtr& ctx, std::string_view session,
                                                      std::string_view user_uuid, std::string_view kind,
                                                      std::string_view owner, std::string_view vid);
  base::Result<api::UserVirtualDevicePtr> GetSourceVirtualDevice(const base::ContextPtr& ctx,
                                                                 std::string_view session,
                                                                 std::string_view user_uuid, std::string_view kind,
                                                                 std::string_view owner, std::string_view vid,
                                                                 const sdkbase::message::UserDevice* device);
  base::Result<api::UserVirtualDevicePtr> GetTargetVirtualDevice(std::string_view session,
                                                                 std::string_view user_uuid, std::string_view kind,
                                                                 std::string_view owner, std::string_view vid,
                                                                 const sdkbase::message::UserDevice& device);
  base::Result<api::UserVirtualDevicePtr> GetOrCreateVirtualDevice(const base::ContextPtr& ctx,
                                                                   std::string_view kind, std::string_view session,
                                                                   std::string_view user_uuid, std::string_view vid,
                                                                   const sdkbase::message::UserDevice& device);
  base::Result<api::UserVirtualDevicePtr> GetOrCreateVersionDevice(std::string_view session,
                                                                   std::string_view device_id,
                                                                   const sdkbase::message::UserDevice& device);
  // The device record of device_id for a request: the user service's, or
  // the target device a forwarding device named ("TARGETDEVICE" in the
  // request's values, present only on requests verified by a device token).
  base::Result<sdkbase::message::UserDevice> GetUserContextDevice(const httpserver::Values& values,
                                                                  std::string_view session,
                                                                  std::string_view device_id);
  // Closes and forgets a live drive; its record stays.
  void CloseLiveDrive(std::string_view user_uuid, std::string_view device_id);
  // Closes a live drive and deletes its stored record.
  void VirtualDeviceDelete(std::string_view user_uuid, std::string_view device_id);

  VirtualDeviceMap& Map() { return map_; }
  auto_close_db::KVDB* KV() { return kv_; }
  // The store, once the instance has one (before any request is served).
  void SetKV(auto_close_db::KVDB* kv) { kv_ = kv; }
  void Close() { map_.CloseAll(); }

 private:
  api::App& app_;
  auto_close_db::KVDB* kv_;
  VirtualDeviceMap map_;
};

// The device routing of the file routes over vd: a request whose "deviceId"
// names another device or a drive goes on to the owner when
// isVirtualForward says so, else to the file router GetVirtualFileRouter
// gives (this device's own id, or none, keeps the caller's local explorer).
FileRouteHooks VirtualFileRouteHooks(VirtualDevices& vd);

}  // namespace quillora::app
