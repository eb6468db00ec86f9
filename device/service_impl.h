// The device service record and its methods, shared by the files of the
// service (service.cc: construction, the contract, the device update and
// the event task; handlers.cc: the cloud's streams and the address probe;
// usersession.cc: user sessions and requests relayed through the cloud;
// users.cc: the users' instances, roots, caches and device tokens;
// searchers.cc: the search indexes and the database; thumbnails.cc: the
// thumbnail workers; mirror.cc: answers to mirror requests).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/app.h"
#include "conn/header.h"
#include "device/netinfo.h"
#include "device/service.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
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
// A deadline d from now on the real clock, as connections take them.
inline base::TimePoint After(base::Duration d) { return base::RealClock().Now() + d; }
// How long the answer of a user session's link may take.
inline constexpr base::Duration kSessionAnswerTimeout = std::chrono::seconds(30);
// How long the service waits for the control session.
inline constexpr int kServerPeerWait = 10;
// The idle time-out of a user session, unless the cloud asks for more than
// kSessionIdleFloor seconds.
inline constexpr base::Duration kSessionIdle = std::chrono::seconds(900);
inline constexpr int kSessionIdleFloor = 600;

// Makes dir and its missing parents. Every folder made gets its mode
// whatever the umask: dir gets mode, a parent 0755. A folder that exists is
// left as it is.
base::Status MakeDirs(const std::string& dir, unsigned mode);

// The multiplexer settings of a user session: the control session's, idle
// after 900 s, or after the cloud's idle when that is above 600 s.
smux::Config UserSessionConfig(int32_t idle);

class deviceService final : public api::DeviceService, public std::enable_shared_from_this<deviceService> {
 public:
  deviceService(api::App& app, ServiceOptions opts);
  ~deviceService() override;

  // Registers the routes and starts the event task.
  void Start();

  // --- the contract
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
  // Hands the users' repositories to the control session.
  void versionSetup(const api::ServerPeerPtr& peer, const api::DeviceRepoMap& repos);

  // --- users, roots and explorers (users.cc)
  // One user's files as this device serves them; replaced as a whole.
  struct userInstance {
    msg::DeviceUser deviceUser;  // as set up
    std::optional<msg::DeviceRepo> deviceRepo;
    api::RootMap roots;  // the explorer's roots
    UserExplorerPtr explorer;
    std::shared_ptr<api::Cache> cache;
    std::shared_ptr<api::HttpCache> httpCache;
    bool app = false;  // the signed-in user's instance (appRootSetup)
  };
  using userInstancePtr = std::shared_ptr<const userInstance>;

  // The roots of the user logged in on this computer.
  api::RootMap GetLocalRoots(std::string_view user_token);
  static bool deviceUserIsEqual(const msg::DeviceUser& a, const msg::DeviceUser& b);
  // The record with "auto" or empty root paths replaced by the resolver's
  // defaults (their folders made) and the others cleaned.
  msg::DeviceUser normalizedDeviceUser(const msg::DeviceUser& given);
  userInstancePtr deviceUserInstance(const msg::DeviceUser& user, const msg::DeviceRepo* repo);
  void appRootSetup(const msg::DeviceUser& user);
  // The instance of a user; nullptr when none.
  userInstancePtr instance(std::string_view user_token);

  // --- search roots and the database (searchers.cc)
  void setupUserInstanceRouter(userInstance& ins, const msg::DeviceUser& user, const api::RootMap& roots,
                               api::AppPathResolver* resolver);
  api::SearchRootPtr getSearcher(const std::string& root_name, const std::string& dir, const std::string& index_dir,
                                 const std::string& user_token, const std::string& user_root_name);
  void closeAll();
  void indexRefreshAll();
  base::Status removeOutdateDirs();
  bool checkPathExist(const std::string& index_dir);
  static bool isSearcherPath(const std::string& dir);
  void setupDB();

