/*
 * Builds one application instance, joins its parts together and takes them down again. NewAppBase
 * runs the constructor and then Build, which creates the cloud link, the services and the
 * transport, registers the routes, and opens the shared port last. Outside that, the methods
 * largely pass a call on to the part that owns the work, and give an error or an empty value when
 * that part is absent. Background work runs on tasks_ and checks die_, which Close sets before it
 * stops the parts in an order that lets each task end.
 */
#include "app/appbase.h"
#include "app/remotefs.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "app/api/path.h"
#include "app/coreroutes.h"
#include "app/devicecache.h"
#include "app/fileroutes.h"
#include "app/httpproxy.h"
#include "app/lanservices.h"
#include "app/plugins.h"
#include "app/log.h"
#include "app/proxy.h"
#include "app/sharedlisten.h"
#include "app/filedownload.h"
#include "app/relayfactory.h"
#include "app/relaydownloader.h"
#include "app/routersetup.h"
#include "app/tunnelcalls.h"
#include "app/verifysession.h"
#include "app/virtualroutes.h"
#include "app/photosync.h"
#include "app/webdavmount.h"
#include "app/zidovclusters.h"
#include "app/zidovroutes.h"
#include "app/zidovservice.h"
#include "conn/pack.h"
#include "lib/base/budget.h"
#include "mttyd/mttyd.h"
#include "lib/base/budgetsettings.h"
#include "device/mirror.h"
#include "easyrsync/file_transfer.h"
#include "easyrsync/peer.h"
#include "peer/config.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/target.h"
#include "sdkbase/message/transport.qpb.h"
#include "utils/addr.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

namespace {

// Returned as std::unexpected, so the one helper converts to a Status and to a Result of whatever
// value type the calling method has.
std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

// The product word the data folder is named after.
constexpr std::string_view kProductWord = "Quillora";

// A proxy target on this device is dialled within this long.
constexpr base::Duration kDirectDialTimeout = 10s;

}  // namespace

// Built once, on the first call, and shared by reference afterwards: the product word in lower
// case between a dot and a suffix, so "Quillora" gives ".quillora_data". The cast to unsigned char
// is needed because tolower is undefined for negative char values.
const std::string& DataFolderName() {
  static const std::string name = [] {
    std::string s = ".";
    for (char c : kProductWord) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s + "_data";
  }();
  return name;
}

// Overwrites these fields whatever the caller put in them and leaves the rest as given. The
// constructor calls it, so drive creators have to be registered before the instance is made for
// this call to see them.
api::AppFeature CompleteAppFeature(api::AppFeature f) {
  // A drive kind is offered when its creator is registered.
  f.SMBSupported = FindVirtualCreator("SMB") != nullptr;
  f.SFTPSupported = FindVirtualCreator("SFTP") != nullptr;
  f.WebDavSupported = FindVirtualCreator("WEBDAV") != nullptr;
  f.S3CIncrement = FindVirtualCreator("S3") != nullptr;
  f.RelaySupported = true;
  f.MemoryTotal = -1;
  return f;
}

// True when some network interface is both wireless and up. With wlan0 holding a "wireless" entry
// and an operstate of "up" it is true; an eth0 without that entry is skipped whatever its state. A
// folder that cannot be opened yields no entries, hence false.
bool OnWifi(const std::string& sys_class_net) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sys_class_net, ec)) {
    std::error_code ec2;
    if (!std::filesystem::exists(e.path() / "wireless", ec2)) continue;
    std::ifstream f(e.path() / "operstate");
    std::string state;
    // The stream extraction drops the trailing newline of the file and fails when the file could
    // not be opened, so an unreadable state counts as not up.
    if (f >> state && state == "up") return true;
  }
  return false;
}

// --- construction

