// A recording double of the user service: every call is logged; answers
// come from the hooks (On<Method>), else "not supported" (sessions that are
// not known are "forbidden").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/api/errors.h"
#include "app/api/user.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/records.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

namespace api = app::api;
namespace msg = sdkbase::message;

// Lets tests stand in for the user service: apart from the plain id getter, an overridden call is
// first written to the inherited Recorder, then answered by its hook if one is set, or by a fixed
// fallback. Fallbacks differ by method: an error, false, an empty optional or, for session checks,
// a lookup in the sessions map. Login methods that yield a LoginAnswer share the private Login and
// so a single hook, told apart by method name. Hooks and data are public members with no lock
// here, so set them before another thread starts calling.
class UserServiceDouble : public api::UserService, public Recorder {
 public:
  using LoginAnswer = base::Result<msg::LoginResult>;

  // GetLocalDevDbID returns this as it stands; it is 0 until a test sets it.
  int64_t local_dev_db_id = 0;
  // VerifySessionId answers these session identifiers with their uuids
  // (after OnVerifySessionId).
  std::map<std::string, std::string, std::less<>> sessions;

  std::function<base::Result<base::ConnPtr>(std::string_view, std::string_view, const msg::Message&)>
      OnConnectDeviceOverTcp;
  std::function<base::Status()> OnDeviceListReset;
  std::function<base::Result<msg::UserDevice>(std::string_view, std::string_view)> OnGetDevice;
  std::function<base::Result<msg::UserDevice>(std::string_view, int64_t)> OnGetDeviceByBusinessId;
  std::function<base::Result<std::string>(std::string_view, std::string_view)> OnGetDeviceToken;
  // Return an empty vector from here to play a user without devices; leaving the hook unset gives
  // an error instead.
  std::function<base::Result<std::vector<msg::UserDevice>>(std::string_view)> OnGetDevices;
  std::function<base::Result<api::UserVirtualDevicePtr>(std::string_view, std::string_view)> OnGetRemoteDevice;
  std::function<base::Result<msg::User>(std::string_view)> OnGetUser;
  std::function<base::Result<msg::UserVersionDevice>(std::string_view, std::string_view)> OnGetVersionDevice;
  std::function<bool(std::string_view, std::string_view, std::string_view)> OnIsFeatureSupported;
  // Every login lands here with its method name and its arguments' texts.
  std::function<LoginAnswer(std::string_view, const std::vector<std::string>&)> OnLogin;
  // Kept apart from OnLogin because the answer has another type; setting OnLogin has no effect on
  // ThirdPartLogin.
  std::function<base::Result<api::ThirdPartLoginAnswer>(std::string_view, bool)> OnThirdPartLogin;
  std::function<base::Result<msg::UserDevice>(std::string_view, int64_t, std::string_view)> OnRename;
  // Once set, this hook decides alone: an error it returns does not fall through to the sessions
  // map.
  std::function<base::Result<std::string>(std::string_view, bool)> OnVerifySessionId;
  // An empty optional is also the answer when the hook is unset, so the caller cannot tell the two
  // cases apart.
  std::function<std::optional<msg::UserDevice>(const msg::UserDevice&)> OnVirtualDeviceAdd;
  std::function<std::optional<msg::UserDevice>(int64_t)> OnVirtualDeviceDelete;

