/*
 * Builds a running device around real routers, an event bus and a loopback port, and answers the
 * rest of the application interface from hooks or from values a test has set. New constructs and
 * starts the device, and Close takes it down in an order that lets calls in progress finish. Most
 * operations try their hook first and otherwise report "not supported"; the hooks are read without
 * a lock, so set them before other threads call in. Keys, users and the session are guarded by
 * mu_, the joined partners by join_mu_. Joined devices reach each other through P2POverTcpServer,
 * which hands one end of an in-process connection to the partner's system router.
 */
#include "tests/testdevice/testdevice.h"

#include "app/api/errors.h"
#include "conn/pack.h"

namespace quillora::tests::testdevice {

using namespace std::chrono_literals;

namespace {

// The bare error converts to a Status as well as to a Result of whatever type the caller returns,
// so one helper serves them all.
std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

}  // namespace

base::Result<std::unique_ptr<TestDevice>> TestDevice::New(Options opts) {
  std::unique_ptr<TestDevice> d(new TestDevice(std::move(opts)));
  // On failure d is destroyed on return and its destructor calls Close. Start has already closed
  // the device by then, so that second call does nothing.
  if (auto s = d->Start(); !s) return base::Fail(s.error());
  return d;
}

TestDevice::TestDevice(Options opts) : opts_(std::move(opts)), http_client_(httpclient::Options{30s}) {
  // The device type only selects the channel name here; the other channel fields are the same for
  // both.
  bool storage = opts_.device_type == api::DeviceType::DeviceTypeShare;
  channel_.Channel = storage ? "official-storage" : "official-pc";
  channel_.Platform = "darwin";
  channel_.VersionName = std::string(api::kVersion);
  channel_.DeviceLocale = "zh_CN";
  feature_.MemoryTotal = -1;
}

// The bus, the context and the peer-stream server exist before the port does, because a connection
// may arrive as soon as the port serves and its handlers may use them.
base::Status TestDevice::Start() {
  bus_ = std::make_unique<events::Logger>();
  bus_task_ = std::thread([this] { bus_->Serve(); });
  ctx_ = base::WithCancel(base::Background());
  peer_streams_ = std::make_unique<app::PeerStreamServer>(p2p_router_, http_router_.AsHandler());
  auto l = base::Listen("tcp", opts_.listen);
  // The bus thread is already running when listening fails. Close has to stop and join it, since
  // destroying a joinable std::thread ends the process; port_ is still null then, which Close
  // allows for.
  if (!l) {
    (void)Close();
    return base::Fail(l.error());
  }
  app::SharedPortOptions po;
  po.http = http_router_.AsHandler();
  po.msg_router = &msg_router_;
  // A callback instead of a copy of the key: a later SetServerKey or GetServerKey hook is seen the
  // next time the port asks.
  po.server_key = [this] { return GetServerKey(); };
  po.ctx = ctx_.first;
  po.conn_opts.origin = [](const base::Conn& c) { return app::ListenerOrigin(c.RemoteAddr().address, {}); };
  port_ = std::make_unique<app::SharedPort>(std::move(*l), std::move(po));
  return base::Ok();
}

TestDevice::~TestDevice() { (void)Close(); }

// Only the first call does the work; later ones, such as the destructor's after an explicit Close,
// return Ok at once. With the signal closed, AcceptSystemStream refuses new streams.
base::Status TestDevice::Close() {
  if (!die_->Close()) return base::Ok();
  std::map<std::string, TestDevice*, std::less<>> partners;
  {
    // The partners are swapped out under the lock and called without it. Holding it across Unjoin,
    // which takes the partner's lock, could deadlock two joined devices that close at the same
    // time.
    std::lock_guard lk(join_mu_);
    partners.swap(joined_);
  }
  // Waits for a partner that is just now inside P2POverTcpServer, as that call holds the same
  // lock. After the loop no partner can start another task here, so the later Wait sees them all.
  for (auto& [id, p] : partners) p->Unjoin(opts_.device_id);
  if (ctx_.second) ctx_.second();
  if (port_) port_->Close();
  if (peer_streams_) peer_streams_->Close();
  // Tasks use the system router and the context, so they have to end before the members are
  // destroyed. The bus stops after them because they may still log to it.
  tasks_.Wait();
  if (bus_) bus_->Stop();
  if (bus_task_.joinable()) bus_task_.join();
  return base::Ok();
}

void TestDevice::SetServerKey(std::string key) {
  std::lock_guard lk(mu_);
  server_key_ = std::move(key);
}

// A token that is already known gets the new key in place of the old one.
void TestDevice::SetUserKey(std::string token, std::string trans_key) {
  std::lock_guard lk(mu_);
  users_[std::move(token)] = std::move(trans_key);
}

// Removing an unknown token changes nothing. For a removed one GetUserKey answers
// ErrDeviceUserNotFound.
void TestDevice::RemoveUser(const std::string& token) {
  std::lock_guard lk(mu_);
  users_.erase(token);
}

// The two locks are taken one after the other, never together, so joins in opposite directions
// cannot deadlock. Entries are keyed by device id: partners with the same id, such as the default
// "TD000001", would replace each other, so give them distinct ids.
void TestDevice::Join(TestDevice& a, TestDevice& b) {
  {
    std::lock_guard lk(a.join_mu_);
    a.joined_[b.opts_.device_id] = &b;
  }
  std::lock_guard lk(b.join_mu_);
  b.joined_[a.opts_.device_id] = &a;
}

// Drops only this side's entry; the closing partner has already emptied its own map.
void TestDevice::Unjoin(const std::string& device_id) {
  std::lock_guard lk(join_mu_);
  joined_.erase(device_id);
}

// port_ needs no null check: New hands out a device only after Start has set it.
base::Addr TestDevice::PortAddr() const { return port_->Addr(); }

void TestDevice::SetTunnelApi(api::TunnelApiPtr t) {
  std::lock_guard lk(mu_);
  tunnel_ = std::move(t);
}

void TestDevice::SetServerPeer(api::ServerPeerPtr p) {
  std::lock_guard lk(mu_);
  server_peer_ = std::move(p);
}

std::string TestDevice::ApiAddr() { return PortAddr().String(); }

base::Status TestDevice::CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                     std::string_view archive, std::string_view device_path) {
  if (hooks.CompressJob) return hooks.CompressJob(ctx, sources, archive, device_path);
  return NotSupported();
}