AppBase::AppBase(AppBaseOptions opts)
    : opts_(std::move(opts)),
      feature_(CompleteAppFeature(opts_.feature)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      http_client_(httpclient::Options{30s}),
      ctx_(base::WithCancel(base::Background())),
      web_proxy_(std::make_unique<appWebProxy>(mu_, opts_.device_domain)) {}

// Construction is split in two so that a failure can be returned as an error. A failed Build
// leaves some members null, which is why Close tests each part before using it; the destructor's
// own Close then returns at once because closing_ is already set.
base::Result<std::unique_ptr<AppBase>> NewAppBase(AppBaseOptions opts) {
  std::unique_ptr<AppBase> a(new AppBase(std::move(opts)));
  if (auto s = a->Build(); !s) {
    (void)a->Close();
    return base::Fail(s.error());
  }
  return a;
}

// The order of the steps matters: parts are passed to later ones by reference or pointer, and
// routes must be registered before the port is made at the end. The errors returned come from
// listening alone; a missing settings store or folder sync leaves the instance running without it.
base::Status AppBase::Build() {
  // The listener, unless one is given: the role's port, or an ephemeral
  // port of the same host when that one is taken.
  if (opts_.listener) {
    listener_ = std::move(opts_.listener);
  } else {
    std::string addr = opts_.listen;
    // An empty host before the colon listens on every interface; a given address is used as it
    // stands.
    if (addr.empty()) {
      int port = opts_.device_type == api::DeviceType::DeviceTypeShare ? kStoragePort : kClientPort;
      addr = ":" + std::to_string(port);
    }
    auto l = ListenSharedPort(addr);
    if (!l) {
      auto hp = base::SplitHostPort(addr);
      if (!hp) return base::Fail(l.error());
      Log().Warnln("listen failed, addr=", addr, "err=", l.error().Text(), "; taking an ephemeral port");
      // Port 0 asks the system for a free port. The real number is known only from the bound
      // listener, so ApiAddr reads it from port_ and not from the options.
      l = ListenSharedPort(base::JoinHostPort(hp->first, "0"));
      if (!l) return base::Fail(l.error());
    }
    listener_ = std::move(*l);
  }
  // The display language.
  lang_ = opts_.channel.DeviceLocale.empty() ? "zh_CN" : opts_.channel.DeviceLocale;
  // The routers are members. The event bus and its dispatcher.
  bus_ = std::make_unique<events::Logger>(clock_);
  // The dispatcher has its own thread, not a task of tasks_, since Close waits for the tasks first
  // and stops the bus after them.
  bus_task_ = std::thread([this] { bus_->Serve(); });
  // The port-mapping holder.
  if (opts_.nat) {
    nat_mapping_ = std::make_unique<utils::NatMapping>(mu_, opts_.device_id, *opts_.nat);
  } else {
    nat_mapping_ = utils::NewNatMapping(mu_, opts_.device_id);
  }
  // The websocket bus (the web terminal comes with its own work).
  websock_ = websock_bus::NewWebsocketBus(*this, http_router_, "/api/websockbus",
                                          websock_bus::BusOptions{.clock = opts_.clock});
  // The core's own routes, the proxy route of peer streams and the mirror
  // answers, all registered before the port serves anything.
  virtual_devices_ = std::make_unique<VirtualDevices>(*this, nullptr);
  // The hook looks up virtual_devices_ when a device is deleted, not when the route is registered.
  RegisterCoreRoutes(*this, http_router_,
                     {.virtual_device_delete = [this](std::string_view user_uuid, const msg::UserDevice& d) {
                       virtual_devices_->VirtualDeviceDelete(user_uuid, d.DeviceId);
                     }});
  // This dereferences virtual_devices_ straight away, so the object has to exist by now although
  // the settings store is not open yet; SetKV hands the store over further down.
  RegisterFileRoutes(*this, http_router_, VirtualFileRouteHooks(*virtual_devices_));
  BuildLan();
  // With the proxy route of peer streams, which knows the SMB ports.
  BuildSamba();
  device::RegisterMirrorPathRoute(p2p_router_, *this);
  // The lazy creator of the control session.
  CloudLinkOptions lo = opts_.link;
  // The instance's own server option wins over the one in the link options. The three fields after
  // it work the other way round: they are filled in only where the link options left them empty.
  if (!opts_.server.empty()) lo.server = opts_.server;
  if (!lo.http) lo.http = &http_client_;
  if (lo.channel.empty()) lo.channel = msg::EncodeProductChannel(opts_.channel);
  if (!lo.clock) lo.clock = opts_.clock;
  // Runs for each session the link reports. The work goes to tasks, so the link is not held up by
  // a certificate fetch or a reload, and the captured p keeps the session object alive until its
  // tasks are done.
  lo.on_session = [this, hook = opts_.on_session](const api::ServerPeerPtr& p) {
    if (die_->Closed()) return;
    // The port's certificate comes from the cloud once a session is up.
    if (!tls_on_.load()) {
      // A failure is only logged. tls_on_ then stays false, so the next session starts another
      // attempt.
      tasks_.Go([this] {
        if (auto s = SetupTls(); !s) Log().Warnln("tls setup failed, err=", s.error().Text());
      });
    }
    if (hook) tasks_.Go([hook, p] { hook(p); });
    tasks_.Go([this, p] {
      // A storage's clusters name folders below its users' roots: the
      // session's users are set up first (the link's own device update
      // does the same on another task; whichever comes second finds the
      // instance built), else a load that ran first would find no root and
      // drop the folders from the engine.
      if (opts_.device_type == api::DeviceType::DeviceTypeShare && device_service_) {
        // The result is ignored per user: one failed setup neither stops the others nor the reload
        // below.
        for (const auto& u : p->GetDeviceUsers()) (void)device_service_->DeviceUserSetup(u, nullptr);
      }
      zidovReload();
    });
  };
  // The link gets this instance by reference, and the services made after it reach the cloud
  // through the instance's forwarding methods.
  link_ = std::make_unique<CloudLink>(*this, std::move(lo));
  // The device service (its database and mirror client), the user service
  // and the peer transport.
  device_service_ =
      opts_.new_device_service ? opts_.new_device_service(*this) : device::NewService(*this, opts_.device);
  user_service_ = user::NewService(*this, opts_.user);
  // A factory in the options replaces the built-in transport, as new_device_service does for the
  // device service above.
  transport_ = opts_.new_transport ? opts_.new_transport(*this) : transport::NewTransport(*this, opts_.transport);
  // The download folder, kept in the basic settings of the device
  // service's store (without a store: the start-up value alone).
  if (device_service_) {
    // If the store cannot be opened, settings_kv_ stays null, and the later users of
    // settings_kv_.get() are handed a null pointer and must cope with it.
    if (auto kv = device_service_->CreateKVDB()) {
      settings_kv_ = std::move(*kv);
    } else {
      Log().Warnln("basic settings store not available, err=", kv.error().Text());
    }
  }
  // Completes the object made before the store existed. The drive routes are registered only after
  // this.
  virtual_devices_->SetKV(settings_kv_.get());
  // The drive routes, their LAN lists over the instance's scanner.
  RegisterVirtualRoutes(*this, http_router_, *virtual_devices_, lan_ ? &lan_->DriveScanner() : nullptr);
  download_dir_ = std::make_unique<DownloadDirSetting>(opts_.device_id, settings_kv_.get(), opts_.download_dir);
  RegisterDownloadDirRoute(*this, http_router_, *download_dir_);
  // The WebDAV service: its password beside the download folder, the
  // views over the device lists, and the routes.
  device_caches_ = std::make_unique<DeviceListCaches>(clock_);
  // Takes references to device_caches_ and clock_, so the caches are created first.
  webdav_ = std::make_unique<WebDavMount>(*this, settings_kv_.get(), *device_caches_, WebDavMountOptions{.clock = &clock_});
  webdav_->setupRemoteWebDav();
  webdav_->Register(http_router_);
  // The web terminal (the web proxy hands it "/api/terminal"); host keys
  // are remembered in the instance's cache folder.
  {
    // A small adapter that lets the terminal server open its connections through NewWebSSHConn
    // without knowing AppBase. The plain pointer back is enough because the instance itself owns
    // the adapter through ssh_connector_.
    struct connector final : mttyd::Connector {
      AppBase* a;
      explicit connector(AppBase* app) : a(app) {}
      base::Result<base::ConnPtr> NewWebSSHConn(std::string_view user_token, std::string_view device_id,
                                                std::string_view host, int port) override {
        return a->NewWebSSHConn(user_token, device_id, host, port);
      }
    };
    ssh_connector_ = std::make_unique<connector>(this);
    mttyd::MttydOptions mo;
    // Without a cache folder the option keeps its default and no file path is set.
    if (!opts_.cache_dir.empty()) mo.host_keys_file = opts_.cache_dir + "/webssh_known_hosts";
    mttyd_ = std::make_unique<mttyd::MttydServer>(*ssh_connector_, mo);
  }
  // The CGI plugins, behind the session check.
  plugins_ = std::make_unique<Plugins>(opts_.static_info.PluginDir, opts_.plugin_timeout);
  plugins_->Register(*this, http_router_);
  // The task ring is a member. The transfer task manager over the peer
  // transport (no relay factory yet), started with the instance, and the
  // route that serves the transfer streams peers open to this device.
  setupRelayFactory();
  {
    // download_big_file stays unset unless setupRelayFactory, called just before, left a
    // relay_downloader_. That is why the relay has to be set up ahead of this registration.
    FileDownloadHooks hooks;
    if (relay_downloader_) {
      hooks.download_big_file = [this](httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view session,
                                       std::string_view user_token, std::string_view device_id,
                                       std::string_view path, int64_t, int64_t) {
        return downloadBigFile(w, r, session, user_token, device_id, path);
      };
    }
    RegisterFileDownloadRoute(*this, http_router_, std::move(hooks));
    // The routes get a function and not the pointer, so they ask for the downloader at each use
    // and must handle null.
    RegisterRelayDownloadRoutes(*this, http_router_, [this] { return relay_downloader_.get(); });
  }
  // Of the two callbacks the first ignores its job record, and the second sends each closed job to
  // onJobClosed, which files it in the task ring. relay_ is passed by value here, so it must
  // already be set.
  rsync_ = easyrsync::NewRsyncTaskManager(
      std::make_shared<easyrsync::rsyncTransport>(*this, relay_), [](const msg::RsyncJobInfo&) {},
      [this](const msg::RsyncJobInfo& info) { onJobClosed(info); }, clock_);
  // The manager runs under the instance's context, which Close cancels through ctx_.second().
  rsync_->Start(ctx_.first);
  easyrsync::RegisterFileServer();
  p2p_router_.Handle("POST", easyrsync::kRsyncRequestPath,
                     [this](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& c,
                            const msgrouter::Params&) -> base::Status {
                       // Takes its own shared reference, so the manager stays alive for the whole
                       // request even if Close takes the member away meanwhile. Once Close has
                       // done so the result is null and the request is refused.
                       auto mgr = RsyncManager();
                       if (!mgr) {
                         (void)c->Close();
                         return base::Fail(base::ErrClosed());
                       }
                       // The roots are looked up through a callback with this request's ctx, so
                       // the folders offered depend on who asks as well as on the user named.
                       auto st = easyrsync::ServeRsyncRequest(
                           ctx, m, c, mgr.get(), [this, ctx](const std::string& user) { return UserRoots(ctx, user); });
                       (void)c->Close();
                       return st;
                     });
  // Folder sync, and its peer and cloud routes, before the port serves.
  zidovInit();
  // The routes are registered even when folder sync is off; the getter then returns null, and the
  // handlers have to check for it.
  RegisterZidovRoutes(p2p_router_, peer_router_,
                      [this]() -> ZidovClusters* { return zidov_ ? zidov_->Clusters() : nullptr; });
  RegisterZidovHttpRoutes(*this, http_router_, [this] { return zidov_.get(); });
  RegisterPhotoSyncRoutes(*this, http_router_);
  // The listeners of the shared port: the local port, and the server of
  // the HTTP requests and messages arriving on peer streams.
  peer_streams_ = std::make_unique<PeerStreamServer>(p2p_router_, http_router_.AsHandler());
  // These options are filled completely before SharedPort is built from them at the end of Build.
  SharedPortOptions po;
  // Requests to web proxy names are served before any route.
  po.http = [this, routes = http_router_.AsHandler()](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // A proxied host may use any path, including one that matches a route here, so the host is
    // tested before the routes see the request.
    if (NeedProxy(r)) return ServeHttpProxy(w, r);
    routes(w, r);
  };
  po.conn_opts.parent = ctx_.first;
  // The origin is worked out from the remote address; IsAccessFromLocal later reads the origin
  // stored in the context.
  po.conn_opts.origin = [this](const base::Conn& c) { return ListenerOrigin(c.RemoteAddr().address); };
  // A separate copy for the TLS connections that EnableTls serves. The public-access flag and the
  // TLS mark set below go into this copy alone, so plain connections on the same port do not carry
  // them.
  port_conn_opts_ = po.conn_opts;
  port_conn_opts_.public_access = true;
  port_conn_opts_.values.Set(std::string(kRequestOverTls), true);
  po.msg_router = &msg_router_;
  // A function and not a value, because the key may still be unknown while Build runs; it is asked
  // for when a connection needs it.
  po.server_key = [this] { return GetServerKey(); };
  po.ctx = ctx_.first;
  // Ownership of the listener moves into the port. Close therefore has a listener_ of its own to
  // close only when Build did not get this far.
  port_ = std::make_unique<SharedPort>(std::move(listener_), std::move(po));
  // The first reading; OnNetworkChange renews it.
  wifi_.store(OnWifi(opts_.sys_class_net));
  return base::Ok();
}

// Folder sync is left out when it is disabled, when there is no path resolver, or when the
// resolver has no root for it. zidov_ stays null in these cases, and the methods that use it check
// for that.
void AppBase::zidovInit() {
  if (!opts_.zidov.enabled || !opts_.path_resolver) return;
  const std::string root = opts_.path_resolver->BisyncRoot();
  if (root.empty()) return;
  auto z = zidovService::New(*this, root, clock_, opts_.zidov);
  if (!z) return;  // no folder sync on this instance; logged
  zidov_ = std::move(*z);
}

// Stops the engines but keeps the object, so a route or getter that still asks for zidov_ gets a
// valid pointer until the instance is destroyed.
void AppBase::zidovStop() {
  if (zidov_) zidov_->Stop();
}

// Called after each new session. The flag is true only for the storage role, whose folders lie
// below the users' roots.
void AppBase::zidovReload() {
  if (!zidov_ || die_->Closed()) return;
  zidov_->ReloadFirst(opts_.device_type == api::DeviceType::DeviceTypeShare);
}

// Empty text, here and in the next method, stands for an instance without folder sync.
std::string AppBase::TalvorineID() { return zidov_ ? zidov_->TalvorineID() : ""; }
std::string AppBase::TalvorineBackupID() { return zidov_ ? zidov_->TalvorineBackupID() : ""; }

AppBase::~AppBase() { (void)Close(); }

// Takes the parts down so that nothing new arrives first, then whatever holds connections, and
// last the tasks and the event bus that the other parts use. It also works on a half-built
// instance.
base::Status AppBase::Close() {
  // Only the first caller does the work. A second or simultaneous call returns success at once
  // without waiting for the first to finish.
  if (closing_.exchange(true)) return base::Ok();
  // Set before any part is touched: TunnelApi, EnableTls, OnMapping, the network reset and the
  // session callback all test it and stop starting work.
  die_->Close();
  std::unique_ptr<UINotifier> notifier;
  {
    // The notifier is moved out under the lock and closed after it is released, so its Close never
    // runs while ui_mu_ is held.
    std::lock_guard g(ui_mu_);
    notifier = std::move(ui_notifier_);
  }
  if (notifier) notifier->Close();
  // Cancels the context that the transfer manager and the port's connections were started with.
  ctx_.second();
  // The control session first: nothing new arrives from the cloud.
  if (link_) link_->Close();
  // Then in the reverse order of construction.
  if (port_) port_->Close();
  {
    // These are the connections still in their TLS handshake. Closing them ends the handshakes,
    // which tasks_.Wait below would otherwise have to sit out.
    std::lock_guard lk(tls_mu_);
    for (const auto& c : tls_conns_) (void)c->Close();
  }
  if (peer_streams_) peer_streams_->Close();
  // The engines, whose peer links run over the transport.
  zidovStop();
  // The manager's jobs end with its life; its tasks are joined once the
  // transport no longer holds a job's stream open.
  std::shared_ptr<easyrsync::RsyncTaskManager> rsync;
  {
    // Emptying the member under the lock makes RsyncManager return null from here on, while the
    // local pointer keeps the manager alive through the steps that follow.
    std::lock_guard lk(rsync_mu_);
    rsync = std::move(rsync_);
  }
  if (rsync) (void)rsync->Stop();
  if (transport_) (void)transport_->Close();
  // Drops this method's reference. A request that fetched its own from RsyncManager can keep the
  // manager alive a little longer.
  rsync.reset();
  if (relay_downloader_) (void)relay_downloader_->Close();
  if (relay_) (void)relay_->Close();
  if (virtual_devices_) virtual_devices_->Close();
  if (user_service_) (void)user_service_->Close();
  if (device_service_) (void)device_service_->Close();
  if (websock_) (void)websock_->Close();
  if (lan_) lan_->Close();
  CloseSamba();
  if (nat_mapping_) nat_mapping_->Stop();
  if (listener_) (void)listener_->Close();
  // Waits only after the ports, links and services are closed, because loops such as the TLS
  // accept loop end when their listener does. The tasks capture this, so they must be over before
  // the members are destroyed.
  tasks_.Wait();
  // The bus goes last, so events from the parts and tasks that are ending still find its
  // dispatcher running.
  if (bus_) bus_->Stop();
  // Not joinable when Build failed before starting the thread. Otherwise the join is required,
  // since destroying a joinable std::thread terminates the program.
  if (bus_task_.joinable()) bus_task_.join();
  return base::Ok();
}

// --- addresses and the network

base::Addr AppBase::PortAddr() const { return port_ ? port_->Addr() : base::Addr{}; }

std::string AppBase::ApiAddr() {
  if (!port_) return opts_.listen;
  auto hp = base::SplitHostPort(port_->Addr().String());
  if (!hp) return port_->Addr().String();
  if (hp->first.empty() || hp->first == "0.0.0.0" || hp->first == "::") return ":" + hp->second;
  return base::JoinHostPort(hp->first, hp->second);
}

// A supplied function replaces the probing entirely. Otherwise the list has at most one IPv4 and
// one IPv6 address, and is empty when neither probe succeeds.
std::vector<std::string> AppBase::LocalIps() {
  if (opts_.local_ips) return opts_.local_ips();
  std::vector<std::string> ips;
  if (auto ip = utils::GetOutboundIP()) ips.push_back(*ip);
  if (auto ip = utils::GetOutboudIPV6()) ips.push_back(*ip);
  return ips;
}

base::Origin AppBase::ListenerOrigin(std::string_view remote_addr) {
  // A peer's address is mostly none of this computer's, and then it is
  // none of the outbound ones either: those two probes are made only for
  // an address that may be ours.
  if (!opts_.local_ips) {
    // Text that cannot be split into host and port is tested whole.
    std::string host(remote_addr);
    if (auto hp = base::SplitHostPort(remote_addr)) host = hp->first;
    if (!MaybeOwnAddress(host)) return app::ListenerOrigin(remote_addr, {});
  }
  return app::ListenerOrigin(remote_addr, LocalIps());
}

bool AppBase::IsAccessFromLocal(const base::ContextPtr& ctx) { return base::OriginOf(ctx).Local(); }

// The cheap updates run on the caller; the discovery and the transport reset go to a task.
void AppBase::OnNetworkChange() {
  if (die_->Closed()) return;
  wifi_.store(OnWifi(opts_.sys_class_net));
  if (device_service_) device_service_->RefreshNetInfo();
  // Read here and not inside the task, so that a link made between the change and the start of the
  // task is newer than t and does not count as stale.
  base::TimePoint t = clock_.Now();
  tasks_.Go([this, t] { NetworkReset(t); });
}

// die_ is tested again because Close may have begun while the task was waiting. A failed discovery
// is only logged, as the links must be reset either way.
void AppBase::NetworkReset(base::TimePoint t) {
  if (die_->Closed()) return;
  if (device_service_) {
    if (auto s = device_service_->NetworkDiscovery(); !s) {
      Log().Debugln("network discovery, err=", s.error().Text());
    }
  }
  if (transport_) transport_->NetworkReset(t);
  if (relay_) relay_->check();
}

// The probe interval fits five times into the probe timeout (1 s / 200 ms), and the decision time
// is half of the peer deadline. The cloud settings are read on each call, so a later
// SetCloudSettings shows in the next configuration but not in those already handed out.
std::shared_ptr<peer::Config> AppBase::PeerConfig() {
  auto c = std::make_shared<peer::Config>();
  api::CloudSettings s = api::GetCloudSettings();
  c->ProbeTimeout = 1s;
  c->ProbeInterval = 200ms;
  c->DecisionTime = 3s;
  c->PeerDeadline = 6s;
  c->Verbose = false;
  c->StunServer = base::JoinHostPort(s.stun_host, std::to_string(s.stun_port));
  return c;
}

// When there is no mapping holder or the instance is closing, the request is dropped and the
// callback is not called.
void AppBase::OnMapping(std::string_view protocol, const nat::IP& ip, int port, api::MappingCallback callback) {
  if (!nat_mapping_ || die_->Closed()) return;
  nat_mapping_->OnMapping(std::string(protocol), ip, port, std::move(callback));
}

base::Status AppBase::GetLocalNetInfo(msg::NetInfo& info) {
  if (!device_service_) return NotSupported();
  return device_service_->GetLocalNetInfo(info);
}

base::Status AppBase::CheckLanLoop(std::string_view host) {
  // No loop check installed: every host may be dialled.
  return opts_.lan_loop_check ? opts_.lan_loop_check(host) : base::Ok();
}

// --- the port's TLS branch

base::Status AppBase::EnableTls(std::string_view cert_pem, std::string_view key_pem) {
  // Everything that depends on the certificate is done before the port is changed, so a bad
  // certificate or key returns an error with the port still plain and tls_on_ false.
  if (!port_ || die_->Closed()) return base::Fail(base::ErrClosed());
  auto cert = tlsconn::LoadX509KeyPair(cert_pem, key_pem);
  if (!cert) return base::Fail(base::Wrap("port certificate", cert.error()));
  tlsconn::Config cfg;
  cfg.certificate = *cert;
  // A handshake is the header of a TLS connection: it has the header
  // deadline of the budget record.
  cfg.handshake_timeout = base::Budgets().read_header_timeout;
  auto ctx = tlsconn::NewServerContext(cfg);
  if (!ctx) return base::Fail(ctx.error());
  // The flag is tested again under the lock, since two sessions can fetch a certificate at the
  // same time. The first one turns the branch on; the second returns success and its certificate
  // is not used.
  std::lock_guard lk(tls_mu_);
  if (tls_on_.load()) return base::Ok();
  std::shared_ptr<conn::MuxListener> l = port_->EnableTls();
  tls_on_.store(true);
  // The port's TLS connections, each on a task from its handshake to its
  // last request: at most a listener's budget at once (drawn on the
  // process's too); one past it is closed unanswered.
  auto budget = std::make_shared<base::TaskBudget>(base::Budgets().listener_conns, base::ProcessTaskBudget());
  // One task accepts for the whole life of the branch and ends when Accept fails. The budget is
  // captured as a shared pointer because it has to outlive this method.
  tasks_.Go([this, l, tctx = *ctx, budget] {
    while (true) {
      auto c = l->Accept();
      if (!c) return;
      base::ConnPtr raw = *c;
      {
        // Close sets die_ before it takes this lock. A connection is therefore either in
        // tls_conns_ when Close walks the set, or it finds die_ closed here and is closed on the
        // spot; none slips between the two.
        std::lock_guard lk(tls_mu_);
        if (die_->Closed()) {
          (void)raw->Close();
          return;
        }
        tls_conns_.insert(raw);
      }
      // The handshake runs on its own task, so a slow client does not hold up the accept loop.
      // TryGo gives false when the budget is used up, and then the lambda does not run.
      bool started = base::TryGo(tasks_, budget, [this, raw, tctx] {
        tlsconn::ConnPtr tls = tlsconn::Server(raw, tctx);
        auto hs = tls->Handshake();
        {
          // The set covers the handshake only, so the connection leaves it whether the handshake
          // worked or not, before the HTTP server takes over.
          std::lock_guard lk(tls_mu_);
          tls_conns_.erase(raw);
        }
        if (!hs) {
          Log().Debugln("tls handshake, err=", hs.error().Text());
          (void)tls->Close();
          return;
        }
        (void)port_->HttpServer().ServeConn(tls, port_conn_opts_);
      });
      // The task that would have removed and closed the connection never started, so the loop does
      // both itself.
      if (!started) {
        {
          std::lock_guard lk(tls_mu_);
          tls_conns_.erase(raw);
        }
        (void)raw->Close();
      }
    }
  });
  return base::Ok();
}

base::Status AppBase::SetupTls() {
  // A cheap early exit that saves the fetch; the deciding test is the one under the lock in
  // EnableTls.
  if (tls_on_.load()) return base::Ok();
  // FetchCertificate is called on the concrete client type. No client at all and a client of
  // another type from opts_.new_tunnel both give a null pointer, and so the same "not ready"
  // error.
  auto t = std::dynamic_pointer_cast<AppTunnelClient>(TunnelApi());
  if (!t) return base::Fail(api::ErrNetworkNotReady());
  auto c = t->FetchCertificate(opts_.device_id);
  if (!c) return base::Fail(c.error());
  return EnableTls(c->cert, c->key);
}

// --- users and keys

std::string AppBase::GetAdminUserToken() {
  // The resolver's answer comes first; the device service's owner is asked only when that is
  // empty. The result can still be empty.
  std::string token = opts_.path_resolver ? opts_.path_resolver->GetAdminUserToken() : std::string();
  if (token.empty() && device_service_) token = device_service_->GetOwnerUserToken();
  return token;
}

// The stored setting comes first, then the start-up option, then a folder named after the device:
// for a device id "d1" that is "/d1/cache/download". The last two matter only while download_dir_
// does not exist.
std::string AppBase::GetDownloadDir() {
  if (download_dir_) return download_dir_->Get();
  if (!opts_.download_dir.empty()) return opts_.download_dir;
  return "/" + opts_.device_id + "/cache/download";
}

bool AppBase::VerifySession(httpserver::ResponseWriter&, httpserver::Request& r, const httpserver::Params&) {
  // The app:: qualifier is needed: inside the class the plain name means this member, which hides
  // the free function.
  return app::VerifySession(user_service_.get(), r);
}

// --- the cloud link

std::string AppBase::PeerAddr() { return link_ ? link_->PeerAddr() : std::string(); }

base::Result<base::ConnPtr> AppBase::DialPeer() {
  if (!link_) return base::Fail(api::ErrNetworkNotReady());
  return link_->DialPeer();
}

base::Result<api::ServerPeerPtr> AppBase::GetServerPeer(int timeout_seconds) {
  // A missing link reads as a dead instance here and in ResetServerPeer, whereas DialPeer and
  // TlsRequest report the network as not ready. Callers can tell these errors apart.
  if (!link_) return base::Fail(utils::ErrDie());
  return link_->GetServerPeer(timeout_seconds);
}

base::Status AppBase::ResetServerPeer() {
  if (!link_) return base::Fail(utils::ErrDie());
  return link_->ResetServerPeer();
}

std::string AppBase::GetServerKey() { return link_ ? link_->GetServerKey() : std::string(); }

std::shared_ptr<api::ServerPeerCache> AppBase::ServerPeerCache() {
  return link_ ? link_->ServerPeerCache() : nullptr;
}

base::Result<api::UserKey> AppBase::GetUserKey(std::string_view user_token) {
  // The same kind of error that TransportApp describes for an unknown server key, so the transport
  // needs no separate case for a missing link.
  if (!link_) return base::Fail(ErrNetworkError());
  return link_->GetUserKey(user_token);
}

base::Status AppBase::TlsRequest(const msg::Message& m, const sdkbase::protowire::Record& body,
                                 sdkbase::protowire::Record* reply) {
  if (!link_) return base::Fail(api::ErrNetworkNotReady());
  return link_->TlsRequest(m, body, reply);
}

base::Status AppBase::DiscRequestPeer(const msg::Message& m, const sdkbase::protowire::Record& body,
                                      sdkbase::protowire::Record* reply) {
  if (!link_) return base::Fail(ErrDiscoveryAddrNotFound());
  return link_->DiscRequestPeer(m, body, reply);
}

base::Result<msg::FetchForwarderResponse> AppBase::FetchForwarders(std::string_view user_token,
                                                                   const msg::FetchForwarderRequest& req) {
  if (!link_) return base::Fail(api::ErrNetworkNotReady());
  return link_->FetchForwarders(user_token, req);
}

base::Result<base::ConnPtr> AppBase::P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                                      api::DeviceType device_type, const msg::Message& m) {
  if (!device_service_) return NotSupported();
  return device_service_->P2POverTcpServer(user_token, device_id, device_type, m);
}

