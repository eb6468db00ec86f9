// The logins of the user service: the variants over the tunnel API, the
// core that files a login answer as a session, the offline session login
// from the stored device list, and session verification.
#include <sys/stat.h>

#include <algorithm>

#include "app/api/errors.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/loginrequests.h"
#include "user/errors.h"
#include "user/service_impl.h"

namespace quillora::user {

namespace {

// Every login request names this device: its id, serial and initial name.
template <typename Request>
void NameDevice(api::App& app, Request& req) {
  req.DeviceId = app.DeviceId();
  req.Serial = app.Serial();
  req.InitialName = app.GetStaticInfo().InitialName;
}

// The largest stored device list read back.
constexpr size_t kMaxDeviceList = 16 << 20;


}  // namespace

// The counterpart of offlineSessionLogin, which reports even a successful login as an error and
// puts the LoginResult in its detail. This reads it back out.
const msg::LoginResult* OfflineResult(const base::Error& e) { return e.As<msg::LoginResult>(); }

// Blocks the caller while it retries: it sleeps after each failed try, the last one included, so a
// null answer takes kTunnelTries times kTunnelRetryWait.
api::TunnelApiPtr userService::getTunnelApi() {
  for (int i = 0; i < kTunnelTries; ++i) {
    if (auto t = app_.TunnelApi()) return t;
    clock_.Sleep(kTunnelRetryWait);
  }
  return nullptr;
}

// The shared end of the login variants that present no session id of their own: a failed call is
// passed on, and an answer is filed under kAppSession. With app_flag false, userLogin swaps that
// key for the session id in the answer.
base::Result<msg::LoginResult> userService::loginWith(const base::Result<msg::UserPhoneLoginResponse>& answer,
                                                      bool app_flag) {
  if (!answer) return base::Fail(answer.error());
  return userLogin(api::kAppSession, app_flag, *answer);
}

// The variants below follow the same steps: wait for the tunnel API, give ErrOffline without it,
// send the request, and let loginWith file the answer. The app flag chooses between the
// application session and a cached one.
base::Result<msg::LoginResult> userService::PhoneLogin(std::string_view phone, std::string_view password,
                                                       std::string_view request_id, std::string_view answer,
                                                       bool app) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  return loginWith(t->PhoneLogin(app_.DeviceId(), phone, password, app_.Serial(), request_id, answer,
                                 app_.GetStaticInfo().InitialName),
                   app);
}

// Uses the same request type as the SMS login, here with the password filled in, and always logs
// in as the application session.
base::Result<msg::LoginResult> userService::RegistAndLogin(std::string_view phone, std::string_view password,
                                                           std::string_view code, std::string_view code_nonce) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  msg::RegistAndLoginViaSmsRequest req;
  req.Phone = phone;
  req.Password = password;
  req.Code = code;
  req.CodeNonce = code_nonce;
  NameDevice(app_, req);
  return loginWith(t->PhoneRegistAndLogin(req), true);
}

// The request's Password stays unset, as the code alone proves the phone.
base::Result<msg::LoginResult> userService::RegistAndLoginViaSms(std::string_view phone, std::string_view code,
                                                                 std::string_view code_nonce, bool app) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  msg::RegistAndLoginViaSmsRequest req;
  req.Phone = phone;
  req.Code = code;
  req.CodeNonce = code_nonce;
  NameDevice(app_, req);
  return loginWith(t->PhoneRegistAndLoginViaSms(req), app);
}

base::Result<msg::LoginResult> userService::RegistAndLoginViaEmail(std::string_view email, std::string_view code,
                                                                   std::string_view code_nonce, bool app) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  msg::RegistAndLoginViaEmailRequest req;
  req.Email = email;
  req.Code = code;
  req.CodeNonce = code_nonce;
  NameDevice(app_, req);
  return loginWith(t->RegistAndLoginViaEmail(req), app);
}