api::UserVirtualDevicePtr TestDevice::CreateRemoteExplorer(std::string_view session_key, std::string_view user_uuid,
                                                           std::string_view uid, const msg::UserDevice& device) {
  if (hooks.CreateRemoteExplorer) return hooks.CreateRemoteExplorer(session_key, user_uuid, uid, device);
  // There is no error to return here, so a null pointer stands for "no explorer".
  return nullptr;
}

base::Status TestDevice::DecompressJob(const base::ContextPtr& ctx, std::string_view archive,
                                       std::string_view destination, std::string_view device_path,
                                       std::string_view charset) {
  if (hooks.DecompressJob) return hooks.DecompressJob(ctx, archive, destination, device_path, charset);
  return NotSupported();
}

base::Result<base::ConnPtr> TestDevice::DialPeer() {
  if (hooks.DialPeer) return hooks.DialPeer();
  return NotSupported();
}

base::Result<base::ConnPtr> TestDevice::DialProxy(const base::ContextPtr& ctx, api::DeviceType device_type,
                                                  std::string_view device_id, std::string_view user_token,
                                                  std::string_view network, std::string_view address) {
  if (hooks.DialProxy) return hooks.DialProxy(ctx, device_type, device_id, user_token, network, address);
  return NotSupported();
}

base::Result<std::vector<msg::UserDevice>> TestDevice::FetchLocalVirtualDevices(const msg::User& user) {
  if (hooks.FetchLocalVirtualDevices) return hooks.FetchLocalVirtualDevices(user);
  return NotSupported();
}