// Returns one shared client for as long as the link reports the same address, and builds a new one
// when the address changes. Null means the instance is closing or no address is known yet, so each
// caller has to check.
api::TunnelApiPtr AppBase::TunnelApi() {
  if (!link_ || die_->Closed()) return nullptr;
  // Asked before mu_ is taken, so the link's work does not run under a lock that the web proxy and
  // the port mapping share.
  std::string base = link_->TunnelAddr();
  if (base.empty()) return nullptr;
  sync::WriteLock lk(mu_);
  // If the address goes from A to B, the cached client for A is replaced below; a caller still
  // holding the old shared pointer can finish with it.
  if (tunnel_ && base == tunnel_base_) return tunnel_;
  if (opts_.new_tunnel) {
    tunnel_ = opts_.new_tunnel(base);
  } else {
    tunnel_ = std::make_shared<AppTunnelClient>(
        TunnelClientOptions{.base = base, .http = &http_client_, .channel = msg::EncodeProductChannel(opts_.channel)});
  }
  tunnel_base_ = base;
  return tunnel_;
}

base::Status AppBase::RequestDeviceUsers() {
  auto cache = ServerPeerCache();
  int64_t id = cache ? cache->DeviceBussinessId() : 0;
  // Without a business number the device is not known to the cloud, so nothing is sent and that
  // counts as success.
  if (id <= 0) return base::Ok();
  msg::RequestDeviceUser req;
  req.DeviceBussinessId = id;
  req.DeviceId = opts_.device_id;
  msg::Message m = msg::PrepareMessage(std::string(api::kVersion), "/device/requestDeviceUser", "POST", "");
  // No reply record is passed, so the result tells only whether the request went through.
  return TlsRequest(m, req, nullptr);
}

