// A recording double of the device service: every call is logged; what a
// test wants answered it sets in the hooks (On<Method>) or fields. Unset
// hooks answer the way a device service without that user or feature does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/api/device.h"
#include "app/api/errors.h"
#include "auto_close_db/kvdb.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "tests/testdevice/errors.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

namespace api = app::api;
namespace msg = sdkbase::message;

// Lets code that needs a device service run against scripted answers while the Recorder base keeps
// the order and arguments of the calls. An overridden method typically logs first, then asks its
// hook, then falls back to a fixed answer: Ok for setup and notification work, null for the cache
// getters, an error for lookups of a user. Plain state such as the ids and the owner's data is
// read straight from public fields without a log entry, so those getters do not show up in a
// test's list of expected calls.
class DeviceServiceDouble : public api::DeviceService, public Recorder {
 public:
  explicit DeviceServiceDouble(std::string device_id = "") : device_id(std::move(device_id)) {}

  std::string device_id;
  std::string owner_user_token;
  int64_t owner_root_updated = 0;
  std::string external_ipv4;  // the last SetExternalIpv4
  // GetExplorer answers these (after OnGetExplorer).
  std::map<std::string, api::FileExplorerPtr, std::less<>> explorers;
  // Handed out by reference from LocalClient, so callers share this one object and must not use it
  // after the double is gone.
  httpclient::Client local_client;

  std::function<base::Status(std::string_view)> OnAppUserResetup;
  std::function<base::Status(const msg::DeviceUser&)> OnAppUserSetup;
  std::function<std::shared_ptr<api::FileSyncClient>()> OnCreateFileSync;
  std::function<base::Result<std::unique_ptr<auto_close_db::KVDB>>()> OnCreateKVDB;
  std::function<void(const msg::DeviceRegistResponse&)> OnDeviceRegistSave;
  // The repo comes as a pointer and is passed on unchecked, so a hook should be ready for null.
  std::function<base::Status(const msg::DeviceUser&, const msg::DeviceRepo*)> OnDeviceUserSetup;
  std::function<std::shared_ptr<api::Cache>(std::string_view)> OnGetCache;
  std::function<base::Result<msg::DeviceUser>(std::string_view)> OnGetDeviceUser;
  std::function<base::Result<api::FileExplorerPtr>(std::string_view)> OnGetExplorer;
  std::function<base::Result<api::HttpHandler>(std::string_view)> OnGetFileRouter;
  std::function<std::shared_ptr<api::HttpCache>(std::string_view)> OnGetHttpCache;
  std::function<base::Result<api::UserVirtualDevicePtr>(std::string_view)> OnGetLocalDevice;
  std::function<base::Status(msg::NetInfo&)> OnGetLocalNetInfo;
  std::function<base::Result<std::shared_ptr<netfs::NetFileSystem>>(std::string_view)> OnGetNetFileSystem;
  std::function<base::Result<api::HttpHandler>(std::string_view)> OnGetWebDavRouter;
  std::function<api::IconStatMap(std::string_view, std::string_view)> OnIconStats;
  // The hook receives the stream by value and so becomes responsible for it.
  std::function<base::Status(const base::ContextPtr&, const msg::MirrorPathRequest&, std::string_view,
                             base::ConnPtr)>
      OnMirrorPathResponse;
  std::function<base::Status()> OnNetworkDiscovery;
  std::function<base::Result<base::ConnPtr>(std::string_view, std::string_view, api::DeviceType,
                                            const msg::Message&)>
      OnP2POverTcpServer;
  std::function<base::Status(api::ServerPeerPtr, bool)> OnUpdateDevice;
  std::function<base::Result<std::string>(std::string_view)> OnVerifyDeviceToken;

