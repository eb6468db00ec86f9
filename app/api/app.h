// The application instance as the services reach it (`App`, implemented by
// the application core, one per role). Routers, services and settings of the
// instance come from here; so do its calls to the cloud and its jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/cache.h"
#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/explorer.h"
#include "app/api/feature.h"
#include "app/api/filesync.h"
#include "app/api/fwd.h"
#include "app/api/path.h"
#include "app/api/pathresolver.h"
#include "app/api/search.h"
#include "app/api/serverpeer.h"
#include "app/api/settings.h"
#include "app/api/transport.h"
#include "app/api/tunnel.h"
#include "app/api/user.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "utils/creator.h"

namespace quillora::app::api {

// A record the instance stores in its key-value database.
using KVValue = auto_close_db::KVValue;

// Called when a port mapping's external addresses change.
using MappingCallback = std::function<void(const std::shared_ptr<nat::Mapping>& mapping,
                                           const std::vector<nat::Address>& added,
                                           const std::vector<nat::Address>& removed)>;

// The program version the senders of every Message write into it.
inline constexpr std::string_view kVersion = "1.7.5";

class App {
 public:
  virtual ~App() = default;
  // The local listen address (":8896" style).
  virtual std::string ApiAddr() = 0;
  virtual const sdkbase::message::ProductChannel& Channel() = 0;
  virtual base::Status Close() = 0;
  // An archive job of the paths into archive (device_path names it).
  virtual base::Status CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                   std::string_view archive, std::string_view device_path) = 0;
  // A remote explorer for another device of the user.
  virtual UserVirtualDevicePtr CreateRemoteExplorer(std::string_view session_key, std::string_view user_uuid,
                                                    std::string_view uid,
                                                    const sdkbase::message::UserDevice& device) = 0;
  virtual base::Status DecompressJob(const base::ContextPtr& ctx, std::string_view archive,
                                     std::string_view destination, std::string_view device_path,
                                     std::string_view charset) = 0;
  virtual std::string DeviceId() = 0;
  // 0 in the storage role, 1 in the client role.
  virtual api::DeviceType DeviceType() = 0;
  // TCP to the cloud peer address (port 80 of the same host as the fall-back);
  // ErrNetworkNotReady while none is known.
  virtual base::Result<base::ConnPtr> DialPeer() = 0;
  // A connection to address as seen from device_id: direct for this device,
  // else through that device's proxy route.
  virtual base::Result<base::ConnPtr> DialProxy(const base::ContextPtr& ctx, api::DeviceType device_type,
                                                std::string_view device_id, std::string_view user_token,
                                                std::string_view network, std::string_view address) = 0;
  // Closed when the instance ends.
  virtual utils::Signal DieChannel() = 0;
  // The configured external address; empty when none.
  virtual std::string ExternalAddr() = 0;
  // The virtual devices configured on this computer for the user.
  virtual base::Result<std::vector<sdkbase::message::UserDevice>> FetchLocalVirtualDevices(
      const sdkbase::message::User& user) = 0;
  virtual base::Result<MirrorPathAnswer> FetchMirrorPath(const base::ContextPtr& ctx, std::string_view user_token,
                                                         const sdkbase::message::MirrorPathRequest& req) = 0;
  virtual base::Status FetchMirrorThumbnail(const base::ContextPtr& ctx, std::string_view user_token,
                                            std::string_view device_id, std::string_view path) = 0;
  // A copy job of a mirror backup to target below root of device_id;
  // answers the job key.
  virtual base::Result<std::string> FileSyncBackupJob(const base::ContextPtr& ctx, std::string_view user_token,
                                                      std::string_view device_id, std::string_view root,
                                                      std::string_view target, FileSyncJobIteratorPtr it) = 0;
  // The path resolver's administrator token, else the device owner's.
  virtual std::string GetAdminUserToken() = 0;
  virtual const AppFeature& GetAppFeature() = 0;
  virtual std::string GetCacheDir() = 0;
  virtual api::DeviceService* GetDeviceService() = 0;
  // The download directory as a device path; by default
  // '/<device id>/cache/download'.
  virtual std::string GetDownloadDir() = 0;
  // The instance's HTTP client (30-second time-out).
  virtual const httpclient::Client& GetHttpClient() = 0;
  virtual httpserver::Router& GetHttpRouter() = 0;
  virtual base::Status GetLocalNetInfo(sdkbase::message::NetInfo& info) = 0;
  // The router of the own-protocol branch of the shared port.
  virtual msgrouter::MsgRouter& GetMsgRouter() = 0;
  // The user token that device last presented to the folder-sync route.
  virtual std::optional<std::string> GetZidovUserToken(std::string_view device_id) = 0;
  virtual AppPathResolver* GetPathResolver() = 0;
  // The router of the streams the cloud opens on the control session.
  virtual msgrouter::MuxRouter& GetPeerRouter() = 0;
  virtual std::string GetRootDir() = 0;
  // The server key of the cloud registration; empty when unknown.
  virtual std::string GetServerKey() = 0;
  // The live control session: timeout 0 answers at once ("not ready" and a
  // creation starts), a positive timeout waits that many seconds ("timeout",
  // or "die" when the instance ends).
  virtual base::Result<ServerPeerPtr> GetServerPeer(int timeout_seconds) = 0;
  virtual const AppStaticInfo& GetStaticInfo() = 0;
  // The sync engine's REST handler; "not ready" before it registered.
  virtual base::Result<HttpHandler> GetTalvorineHandler() = 0;
  // The router of the requests other devices send through the cloud.
  virtual msgrouter::MuxRouter& GetSystemRouter() = 0;
  virtual api::Transport* GetTransport() = 0;
  virtual base::Result<UserKey> GetUserKey(std::string_view user_token) = 0;
  virtual api::UserService* GetUserService() = 0;
  // "1.7.5".
  virtual std::string GetVersion() = 0;
  // The proxy address through which target_url is reached on another device.
  virtual base::Result<std::string> GetWebProxyUrl(std::string_view server_device_id, std::string_view session_id,
                                                   std::string_view target_url) = 0;
  // Queues an index job of the root.
  virtual base::Status IndexFsJob(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text,
                                  SearchRootPtr searcher) = 0;
  // True only for a request that came through the local listener from this
  // computer (its origin, base::OriginOf(ctx), is local).
  virtual bool IsAccessFromLocal(const base::ContextPtr& ctx) = 0;
  virtual bool IsAnonymous() = 0;
  virtual bool IsClosed() = 0;
  virtual AppKeyCache* KeyCache() = 0;
  // Copy and move jobs within this computer (absolute paths; destination_path
  // is the destination's device path).
  virtual base::Result<FileJobKeys> LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                              std::string_view destination, std::string_view destination_path,
                                              std::string_view new_name) = 0;
  virtual base::Result<FileJobKeys> LocalMove(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                              std::string_view destination, std::string_view destination_path,
                                              std::string_view new_name) = 0;
  // The instance's event bus.
  virtual events::Logger& Logger() = 0;
  // A peer engine offers a folder the local engine lacks.
  virtual void OnLocalFolderMissing(std::string_view remote_id, std::string_view folder_id) = 0;
  // Asks the port-mapping holder to map protocol ip:port.
  virtual void OnMapping(std::string_view protocol, const nat::IP& ip, int port, MappingCallback callback) = 0;
  virtual base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                                       api::DeviceType device_type,
                                                       const sdkbase::message::Message& msg) = 0;
  // The cloud peer address from the server lookup; empty when none.
  virtual std::string PeerAddr() = 0;
  virtual std::shared_ptr<peer::Config> PeerConfig() = 0;
  // In the client role with a user logged in, closes the control session.
  virtual base::Status ResetServerPeer() = 0;
  // Transfer jobs to another device or between virtual devices.
  virtual base::Result<FileJobKeys> Rsync(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                          std::string_view destination, std::string_view new_name,
                                          std::string_view sub_action, std::string_view user_token, bool direct) = 0;
  virtual base::Status SambaReload() = 0;
  // The device serial sent with logins.
  virtual std::string Serial() = 0;
  virtual base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                                    bool flag) = 0;
  virtual void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) = 0;
  // The registration data of the live session or of the key cache, without
  // waiting; nullptr when there is none.
  virtual std::shared_ptr<api::ServerPeerCache> ServerPeerCache() = 0;
  virtual void SetAnonymous(bool anonymous) = 0;
  // The text forms of the sync engines' device IDs (backup: empty when none).
  virtual std::string TalvorineBackupID() = 0;
  virtual std::string TalvorineID() = 0;
  // One request to the cloud over TLS: msg and body out, with reply non-null
  // one length-prefixed reply in.
  virtual base::Status TlsRequest(const sdkbase::message::Message& msg, const sdkbase::protowire::Record& body,
                                  sdkbase::protowire::Record* reply) = 0;
  // The cloud tunnel API client; nullptr while the cloud cannot be reached.
  virtual TunnelApiPtr TunnelApi() = 0;
};

}  // namespace quillora::app::api