base::Result<msg::UrlParserResp> AppBase::RemoteUrlParser(std::string_view url, std::string_view uuid) {
  msg::UrlParser req;
  req.DeviceId = opts_.device_id;
  req.Uuid = std::string(uuid);
  req.Url = std::string(url);
  msg::Message m = msg::PrepareMessage(std::string(api::kVersion), "/device/urlParser", "POST", "");
  msg::UrlParserResp resp;
  // Here a reply record is passed, and it is returned only if TlsRequest reports success.
  if (auto s = TlsRequest(m, req, &resp); !s) return base::Fail(s.error());
  return resp;
}

base::Result<std::string> AppBase::SendSMSCode(std::string_view action, std::string_view ref_code,
                                               std::string_view code_via) {
  msg::SendSmsCode req;
  req.Action = std::string(action);
  req.RefCode = std::string(ref_code);
  req.CodeVia = std::string(code_via);
  // Empty and "sms" take the SMS-only path; any other value, for example "email", takes the path
  // that serves both and reads CodeVia.
  std::string path = code_via.empty() || code_via == "sms" ? "/device/sendSMSCode" : "/device/sendCodeViaEmailOrSMS";
  msg::Message m = msg::PrepareMessage(std::string(api::kVersion), path, "POST", "");
  msg::SendSmsCode resp;
  if (auto s = TlsRequest(m, req, &resp); !s) return base::Fail(s.error());
  // The request can succeed while the cloud refuses to send the code. Any status but "OK" then
  // becomes the error text, and the reference code is returned only on success.
  if (resp.Status != "OK") return base::Fail(resp.Status);
  return resp.RefCode;
}