  void AnonymousSetup() override { Rec("AnonymousSetup"); }
  base::Status AppUserResetup(std::string_view user_token) override {
    Rec("AppUserResetup", user_token);
    // The hook is tested first because calling an empty std::function throws
    // std::bad_function_call.
    return OnAppUserResetup ? OnAppUserResetup(user_token) : base::Ok();
  }
  base::Status AppUserSetup(const msg::DeviceUser& user) override {
    // Only the token goes into the log; the other fields of the user can be checked in the hook
    // alone.
    Rec("AppUserSetup", user.GetUserToken());
    return OnAppUserSetup ? OnAppUserSetup(user) : base::Ok();
  }
  base::Status Close() override {
    Rec("Close");
    return base::Ok();
  }
  std::shared_ptr<api::FileSyncClient> CreateFileSync() override {
    Rec("CreateFileSync");
    // Without a hook the caller gets a null pointer, not an error, and has to check for it.
    return OnCreateFileSync ? OnCreateFileSync() : nullptr;
  }
  base::Result<std::unique_ptr<auto_close_db::KVDB>> CreateKVDB() override {
    Rec("CreateKVDB");
    if (OnCreateKVDB) return OnCreateKVDB();
    return base::Fail(api::ErrNotSupported());
  }
  // Not logged, so reading the id leaves the recorded sequence of calls unchanged.
  std::string DeviceId() override { return device_id; }
  void DeviceRegistSave(const msg::DeviceRegistResponse& resp) override {
    Rec("DeviceRegistSave");
    if (OnDeviceRegistSave) OnDeviceRegistSave(resp);
  }
  base::Status DeviceUserSetup(const msg::DeviceUser& user, const msg::DeviceRepo* repo) override {
    // Whether a repo was passed is not logged; only the hook can see it.
    Rec("DeviceUserSetup", user.GetUserToken());
    return OnDeviceUserSetup ? OnDeviceUserSetup(user, repo) : base::Ok();
  }
  std::shared_ptr<api::Cache> GetCache(std::string_view user_token) override {
    Rec("GetCache", user_token);
    // Null means there is no cache for this user. A hook can return a CacheDouble, which keeps its
    // own separate log.
    return OnGetCache ? OnGetCache(user_token) : nullptr;
  }
  base::Result<msg::DeviceUser> GetDeviceUser(std::string_view user_token) override {
    Rec("GetDeviceUser", user_token);
    if (OnGetDeviceUser) return OnGetDeviceUser(user_token);
    return base::Fail(ErrUserNotInDevice());
  }
  base::Result<api::FileExplorerPtr> GetExplorer(std::string_view user_token) override {
    Rec("GetExplorer", user_token);
    // The hook wins over the map even when it fails: with both set, explorers is not consulted.
    if (OnGetExplorer) return OnGetExplorer(user_token);
    // std::less<> on the map allows the lookup by string_view without building a string. Only the
    // presence of the key counts, so a null explorer stored under a token comes back as a success
    // holding null.
    if (auto it = explorers.find(user_token); it != explorers.end()) return it->second;
    return base::Fail(ErrUserNotInDevice());
  }
  base::Result<api::HttpHandler> GetFileRouter(std::string_view user_token) override {
    Rec("GetFileRouter", user_token);
    if (OnGetFileRouter) return OnGetFileRouter(user_token);
    return base::Fail(ErrUserNotInDevice());
  }
  std::shared_ptr<api::HttpCache> GetHttpCache(std::string_view user_token) override {
    Rec("GetHttpCache", user_token);
    return OnGetHttpCache ? OnGetHttpCache(user_token) : nullptr;
  }
  base::Result<api::UserVirtualDevicePtr> GetLocalDevice(std::string_view user_token) override {
    Rec("GetLocalDevice", user_token);
    if (OnGetLocalDevice) return OnGetLocalDevice(user_token);
    return base::Fail(ErrUserNotInDevice());
  }
  base::Status GetLocalNetInfo(msg::NetInfo& info) override {
    Rec("GetLocalNetInfo");
    // Without a hook this is a success that leaves info as the caller passed it.
    return OnGetLocalNetInfo ? OnGetLocalNetInfo(info) : base::Ok();
  }
  base::Result<std::shared_ptr<netfs::NetFileSystem>> GetNetFileSystem(std::string_view user_token) override {
    Rec("GetNetFileSystem", user_token);
    if (OnGetNetFileSystem) return OnGetNetFileSystem(user_token);
    return base::Fail(ErrUserNotInDevice());
  }
  int64_t GetOwnerRootUpdated() override { return owner_root_updated; }
  std::string GetOwnerUserToken() override { return owner_user_token; }
  // Has no hook: every token gets the same error, told apart from the other failures by its text.
  base::Result<api::UserVirtualDevicePtr> GetVersionDevice(std::string_view user_token) override {
    Rec("GetVersionDevice", user_token);
    return base::Fail("version backup not supported");
  }
  base::Result<api::HttpHandler> GetWebDavRouter(std::string_view user_token) override {
    Rec("GetWebDavRouter", user_token);
    if (OnGetWebDavRouter) return OnGetWebDavRouter(user_token);
    return base::Fail(ErrUserNotInDevice());
  }
  api::IconStatMap IconStats(std::string_view user_token, std::string_view root_name) override {
    Rec("IconStats", user_token, root_name);
    // The fallback is an empty map, as the return type leaves no room for an error.
    return OnIconStats ? OnIconStats(user_token, root_name) : api::IconStatMap{};
  }
  void IndexAll() override { Rec("IndexAll"); }
  httpclient::Client& LocalClient() override { return local_client; }
  base::Status MirrorPathResponse(const base::ContextPtr& ctx, const msg::MirrorPathRequest& req,
                                  std::string_view user_token, base::ConnPtr stream) override {
    Rec("MirrorPathResponse", user_token);
    // The stream is moved, not copied, so this double keeps no hold on the connection once the
    // hook has it.
    if (OnMirrorPathResponse) return OnMirrorPathResponse(ctx, req, user_token, std::move(stream));
    return base::Fail(api::ErrNotSupported());
  }
  base::Status NetworkDiscovery() override {
    Rec("NetworkDiscovery");
    return OnNetworkDiscovery ? OnNetworkDiscovery() : base::Ok();
  }
  // The last part of the parameter's name keeps it from hiding the device_id field, which is this
  // device's own id and not the one being dialled.
  base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id_arg,
                                               api::DeviceType device_type, const msg::Message& m) override {
    // Of the message only its path is logged; the hook gets the whole of it.
    Rec("P2POverTcpServer", user_token, device_id_arg, device_type, m.GetPath());
    if (OnP2POverTcpServer) return OnP2POverTcpServer(user_token, device_id_arg, device_type, m);
    return base::Fail(api::ErrNotSupported());
  }
  void RefreshNetInfo() override { Rec("RefreshNetInfo"); }
  void SetExternalIpv4(std::string_view host) override {
    Rec("SetExternalIpv4", host);
    // Assigning the view copies the characters, so the field stays valid after the caller's buffer
    // is gone. A later call overwrites it, while the log keeps each host.
    external_ipv4 = host;
  }
  base::Status UpdateDevice(api::ServerPeerPtr peer, bool notify) override {
    // The peer itself is not logged, only the flag. A test that must know which session arrived
    // sets the hook.
    Rec("UpdateDevice", notify);
    return OnUpdateDevice ? OnUpdateDevice(std::move(peer), notify) : base::Ok();
  }
  base::Result<std::string> VerifyDeviceToken(std::string_view device_token) override {
    Rec("VerifyDeviceToken", device_token);
    if (OnVerifyDeviceToken) return OnVerifyDeviceToken(device_token);
    return base::Fail(api::ErrDeviceTokenNotFound());
  }
  // Fails on every call, and there is no hook to make it succeed.
  base::Status VersionBackup() override {
    Rec("VersionBackup");
    return base::Fail(api::ErrNotSupported());
  }
};

}  // namespace quillora::tests::testdevice