  // --- thumbnails (thumbnails.cc)
  // Queues a thumbnail job for relPath in every root of every listed user
  // that has an instance; waits while the queue is full, returns at once
  // when the application or the service ends.
  void DoThumbnailCache(const std::vector<UserTokenRoot>& roots, std::string_view rel_path);
  void processThumbnail();
  // Items the workers took from the queue and timer passes they finished,
  // each counted once its step is complete (tests wait on them).
  std::atomic<int64_t> thumbnailsTaken{0};
  std::atomic<int64_t> thumbnailPasses{0};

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

  // A user's root of one index (user token, root name).
  using userRootKey = std::pair<std::string, std::string>;
  // The instances to report to the cloud, taken under the lock.
  std::vector<std::pair<std::string, userInstancePtr>> instancesForUpdate();
  // The resolver's default path of a root; empty without a resolver.
  api::RootPath defaultRoot(std::string_view user_token, std::string_view root_name);
  // The explorer of roots from the factory, else the stand-in.
  UserExplorerPtr newExplorer(std::string_view user_token, const api::RootMap& roots, bool recycle);
  std::shared_ptr<api::ImageCache> newImageCache(std::shared_ptr<api::Cache> cache);
  void storeInstance(const std::string& token, int32_t user_id, userInstancePtr ins);
  // Drops one user root's use of an index; the index closes itself after
  // its last use and then leaves searcherDirs_.
  void releaseUserRoot(const userRootKey& key, const api::SearchRootPtr& old, const std::string& old_dir);

  struct thumbnailItem {
    api::FileExplorerPtr exp;
    std::string root;
    std::string relPath;
    base::TimePoint t;
  };
  void processThumbnailItem(const thumbnailItem& item);

  api::App& app_;
  const ServiceOptions opts_;
  const ServiceHooks& hooks_ = opts_.hooks;
  const Factories& factories_ = opts_.factories;
  base::Clock& clock_;

  // Guards ownerUser_, ownerRootUpdated_, instances_, uuids_,
  // searcherDirs_ and userIndexers_; never held across a call into an
  // explorer, an index, the disk or the network.
  sync::RWMutex mu_;
  // Serialises the building of one user's instance ("uinstance:" + token)
  // and the opening of one index ("search:" + index folder).
  utils::Kmutex<> km_;
  const std::string deviceId_;
  msg::DeviceUser ownerUser_;
  int64_t ownerRootUpdated_ = 0;
  std::map<std::string, userInstancePtr, std::less<>> instances_;
  std::map<int32_t, std::string> uuids_;
  // The one open index of an index folder (cleaned path), and the index
  // each user root uses with its folder.
  std::map<std::string, api::SearchRootPtr> searcherDirs_;
  std::map<userRootKey, std::pair<api::SearchRootPtr, std::string>> userIndexers_;

  // Set while the service starts, then only read.
  std::shared_ptr<auto_close_db::DbWrapper> kvdb_;
  std::shared_ptr<api::Cache> cache_;
  std::shared_ptr<api::HttpCache> httpCache_;

  // The thumbnail queue, closed when the application or the service ends.
  std::shared_ptr<base::Queue<thumbnailItem>> thumbnailItemCh_ = std::make_shared<base::Queue<thumbnailItem>>(16);
  std::pair<base::ContextPtr, base::CancelFunc> thumbCtx_;
  uint64_t dieWatch_ = 0;
  // Shared by every HTTP replay, and so is its cookie jar.
  httpclient::Client localClient_;

  std::pair<base::ContextPtr, base::CancelFunc> ctx_;  // of everything the service serves
  base::StopSignal closed_;
  events::SubscriptionPtr sub_;
  std::thread event_task_;
  std::mutex sessions_mu_;
  std::set<std::shared_ptr<smux::Session>> sessions_;  // live user sessions, for Close; guarded by sessions_mu_
  base::TaskGroup tasks_;
  // The network facts (netinfo.cc), guarded by mu_; their tasks run on
  // tasks_.
  NetFacts net_{app_, mu_, closed_, [this](std::function<void()> fn) { return Go(std::move(fn)); }};
};

}  // namespace quillora::device