// --- peer streams and proxies

base::Status AppBase::ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                                   bool flag) {
  // The connection was handed over to this method, so it is closed here when no server exists to
  // take it; otherwise the other side would be left waiting.
  if (!peer_streams_) {
    (void)conn->Close();
    return base::Fail(base::ErrClosed());
  }
  return peer_streams_->ServeNatConn(ctx, std::move(conn), config, flag);
}

void AppBase::ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) {
  if (!peer_streams_) {
    (void)stream->Close();
    return;
  }
  peer_streams_->ServeNatStream(ctx, std::move(stream), flag);
}

base::Result<base::ConnPtr> AppBase::DialProxy(const base::ContextPtr& ctx, api::DeviceType device_type,
                                               std::string_view device_id, std::string_view user_token,
                                               std::string_view network, std::string_view address) {
  // An empty device id means this device, just as its own id does. Both "tcp" and "http" then need
  // only a plain TCP connection, since the caller speaks HTTP over it.
  if (device_id.empty() || device_id == opts_.device_id) {
    if (network == "tcp" || network == "http") return base::Dial("tcp", address, kDirectDialTimeout);
    // TLS targets are reached through their own clients.
    return NotSupported();
  }
  if (!transport_) return NotSupported();
  // kAllPaths is 0x1FF and lacks the kCloudFallback bit 0x200, so the dial fails rather than
  // accept a stream relayed by the cloud.
  auto s = transport_->OpenStream(ctx, user_token, device_id, device_type, api::kAllPaths);
  if (!s) {
    Log().Warnln("dialProxy openstream failed, err=", s.error().Text(), "deviceId=", device_id);
    return base::Fail(s.error());
  }
  base::ConnPtr c = *s;
  // The request goes out first on the stream and names the network and address the other device is
  // to connect to. The caller's own bytes may follow only after it.
  if (auto w = WriteProxyRequest(c, api::kVersion, user_token, network, address); !w) {
    Log().Warnln("dialProxy pack message failed, err=", w.error().Text());
    return base::Fail(w.error());
  }
  return c;
}

