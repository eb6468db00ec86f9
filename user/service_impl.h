// The user service record (`userService`) and its sessions; the service's
// own files and tests include it, everything else reaches the service
// through api::UserService.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/app.h"
#include "lib/sync/sync.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "ttlcache/cache.h"
#include "user/service.h"

namespace quillora::user {

namespace msg = sdkbase::message;

using DeviceMap = std::map<std::string, msg::UserDevice, std::less<>>;

// One logged-in session. Everything but `devices` is fixed once the session
// is stored; `devices` is guarded by the service's mu_.
struct userSession {
  bool appSession = false;
  msg::User user;
  std::optional<msg::DeviceUser> device;  // this device's record for the user
  DeviceMap devices;                      // the user's devices, this one included
  std::vector<msg::UserVersionDevice> versionDevices;
  std::map<std::string, api::UserVirtualDevicePtr, std::less<>> remoteDevices;
};
using SessionPtr = std::shared_ptr<userSession>;

class userService final : public api::UserService {
 public:
  userService(api::App& app, Options opts);
  ~userService() override;

  base::Status Close() override;
  base::Result<base::ConnPtr> ConnectDeviceOverTcp(std::string_view session, std::string_view device_id,
                                                   const msg::Message& m) override;
  void DeviceDelete(int64_t business_id) override;
  base::Status DeviceListReset() override;
  base::Result<msg::UserDevice> GetDevice(std::string_view session, std::string_view device_id) override;
  base::Result<msg::UserDevice> GetDeviceByBusinessId(std::string_view session, int64_t business_id) override;
  base::Result<std::string> GetDeviceToken(std::string_view session, std::string_view device_id) override;
  base::Result<std::vector<msg::UserDevice>> GetDevices(std::string_view session) override;
  int64_t GetLocalDevDbID() override;
  base::Result<api::UserVirtualDevicePtr> GetRemoteDevice(std::string_view session,
                                                          std::string_view device_id) override;
  base::Result<msg::User> GetUser(std::string_view session) override;
  base::Result<msg::UserVersionDevice> GetVersionDevice(std::string_view session,
                                                        std::string_view relative_device_id) override;
  bool IsFeatureSupported(std::string_view session, std::string_view device_id, std::string_view feature) override;
  base::Result<msg::LoginResult> LoginViaEmail(std::string_view email, std::string_view code,
                                               std::string_view code_nonce) override;
  void Logout() override;
  bool LogoutSession(std::string_view session_id) override;
  base::Result<msg::LoginResult> PhoneLogin(std::string_view phone, std::string_view password,
                                            std::string_view request_id, std::string_view answer, bool app) override;
  base::Result<msg::LoginResult> RegistAndLogin(std::string_view phone, std::string_view password,
                                                std::string_view code, std::string_view code_nonce) override;
  base::Result<msg::LoginResult> RegistAndLoginViaEmail(std::string_view email, std::string_view code,
                                                        std::string_view code_nonce, bool app) override;
  base::Result<msg::LoginResult> RegistAndLoginViaSms(std::string_view phone, std::string_view code,
                                                      std::string_view code_nonce, bool app) override;
  base::Result<msg::UserDevice> Rename(std::string_view session, int64_t business_id,
                                       std::string_view new_name) override;
  base::Result<msg::LoginResult> ResetAndLogin(std::string_view phone, std::string_view password,
                                               std::string_view code, std::string_view code_nonce) override;
  // Without a tunnel API: the offline login from the stored device list,
  // which always fails with "offline"; when the list named the session,
  // the error carries the LoginResult (OfflineResult) and the session now
  // exists.
  base::Result<msg::LoginResult> SessionLogin(std::string_view uuid, std::string_view session_id,
                                              bool app) override;
  base::Result<api::ThirdPartLoginAnswer> ThirdPartLogin(std::string_view provider_code, bool provider) override;
  base::Result<msg::LoginResult> ThirdPartRegist(std::string_view phone, std::string_view code,
                                                 std::string_view code_nonce, std::string_view provider_code,
                                                 std::string_view state, bool provider) override;
  void UpdateMonopolises(std::string_view session, const std::vector<msg::UserDevice>& devices) override;
  base::Result<std::string> VerifySessionId(std::string_view session_id, bool force_login) override;
  std::optional<msg::UserDevice> VirtualDeviceAdd(const msg::UserDevice& d) override;
  std::optional<msg::UserDevice> VirtualDeviceDelete(int64_t business_id) override;

  // Outside the contract.
  void SetLocalDevDbID(int64_t id);

  // --- Internals, open to the service's tests.

  // The session of key (see app/api/user.h); null when there is none. With
  // lock, the read lock is held for the lookup.
  SessionPtr getUserSession(std::string_view key, bool lock);
  // The tunnel API, asked up to three times 2 s apart; null when none came.
  api::TunnelApiPtr getTunnelApi();
  // Files the login answer as a session under key (see the class comment
  // of the header for the outcomes).
  base::Result<msg::LoginResult> userLogin(std::string_view key, bool app_flag, msg::UserPhoneLoginResponse answer);

 private:
  enum class Outcome { kSetup, kQuiet, kConflict };

  base::Result<msg::LoginResult> offlineSessionLogin(std::string_view uuid, std::string_view session_id, bool app);
  // The login variants' shared tail: the tunnel's error unchanged, else
  // userLogin under "app-session".
  base::Result<msg::LoginResult> loginWith(const base::Result<msg::UserPhoneLoginResponse>& answer, bool app_flag);
  // Keeps the answer as the device list file of the user.
  void storeDeviceList(const std::string& uuid, const msg::UserPhoneLoginResponse& answer);
  // Closes the remote explorers of sessions the service no longer holds.
  void dropSessions(std::vector<SessionPtr> gone);
  msg::UserDevice localDevice(const SessionPtr& s);
  bool isStorage() { return app_.DeviceType() == api::DeviceType::DeviceTypeShare; }

  api::App& app_;
  base::Clock& clock_;
  std::atomic<bool> closed_{false};
  sync::RWMutex mu_;  // guards the fields below and every session's devices
  SessionPtr appSession_;
  int64_t localDevDbID_ = 0;
  DeviceMap monopolises_;
  DeviceMap virtualDevices_;
  // Has its own lock; taken after mu_, never before it.
  ttlcache::Cache<SessionPtr> sessions_;
};

}  // namespace quillora::user