base::Result<api::MirrorPathAnswer> TestDevice::FetchMirrorPath(const base::ContextPtr& ctx,
                                                                std::string_view user_token,
                                                                const msg::MirrorPathRequest& req) {
  if (hooks.FetchMirrorPath) return hooks.FetchMirrorPath(ctx, user_token, req);
  return NotSupported();
}

base::Status TestDevice::FetchMirrorThumbnail(const base::ContextPtr& ctx, std::string_view user_token,
                                              std::string_view device_id, std::string_view path) {
  if (hooks.FetchMirrorThumbnail) return hooks.FetchMirrorThumbnail(ctx, user_token, device_id, path);
  return NotSupported();
}

base::Result<std::string> TestDevice::FileSyncBackupJob(const base::ContextPtr& ctx, std::string_view user_token,
                                                        std::string_view device_id, std::string_view root,
                                                        std::string_view target, api::FileSyncJobIteratorPtr it) {
  if (hooks.FileSyncBackupJob) return hooks.FileSyncBackupJob(ctx, user_token, device_id, root, target, it);
  return NotSupported();
}

// The path resolver is asked first, and the device service only if that gave nothing. With neither
// installed the answer is the empty text.
std::string TestDevice::GetAdminUserToken() {
  std::string token = path_resolver_ ? path_resolver_->GetAdminUserToken() : std::string();
  if (token.empty() && device_service_) token = device_service_->GetOwnerUserToken();
  return token;
}

std::string TestDevice::GetDownloadDir() {
  if (!download_dir.empty()) return download_dir;
  return "/" + opts_.device_id + "/cache/download";
}

// The hook comes first, then an installed device service, and only then the made-up loopback
// record below.
base::Status TestDevice::GetLocalNetInfo(msg::NetInfo& info) {
  if (hooks.GetLocalNetInfo) return hooks.GetLocalNetInfo(info);
  if (device_service_) return device_service_->GetLocalNetInfo(info);
  // This device as seen on loopback.
  auto hp = base::SplitHostPort(PortAddr().String());
  int port = hp ? std::atoi(hp->second.c_str()) : 0;
  info.LocalIpv4 = "127.0.0.1";
  info.LocalPort = port;
  info.UdpPort = port;
  info.Version = std::string(api::kVersion);
  info.MemoryTotal = feature_.MemoryTotal;
  return base::Ok();
}

std::optional<std::string> TestDevice::GetZidovUserToken(std::string_view device_id) {
  if (hooks.GetZidovUserToken) return hooks.GetZidovUserToken(device_id);
  return std::nullopt;
}

std::string TestDevice::GetServerKey() {
  // The hook runs before the lock is taken, so it may call SetServerKey without blocking itself.
  if (hooks.GetServerKey) return hooks.GetServerKey();
  std::lock_guard lk(mu_);
  return server_key_;
}

base::Result<api::ServerPeerPtr> TestDevice::GetServerPeer(int timeout_seconds) {
  if (hooks.GetServerPeer) return hooks.GetServerPeer(timeout_seconds);
  {
    std::lock_guard lk(mu_);
    // A closed session counts as none, so a test can simulate a lost link just by closing its
    // ServerPeerDouble.
    if (server_peer_ && !server_peer_->IsClosed()) return server_peer_;
  }
  // The double never creates a session: a wait would end without one.
  return base::Fail(timeout_seconds > 0 ? utils::ErrTimeout() : utils::ErrNotReady());
}

base::Result<api::HttpHandler> TestDevice::GetTalvorineHandler() {
  if (hooks.GetTalvorineHandler) return hooks.GetTalvorineHandler();
  return NotSupported();
}

// With server key "k1" and user "u1" set to "t1", "u1" gives {"k1", "t1"} and the empty token
// gives {"k1", ""}.
base::Result<api::UserKey> TestDevice::GetUserKey(std::string_view user_token) {
  if (hooks.GetUserKey) return hooks.GetUserKey(user_token);
  std::lock_guard lk(mu_);
  // Without a server key even a known user fails, and with the network error, not with "user not
  // found". This reads the stored key, so a GetServerKey hook alone has no effect here.
  if (server_key_.empty()) return base::Fail(ErrNetworkError());
  if (user_token.empty()) return api::UserKey{server_key_, ""};
  auto it = users_.find(user_token);
  if (it == users_.end()) return base::Fail(ErrDeviceUserNotFound());
  return api::UserKey{server_key_, it->second};
}