// Shares the request type with RegistAndLoginViaEmail; only the call on the tunnel API differs.
base::Result<msg::LoginResult> userService::LoginViaEmail(std::string_view email, std::string_view code,
                                                          std::string_view code_nonce) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  msg::RegistAndLoginViaEmailRequest req;
  req.Email = email;
  req.Code = code;
  req.CodeNonce = code_nonce;
  NameDevice(app_, req);
  return loginWith(t->LoginViaEmail(req), true);
}

// Carries the same fields as RegistAndLogin, the password being the new one.
base::Result<msg::LoginResult> userService::ResetAndLogin(std::string_view phone, std::string_view password,
                                                          std::string_view code, std::string_view code_nonce) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  msg::RegistAndLoginViaSmsRequest req;
  req.Phone = phone;
  req.Password = password;
  req.Code = code;
  req.CodeNonce = code_nonce;
  NameDevice(app_, req);
  return loginWith(t->PhoneResetAndLogin(req), true);
}

base::Result<msg::LoginResult> userService::ThirdPartRegist(std::string_view phone, std::string_view code,
                                                            std::string_view code_nonce,
                                                            std::string_view provider_code, std::string_view state,
                                                            bool provider) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  msg::ThirdPartRegistRequest req;
  NameDevice(app_, req);
  req.Phone = phone;
  req.Code = code;
  // The code goes into this field whatever the provider flag says; the flag itself is passed
  // beside the request.
  req.WechatCode = provider_code;
  req.CodeNonce = code_nonce;
  req.State = state;
  return loginWith(t->ThirdPartRegist(req, provider), true);
}

// Has two good outcomes. A reply with text is handed back as it is and nobody is logged in;
// otherwise the reply must hold an answer, which is filed as the application session. Callers must
// look at which of text and result is set.
base::Result<api::ThirdPartLoginAnswer> userService::ThirdPartLogin(std::string_view provider_code, bool provider) {
  auto t = getTunnelApi();
  if (!t) return base::Fail(ErrOffline());
  auto reply = t->ThirdPartLogin(app_.DeviceId(), provider_code, app_.Serial(), provider);
  if (!reply) return base::Fail(reply.error());
  api::ThirdPartLoginAnswer out;
  if (!reply->text.empty()) {
    out.text = std::move(reply->text);
    return out;
  }
  if (!reply->answer) return base::Fail(ErrLoginAnswerInvalid());
  auto r = userLogin(api::kAppSession, true, std::move(*reply->answer));
  if (!r) return base::Fail(r.error());
  out.result = std::make_shared<msg::LoginResult>(std::move(*r));
  return out;
}

// The one variant with an offline fallback, taken only when there is no tunnel API at all. A call
// that fails over an existing API returns its own error. The session is filed under the id
// presented, not under kAppSession.
base::Result<msg::LoginResult> userService::SessionLogin(std::string_view uuid, std::string_view session_id,
                                                         bool app) {
  auto t = getTunnelApi();
  if (!t) return offlineSessionLogin(uuid, session_id, app);
  auto answer = t->SessionLogin(app_.DeviceId(), uuid, session_id, app_.Serial(), app_.GetStaticInfo().InitialName);
  if (!answer) return base::Fail(answer.error());
  return userLogin(session_id, app, std::move(*answer));
}

