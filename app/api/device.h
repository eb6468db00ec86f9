// The device service of one instance: the device's users with their roots,
// explorers and caches, its network facts, search roots and the handlers of
// the cloud's streams. Other subsystems reach it only through this contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/cache.h"
#include "app/api/explorer.h"
#include "app/api/filesync.h"
#include "app/api/fwd.h"
#include "app/api/search.h"
#include "app/api/serverpeer.h"
#include "app/api/transport.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quillora::app::api {

class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // Builds the instance of the local anonymous user.
  virtual void AnonymousSetup() = 0;
  // Rebuilds the app user's instance; "userToken not found" when none.
  virtual base::Status AppUserResetup(std::string_view user_token) = 0;
  // Builds the instance of the user logged in on this computer and reports
  // the device to the cloud.
  virtual base::Status AppUserSetup(const sdkbase::message::DeviceUser& user) = 0;
  virtual base::Status Close() = 0;
  // The mirror-path client over the instance's database; nullptr without one.
  virtual std::shared_ptr<FileSyncClient> CreateFileSync() = 0;
  // The key-value store over the instance's database; ErrNotSupported
  // without one.
  virtual base::Result<std::unique_ptr<auto_close_db::KVDB>> CreateKVDB() = 0;
  virtual std::string DeviceId() = 0;
  // Keeps the owner of the registration answer.
  virtual void DeviceRegistSave(const sdkbase::message::DeviceRegistResponse& resp) = 0;
  // Builds or keeps the instance of a device user (repo may be null).
  virtual base::Status DeviceUserSetup(const sdkbase::message::DeviceUser& user,
                                       const sdkbase::message::DeviceRepo* repo) = 0;
  // The user's file cache; nullptr for an unknown user of the storage role.
  virtual std::shared_ptr<Cache> GetCache(std::string_view user_token) = 0;
  // The getters below fail with "user not in device" for an unknown user.
  virtual base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view user_token) = 0;
  virtual base::Result<FileExplorerPtr> GetExplorer(std::string_view user_token) = 0;
  virtual base::Result<HttpHandler> GetFileRouter(std::string_view user_token) = 0;
  virtual std::shared_ptr<HttpCache> GetHttpCache(std::string_view user_token) = 0;
  // The user's explorer as one of the user's devices.
  virtual base::Result<UserVirtualDevicePtr> GetLocalDevice(std::string_view user_token) = 0;
  // Fills this device's addresses and NAT facts.
  virtual base::Status GetLocalNetInfo(sdkbase::message::NetInfo& info) = 0;
  virtual base::Result<std::shared_ptr<netfs::NetFileSystem>> GetNetFileSystem(std::string_view user_token) = 0;
  virtual int64_t GetOwnerRootUpdated() = 0;
  // Empty when no owner is known.
  virtual std::string GetOwnerUserToken() = 0;
  // Always "version backup not supported".
  virtual base::Result<UserVirtualDevicePtr> GetVersionDevice(std::string_view user_token) = 0;
  virtual base::Result<HttpHandler> GetWebDavRouter(std::string_view user_token) = 0;
  // The icon counts of a root's index; empty when unknown.
  virtual IconStatMap IconStats(std::string_view user_token, std::string_view root_name) = 0;
  // Asks every open index for a refresh.
  virtual void IndexAll() = 0;
  // The service's client for local HTTP requests (always the same one).
  virtual httpclient::Client& LocalClient() = 0;
  // Answers a peer's mirror request on stream.
  virtual base::Status MirrorPathResponse(const base::ContextPtr& ctx, const sdkbase::message::MirrorPathRequest& req,
                                          std::string_view user_token, base::ConnPtr stream) = 0;
  // Learns and checks the external facts.
  virtual base::Status NetworkDiscovery() = 0;
  // A stream through the cloud to another device of the user on which msg
  // has been written; no deadlines set.
  virtual base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                                       api::DeviceType device_type,
                                                       const sdkbase::message::Message& msg) = 0;
  // Re-reads the local addresses and port.
  virtual void RefreshNetInfo() = 0;
  virtual void SetExternalIpv4(std::string_view host) = 0;
  // Sets up every user of the session, then (on a task) reports the device
  // when notify is set, cleans the index directories and reloads sharing.
  virtual base::Status UpdateDevice(ServerPeerPtr peer, bool notify) = 0;
  // The user token a device token stands for; ErrDeviceTokenNotFound.
  virtual base::Result<std::string> VerifyDeviceToken(std::string_view device_token) = 0;
  // Always ErrNotSupported.
  virtual base::Status VersionBackup() = 0;
};

}  // namespace quillora::app::api
