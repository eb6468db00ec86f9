// The device service record and its methods, shared by the files of the
// service (service.cc: construction, the contract, the device update and
// the event task; handlers.cc: the cloud's streams and the address probe;
// usersession.cc: user sessions and requests relayed through the cloud).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/api/app.h"
#include "conn/header.h"
#include "device/service.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/events/events.h"
#include "lib/httpclient/client.h"
#include "lib/sync/sync.h"
#include "msgrouter/router.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "smux/session.h"
#include "utils/kmutex.h"

namespace quillora::device {

namespace msg = sdkbase::message;

// How long a notice may take to arrive, and the writes of a link.
inline constexpr base::Duration kIoTimeout = std::chrono::seconds(10);
// How long the answer of a user session's link may take.
inline constexpr base::Duration kSessionAnswerTimeout = std::chrono::seconds(30);
// How long the service waits for the control session.
inline constexpr int kServerPeerWait = 10;
// The idle time-out of a user session, unless the cloud asks for more than
// kSessionIdleFloor seconds.
inline constexpr base::Duration kSessionIdle = std::chrono::seconds(900);
inline constexpr int kSessionIdleFloor = 600;

// The multiplexer settings of a user session: the control session's, idle
// after 900 s, or after the cloud's idle when that is above 600 s.
smux::Config UserSessionConfig(int32_t idle);

class deviceService final : public api::DeviceService, public std::enable_shared_from_this<deviceService> {
 public:
  deviceService(api::App& app, ServiceOptions opts);
  ~deviceService() override;

  // Registers the routes and starts the event task.
  void Start();

  // --- the contract (slots of other parts go to hooks_.slots)
  void AnonymousSetup() override;
  base::Status AppUserResetup(std::string_view user_token) override;
  base::Status AppUserSetup(const msg::DeviceUser& user) override;
  base::Status Close() override;
  std::shared_ptr<api::FileSyncClient> CreateFileSync() override;
  base::Result<std::unique_ptr<auto_close_db::KVDB>> CreateKVDB() override;
  std::string DeviceId() override { return deviceId_; }
  void DeviceRegistSave(const msg::DeviceRegistResponse& resp) override;
  base::Status DeviceUserSetup(const msg::DeviceUser& user, const msg::DeviceRepo* repo) override;
  std::shared_ptr<api::Cache> GetCache(std::string_view user_token) override;
  base::Result<msg::DeviceUser> GetDeviceUser(std::string_view user_token) override;
  base::Result<api::FileExplorerPtr> GetExplorer(std::string_view user_token) override;
  base::Result<api::HttpHandler> GetFileRouter(std::string_view user_token) override;
  std::shared_ptr<api::HttpCache> GetHttpCache(std::string_view user_token) override;
  base::Result<api::UserVirtualDevicePtr> GetLocalDevice(std::string_view user_token) override;
  base::Status GetLocalNetInfo(msg::NetInfo& info) override;
  base::Result<std::shared_ptr<netfs::NetFileSystem>> GetNetFileSystem(std::string_view user_token) override;
  int64_t GetOwnerRootUpdated() override;
  std::string GetOwnerUserToken() override;
  base::Result<api::UserVirtualDevicePtr> GetVersionDevice(std::string_view user_token) override;
  base::Result<api::HttpHandler> GetWebDavRouter(std::string_view user_token) override;
  api::IconStatMap IconStats(std::string_view user_token, std::string_view root_name) override;
  void IndexAll() override;
  httpclient::Client& LocalClient() override { return localClient_; }
  base::Status MirrorPathResponse(const base::ContextPtr& ctx, const msg::MirrorPathRequest& req,
                                  std::string_view user_token, base::ConnPtr stream) override;
  base::Status NetworkDiscovery() override;
  base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                               api::DeviceType device_type, const msg::Message& m) override;
  void RefreshNetInfo() override;
  void SetExternalIpv4(std::string_view host) override;
  base::Status UpdateDevice(api::ServerPeerPtr peer, bool notify) override;
  base::Result<std::string> VerifyDeviceToken(std::string_view device_token) override;
  base::Status VersionBackup() override;

  base::Status UpdateDeviceToServer(const api::ServerPeerPtr& peer);

  // --- cloud-peer handlers (the stream has given up its leading Message)
  base::Status deviceNewUserSession(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s);
  base::Status deviceDiscovered(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s);
  base::Status deviceUserDiscovered(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s);
  base::Status deviceUserMessage(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s);
  base::Status deviceUploadSignal(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s);
  base::Status deviceHttpRequest(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s);
  // --- message router of the shared port
  base::Status deviceCheckAddr(const base::ContextPtr& ctx, const msg::Message& m, conn::MessageHeaderReader& r);

  // --- user sessions (usersession.cc)
  base::Result<base::ConnPtr> dialPeer(std::string_view address);
  void processTimeoutMux(std::shared_ptr<smux::Session> session, std::string url, std::string user_token);
  void processHttpMuxConn(const std::string& network, const std::string& address, base::ConnPtr stream);
  void processSystemMuxConn(base::ConnPtr stream, const std::string& user_token);

 private:
  void eventLoop(events::SubscriptionPtr sub);
  base::Result<base::ConnPtr> Dial(std::string_view address, base::Duration timeout);
  // Starts fn on a task of the service unless it is closing; false then.
  bool Go(std::function<void()> fn);

  api::App& app_;
  const ServiceOptions opts_;
  const ServiceHooks& hooks_ = opts_.hooks;

  sync::RWMutex mu_;  // guards ownerUser_ and ownerRootUpdated_
  utils::Kmutex<> km_;
  const std::string deviceId_;
  msg::DeviceUser ownerUser_;
  int64_t ownerRootUpdated_ = 0;
  // Shared by every HTTP replay, and so is its cookie jar.
  httpclient::Client localClient_;

  std::pair<base::ContextPtr, base::CancelFunc> ctx_;  // of everything the service serves
  base::StopSignal closed_;
  events::SubscriptionPtr sub_;
  std::thread event_task_;
  std::mutex sessions_mu_;
  std::set<std::shared_ptr<smux::Session>> sessions_;  // live user sessions, for Close; guarded by sessions_mu_
  base::TaskGroup tasks_;
};

}  // namespace quillora::device