// Logs in from the answer that storeDeviceList kept at an earlier login. It never returns a plain
// success: a login that worked comes back as ErrOffline with the result as its detail, so callers
// that only test for success treat it as offline. Its other failures read as offline too.
base::Result<msg::LoginResult> userService::offlineSessionLogin(std::string_view uuid, std::string_view session_id,
                                                                bool app) {
  api::DeviceService* ds = app_.GetDeviceService();
  std::shared_ptr<api::Cache> cache = ds != nullptr ? ds->GetCache(uuid) : nullptr;
  if (!cache) return base::Fail(ErrOffline());
  auto f = cache->Get(kDeviceListKey);
  if (!f || !*f) return base::Fail(ErrOffline());
  auto text = base::ReadAll(**f, kMaxDeviceList);
  (void)(*f)->Close();
  if (!text) return base::Fail(ErrOffline());
  auto answer = base::FromJson<msg::UserPhoneLoginResponse>(*text);
  if (!answer) return base::Fail(ErrOffline());
  if (!answer->Result) return base::Fail(base::Wrap(ErrOffline().Text(), ErrLoginAnswerInvalid()));
  // The stored states date from an earlier login. As userLogin stores the answer again, the cached
  // list also ends up with its devices marked offline.
  for (auto& d : answer->Result->Devices) d.Online = false;
  const auto& user = answer->Result->User;
  // Only the session the list was stored for is let in.
  if (session_id.empty() || !user || user->SessionId != session_id) return base::Fail(ErrOffline());
  auto r = userLogin(session_id, app, std::move(*answer));
  if (!r) return base::Fail(ErrOffline());
  return base::Fail(base::Error::WithDetail(ErrOffline().Text(), std::move(*r), ErrOffline()));
}