// --- transfer tasks and local jobs

std::shared_ptr<easyrsync::RsyncTaskManager> AppBase::RsyncManager() {
  // Returns a shared copy made under the lock, which Close also takes to remove the manager. The
  // result is null once that has happened.
  std::lock_guard lk(rsync_mu_);
  return rsync_;
}

void AppBase::onJobClosed(const msg::RsyncJobInfo& info) {
  // The ring leaves out what the user stopped and keeps the owner's token
  // as the record's id.
  task_ring_.Add(info);
}

// Collects the absolute paths of the user's roots for the transfer route. Without a device service
// or an explorer for that user the list is empty.
std::vector<std::string> AppBase::UserRoots(const base::ContextPtr& ctx, const std::string& user_token) {
  std::vector<std::string> roots;
  if (!device_service_) return roots;
  auto ex = device_service_->GetExplorer(user_token);
  // Two failures are covered: an error in the result, and a result that holds a null explorer.
  if (!ex || !*ex) return roots;
  for (const auto& [name, root] : (*ex)->RootPaths()) {
    // A root without an absolute path is left out, and so is one that MayReachRoot denies to this
    // request's context.
    if (!root.AbsPath.empty() && device::MayReachRoot(*this, ctx, name)) roots.push_back(root.AbsPath);
  }
  return roots;
}

