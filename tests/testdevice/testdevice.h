// TestDevice: an application instance double for the services' tests. It
// has the real parts a service talks to (the HTTP router, the four message
// routers, the event bus, a shared port on loopback serving HTTP and the own
// protocol, and the peer-stream server), keys a test sets, and a cloud path
// (P2POverTcpServer) joined in-process to other test devices' system routers.
// Everything else is a hook: unset, it answers "not supported".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/app.h"
#include "app/peerstream.h"
#include "app/sharedport.h"
#include "lib/base/task.h"
#include "lib/events/events.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/router.h"
#include "msgrouter/router.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/models/listing.h"
#include "tests/testdevice/errors.h"

namespace quillora::tests::testdevice {

namespace api = app::api;
namespace msg = sdkbase::message;

struct Options {
  std::string device_id = "TD000001";
  api::DeviceType device_type = api::DeviceType::DeviceTypeUser;
  // Where the shared port listens.
  std::string listen = "127.0.0.1:0";
};

class TestDevice : public api::App, public api::TransportApp {
 public:
  // Fails when the shared port cannot listen.
  static base::Result<std::unique_ptr<TestDevice>> New(Options opts = {});
  ~TestDevice() override;

  // --- What a test sets.

  // The server key of the registration; empty: none known.
  void SetServerKey(std::string key);
  // Makes token a device user whose transfer key is trans_key.
  void SetUserKey(std::string token, std::string trans_key);
  void RemoveUser(const std::string& token);
  // P2POverTcpServer of either device to the other's id then reaches the
  // other's system router. Both must be unjoined (by Close) before either
  // is destroyed; Close does that.
  static void Join(TestDevice& a, TestDevice& b);

  // The shared port ("127.0.0.1:port").
  base::Addr PortAddr() const;
  api::AppFeature& Feature() { return feature_; }
  api::AppStaticInfo& StaticInfo() { return static_info_; }
  msg::ProductChannel& ChannelRecord() { return channel_; }

  // Services a test installs; not owned and must outlive the device.
  void SetDeviceService(api::DeviceService* s) { device_service_ = s; }
  void SetUserService(api::UserService* s) { user_service_ = s; }
  void SetTransport(api::Transport* t) { transport_ = t; }
  void SetPathResolver(api::AppPathResolver* r) { path_resolver_ = r; }
  void SetKeyCache(api::AppKeyCache* c) { key_cache_ = c; }
  void SetTunnelApi(api::TunnelApiPtr t);
  // The live control session GetServerPeer answers (nullptr: "not ready").
  void SetServerPeer(api::ServerPeerPtr p);

  std::string serial;
  std::string external_addr;
  std::string peer_addr;
  std::string root_dir;
  std::string cache_dir;
  std::string download_dir;  // empty: '/<device id>/cache/download'
  bool wifi = false;