// Turns an answer into a session in three stages: check the answer, build the session without
// holding mu_, then decide under mu_ where it goes. Outcome records that decision: kConflict
// discards the new session, kQuiet only files it, and kSetup also loads the virtual devices and
// sets up the user with the device service. The answer is taken by value because the device list
// in it is edited before it is stored.
base::Result<msg::LoginResult> userService::userLogin(std::string_view key_in, bool app_flag,
                                                      msg::UserPhoneLoginResponse answer) {
  // An answer that reports a failure is one, whatever else it carries.
  if (answer.Success != 0) {
    // Without an error text the code is shown instead, as in "login failed, success=3".
    return base::Fail(answer.Error.empty() ? "login failed, success=" + std::to_string(answer.Success)
                                           : answer.Error);
  }
  if (!answer.Result) return base::Fail(ErrLoginAnswerInvalid());
  msg::UserPhoneLoginResult& res = *answer.Result;
  if (!res.User || res.User->UUID.empty()) return base::Fail(api::ErrUserNotFound());
  const std::string device_id = app_.DeviceId();
  const bool storage = isStorage();
  if (storage) {
    auto it = std::find_if(res.Devices.begin(), res.Devices.end(),
                           [&](const msg::UserDevice& d) { return d.DeviceId == device_id; });
    if (it == res.Devices.end()) {
      // ErrSerialNotFound is taken as the removal of this device, so it is given only when the
      // peer was reached and has no users. A peer that cannot be had counts as ErrNoPermission.
      auto peer = app_.GetServerPeer(10);
      if (!peer || !(*peer)->GetDeviceUsers().empty()) return base::Fail(ErrNoPermission());
      return base::Fail(ErrSerialNotFound());
    }
    // On the storage role only this device's own entry is kept. It is copied out first, since the
    // assignment replaces the vector that the iterator points into. The shortened list is also the
    // one stored later.
    msg::UserDevice self = *it;
    res.Devices = {std::move(self)};
  }
  if (!res.LocalDevice) return base::Fail(ErrLoginAnswerInvalid());
  // Zero means the answer brought no id, and the known one stays.
  if (res.LocalDevDbID != 0) SetLocalDevDbID(res.LocalDevDbID);

  auto s = std::make_shared<userSession>();
  s->appSession = app_flag;
  s->user = *res.User;
  s->device = *res.LocalDevice;
  for (const auto& d : res.Devices) s->devices[d.DeviceId] = d;
  s->versionDevices = res.VersionDevices;
  const std::string uid = std::to_string(s->user.UID);
  for (const auto& d : res.Devices) {
    // This device needs no remote explorer. On the storage role the list holds nothing else, so
    // none is made there.
    if (d.DeviceId == device_id) continue;
    // A device whose explorer cannot be made is still listed in devices; it merely has no entry in
    // remoteDevices.
    if (auto e = app_.CreateRemoteExplorer(key_in, s->user.UUID, uid, d)) s->remoteDevices[d.DeviceId] = e;
  }
  std::vector<SessionPtr> listed;
  if (!app_flag) listed = sessions_.Values();

  Outcome out = Outcome::kQuiet;
  std::vector<SessionPtr> gone;
  {
    sync::WriteLock lk(mu_);
    // Files the session under a key and keeps hold of the one it replaces, so that dropSessions
    // can release it once the lock is gone.
    auto cache = [&](const std::string& key) {
      if (auto old = sessions_.Get(key)) gone.push_back(*old);
      sessions_.Set(key, s);
    };
    if (app_flag) {
      // The application session may be set for the first time or renewed by the same user. A
      // different user is a conflict and leaves the current session untouched. In the first case a
      // null pointer goes into gone, which dropSessions has to accept.
      if (!appSession_ || appSession_->user.UUID == s->user.UUID) {
        gone.push_back(appSession_);
        appSession_ = s;
        out = Outcome::kSetup;
      } else {
        out = Outcome::kConflict;
      }
    } else {
      // The key and the session's id must agree. A login without an id of its own takes the one
      // from the answer; a session login keeps the id the caller presented, even if the answer
      // names another.
      std::string key(key_in);
      if (key == api::kAppSession) {
        key = s->user.SessionId;
      } else {
        s->user.SessionId = key;
      }
      if (storage) {
        cache(key);
        // A storage serves several users at once, so it caches the session without comparing
        // users. The branches below are for the client role.
        out = Outcome::kQuiet;
      } else if (appSession_ && appSession_->user.SessionId == s->user.SessionId) {
        // The id is that of the application session, so this is a renewal: it replaces that
        // session and adds no cached copy.
        gone.push_back(appSession_);
        appSession_ = s;
        out = Outcome::kQuiet;
      } else if (!listed.empty()) {
        // The first cached session stands for the others: a login by the same user joins them, one
        // by another user is refused.
        if (listed.front()->user.UUID == s->user.UUID) {
          cache(key);
          out = Outcome::kQuiet;
        } else {
          out = Outcome::kConflict;
        }
      } else {
        // With nothing cached, this session is filed by its key and also becomes the application
        // session if there is none.
        if (!appSession_) appSession_ = s;
        cache(key);
        out = Outcome::kSetup;
      }
    }
  }
  if (out == Outcome::kConflict) {
    dropSessions({s});
    return base::Fail(ErrUserConflict());
  }
  // Runs after the block above has released mu_. A conflict has already returned by now, so it
  // neither drops old sessions nor overwrites the stored list.
  dropSessions(std::move(gone));
  if (out == Outcome::kSetup) {
    if (auto vds = app_.FetchLocalVirtualDevices(s->user)) {
      for (const auto& vd : *vds) VirtualDeviceAdd(vd);
    }
    if (api::DeviceService* ds = app_.GetDeviceService()) {
      msg::DeviceUser du;
      du.UserId = static_cast<int32_t>(s->user.UID);
      du.UserToken = s->user.UUID;
      du.TransKey = s->user.TransKey;
      du.DeviceToken = s->device->DeviceToken;
      du.DeviceHash = s->device->DeviceHash;
      (void)ds->AppUserSetup(du);
    }
  }
  storeDeviceList(s->user.UUID, answer);
  (void)app_.GetServerPeer(5);
  app_.SetAnonymous(false);

  msg::LoginResult r;
  r.SessionId = s->user.SessionId;
  r.UserId = s->user.UID;
  r.UserToken = s->user.UUID;
  r.NickName = s->user.NickName;
  r.Avatar = s->user.Avatar;
  return r;
}

// Keeps the answer for offlineSessionLogin, under the user's own cache. Storing is best effort: a
// login does not fail because the list could not be written. A failed write is discarded and not
// closed as if it were complete.
void userService::storeDeviceList(const std::string& uuid, const msg::UserPhoneLoginResponse& answer) {
  api::DeviceService* ds = app_.GetDeviceService();
  std::shared_ptr<api::Cache> cache = ds != nullptr ? ds->GetCache(uuid) : nullptr;
  if (!cache) return;
  auto f = cache->Set(kDeviceListKey);
  if (!f || !*f) return;
  if (!(*f)->Write(base::ToJson(answer))) {
    (*f)->Discard();
    return;
  }
  if (!(*f)->Close()) return;
  // The list holds the session identifier and the transfer key: owner-only,
  // also where a cache made the file with a wider mode.
  if (auto path = cache->GetForPath(kDeviceListKey)) (void)::chmod(path->c_str(), 0600);
}

