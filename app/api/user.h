// The user service of one instance: the logged-in users (the application
// session and the sessions of other callers of the local API), their
// devices, the virtual and monopolised device lists, and the logins through
// the cloud's tunnel API. A session argument is a session identifier, or
// "app-session" (the application session; also the empty text) or
// "app-any" (the application session, else any live session).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/explorer.h"
#include "app/api/fwd.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace quillora::app::api {

inline constexpr std::string_view kAppSession = "app-session";
inline constexpr std::string_view kAppAny = "app-any";

// What a third-party login answers: a login, or a text for the user.
struct ThirdPartLoginAnswer {
  std::shared_ptr<sdkbase::message::LoginResult> result;  // null when text is set
  std::string text;
};

class UserService {
 public:
  virtual ~UserService() = default;
  virtual base::Status Close() = 0;
  // A request through the cloud to another device of the session's user.
  virtual base::Result<base::ConnPtr> ConnectDeviceOverTcp(std::string_view session, std::string_view device_id,
                                                           const sdkbase::message::Message& msg) = 0;
  virtual void DeviceDelete(int64_t business_id) = 0;
  virtual base::Status DeviceListReset() = 0;
  virtual base::Result<sdkbase::message::UserDevice> GetDevice(std::string_view session,
                                                               std::string_view device_id) = 0;
  virtual base::Result<sdkbase::message::UserDevice> GetDeviceByBusinessId(std::string_view session,
                                                                           int64_t business_id) = 0;
  // A fresh device token for a request to that device.
  virtual base::Result<std::string> GetDeviceToken(std::string_view session, std::string_view device_id) = 0;
  virtual base::Result<std::vector<sdkbase::message::UserDevice>> GetDevices(std::string_view session) = 0;
  virtual int64_t GetLocalDevDbID() = 0;
  virtual base::Result<UserVirtualDevicePtr> GetRemoteDevice(std::string_view session,
                                                             std::string_view device_id) = 0;
  virtual base::Result<sdkbase::message::User> GetUser(std::string_view session) = 0;
  virtual base::Result<sdkbase::message::UserVersionDevice> GetVersionDevice(std::string_view session,
                                                                             std::string_view relative_device_id) = 0;
  virtual bool IsFeatureSupported(std::string_view session, std::string_view device_id,
                                  std::string_view feature) = 0;
  virtual base::Result<sdkbase::message::LoginResult> LoginViaEmail(std::string_view email, std::string_view code,
                                                                    std::string_view code_nonce) = 0;
  // Ends every session (the program's own login included).
  virtual void Logout() = 0;
  // Ends the one session of that identifier; true when it was the
  // program's own login, which ends every session with it.
  virtual bool LogoutSession(std::string_view session_id) = 0;
  virtual base::Result<sdkbase::message::LoginResult> PhoneLogin(std::string_view phone, std::string_view password,
                                                                 std::string_view request_id,
                                                                 std::string_view answer, bool app) = 0;
  virtual base::Result<sdkbase::message::LoginResult> RegistAndLogin(std::string_view phone,
                                                                     std::string_view password,
                                                                     std::string_view code,
                                                                     std::string_view code_nonce) = 0;
  virtual base::Result<sdkbase::message::LoginResult> RegistAndLoginViaEmail(std::string_view email,
                                                                             std::string_view code,
                                                                             std::string_view code_nonce,
                                                                             bool app) = 0;
  virtual base::Result<sdkbase::message::LoginResult> RegistAndLoginViaSms(std::string_view phone,
                                                                           std::string_view code,
                                                                           std::string_view code_nonce, bool app) = 0;
  virtual base::Result<sdkbase::message::UserDevice> Rename(std::string_view session, int64_t business_id,
                                                            std::string_view new_name) = 0;
  virtual base::Result<sdkbase::message::LoginResult> ResetAndLogin(std::string_view phone,
                                                                    std::string_view password,
                                                                    std::string_view code,
                                                                    std::string_view code_nonce) = 0;
  virtual base::Result<sdkbase::message::LoginResult> SessionLogin(std::string_view uuid,
                                                                   std::string_view session_id, bool app) = 0;
  // provider: set for WeChat, clear for Apple.
  virtual base::Result<ThirdPartLoginAnswer> ThirdPartLogin(std::string_view provider_code, bool provider) = 0;
  virtual base::Result<sdkbase::message::LoginResult> ThirdPartRegist(std::string_view phone, std::string_view code,
                                                                      std::string_view code_nonce,
                                                                      std::string_view provider_code,
                                                                      std::string_view state, bool provider) = 0;
  virtual void UpdateMonopolises(std::string_view session,
                                 const std::vector<sdkbase::message::UserDevice>& devices) = 0;
  // The user uuid of a valid session.
  virtual base::Result<std::string> VerifySessionId(std::string_view session_id, bool force_login) = 0;
  // The entry it replaced, if any.
  virtual std::optional<sdkbase::message::UserDevice> VirtualDeviceAdd(const sdkbase::message::UserDevice& d) = 0;
  // The removed entry, if any.
  virtual std::optional<sdkbase::message::UserDevice> VirtualDeviceDelete(int64_t business_id) = 0;
};

}  // namespace quillora::app::api