  base::Status Close() override {
    Rec("Close");
    return base::Ok();
  }
  base::Result<base::ConnPtr> ConnectDeviceOverTcp(std::string_view session, std::string_view device_id,
                                                   const msg::Message& m) override {
    // Recorded before the hook runs, so a call answered with an error still leaves its entry. Of
    // the message only the path is logged; a test that needs more of it must look inside the hook.
    Rec("ConnectDeviceOverTcp", session, device_id, m.GetPath());
    if (OnConnectDeviceOverTcp) return OnConnectDeviceOverTcp(session, device_id, m);
    return base::Fail(api::ErrNotSupported());
  }
  // There is no hook here: the recorded business_id is the sole effect, and the devices other
  // methods report do not change.
  void DeviceDelete(int64_t business_id) override { Rec("DeviceDelete", business_id); }
  base::Status DeviceListReset() override {
    Rec("DeviceListReset");
    return OnDeviceListReset ? OnDeviceListReset() : base::Fail(api::ErrNotSupported());
  }
  base::Result<msg::UserDevice> GetDevice(std::string_view session, std::string_view device_id) override {
    Rec("GetDevice", session, device_id);
    // Calling an empty std::function throws std::bad_function_call, so the hook is tested first,
    // as before each hook call in this class.
    if (OnGetDevice) return OnGetDevice(session, device_id);
    return base::Fail(api::ErrDeviceNotFound());
  }
  base::Result<msg::UserDevice> GetDeviceByBusinessId(std::string_view session, int64_t business_id) override {
    Rec("GetDeviceByBusinessId", session, business_id);
    if (OnGetDeviceByBusinessId) return OnGetDeviceByBusinessId(session, business_id);
    return base::Fail(api::ErrDeviceNotFound());
  }
  base::Result<std::string> GetDeviceToken(std::string_view session, std::string_view device_id) override {
    Rec("GetDeviceToken", session, device_id);
    if (OnGetDeviceToken) return OnGetDeviceToken(session, device_id);
    // The fallback reports a missing user, not a missing device as GetDevice does; tests that
    // check the error must expect this one.
    return base::Fail(api::ErrUserNotFound());
  }
  base::Result<std::vector<msg::UserDevice>> GetDevices(std::string_view session) override {
    Rec("GetDevices", session);
    if (OnGetDevices) return OnGetDevices(session);
    return base::Fail(api::ErrDeviceNotMatched());
  }
  // Leaves no record, unlike the other overrides, so a test cannot expect this call in the log.
  int64_t GetLocalDevDbID() override { return local_dev_db_id; }
  base::Result<api::UserVirtualDevicePtr> GetRemoteDevice(std::string_view session,
                                                          std::string_view device_id) override {
    Rec("GetRemoteDevice", session, device_id);
    if (OnGetRemoteDevice) return OnGetRemoteDevice(session, device_id);
    return base::Fail(api::ErrDeviceNotMatched());
  }
  base::Result<msg::User> GetUser(std::string_view session) override {
    Rec("GetUser", session);
    if (OnGetUser) return OnGetUser(session);
    return base::Fail(api::ErrUserNotFound());
  }
  base::Result<msg::UserVersionDevice> GetVersionDevice(std::string_view session,
                                                        std::string_view relative_device_id) override {
    Rec("GetVersionDevice", session, relative_device_id);
    if (OnGetVersionDevice) return OnGetVersionDevice(session, relative_device_id);
    return base::Fail(api::ErrDeviceNotMatched());
  }
  bool IsFeatureSupported(std::string_view session, std::string_view device_id, std::string_view feature) override {
    Rec("IsFeatureSupported", session, device_id, feature);
    // The short circuit makes an unset hook mean that no feature is supported.
    return OnIsFeatureSupported && OnIsFeatureSupported(session, device_id, feature);
  }
  LoginAnswer LoginViaEmail(std::string_view email, std::string_view code, std::string_view code_nonce) override {
    return Login("LoginViaEmail", {std::string(email), std::string(code), std::string(code_nonce)});
  }
  void Logout() override { Rec("Logout"); }
  bool LogoutSession(std::string_view session) override {
    Rec("LogoutSession", session);
    // False without a hook; the sessions map is not touched, so a session listed there still
    // verifies after this call.
    return OnLogoutSession && OnLogoutSession(session);
  }
  std::function<bool(std::string_view)> OnLogoutSession;
  LoginAnswer PhoneLogin(std::string_view phone, std::string_view password, std::string_view request_id,
                         std::string_view answer, bool app) override {
    // The order here is what OnLogin sees: args[0] is the phone, args[1] the password, args[2] the
    // request id, args[3] the answer and args[4] the flag as text. Reordering breaks hooks that
    // read by position.
    return Login("PhoneLogin", {std::string(phone), std::string(password), std::string(request_id),
                                std::string(answer), Text(app)});
  }
  LoginAnswer RegistAndLogin(std::string_view phone, std::string_view password, std::string_view code,
                             std::string_view code_nonce) override {
    return Login("RegistAndLogin",
                 {std::string(phone), std::string(password), std::string(code), std::string(code_nonce)});
  }
  LoginAnswer RegistAndLoginViaEmail(std::string_view email, std::string_view code, std::string_view code_nonce,
                                     bool app) override {
    // The first three texts sit where LoginViaEmail puts them; the flag adds a fourth.
    return Login("RegistAndLoginViaEmail",
                 {std::string(email), std::string(code), std::string(code_nonce), Text(app)});
  }
  LoginAnswer RegistAndLoginViaSms(std::string_view phone, std::string_view code, std::string_view code_nonce,
                                   bool app) override {
    return Login("RegistAndLoginViaSms", {std::string(phone), std::string(code), std::string(code_nonce), Text(app)});
  }
  base::Result<msg::UserDevice> Rename(std::string_view session, int64_t business_id,
                                       std::string_view new_name) override {
    Rec("Rename", session, business_id, new_name);
    if (OnRename) return OnRename(session, business_id, new_name);
    return base::Fail(api::ErrNotSupported());
  }
  LoginAnswer ResetAndLogin(std::string_view phone, std::string_view password, std::string_view code,
                            std::string_view code_nonce) override {
    // The same four texts in the same places as RegistAndLogin, so a hook must look at the method
    // name to tell them apart.
    return Login("ResetAndLogin",
                 {std::string(phone), std::string(password), std::string(code), std::string(code_nonce)});
  }
  LoginAnswer SessionLogin(std::string_view uuid, std::string_view session_id, bool app) override {
    return Login("SessionLogin", {std::string(uuid), std::string(session_id), Text(app)});
  }
  base::Result<api::ThirdPartLoginAnswer> ThirdPartLogin(std::string_view provider_code, bool provider) override {
    Rec("ThirdPartLogin", provider_code, provider);
    if (OnThirdPartLogin) return OnThirdPartLogin(provider_code, provider);
    return base::Fail(api::ErrNotSupported());
  }
  LoginAnswer ThirdPartRegist(std::string_view phone, std::string_view code, std::string_view code_nonce,
                              std::string_view provider_code, std::string_view state, bool provider) override {
    // Unlike ThirdPartLogin, this goes through OnLogin, with six texts ending in the provider
    // flag.
    return Login("ThirdPartRegist", {std::string(phone), std::string(code), std::string(code_nonce),
                                     std::string(provider_code), std::string(state), Text(provider)});
  }
  void UpdateMonopolises(std::string_view session, const std::vector<msg::UserDevice>& devices) override {
    // Only the number of devices is logged: a list of three is recorded as 3 and an empty one as
    // 0, without saying which devices they were.
    Rec("UpdateMonopolises", session, static_cast<int64_t>(devices.size()));
  }
  base::Result<std::string> VerifySessionId(std::string_view session_id, bool force_login) override {
    Rec("VerifySessionId", session_id, force_login);
    if (OnVerifySessionId) return OnVerifySessionId(session_id, force_login);
    // An empty identifier is refused even if the map holds an empty key. The map's transparent
    // comparator lets find take the string_view without building a std::string.
    if (auto it = sessions.find(session_id); !session_id.empty() && it != sessions.end()) return it->second;
    return base::Fail(api::ErrForbidden());
  }
  std::optional<msg::UserDevice> VirtualDeviceAdd(const msg::UserDevice& d) override {
    // The log keeps just the device id, while the hook receives the whole record.
    Rec("VirtualDeviceAdd", d.DeviceId);
    return OnVirtualDeviceAdd ? OnVirtualDeviceAdd(d) : std::nullopt;
  }
  std::optional<msg::UserDevice> VirtualDeviceDelete(int64_t business_id) override {
    Rec("VirtualDeviceDelete", business_id);
    return OnVirtualDeviceDelete ? OnVirtualDeviceDelete(business_id) : std::nullopt;
  }

 private:
  // Common path of the LoginAnswer methods. The arguments arrive as owned strings in a vector that
  // the calling method builds for this call, so a hook that needs them later must copy them.
  LoginAnswer Login(std::string_view method, const std::vector<std::string>& args) {
    RecTexts(method, args);
    if (OnLogin) return OnLogin(method, args);
    return base::Fail(api::ErrNotSupported());
  }
};

}  // namespace quillora::tests::testdevice