base::Result<std::string> TestDevice::GetWebProxyUrl(std::string_view server_device_id, std::string_view session_id,
                                                     std::string_view target_url) {
  if (hooks.GetWebProxyUrl) return hooks.GetWebProxyUrl(server_device_id, session_id, target_url);
  return NotSupported();
}

base::Status TestDevice::IndexFsJob(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text,
                                    api::SearchRootPtr searcher) {
  if (hooks.IndexFsJob) return hooks.IndexFsJob(ctx, root_name, text, std::move(searcher));
  return NotSupported();
}

bool TestDevice::IsAccessFromLocal(const base::ContextPtr& ctx) {
  return hooks.IsAccessFromLocal ? hooks.IsAccessFromLocal(ctx) : base::OriginOf(ctx).Local();
}

bool TestDevice::IsAnonymous() {
  std::lock_guard lk(mu_);
  return anonymous_;
}

void TestDevice::SetAnonymous(bool anonymous) {
  std::lock_guard lk(mu_);
  anonymous_ = anonymous;
}

base::Result<api::FileJobKeys> TestDevice::LocalCopy(const base::ContextPtr& ctx,
                                                     const std::vector<std::string>& sources,
                                                     std::string_view destination, std::string_view destination_path,
                                                     std::string_view new_name) {
  if (hooks.LocalCopy) return hooks.LocalCopy(ctx, sources, destination, destination_path, new_name);
  return NotSupported();
}

base::Result<api::FileJobKeys> TestDevice::LocalMove(const base::ContextPtr& ctx,
                                                     const std::vector<std::string>& sources,
                                                     std::string_view destination, std::string_view destination_path,
                                                     std::string_view new_name) {
  if (hooks.LocalMove) return hooks.LocalMove(ctx, sources, destination, destination_path, new_name);
  return NotSupported();
}

void TestDevice::OnLocalFolderMissing(std::string_view remote_id, std::string_view folder_id) {
  if (hooks.OnLocalFolderMissing) hooks.OnLocalFolderMissing(remote_id, folder_id);
}

void TestDevice::OnMapping(std::string_view protocol, const nat::IP& ip, int port,
                           api::MappingCallback callback) {
  // Without a hook the callback is dropped uncalled, so a caller must not wait for it.
  if (hooks.OnMapping) hooks.OnMapping(protocol, ip, port, std::move(callback));
}

base::Result<base::ConnPtr> TestDevice::P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                                         api::DeviceType device_type, const msg::Message& m) {
  if (hooks.P2POverTcpServer) return hooks.P2POverTcpServer(user_token, device_id, device_type, m);
  // Held to the end of the function: the partner's Close has to unjoin under this lock, so the
  // partner cannot be torn down while its AcceptSystemStream runs.
  std::lock_guard lk(join_mu_);
  auto it = joined_.find(device_id);
  if (it == joined_.end()) return base::Fail("p2p over tcp: device " + std::string(device_id) + " not reachable");
  auto [mine, theirs] = base::ConnPair();
  // False if the partner has begun to close but has not yet unjoined. The partner starts reading
  // before the message below is written, so the write does not rely on the pair buffering it.
  if (!it->second->AcceptSystemStream(theirs)) {
    (void)mine->Close();
    return base::Fail(base::ErrClosed());
  }
  // The message goes first on the stream, where the partner's task expects it; the caller then
  // uses the connection for what follows.
  if (auto s = conn::PackConnMessage(*mine, m); !s) {
    (void)mine->Close();
    return base::Fail(s.error());
  }
  return mine;
}