// This method and the three after it hand the instance to free functions of the device part; the
// two archive jobs take the instance's clock as well.
base::Status AppBase::CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                  std::string_view archive, std::string_view device_path) {
  return device::CompressJob(ctx, sources, archive, device_path, *this, clock_);
}

base::Status AppBase::DecompressJob(const base::ContextPtr& ctx, std::string_view archive,
                                    std::string_view destination, std::string_view device_path,
                                    std::string_view charset) {
  return device::DecompressJob(ctx, archive, destination, device_path, charset, *this, clock_);
}

base::Result<api::FileJobKeys> AppBase::LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                                  std::string_view destination, std::string_view destination_path,
                                                  std::string_view new_name) {
  return device::LocalCopy(ctx, sources, destination, destination_path, new_name, *this);
}

base::Result<api::FileJobKeys> AppBase::LocalMove(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                                  std::string_view destination, std::string_view destination_path,
                                                  std::string_view new_name) {
  return device::LocalMove(ctx, sources, destination, destination_path, new_name, *this);
}

// --- the parts that come later: "not supported" or nothing

api::UserVirtualDevicePtr AppBase::CreateRemoteExplorer(std::string_view session_key, std::string_view user_uuid,
                                                        std::string_view uid, const msg::UserDevice& device) {
  return app::CreateRemoteExplorer(*this, session_key, user_uuid, uid, device);
}

base::Result<std::vector<msg::UserDevice>> AppBase::FetchLocalVirtualDevices(const msg::User& user) {
  // settings_kv_ may be null here when the store could not be opened at start.
  return app::FetchLocalVirtualDevices(settings_kv_.get(), user);
}

std::optional<std::string> AppBase::GetZidovUserToken(std::string_view device_id) {
  if (!zidov_) return std::nullopt;
  return zidov_->GetZidovUserToken(device_id);
}

base::Result<api::HttpHandler> AppBase::GetTalvorineHandler() {
  if (!zidov_) return NotSupported();
  return zidov_->GetTalvorineHandler();
}

// --- web proxy names

std::string AppBase::ApiPort() {
  // Takes the port from the bound address, so ":8080" gives "8080" even when the configured port
  // was taken and another one chosen. An address that cannot be split gives empty text.
  auto hp = base::SplitHostPort(ApiAddr());
  return hp ? hp->second : std::string();
}

// A missing service, an empty identifier and a session that fails the check all give an empty
// user, not an error, so registerWebProxy still goes on.
std::string AppBase::SessionUser(std::string_view session_id) {
  if (!user_service_ || session_id.empty()) return {};
  auto u = user_service_->VerifySessionId(session_id, false);
  return u ? *u : std::string();
}