  // Hooks of the operations the double does not do itself; unset, each
  // answers "not supported" (or nothing, for the ones without an error).
  struct Hooks {
    std::function<base::Status(std::string_view)> CheckLanLoop;
    std::function<base::Status(const base::ContextPtr&, const std::vector<std::string>&, std::string_view,
                               std::string_view)>
        CompressJob;
    std::function<api::UserVirtualDevicePtr(std::string_view, std::string_view, std::string_view,
                                            const msg::UserDevice&)>
        CreateRemoteExplorer;
    std::function<base::Status(const base::ContextPtr&, std::string_view, std::string_view, std::string_view,
                               std::string_view)>
        DecompressJob;
    std::function<base::Result<base::ConnPtr>()> DialPeer;
    std::function<base::Result<base::ConnPtr>(const base::ContextPtr&, api::DeviceType, std::string_view,
                                               std::string_view, std::string_view, std::string_view)>
        DialProxy;
    std::function<base::Status(const msg::Message&, const sdkbase::protowire::Record&, sdkbase::protowire::Record*)>
        DiscRequestPeer;
    // Runs first in every task that serves a stream another device sent
    // through the "cloud" (a test enters the device's network namespace).
    std::function<void()> EnterSystemTask;
    std::function<base::Result<msg::FetchForwarderResponse>(std::string_view, const msg::FetchForwarderRequest&)>
        FetchForwarders;
    std::function<base::Result<std::vector<msg::UserDevice>>(const msg::User&)> FetchLocalVirtualDevices;
    std::function<base::Result<api::MirrorPathAnswer>(const base::ContextPtr&, std::string_view,
                                                      const msg::MirrorPathRequest&)>
        FetchMirrorPath;
    std::function<base::Status(const base::ContextPtr&, std::string_view, std::string_view, std::string_view)>
        FetchMirrorThumbnail;
    std::function<base::Result<std::string>(const base::ContextPtr&, std::string_view, std::string_view,
                                            std::string_view, std::string_view, api::FileSyncJobIteratorPtr)>
        FileSyncBackupJob;
    std::function<base::Status(msg::NetInfo&)> GetLocalNetInfo;
    std::function<base::Result<api::HttpHandler>()> GetTalvorineHandler;
    std::function<base::Result<std::string>(std::string_view, std::string_view, std::string_view)> GetWebProxyUrl;
    std::function<std::optional<std::string>(std::string_view)> GetZidovUserToken;
    std::function<base::Status(const base::ContextPtr&, std::string_view, std::string_view, api::SearchRootPtr)>
        IndexFsJob;
    // none: the context's origin is local (base::OriginOf).
    std::function<bool(const base::ContextPtr&)> IsAccessFromLocal;
    std::function<base::Result<api::FileJobKeys>(const base::ContextPtr&, const std::vector<std::string>&,
                                                 std::string_view, std::string_view, std::string_view)>
        LocalCopy;
    std::function<base::Result<api::FileJobKeys>(const base::ContextPtr&, const std::vector<std::string>&,
                                                 std::string_view, std::string_view, std::string_view)>
        LocalMove;
    std::function<void(std::string_view, std::string_view)> OnLocalFolderMissing;
    std::function<void(std::string_view, const nat::IP&, int, api::MappingCallback)> OnMapping;
    std::function<std::shared_ptr<peer::Config>()> PeerConfig;
    std::function<base::Status()> ResetServerPeer;
    std::function<base::Result<api::FileJobKeys>(const base::ContextPtr&, const std::vector<std::string>&,
                                                 std::string_view, std::string_view, std::string_view,
                                                 std::string_view, bool)>
        Rsync;
    std::function<base::Status()> SambaReload;
    // The sync engines' device IDs (unset: none, the empty text).
    std::function<std::string()> TalvorineID;
    std::function<std::string()> TalvorineBackupID;
    std::function<base::Status(const msg::Message&, const sdkbase::protowire::Record&, sdkbase::protowire::Record*)>
        TlsRequest;
    // The cloud link's calls, for a test that gives the double a real link;
    // unset, the double answers them from what the test set (server key,
    // users, SetServerPeer, peer_addr, Join).
    std::function<base::Result<api::ServerPeerPtr>(int)> GetServerPeer;
    std::function<std::string()> PeerAddr;
    std::function<std::string()> GetServerKey;
    std::function<base::Result<api::UserKey>(std::string_view)> GetUserKey;
    std::function<std::shared_ptr<api::ServerPeerCache>()> ServerPeerCache;
    std::function<base::Result<base::ConnPtr>(std::string_view, std::string_view, api::DeviceType, const msg::Message&)>
        P2POverTcpServer;
  };
  Hooks hooks;

  // --- App and TransportApp.