// Gives the user's UUID for a session id, trying the cheapest source first: the application
// session, then a session already held, then a login through the cloud. With force_login the cloud
// comes first.
base::Result<std::string> userService::VerifySessionId(std::string_view session_id, bool force_login) {
  // Only identifiers the cloud issued verify: the service's own keys for
  // the application session are no identifiers a caller may present.
  if (session_id.empty() || session_id == api::kAppSession || session_id == api::kAppAny) {
    return base::Fail(api::ErrForbidden());
  }
  std::optional<msg::User> app_user;
  {
    // The user is copied so that the lock can be released here. SessionLogin ends in userLogin,
    // which takes mu_ for writing and could not get it while this read lock was held.
    sync::ReadLock lk(mu_);
    if (appSession_) app_user = appSession_->user;
  }
  if (!force_login && app_user && app_user->SessionId == session_id) return app_user->UUID;
  const bool client = !isStorage();
  // On the client role only the application session's user may call.
  auto admit = [&](const std::string& uuid) -> base::Result<std::string> {
    // On the client role, with user A as the application session, a valid session of user B is
    // still refused. Without an application session, or on the storage role, there is nobody to
    // compare with.
    if (client && app_user && app_user->UUID != uuid) return base::Fail(api::ErrForbidden());
    return uuid;
  };
  if (force_login) {
    // A forced login that fails is not final: the held session is tried next, then one more login,
    // whose error is the one returned.
    if (auto r = SessionLogin("", session_id, false)) return admit(r->UserToken);
  }
  if (auto s = getUserSession(session_id, true)) return admit(s->user.UUID);
  auto r = SessionLogin("", session_id, false);
  if (!r) return base::Fail(r.error());
  return admit(r->UserToken);
}

// Renews only the device list of the application session. It does not go through userLogin, so no
// session is replaced, no explorers are made and the stored list is not rewritten. The tunnel API
// is asked for once, without the waiting of getTunnelApi.
base::Status userService::DeviceListReset() {
  auto t = app_.TunnelApi();
  if (!t) return base::Fail(ErrOffline());
  std::string uuid, sid;
  {
    sync::ReadLock lk(mu_);
    if (appSession_) {
      uuid = appSession_->user.UUID;
      sid = appSession_->user.SessionId;
    }
  }
  if (sid.empty()) return base::Fail(ErrNotLogin());
  auto answer = t->SessionLogin(app_.DeviceId(), uuid, sid, app_.Serial(), app_.GetStaticInfo().InitialName);
  if (!answer) return base::Fail(answer.error());
  // A refusal is no fresh list: the one held stays.
  if (answer->Success != 0) {
    return base::Fail(answer->Error.empty() ? "login failed, success=" + std::to_string(answer->Success)
                                            : answer->Error);
  }
  // Keyed by device id, so a repeated device keeps its last entry. An answer without a result
  // counts as an empty list.
  DeviceMap fresh;
  if (answer->Result) {
    for (const auto& d : answer->Result->Devices) fresh[d.DeviceId] = d;
  }
  // Has to be read before the map is moved away below.
  bool empty = fresh.empty();
  {
    sync::WriteLock lk(mu_);
    // Checked again because the lock was released during the cloud call, and the session may have
    // ended meanwhile. An empty list is installed too, before ErrDeviceListEmpty reports it.
    if (appSession_) appSession_->devices = std::move(fresh);
  }
  if (empty) return base::Fail(ErrDeviceListEmpty());
  return base::Ok();
}

}  // namespace quillora::user
