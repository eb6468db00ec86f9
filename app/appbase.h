// The application instance (`AppBase`), one per role: the client instance
// of the logged-in user and the storage instance. It builds and owns the
// parts every service reaches through `App` and `TransportApp`: the shared
// local port with its HTTP router and the own-protocol message router, the
// routers of the cloud's streams, of the requests through the cloud and of
// the peer streams, the event bus, the HTTP client, the port-mapping holder,
// the websocket bus, the cloud link, the device and user services, the peer
// transport, the ring of recently closed tasks, the transfer task manager
// (with the "/rsync/request" route of peer streams and the local copy, move,
// compress and extract jobs) and the cloud tunnel API client. The parts that
// later work brings (SMB, SSDP, discovery, the relay factory, the sync
// engines, the web terminal) have a slot each and answer "not supported" or
// nothing until then.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "app/cloudlink.h"
#include "app/downloaddir.h"
#include "app/peerstream.h"
#include "app/relaysettings.h"
#include "app/sambaservice.h"
#include "app/sharedport.h"
#include "app/uinotify.h"
#include "app/virtualdevice.h"
#include "app/webproxy.h"
#include "app/zidovoptions.h"
#include "device/localjobs.h"
#include "device/service.h"
#include "easyrsync/task_manager.h"
#include "lib/base/clock.h"
#include "lib/base/task.h"
#include "lib/events/events.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/router.h"
#include "lib/nat/service.h"
#include "lib/tlsconn/tlsconn.h"
#include "lib/sync/sync.h"
#include "msgrouter/router.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/models/listing.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/taskinfo.h"
#include "transport/transport.h"
#include "user/service.h"
#include "utils/natmapping.h"
#include "websock_bus/bus.h"

namespace quillora::mttyd {
class Connector;
class MttydServer;
}  // namespace quillora::mttyd

namespace quillora::app {

class DeviceListCaches;
class LanServices;
class Plugins;
class SambaOwner;
class WebDavMount;
class r2RelayFactory;
class r2RelayDownloader;
class zidovService;

// The default local ports of the two roles; an instance takes an ephemeral
// port when its default is taken.
inline constexpr int kClientPort = 8896;
inline constexpr int kStoragePort = 8897;

// The application's hidden data folder: "." + the product word in lower
// case + "_data".
const std::string& DataFolderName();

// Completes the feature record once, when an instance is built: the drive
// flags follow the creator table, relays are always supported and the
// memory size is unknown (-1).
api::AppFeature CompleteAppFeature(api::AppFeature f);

// Whether the machine is on a Wi-Fi network: a wireless interface under
// sys_class_net ("/sys/class/net") whose operstate is "up".
bool OnWifi(const std::string& sys_class_net);

struct AppBaseOptions {
  std::string device_id;
  api::DeviceType device_type = api::DeviceType::DeviceTypeUser;
  // Sent with logins; the storage registers as "serial-" + device id
  // without one.
  std::string serial;
  std::string external_addr;
  std::string root_dir;
  std::string cache_dir;
  // The download folder as a device path; empty: '/<device id>/cache/download'.
  std::string download_dir;
  // Where the instance keeps things; not owned, must outlive it. May be
  // null (no administrator, no roots of its own).
  api::AppPathResolver* path_resolver = nullptr;
  api::AppFeature feature;
  api::AppStaticInfo static_info;
  sdkbase::message::ProductChannel channel;

  // The shared port's listener; none: listen on `listen`, by default
  // ":8896" (client) or ":8897" (storage), or an ephemeral port of the same
  // host when that one is taken.
  base::ListenerPtr listener;
  std::string listen;