  std::string ApiAddr() override;
  const msg::ProductChannel& Channel() override { return channel_; }
  base::Status Close() override;
  base::Status CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                           std::string_view archive, std::string_view device_path) override;
  api::UserVirtualDevicePtr CreateRemoteExplorer(std::string_view session_key, std::string_view user_uuid,
                                                 std::string_view uid, const msg::UserDevice& device) override;
  base::Status DecompressJob(const base::ContextPtr& ctx, std::string_view archive, std::string_view destination,
                             std::string_view device_path, std::string_view charset) override;
  std::string DeviceId() override { return opts_.device_id; }
  api::DeviceType DeviceType() override { return opts_.device_type; }
  base::Result<base::ConnPtr> DialPeer() override;
  base::Result<base::ConnPtr> DialProxy(const base::ContextPtr& ctx, api::DeviceType device_type,
                                        std::string_view device_id, std::string_view user_token,
                                        std::string_view network, std::string_view address) override;
  utils::Signal DieChannel() override { return die_; }
  std::string ExternalAddr() override { return external_addr; }
  base::Result<std::vector<msg::UserDevice>> FetchLocalVirtualDevices(const msg::User& user) override;
  base::Result<api::MirrorPathAnswer> FetchMirrorPath(const base::ContextPtr& ctx, std::string_view user_token,
                                                      const msg::MirrorPathRequest& req) override;
  base::Status FetchMirrorThumbnail(const base::ContextPtr& ctx, std::string_view user_token,
                                    std::string_view device_id, std::string_view path) override;
  base::Result<std::string> FileSyncBackupJob(const base::ContextPtr& ctx, std::string_view user_token,
                                              std::string_view device_id, std::string_view root,
                                              std::string_view target, api::FileSyncJobIteratorPtr it) override;
  std::string GetAdminUserToken() override;
  const api::AppFeature& GetAppFeature() override { return feature_; }
  std::string GetCacheDir() override { return cache_dir; }
  api::DeviceService* GetDeviceService() override { return device_service_; }
  std::string GetDownloadDir() override;
  const httpclient::Client& GetHttpClient() override { return http_client_; }
  httpserver::Router& GetHttpRouter() override { return http_router_; }
  base::Status GetLocalNetInfo(msg::NetInfo& info) override;
  msgrouter::MsgRouter& GetMsgRouter() override { return msg_router_; }
  std::optional<std::string> GetZidovUserToken(std::string_view device_id) override;
  api::AppPathResolver* GetPathResolver() override { return path_resolver_; }
  msgrouter::MuxRouter& GetPeerRouter() override { return peer_router_; }
  std::string GetRootDir() override { return root_dir; }
  std::string GetServerKey() override;
  base::Result<api::ServerPeerPtr> GetServerPeer(int timeout_seconds) override;
  const api::AppStaticInfo& GetStaticInfo() override { return static_info_; }
  base::Result<api::HttpHandler> GetTalvorineHandler() override;
  msgrouter::MuxRouter& GetSystemRouter() override { return system_router_; }
  api::Transport* GetTransport() override { return transport_; }
  base::Result<api::UserKey> GetUserKey(std::string_view user_token) override;
  api::UserService* GetUserService() override { return user_service_; }
  std::string GetVersion() override { return std::string(api::kVersion); }
  base::Result<std::string> GetWebProxyUrl(std::string_view server_device_id, std::string_view session_id,
                                           std::string_view target_url) override;
  base::Status IndexFsJob(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text,
                          api::SearchRootPtr searcher) override;
  bool IsAccessFromLocal(const base::ContextPtr& ctx) override;
  bool IsAnonymous() override;
  bool IsClosed() override { return die_->Closed(); }
  api::AppKeyCache* KeyCache() override { return key_cache_; }
  base::Result<api::FileJobKeys> LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                           std::string_view destination, std::string_view destination_path,
                                           std::string_view new_name) override;
  base::Result<api::FileJobKeys> LocalMove(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                           std::string_view destination, std::string_view destination_path,
                                           std::string_view new_name) override;
  events::Logger& Logger() override { return *bus_; }
  void OnLocalFolderMissing(std::string_view remote_id, std::string_view folder_id) override;
  void OnMapping(std::string_view protocol, const nat::IP& ip, int port, api::MappingCallback callback) override;
  base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                               api::DeviceType device_type, const msg::Message& m) override;
  std::string PeerAddr() override { return hooks.PeerAddr ? hooks.PeerAddr() : peer_addr; }
  std::shared_ptr<peer::Config> PeerConfig() override;
  base::Status ResetServerPeer() override;
  base::Result<api::FileJobKeys> Rsync(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                       std::string_view destination, std::string_view new_name,
                                       std::string_view sub_action, std::string_view user_token,
                                       bool direct) override;
  base::Status SambaReload() override;
  std::string Serial() override { return serial; }
  base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                            bool flag) override;
  void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) override;
  std::shared_ptr<api::ServerPeerCache> ServerPeerCache() override;
  void SetAnonymous(bool anonymous) override;
  std::string TalvorineBackupID() override { return hooks.TalvorineBackupID ? hooks.TalvorineBackupID() : ""; }
  std::string TalvorineID() override { return hooks.TalvorineID ? hooks.TalvorineID() : ""; }
  base::Status TlsRequest(const msg::Message& m, const sdkbase::protowire::Record& body,
                          sdkbase::protowire::Record* reply) override;
  api::TunnelApiPtr TunnelApi() override;

  base::Status CheckLanLoop(std::string_view host) override;
  base::Status DiscRequestPeer(const msg::Message& m, const sdkbase::protowire::Record& body,
                               sdkbase::protowire::Record* reply) override;
  base::Result<msg::FetchForwarderResponse> FetchForwarders(std::string_view user_token,
                                                            const msg::FetchForwarderRequest& req) override;
  msgrouter::MuxRouter& GetP2PRouter() override { return p2p_router_; }
  bool Wifi() override { return wifi; }

 private:
  explicit TestDevice(Options opts);
  base::Status Start();
  // Serves a stream that another device sent through the "cloud": one
  // length-prefixed Message, then the system router.
  bool AcceptSystemStream(base::ConnPtr stream);
  void Unjoin(const std::string& device_id);

  const Options opts_;
  api::AppFeature feature_;
  api::AppStaticInfo static_info_;
  msg::ProductChannel channel_;
  httpclient::Client http_client_;

  httpserver::Router http_router_;
  msgrouter::MsgRouter msg_router_;
  msgrouter::MuxRouter p2p_router_;
  msgrouter::MuxRouter peer_router_;
  msgrouter::MuxRouter system_router_;
  std::unique_ptr<events::Logger> bus_;
  std::thread bus_task_;
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;

  std::unique_ptr<app::PeerStreamServer> peer_streams_;
  std::unique_ptr<app::SharedPort> port_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();

  api::DeviceService* device_service_ = nullptr;
  api::UserService* user_service_ = nullptr;
  api::Transport* transport_ = nullptr;
  api::AppPathResolver* path_resolver_ = nullptr;
  api::AppKeyCache* key_cache_ = nullptr;

  mutable std::mutex mu_;
  std::string server_key_;                               // guarded by mu_
  std::map<std::string, std::string, std::less<>> users_;  // token -> transfer key; guarded by mu_
  api::TunnelApiPtr tunnel_;                             // guarded by mu_
  api::ServerPeerPtr server_peer_;                       // guarded by mu_
  bool anonymous_ = false;                               // guarded by mu_

  // Joined devices by id. Held while calling into one, so that its Close
  // (which unjoins) waits for the call.
  std::mutex join_mu_;
  std::map<std::string, TestDevice*, std::less<>> joined_;  // guarded by join_mu_

  base::TaskGroup tasks_;  // system-router streams
};

}  // namespace quillora::tests::testdevice