bool TestDevice::AcceptSystemStream(base::ConnPtr stream) {
  // Passing this check during a Close is harmless to the task count: the caller holds its join
  // lock, and Close takes that lock through Unjoin before it waits for the tasks.
  if (die_->Closed()) return false;
  tasks_.Go([this, stream] {
    if (hooks.EnterSystemTask) hooks.EnterSystemTask();
    msg::Message m;
    (void)stream->SetReadDeadline(base::RealClock().Now() + 10s);
    // The deadline set above limits how long a silent sender can hold this task, and with it the
    // wait in Close. It is lifted once the message is read, since the routed stream may stay idle
    // for longer.
    if (auto s = conn::UnpackConnMessage(*stream, m); !s) {
      (void)stream->Close();
      return;
    }
    (void)stream->SetReadDeadline({});
    (void)system_router_.ServeMux(ctx_.first, m, stream);
  });
  // True means only that a task was started; a message that cannot be read later shows up to the
  // sender as a closed stream.
  return true;
}

std::shared_ptr<peer::Config> TestDevice::PeerConfig() {
  if (hooks.PeerConfig) return hooks.PeerConfig();
  return nullptr;
}

base::Status TestDevice::ResetServerPeer() {
  if (hooks.ResetServerPeer) return hooks.ResetServerPeer();
  return NotSupported();
}

base::Result<api::FileJobKeys> TestDevice::Rsync(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                                 std::string_view destination, std::string_view new_name,
                                                 std::string_view sub_action, std::string_view user_token,
                                                 bool direct) {
  if (hooks.Rsync) return hooks.Rsync(ctx, sources, destination, new_name, sub_action, user_token, direct);
  return NotSupported();
}

base::Status TestDevice::SambaReload() {
  // Without a sharing service there is nothing to reload.
  return hooks.SambaReload ? hooks.SambaReload() : base::Ok();
}

// No hook here: the connection goes to the real peer-stream server, which uses this device's p2p
// and HTTP routers.
base::Status TestDevice::ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                                      bool flag) {
  return peer_streams_->ServeNatConn(ctx, std::move(conn), config, flag);
}

void TestDevice::ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) {
  peer_streams_->ServeNatStream(ctx, std::move(stream), flag);
}

// A live session is preferred over the key cache, and a closed one is passed over, so the cache
// takes over when the link is lost.
std::shared_ptr<api::ServerPeerCache> TestDevice::ServerPeerCache() {
  if (hooks.ServerPeerCache) return hooks.ServerPeerCache();
  {
    std::lock_guard lk(mu_);
    if (server_peer_ && !server_peer_->IsClosed()) return server_peer_;
  }
  // The aliasing constructor with an empty owner gives a pointer that is not null but owns
  // nothing. The key cache belongs to the test, so it must not be deleted when the last copy goes
  // away.
  if (key_cache_) return std::shared_ptr<api::ServerPeerCache>(std::shared_ptr<void>(), key_cache_);
  return nullptr;
}

base::Status TestDevice::TlsRequest(const msg::Message& m, const sdkbase::protowire::Record& body,
                                    sdkbase::protowire::Record* reply) {
  // Without a hook, reply is left as the caller passed it.
  if (hooks.TlsRequest) return hooks.TlsRequest(m, body, reply);
  return NotSupported();
}

api::TunnelApiPtr TestDevice::TunnelApi() {
  std::lock_guard lk(mu_);
  return tunnel_;
}

base::Status TestDevice::CheckLanLoop(std::string_view host) {
  // No loop check installed: every host may be dialled.
  return hooks.CheckLanLoop ? hooks.CheckLanLoop(host) : base::Ok();
}

base::Status TestDevice::DiscRequestPeer(const msg::Message& m, const sdkbase::protowire::Record& body,
                                         sdkbase::protowire::Record* reply) {
  if (hooks.DiscRequestPeer) return hooks.DiscRequestPeer(m, body, reply);
  return NotSupported();
}

// The double keeps no forwarders of its own, so a test that needs some has to supply them through
// the hook.
base::Result<msg::FetchForwarderResponse> TestDevice::FetchForwarders(std::string_view user_token,
                                                                      const msg::FetchForwarderRequest& req) {
  if (hooks.FetchForwarders) return hooks.FetchForwarders(user_token, req);
  return NotSupported();
}

}  // namespace quillora::tests::testdevice