  // The cloud's main API ("https://host"); link.server when empty.
  std::string server;
  // The cloud link's options; its HTTP client and channel default to the
  // instance's.
  CloudLinkOptions link;
  // Timers of the parts that take a clock; none: real time.
  base::Clock* clock = nullptr;
  // The port-mapping service's options; none: the process-wide gateways.
  std::optional<nat::Service::Options> nat;
  device::ServiceOptions device;
  // Makes the device service; none: device::NewService with `device`.
  std::function<std::shared_ptr<api::DeviceService>(api::App&)> new_device_service;
  user::Options user;
  transport::Options transport;
  // Makes the peer transport; none: transport::NewTransport.
  std::function<std::shared_ptr<api::Transport>(api::TransportApp&)> new_transport;
  // The tunnel API client for a tunnel address from the lookup; none: an
  // AppTunnelClient over the instance's HTTP client.
  std::function<api::TunnelApiPtr(const std::string& base)> new_tunnel;
  // The loop check the shell installs (CheckLanLoop); none: every host may
  // be dialled.
  std::function<base::Status(std::string_view host)> lan_loop_check;
  // Runs, on a task of its own, each time a control session is served
  // (the sync engines' reload); none: nothing.
  std::function<void(const api::ServerPeerPtr&)> on_session;
  // The addresses of this computer (a caller of the local listener from one
  // of them is local, like loopback); none: the interfaces' addresses.
  std::function<std::vector<std::string>()> local_ips;
  // Where the network interfaces are listed.
  std::string sys_class_net = "/sys/class/net";
  // The domain under which web proxy names are made and served.
  std::string device_domain = std::string(kDefaultDeviceDomain);
  // The sync engines this instance hosts below its path resolver's
  // folder-sync root (none without a resolver).
  ZidovOptions zidov;
  // How long a CGI plugin program may run for one request.
  base::Duration plugin_timeout = std::chrono::minutes(5);
  // The SMB service's settings (role, runtime folder and clock are filled
  // in from the instance when left empty).
  SambaServiceOptions samba;
  // The relay bucket; incomplete settings: no relay factory.
  RelayBucketSettings relay;
  // The clock of the relay bucket's hourly clean-up alone; none: `clock`,
  // else real time.
  base::Clock* relay_clock = nullptr;
};

class AppBase final : public api::App,
                      public api::TransportApp,
                      public websock_bus::WebsocketBusApp,
                      public device::AppCopy,
                      public api::FileSyncApp {
 public:
  ~AppBase() override;
  AppBase(const AppBase&) = delete;
  AppBase& operator=(const AppBase&) = delete;

  // --- App and TransportApp.

  std::string ApiAddr() override;
  const sdkbase::message::ProductChannel& Channel() override { return opts_.channel; }
  // Closes every part in the reverse order of construction and joins every
  // task; twice is harmless.
  base::Status Close() override;
  base::Status CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                           std::string_view archive, std::string_view device_path) override;
  api::UserVirtualDevicePtr CreateRemoteExplorer(std::string_view session_key, std::string_view user_uuid,
                                                 std::string_view uid,
                                                 const sdkbase::message::UserDevice& device) override;
  base::Status DecompressJob(const base::ContextPtr& ctx, std::string_view archive, std::string_view destination,
                             std::string_view device_path, std::string_view charset) override;
  std::string DeviceId() override { return opts_.device_id; }
  api::DeviceType DeviceType() override { return opts_.device_type; }
  base::Result<base::ConnPtr> DialPeer() override;
  base::Result<base::ConnPtr> DialProxy(const base::ContextPtr& ctx, api::DeviceType device_type,
                                        std::string_view device_id, std::string_view user_token,
                                        std::string_view network, std::string_view address) override;
  utils::Signal DieChannel() override { return die_; }
  std::string ExternalAddr() override { return opts_.external_addr; }
  base::Result<std::vector<sdkbase::message::UserDevice>> FetchLocalVirtualDevices(
      const sdkbase::message::User& user) override;
  base::Result<api::MirrorPathAnswer> FetchMirrorPath(const base::ContextPtr& ctx, std::string_view user_token,
                                                      const sdkbase::message::MirrorPathRequest& req) override;
  base::Status FetchMirrorThumbnail(const base::ContextPtr& ctx, std::string_view user_token,
                                    std::string_view device_id, std::string_view path) override;
  base::Result<std::string> FileSyncBackupJob(const base::ContextPtr& ctx, std::string_view user_token,
                                              std::string_view device_id, std::string_view root,
                                              std::string_view target, api::FileSyncJobIteratorPtr it) override;
  // What mirror backups need (filesyncapp.cc).
  base::Result<std::string> RunSyncJob(const base::ContextPtr& ctx, std::shared_ptr<api::FileBackup> backup,
                                       int64_t round) override;
  void CancelJob(std::string_view job_key) override;
  void DoneNotify(api::FileBackup& backup, int64_t total, int64_t sent, std::string_view local_key,
                  std::string_view error_text) override;
  void UINotify(std::any value, std::function<void(std::any)> callback) override;
  std::string GetAdminUserToken() override;
  const api::AppFeature& GetAppFeature() override { return feature_; }
  std::string GetCacheDir() override { return opts_.cache_dir; }
  api::DeviceService* GetDeviceService() override { return device_service_.get(); }
  std::string GetDownloadDir() override;
  const httpclient::Client& GetHttpClient() override { return http_client_; }
  httpserver::Router& GetHttpRouter() override { return http_router_; }
  base::Status GetLocalNetInfo(sdkbase::message::NetInfo& info) override;
  msgrouter::MsgRouter& GetMsgRouter() override { return msg_router_; }
  std::optional<std::string> GetZidovUserToken(std::string_view device_id) override;
  api::AppPathResolver* GetPathResolver() override { return opts_.path_resolver; }
  msgrouter::MuxRouter& GetPeerRouter() override { return peer_router_; }
  std::string GetRootDir() override { return opts_.root_dir; }
  std::string GetServerKey() override;
  base::Result<api::ServerPeerPtr> GetServerPeer(int timeout_seconds) override;
  const api::AppStaticInfo& GetStaticInfo() override { return opts_.static_info; }
  base::Result<api::HttpHandler> GetTalvorineHandler() override;
  msgrouter::MuxRouter& GetSystemRouter() override { return system_router_; }
  api::Transport* GetTransport() override { return transport_.get(); }
  base::Result<api::UserKey> GetUserKey(std::string_view user_token) override;
  api::UserService* GetUserService() override { return user_service_.get(); }
  std::string GetVersion() override { return std::string(api::kVersion); }
  base::Result<std::string> GetWebProxyUrl(std::string_view server_device_id, std::string_view session_id,
                                           std::string_view target_url) override;
  base::Status IndexFsJob(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text,
                          api::SearchRootPtr searcher) override;
  // True only for a request whose origin is the local listener from this
  // computer (loopback or one of its own addresses); a peer stream never is.
  bool IsAccessFromLocal(const base::ContextPtr& ctx) override;
  // The origin of a connection the local listener accepted from
  // remote_addr: local from loopback or this computer's addresses, else LAN.
  base::Origin ListenerOrigin(std::string_view remote_addr);
  bool IsAnonymous() override { return anonymous_.load(); }
  bool IsClosed() override { return die_->Closed(); }
  api::AppKeyCache* KeyCache() override { return link_ ? link_->KeyCache() : nullptr; }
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
                                               api::DeviceType device_type,
                                               const sdkbase::message::Message& m) override;
  std::string PeerAddr() override;
  std::shared_ptr<peer::Config> PeerConfig() override;
  base::Status ResetServerPeer() override;
  base::Result<api::FileJobKeys> Rsync(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                       std::string_view destination, std::string_view new_name,
                                       std::string_view sub_action, std::string_view user_token,
                                       bool direct) override;
  base::Status SambaReload() override;
  std::string Serial() override { return opts_.serial; }
  base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                            bool flag) override;
  void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) override;
  std::shared_ptr<api::ServerPeerCache> ServerPeerCache() override;
  void SetAnonymous(bool anonymous) override { anonymous_.store(anonymous); }
  std::string TalvorineBackupID() override;
  std::string TalvorineID() override;
  base::Status TlsRequest(const sdkbase::message::Message& m, const sdkbase::protowire::Record& body,
                          sdkbase::protowire::Record* reply) override;
  api::TunnelApiPtr TunnelApi() override;

  base::Status CheckLanLoop(std::string_view host) override;
  base::Status DiscRequestPeer(const sdkbase::message::Message& m, const sdkbase::protowire::Record& body,
                               sdkbase::protowire::Record* reply) override;
  base::Result<sdkbase::message::FetchForwarderResponse> FetchForwarders(
      std::string_view user_token, const sdkbase::message::FetchForwarderRequest& req) override;
  msgrouter::MuxRouter& GetP2PRouter() override { return p2p_router_; }
  bool Wifi() override { return wifi_.load(); }

  // --- WebsocketBusApp.
  bool VerifySession(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps) override;

  // --- AppCopy (DeviceId and DeviceType above).

  // The transfer task manager: built and started with the instance, stopped
  // by Close (null afterwards).
  std::shared_ptr<easyrsync::RsyncTaskManager> RsyncManager() override;

  // --- The instance's own.

  // The relay factory of whole-file copies; null when the instance has none
  // (no bucket settings, or its set-up failed).
  std::shared_ptr<r2RelayFactory> GetRelayFactory() { return relay_; }
  // The relay-assisted download service of big files; null without a relay
  // factory.
  r2RelayDownloader* GetRelayDownloader() { return relay_downloader_.get(); }
  // Serves path of device_id (another device of the user) through the
  // relay-assisted download; what the relay cannot take is redirected to
  // the plain file route.
  base::Status downloadBigFile(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view session,
                               std::string_view user_token, std::string_view device_id, std::string_view path);
  // Cancels (flag false) or stops (flag true) a transfer job by its key.
  base::Status CancelRsyncJob(std::string_view key, bool flag);
  // The local file of the cached small thumbnail of a URL path
  // "/imageonline/small/<device>/<rest>", fetched from the device first when
  // needed; with check_changed, whether the file is new or changed.
  base::Result<std::pair<std::string, bool>> CacheForImageOnlineSmall(const base::ContextPtr& ctx,
                                                                      std::string_view user_token,
                                                                      std::string_view device_id,
                                                                      std::string_view url_path, bool check_changed);
  // One HTTP exchange with another device over a peer stream (kind 2: a
  // normal stream; other kinds: a group stream of that direction), every
  // read and write within 16 s; the answer's body owns the stream.
  api::RequestOpener openerToOtherDevice(int kind, std::string user_token, std::string device_id,
                                         api::DeviceType device_type, api::AccessType access);

  // The records of recently closed top-level jobs (a job stopped by the
  // user is not kept), for the task history.
  sdkbase::message::TaskHistoryRing& TaskRing() { return task_ring_; }

  // The sync engines this instance hosts; null when it hosts none.
  zidovService* Zidov() { return zidov_.get(); }

  // The LAN scanner, the SSDP advertiser and (client instance) the nearby
  // device discovery; null after Close.
  LanServices* Lan() { return lan_.get(); }
  // The SMB service; null for an instance without a path resolver.
  SambaService* Samba() { return samba_.get(); }
  // The WebDAV service (routes, views, password).
  WebDavMount* WebDav() { return webdav_.get(); }
  // The hourly clean-up of the WebDAV views' file caches (the shell's
  // monitor calls it).
  void CheckWebDavFileCache();
  // Multicasts an alive notice when the instance advertises over SSDP.
  void SsdpAlive();

  // A network change: re-reads the local addresses, then on a task learns
  // the external facts and resets the transport's links (NetworkReset).
  void OnNetworkChange();
  // Reruns network discovery and resets the peer transport's links made
  // before t (the relay check joins with the relay factory).
  void NetworkReset(base::TimePoint t);
  // The shared port's address ("127.0.0.1:port" style, as listened).
  base::Addr PortAddr() const;
  CloudLink& Link() { return *link_; }
  // The instance's device routing and live drives.
  VirtualDevices& Virtual() { return *virtual_devices_; }
  // Serves TLS client hellos on the port from now on, with the given
  // identity (HTTP over TLS, as the plain port); until then they are
  // refused. Once only: later calls answer the first one's result.
  base::Status EnableTls(std::string_view cert_pem, std::string_view key_pem);
  // Web proxy names (webproxy.h): addresses of targets through another
  // device ("p0"), through a LAN reverse ("r0") and of the router's setup
  // page ("p1" here, "r1" through device_id with a reverse).
  base::Result<std::string> GetReverseSetupUrl(std::string_view server_device_id, std::string_view session_id,
                                               std::string_view target_url, const LanReverse& reverse);
  base::Result<std::string> GetVostrelSetupUrl(std::string_view session_id, std::string_view target_url,
                                               std::string_view device_id, const std::optional<LanReverse>& reverse);
  base::Result<std::string> ChangeProxyUrl(std::string_view current, std::string_view new_url);
  // Whether a request of the local port goes to ServeHttpProxy.
  bool NeedProxy(const httpserver::Request& r);
  base::Result<ParsedProxyHost> parseWebProxyUrl(std::string_view text) { return web_proxy_->Parse(text); }
  base::Result<std::pair<webProxyItem, std::string>> getProxyInfo(std::string_view key) {
    return web_proxy_->getProxyInfo(key);
  }
  // Serves a request to a web proxy name (httpproxy.h).
  void ServeHttpProxy(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The web SSH terminal's way to an SSH server: a "tcp" connection to
  // host:port through device_id (DialProxy, device type 0, no deadline).
  base::Result<base::ConnPtr> NewWebSSHConn(std::string_view user_token, std::string_view device_id,
                                            std::string_view host, int port);

  // Fetches the port's certificate from the cloud and enables TLS with it.
  base::Status SetupTls();
  bool TlsEnabled() const { return tls_on_.load(); }
  // Cloud calls over TlsRequest. RequestDeviceUsers asks the cloud to send
  // this device's users again; nothing is sent while the business number
  // (of the live session, else the key cache) is not above 0.
  base::Status RequestDeviceUsers();
  // Resolves a download link; uuid is the app user's (client) or empty.
  base::Result<sdkbase::message::UrlParserResp> RemoteUrlParser(std::string_view url, std::string_view uuid);
  // Sends a code by SMS (code_via empty or "sms") or as code_via says;
  // answers the reply's reference code.
  base::Result<std::string> SendSMSCode(std::string_view action, std::string_view ref_code,
                                        std::string_view code_via);

 private:
  friend base::Result<std::unique_ptr<AppBase>> NewAppBase(AppBaseOptions opts);
  explicit AppBase(AppBaseOptions opts);
  base::Status Build();
  // The LAN services (lanwiring.cc).
  void BuildLan();
  void BuildSamba();
  void CloseSamba();
  // The sync engines: set up once the routes and listeners stand, stopped
  // once the servers are closed, and the first cluster load of each served
  // cloud session.
  void zidovInit();
  void zidovStop();
  void zidovReload();
  std::vector<std::string> LocalIps();
  // The port of the local API address.
  std::string ApiPort();
  // The user of a valid session, else empty.
  std::string SessionUser(std::string_view session_id);
  base::Result<std::string> registerWebProxy(std::string_view kind, std::string_view server_device_id,
                                             std::string_view session_id, std::string_view target_url,
                                             const LanReverse* reverse);

  AppBaseOptions opts_;
  api::AppFeature feature_;
  base::Clock& clock_;
  httpclient::Client http_client_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
  std::atomic<bool> closing_{false};
  std::mutex ui_mu_;
  std::unique_ptr<UINotifier> ui_notifier_;  // made on first use; guarded by ui_mu_
  std::atomic<bool> anonymous_{false};
  std::atomic<bool> wifi_{false};
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;

  // The instance's reader-writer lock (the port-mapping table, the tunnel
  // client, the web proxy entries).
  sync::RWMutex mu_;
  std::unique_ptr<appWebProxy> web_proxy_;

  // Built in this order by NewAppBase, closed in the reverse.
  base::ListenerPtr listener_;  // handed to the port once it is built
  std::string lang_;
  httpserver::Router http_router_;
  msgrouter::MsgRouter msg_router_;
  msgrouter::MuxRouter peer_router_;
  msgrouter::MuxRouter system_router_;
  msgrouter::MuxRouter p2p_router_;
  std::unique_ptr<events::Logger> bus_;
  std::thread bus_task_;
  std::unique_ptr<utils::NatMapping> nat_mapping_;
  std::shared_ptr<websock_bus::WebsocketBus> websock_;
  std::unique_ptr<LanServices> lan_;
  std::unique_ptr<SambaOwner> samba_owner_;
  std::unique_ptr<SambaService> samba_;
  std::unique_ptr<CloudLink> link_;
  std::shared_ptr<api::DeviceService> device_service_;
  std::unique_ptr<api::UserService> user_service_;
  std::shared_ptr<api::Transport> transport_;
  // The basic settings' store and the download folder kept in it.
  std::unique_ptr<auto_close_db::KVDB> settings_kv_;
  std::unique_ptr<DownloadDirSetting> download_dir_;
  // The device lists of the WebDAV views and the WebDAV service over them.
  std::unique_ptr<DeviceListCaches> device_caches_;
  std::unique_ptr<WebDavMount> webdav_;
  // The web SSH terminal; its way to the servers is NewWebSSHConn.
  std::unique_ptr<mttyd::Connector> ssh_connector_;
  std::unique_ptr<mttyd::MttydServer> mttyd_;
  // The CGI plugins of the plugin folder.
  std::unique_ptr<Plugins> plugins_;
  // Device routing and the live drives; its store is settings_kv_.
  std::unique_ptr<VirtualDevices> virtual_devices_;
  sdkbase::message::TaskHistoryRing task_ring_;
  // Reset by Close after the manager stopped; guarded by rsync_mu_.
  std::shared_ptr<easyrsync::RsyncTaskManager> rsync_;
  std::unique_ptr<PeerStreamServer> peer_streams_;
  std::unique_ptr<SharedPort> port_;
  std::unique_ptr<zidovService> zidov_;

  void ServeTls(base::ConnPtr raw);
  // The job-closed callback of the task manager: into the ring.
  void onJobClosed(const sdkbase::message::RsyncJobInfo& info);
  // The absolute folders of a user's roots that the caller may reach
  // (device::MayReachRoot); empty for an unknown user.
  std::vector<std::string> UserRoots(const base::ContextPtr& ctx, const std::string& user_token);

  std::mutex rsync_mu_;
  // Built once by Build before the task manager; closed by Close.
  std::shared_ptr<r2RelayFactory> relay_;
  std::unique_ptr<r2RelayDownloader> relay_downloader_;
  void setupRelayFactory();

  // Transfers over devices (rsyncapp.cc): the push road, the file-system
  // road and the file push with its tries on network failures.
  static constexpr int kPushAttempts = 3;
  static constexpr base::Duration kPushRetryWait = std::chrono::seconds(5);
  base::Result<std::optional<sdkbase::models::FileJobKey>> rsyncAny(
      const base::ContextPtr& ctx, const std::string& source, const std::string& to_device,
      const std::string& to_root, const std::string& to_rel, const std::string& sub_action,
      const std::string& user_token, const sdkbase::message::UserDevice& target, bool wait);
  base::Result<std::optional<sdkbase::models::FileJobKey>> rsyncAnyOverVirtualDevice(
      const base::ContextPtr& ctx, const api::UserVirtualDevicePtr& from, const api::UserVirtualDevicePtr& to,
      const std::string& source, const std::string& to_device, const std::string& to_root,
      const std::string& to_rel, bool wait, const std::string& sub_action);
  base::Status pushFileWithRetry(const std::string& source, const std::string& dest, const std::string& sub_action,
                                 const easyrsync::JobInfo& ji);

  std::mutex tls_mu_;
  std::atomic<bool> tls_on_{false};
  std::set<base::ConnPtr> tls_conns_;  // in their handshake; guarded by tls_mu_
  httpserver::ConnOptions port_conn_opts_;

  std::string tunnel_base_;      // guarded by mu_
  api::TunnelApiPtr tunnel_;     // guarded by mu_
  base::TaskGroup tasks_;        // network changes, session hooks
};

// Builds an instance (see AppBase); on failure whatever was built is closed.
base::Result<std::unique_ptr<AppBase>> NewAppBase(AppBaseOptions opts);

}  // namespace quillora::app