// The shared path of the three URL methods below, which differ in the kind, the device and the
// optional reverse data. The port is read at each call because it is known only once the listener
// is bound.
base::Result<std::string> AppBase::registerWebProxy(std::string_view kind, std::string_view server_device_id,
                                                    std::string_view session_id, std::string_view target_url,
                                                    const LanReverse* reverse) {
  return web_proxy_->Register(kind, server_device_id, session_id, SessionUser(session_id), target_url, reverse,
                              ApiPort());
}

base::Result<std::string> AppBase::GetWebProxyUrl(std::string_view server_device_id, std::string_view session_id,
                                                  std::string_view target_url) {
  return registerWebProxy(kProxyKindPage, server_device_id, session_id, target_url, nullptr);
}

base::Result<std::string> AppBase::GetReverseSetupUrl(std::string_view server_device_id,
                                                      std::string_view session_id, std::string_view target_url,
                                                      const LanReverse& reverse) {
  return registerWebProxy(kProxyKindReverse, server_device_id, session_id, target_url, &reverse);
}

base::Result<std::string> AppBase::GetVostrelSetupUrl(std::string_view session_id, std::string_view target_url,
                                                      std::string_view device_id,
                                                      const std::optional<LanReverse>& reverse) {
  // Without reverse data the target is reached from this device: its own id is used and the
  // device_id argument is ignored. With reverse data another device is involved, so an empty id is
  // an error.
  if (!reverse) return registerWebProxy(kProxyKindRouter, opts_.device_id, session_id, target_url, nullptr);
  if (device_id.empty()) return base::Fail("deviceId not found");
  return registerWebProxy(kProxyKindRouterReverse, device_id, session_id, target_url, &*reverse);
}

base::Result<std::string> AppBase::ChangeProxyUrl(std::string_view current, std::string_view new_url) {
  return web_proxy_->ChangeProxyUrl(current, new_url, ApiPort());
}

// Compares the request's host with this instance's own address and the proxy domain; a true answer
// keeps the request away from the routes.
bool AppBase::NeedProxy(const httpserver::Request& r) {
  return NeedProxyHost(r.host, ApiAddr(), web_proxy_->Domain());
}

// Builds the hooks anew for each request, each one bound to this instance, and leaves it to the
// free function of the same name to decide which are called.
void AppBase::ServeHttpProxy(httpserver::ResponseWriter& w, httpserver::Request& r) {
  HttpProxyHooks h;
  h.parse = [this](std::string_view host) { return parseWebProxyUrl(host); };
  h.verify_session = [this](std::string_view session) -> base::Result<std::string> {
    if (!user_service_) return base::Fail("no user service");
    return user_service_->VerifySessionId(session, false);
  };
  h.dial = [this](const base::ContextPtr& ctx, std::string_view device, std::string_view user,
                  std::string_view network, std::string_view address) {
    // Passes the user from the proxy on to the dial, unlike the router-setup dial below, which
    // sends an empty user token and a device type of 1.
    return DialProxy(ctx, static_cast<api::DeviceType>(0), device, user, network, address);
  };
  h.lan_reverse = [this](std::string_view device, std::string_view pub, std::string_view local,
                         int port) -> base::Result<base::ConnPtr> {
    if (!transport_) return base::Fail(api::ErrNetworkNotReady());
    return transport_->LanReverse(device, pub, local, port);
  };
  h.router_setup = [this](httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view session,
                           std::string_view user, std::string_view scheme, std::string_view host, int port,
                           const webProxyItem& item) {
    RouterSetupHooks rh;
    rh.device_id = opts_.device_id;
    // The context is copied into the lambda, so the dial follows the request it serves; a request
    // without one falls back to the background context.
    rh.dial = [this, ctx = r.ctx](std::string_view device, std::string_view network, std::string_view address) {
      return DialProxy(ctx ? ctx : base::Background(), static_cast<api::DeviceType>(1), device, "", network,
                       address);
    };
    rh.lan_reverse = [this](std::string_view device, std::string_view pub, std::string_view local,
                            int rport) -> base::Result<base::ConnPtr> {
      if (!transport_) return base::Fail(api::ErrNetworkNotReady());
      return transport_->LanReverse(device, pub, local, rport);
    };
    // Fetched when the setup needs it, so a client made or replaced meanwhile is picked up; it can
    // be null.
    rh.tunnel = [this] { return TunnelApi(); };
    return serveVostrelSetup(rh, w, r, session, user, scheme, host, port, item);
  };
  h.web_ssh = [this](httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view device,
                     std::string_view user) -> base::Status {
    // The terminal's websocket; its page comes from the cloud.
    if (r.path.starts_with("/api/terminal")) {
      if (!mttyd_) return NotSupported();
      return mttyd_->SSHWebSocket(w, r, device, user);
    }
    // The count of 0 in the call below keeps the request path whole when it is appended to the
    // static prefix.
    auto t = TunnelApi();
    if (!t) return base::Fail("tunnel api not found");
    return t->ForwardWebStatic(w, r, "/static/webssh/", 0);
  };
  app::ServeHttpProxy(h, w, r);
}

void AppBase::CheckWebDavFileCache() {
  // Skipped when the mount does not exist or the static settings disable it.
  if (webdav_ && !GetStaticInfo().DisableWebDavMount) webdav_->CheckWebDavFileCache();
}

base::Result<base::ConnPtr> AppBase::NewWebSSHConn(std::string_view user_token, std::string_view device_id,
                                                   std::string_view host, int port) {
  // Uses the background context, so cancelling a web request does not by itself end this dial. An
  // empty device id, or this device's own, connects directly.
  return DialProxy(base::Background(), static_cast<api::DeviceType>(0), device_id, user_token, "tcp",
                   base::JoinHostPort(host, std::to_string(port)));
}

void AppBase::OnLocalFolderMissing(std::string_view remote_id, std::string_view folder_id) {
  // on_folder_missing is optional, so it is tested as well as zidov_; without it the report is
  // dropped.
  if (zidov_ && zidov_->on_folder_missing) zidov_->on_folder_missing(remote_id, folder_id);
}

}  // namespace quillora::app
