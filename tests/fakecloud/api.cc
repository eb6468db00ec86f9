// The fake cloud's HTTP services: the main API (server lookup, the tunnel
// API's logins over the seeded users, the IPv4 echo, scripted answers for
// any other path), the IPv6 echo service and the test's control API.
#include <algorithm>

#include "lib/base/base64.h"
#include "lib/base/io.h"
#include "lib/base/jsonrec.h"
#include "app/api/settings.h"
#include "cmd/morvidmac/bind.h"
#include "lib/httpserver/response.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/relaykeys.h"
#include "tests/fakecloud/internal.h"
#include "utils/addr.h"
#include "utils/blockcipher.h"
#include "utils/randstring.h"

namespace quillora::tests::fakecloud {

namespace msg = sdkbase::message;

namespace {

void Reply(base::ResponseWriter& w, int status, const json& j) {
  // The header has to be set before WriteHeader sends the headers off.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(j.dump());
}

void Fail(base::ResponseWriter& w, int status, const std::string& text) { Reply(w, status, {{"error", text}}); }

// A missing key, a value that is no string and a j that is no object all give "", so callers test
// for empty alone: {"code": 7} reads like no code at all.
std::string S(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Has(const std::vector<int64_t>& v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Used twice: SetupApi routes these paths to Login, and the outer handler uses the list to tell
// which scripted answers Login must finish. The trailing slashes belong to the paths.
const char* const kLoginPaths[] = {
    "/api/user/login",          "/api/user/loginSession",           "/api/user/registAndLogin",
    "/api/user/registAndLoginViaSms/", "/api/user/registAndLoginViaEmail/", "/api/user/loginViaEmail/",
    "/api/user/resetAndLogin",  "/api/user/wechatLogin",            "/api/user/appleLogin",
    "/api/user/wechatRegist",   "/api/user/appleRegist",
};

}  // namespace

// A test's malformed script or setting (a JSON value of another type) is
// answered with 400 instead of ending the cloud.
httpserver::HandlerFunc Guarded(httpserver::HandlerFunc h) {
  return [h = std::move(h)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    try {
      h(w, r);
    } catch (const std::exception& e) {
      // A status of 0 means that no answer has begun. Once one has, a second cannot be sent, and
      // the exception is just swallowed.
      if (w.Status() == 0) Fail(w, 400, std::string("bad value: ") + e.what());
    }
  };
}

// Requests have to enter through outer_api_, not the router: the outer handler records them,
// applies scripts and leaves the "script" value that Login reads.
void Cloud::SetupApi() {
  api_router_ = std::make_unique<httpserver::Router>();
  auto& rt = *api_router_;
  // With both redirects off, "/api/user/loginViaEmail" without its final slash simply has no
  // route, instead of being sent on to the slashed one.
  rt.redirect_trailing_slash = false;
  rt.redirect_fixed_path = false;

  // Every request is recorded with its headers ("CHANNEL" among them); a
  // scripted answer for its path comes before the built-in one.
  auto outer = [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto body = base::ReadAll(r.Body(), 16 << 20);
    std::string b = body ? *body : "";
    // Reading used up the request's body, so it is put back for the handlers, which read it again.
    // A body that could not be read becomes an empty one.
    r.body = httpserver::BodyFromString(b);
    json headers = json::object();
    // A repeated header is recorded with its first value.
    for (const auto& [k, vs] : r.header) headers[k] = vs.empty() ? "" : vs.front();
    Record("api", {{"method", r.method},
                   {"path", r.path},
                   {"query", r.raw_query},
                   {"headers", headers},
                   {"channel", r.header.Get("CHANNEL")},
                   {"body", b}});
    auto script = Scripted("api", r.path);
    bool login = std::find(std::begin(kLoginPaths), std::end(kLoginPaths), r.path) != std::end(kLoginPaths);
    // Removed before it is acted on, so a "once" script also works together with "drop": this
    // connection is cut and the next request gets the built-in answer.
    if (script && script->value("once", false)) {
      std::lock_guard lk(mu_);
      scripts_["api"].erase(r.path);
    }
    if (script && script->value("drop", false)) {
      // The connection is closed without any HTTP answer, which the client sees as a broken
      // connection rather than an error status.
      if (auto c = w.Hijack()) (void)(*c)->Close();
      return;
    }
    // On a login path a script with "success" is no complete answer: {"success": -5} goes on to
    // Login, which puts it into the real result. {"status": 503} has no "success", so it is
    // answered right here with an empty body.
    if (script && !(login && script->contains("success"))) {
      if (auto hs = script->find("headers"); hs != script->end() && hs->is_object()) {
        for (auto& [k, v] : hs->items()) w.Header().Set(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
      w.WriteHeader(script->value("status", 200));
      auto bj = script->find("body");
      // A string is written as it stands, which lets a test send text that is not valid JSON; any
      // other value is serialized.
      if (bj != script->end()) (void)w.Write(bj->is_string() ? bj->get<std::string>() : bj->dump());
      return;
    }
    r.values.Set("script", script ? *script : json());
    api_router_->ServeHTTP(w, r);
  };
  outer_api_ = Guarded(outer);

  rt.GET(app::api::GetCloudSettings().lookup_path,
         [this](base::ResponseWriter& w, httpserver::Request&, const httpserver::Params&) {
           std::lock_guard lk(mu_);
           json j = {{"tunnelAddr", "http://" + api_addr_},
                     {"peerAddr", peer_addr_},
                     {"peerForRequest", peer_addr_},
                     {"discAddr", disc_addr_},
                     {"localDns", json::array()}};
           // The override works key by key on the top level: {"peerAddr": "x"} replaces that entry
           // and leaves "peerForRequest" as it was, and unknown keys are added.
           if (lookup_override_.is_object()) {
             for (auto& [k, v] : lookup_override_.items()) j[k] = v;
           }
           Reply(w, 200, j);
         });
  rt.GET("/dyndns/getip", [](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
    (void)w.Write(HostOf(r.remote_addr) + "\n");
  });
  // Binding a computer as a storage device: the caller's session names the
  // user, who must be the one the request names; the device is created (or
  // taken over) as a storage of that user, its serial the one sent or
  // "serial-" and its identifier.
  rt.POST(cmd::morvidmac::kDefaultBindCloudPath,
          [this](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
            auto text = base::ReadAll(r.Body());
            json body = json::parse(text ? *text : "", nullptr, false);
            if (body.is_discarded() || !body.is_object()) return httpserver::Error(w, "bad json body", 400);
            const std::string sid = r.header.Get(session_header_);
            const std::string id = S(body, "deviceId");
            // Refusals travel with HTTP status 200 and a nonzero "success"; 0 stands for success.
            auto fail = [&](int code, const std::string& e) { Reply(w, 200, {{"success", code}, {"error", e}}); };
            std::string uuid, serial;
            int code = 0;
            // The outcome is collected in locals under the lock, and the answer, the record and
            // the notification follow after its release.
            std::string why;
            {
              std::lock_guard lk(mu_);
              UserRec* u = nullptr;
              for (auto& x : users_) {
                // An empty session header must not match anyone, so it is ruled out before the
                // lookup.
                if (!sid.empty() && x.sessions.count(sid)) u = &x;
              }
              if (!u) {
                code = -101, why = "session not live";
              } else if (S(body, "userToken") != u->uuid) {
                code = -1, why = "user token mismatch";
              } else if (id.empty()) {
                code = -1, why = "no device id";
              } else {
                // A device already known keeps its id, hash and earlier users. Its type, name,
                // serial and owner are overwritten, so binding it again under another account
                // moves the ownership.
                DeviceRec* d = FindDeviceLocked(id);
                if (!d) {
                  devices_.emplace_back();
                  d = &devices_.back();
                  d->device_id = id;
                  d->id = ++next_device_id_;
                  d->hash = utils::RandStringRunes(24);
                }
                d->device_type = 0;
                d->name = S(body, "deviceName").empty() ? id : S(body, "deviceName");
                d->serial = S(body, "serialCode").empty() ? "serial-" + id : S(body, "serialCode");
                d->owner = u->uid;
                if (std::find(d->users.begin(), d->users.end(), u->uid) == d->users.end()) d->users.push_back(u->uid);
                uuid = u->uuid;
                serial = d->serial;
              }
            }
            if (code != 0) return fail(code, why);
            // The root directory is just recorded for the test to check; the device entry does not
            // keep it.
            Record("bind", {{"uuid", uuid}, {"deviceId", id}, {"rootDir", S(body, "rootDir")}});
            NotifyDiscovered(id);
            Reply(w, 200, {{"success", 0}, {"result", {{"deviceId", id}, {"serialCode", serial}}}});
          });
  SetupDriveList();
  for (const char* p : kLoginPaths) {
    // The handler captures its own copy of the path, since it runs long after this loop has ended.
    std::string path = p;
    rt.POST(path, [this, path](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      Login(w, r, path);
    });
  }
}

// Each branch below either leaves the account in u or returns through failure. The common tail
// then adds the session and builds the answer, so a new login path needs no more than its own way
// of finding u.
void Cloud::Login(base::ResponseWriter& w, httpserver::Request& r, const std::string& path) {
  auto text = base::ReadAll(r.Body());
  json body = json::parse(text ? *text : "", nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    httpserver::Error(w, "bad json body", 400);
    return;
  }
  const json* script = r.values.Value<json>("script");
  // A script changes what the client is told, not what happened: with {"success": -5} a good login
  // still stores its session, and a new account stays. Failures pass through here too, so a script
  // can also turn one into a success, though without a result. "withUser": false removes the
  // result.
  auto answer = [&](json resp) {
    if (script && script->is_object() && script->contains("success")) {
      resp["success"] = (*script)["success"];
      resp["error"] = script->value("error", "");
      if (!script->value("withUser", true)) resp.erase("result");
    }
    Reply(w, 200, resp);
  };
  auto failure = [&](int code, const std::string& text) { answer({{"success", code}, {"error", text}}); };

  // Held from the lookup to the finished answer, because u points into users_ and the accounts,
  // devices and SMS code can be changed by other requests.
  std::unique_lock lk(mu_);
  const std::string code = S(body, "code");
  bool code_ok = code == sms_code_;
  UserRec* u = nullptr;
  bool new_session = true;
  auto by = [&](auto pred) -> UserRec* {
    for (auto& x : users_) {
      if (pred(x)) return &x;
    }
    return nullptr;
  };
  // Needs mu_ held. The caller fills in the phone or email; until then the account cannot be found
  // by either.
  auto create = [&]() -> UserRec* {
    users_.emplace_back();
    UserRec* n = &users_.back();
    n->uid = ++next_uid_;
    n->uuid = msg::NewUUID();
    n->trans_key = utils::RandStringRunes(56);
    n->user_hash = utils::RandStringRunes(16);
    return n;
  };
  const std::string phone = S(body, "phone"), email = S(body, "email");
  if (path == "/api/user/login") {
    // Accounts made by email have an empty phone, so without the first test a request lacking a
    // phone would match one of them. The email lookups below guard themselves the same way.
    u = by([&](const UserRec& x) { return !phone.empty() && x.phone == phone; });
    // The comma expression releases the lock before the answer is written, so a slow client does
    // not hold up other requests.
    if (!u || u->password != S(body, "password")) return lk.unlock(), failure(-1, "phone or password error");
  } else if (path == "/api/user/loginSession") {
    std::string sid = S(body, "sessionId");
    // The session has to be in both the header and the body. Two empty ones agree here and are
    // refused below by the sid.empty() test.
    if (r.header.Get(session_header_) != sid) return lk.unlock(), failure(-101, "session header missing");
    // The session alone names its user when the device sends no uuid (the
    // user service's verification of a caller's session does not).
    std::string uuid = S(body, "uuid");
    u = by([&](const UserRec& x) { return (uuid.empty() || x.uuid == uuid) && x.sessions.count(sid) > 0; });
    if (!u || sid.empty()) return lk.unlock(), failure(-101, "session expired");
    // The tail then reuses the session sent, and inserting it again changes nothing.
    new_session = false;
  } else if (path == "/api/user/registAndLogin") {
    if (!code_ok) return lk.unlock(), failure(-2, "code error");
    // Code -3 covers a missing phone as well as one already in use; unlike the SMS path, this one
    // does not log in an existing account.
    if (phone.empty() || by([&](const UserRec& x) { return x.phone == phone; })) {
      return lk.unlock(), failure(-3, "phone already registered");
    }
    u = create();
    u->phone = phone;
    u->password = S(body, "password");
  } else if (path == "/api/user/registAndLoginViaSms/" || path == "/api/user/resetAndLogin") {
    if (!code_ok) return lk.unlock(), failure(-2, "code error");
    // Both paths look the phone up but differ when it is unknown: a reset fails, while the SMS
    // login creates the account. A reset also sets the new password and then logs in with a fresh
    // session.
    u = by([&](const UserRec& x) { return !phone.empty() && x.phone == phone; });
    if (path == "/api/user/resetAndLogin") {
      if (!u) return lk.unlock(), failure(-1, "user not found");
      u->password = S(body, "password");
    } else if (!u) {
      if (phone.empty()) return lk.unlock(), failure(-1, "phone missing");
      u = create();
      u->phone = phone;
    }
  } else if (path == "/api/user/registAndLoginViaEmail/" || path == "/api/user/loginViaEmail/") {
    if (!code_ok) return lk.unlock(), failure(-2, "code error");
    // An unknown email creates an account on the first of the two paths and is refused on the
    // second.
    u = by([&](const UserRec& x) { return !email.empty() && x.email == email; });
    if (!u && path == "/api/user/loginViaEmail/") return lk.unlock(), failure(-1, "user not found");
    if (!u) {
      if (email.empty()) return lk.unlock(), failure(-1, "email missing");
      u = create();
      u->email = email;
    }
  } else if (path == "/api/user/wechatLogin" || path == "/api/user/appleLogin") {
    bool wechat = path == "/api/user/wechatLogin";
    // Both providers send their code under this key; the path decides whether it is compared with
    // the wechat or the apple field.
    std::string pc = S(body, "wechatCode");
    u = by([&](const UserRec& x) { return !pc.empty() && (wechat ? x.wechat : x.apple) == pc; });
    // An account not bound yet: the text the user is to see.
    if (!u) return lk.unlock(), failure(-999, third_party_text_);
  } else {  // wechatRegist, appleRegist
    bool wechat = path == "/api/user/wechatRegist";
    if (!code_ok) return lk.unlock(), failure(-2, "code error");
    u = by([&](const UserRec& x) { return !phone.empty() && x.phone == phone; });
    // A phone already known gets the third-party code added to its account and keeps its password;
    // the password sent counts for a new account alone.
    if (!u) {
      u = create();
      u->phone = phone;
      u->password = S(body, "password");
    }
    (wechat ? u->wechat : u->apple) = S(body, "wechatCode");
  }
  std::string sid = new_session ? utils::RandStringRunes(32) : S(body, "sessionId");
  // Earlier sessions stay valid, so one user can be logged in from several devices at once.
  u->sessions.insert(sid);
  json resp = LoginAnswerLocked(*u, body, sid);
  lk.unlock();
  // The uuid comes from the finished answer because u must not be touched after the unlock.
  Record("login", {{"path", path}, {"uuid", resp["result"]["user"].value("uuid", "")}, {"sessionId", sid}});
  answer(std::move(resp));
}

// The caller holds mu_ for the whole call. Besides building the answer this can change devices_:
// the device that logs in may be added, or may gain the user.
json Cloud::LoginAnswerLocked(UserRec& u, const json& body, const std::string& sid) {
  std::string device_id = S(body, "deviceId");
  DeviceRec* d = device_id.empty() ? nullptr : FindDeviceLocked(device_id);
  if (!d && !device_id.empty()) {
    // A computer that logs in for the first time becomes one of the
    // user's client devices.
    devices_.emplace_back();
    d = &devices_.back();
    d->device_id = device_id;
    d->device_type = 1;
    d->name = S(body, "initialName").empty() ? device_id : S(body, "initialName");
    d->id = ++next_device_id_;
    d->hash = utils::RandStringRunes(24);
    d->owner = u.uid;
    d->users = {u.uid};
  } else if (d && d->device_type != 0 && !Has(d->users, u.uid)) {
    // A storage, type 0, does not reach this branch: logging in from one does not make the caller
    // one of its users.
    d->users.push_back(u.uid);
  }
  msg::UserPhoneLoginResponse resp;
  resp.Result = std::make_shared<msg::UserPhoneLoginResult>();
  auto& res = *resp.Result;
  res.User = std::make_shared<msg::User>();
  res.User->UID = u.uid;
  res.User->UUID = u.uuid;
  res.User->UserHash = u.user_hash;
  res.User->TransKey = u.trans_key;
  res.User->SessionId = sid;
  res.User->NickName = u.nick_name;
  res.User->Avatar = u.avatar;
  // For a storage the user does not belong to, or a request without a device id, the local device
  // fields stay unset.
  if (d && Has(d->users, u.uid)) {
    res.LocalDevDbID = d->id;
    res.LocalDevice = std::make_shared<msg::DeviceUser>(DeviceUserLocked(u, *d));
  }
  // Runs after the step above, so a computer logging in for the first time is already in its own
  // list.
  for (const auto& x : devices_) {
    if (!Has(x.users, u.uid)) continue;
    msg::UserDevice ud;
    ud.ID = x.id;
    ud.DeviceId = x.device_id;
    ud.DeviceType = x.device_type;
    ud.DeviceName = x.name;
    ud.DeviceHash = x.hash;
    ud.Owner = x.owner == u.uid;
    auto p = peers_.find(x.device_id);
    // An entry in peers_ is not enough: a device whose mux is missing or closed counts as offline.
    ud.Online = p != peers_.end() && p->second->mux && !p->second->mux->IsClosed();
    if (x.feature.is_object()) {
      ud.Feature = std::make_shared<msg::DeviceFeature>();
      (void)ud.Feature->ReadJson(x.feature);
    }
    // Roots set on the device entry go before those reported for this user. Even an empty object
    // there wins, so {} hides the reported roots; any value that is no object lets them through.
    const json* roots = &x.root_paths;
    if (!roots->is_object()) {
      auto rep = x.reported_roots.find(u.uuid);
      if (rep != x.reported_roots.end()) roots = &rep->second;
    }
    if (roots->is_object()) {
      for (auto& [name, root] : roots->items()) {
        msg::DeviceRoot r;
        // A root that does not parse is left out without failing the login.
        if (r.ReadJson(root)) ud.RootPaths[name] = r;
      }
    }
    res.Devices.push_back(std::move(ud));
  }
  // Serialized by the record type and parsed again, so the field names are the record's own while
  // Login can still edit the answer as plain JSON.
  return json::parse(base::ToJson(resp));
}

// Request and answer are encrypted with the same key, so a client with another key gets a 400.
void Cloud::ServeIpv6Echo(base::ResponseWriter& w, httpserver::Request& r) {
  std::string key = opts_.ipv6_echo_key.empty() ? utils::GetAddressSettings().ipv6_echo_key : opts_.ipv6_echo_key;
  auto text = base::ReadAll(r.Body(), 1 << 20);
  auto plain = text ? utils::BlockDecrypt(key, *text) : base::Result<std::string>(base::Fail("no body"));
  // A body that cannot be read or decrypted gives null here, so these failures and text that is no
  // JSON object share the one refusal below.
  json in = plain ? json::parse(*plain, nullptr, false) : json();
  if (!plain || in.is_discarded() || !in.is_object()) {
    httpserver::Error(w, "bad request", 400);
    return;
  }
  // The address the request came from, in the bracketed form devices keep.
  std::string ip = "[" + HostOf(r.remote_addr) + "]";
  Record("ipv6Echo", {{"localAddr", in.value("localAddr", "")}, {"ip", ip}});
  auto out = utils::BlockEncrypt(key, json({{"ip", ip}}).dump());
  if (!out) {
    httpserver::Error(w, out.error().Text(), 500);
    return;
  }
  (void)w.Write(*out);
}

void Cloud::SetupControl() {
  control_router_ = std::make_unique<httpserver::Router>();
  auto& rt = *control_router_;
  using P = httpserver::Params;
  using W = base::ResponseWriter;
  using R = httpserver::Request;
  // A malformed body becomes null instead of an exception, and S then gives "" for any key.
  auto body_of = [](R& r) {
    auto t = base::ReadAll(r.Body(), 64 << 20);
    json j = json::parse(t ? *t : "", nullptr, false);
    return j.is_discarded() ? json() : j;
  };

  rt.GET("/addrs", [this](W& w, R&, const P&) { Reply(w, 200, addrs_); });
  rt.GET("/state", [this](W& w, R&, const P&) { Reply(w, 200, SeedState()); });
  rt.POST("/seed", [this, body_of](W& w, R& r, const P&) {
    // A failed seeding is a 400 with its reason; a good one answers with the same state that
    // /state gives.
    if (auto s = Seed(body_of(r)); !s) return Fail(w, 400, s.error().Text());
    Reply(w, 200, SeedState());
  });
  rt.GET("/records", [this](W& w, R& r, const P&) {
    auto q = r.Query();
    Reply(w, 200, Records(q.Get("kind")));
  });
  rt.POST("/records/clear", [this](W& w, R&, const P&) {
    std::lock_guard lk(mu_);
    records_.clear();
    Reply(w, 200, json::object());
  });
  rt.POST("/script", [this, body_of](W& w, R& r, const P&) {
    json j = body_of(r);
    std::string service = S(j, "service"), path = S(j, "path");
    if (service.empty() || path.empty()) return Fail(w, 400, "service and path are required");
    std::lock_guard lk(mu_);
    // Leaving "answer" out, or sending null, removes the script. With service "api", path
    // "/dyndns/getip" and answer {"status": 503, "once": true}, the next request there gets 503
    // and the one after it the address again.
    if (!j.contains("answer") || j["answer"].is_null()) {
      scripts_[service].erase(path);
    } else {
      scripts_[service][path] = j["answer"];
    }
    Reply(w, 200, json::object());
  });
  rt.POST("/settings", [this, body_of](W& w, R& r, const P&) {
    json j = body_of(r);
    if (!j.is_object()) return Fail(w, 400, "settings: not a JSON object");
    std::lock_guard lk(mu_);
    // Keys that are absent leave their setting alone. The values are applied in this order, and
    // one of the wrong type throws, so the settings before it are already in force when the
    // request fails.
    if (j.contains("serverKeyLen")) server_key_len_ = j["serverKeyLen"].get<size_t>();
    if (auto rs = j.find("registSuccess"); rs != j.end() && rs->is_object()) {
      for (auto& [k, v] : rs->items()) {
        // The given entries are merged into the table: null removes one, a number sets it, and the
        // others stay.
        if (v.is_null()) {
          regist_success_.erase(k);
        } else {
          regist_success_[k] = v.get<int>();
        }
      }
    }
    if (j.contains("updateStatus")) update_status_ = j["updateStatus"].get<std::string>();
    if (j.contains("updateRepos")) update_repos_ = j["updateRepos"];
    if (j.contains("userSessionIdle")) user_session_idle_ = j["userSessionIdle"].get<int>();
    if (auto rs = j.find("relaySilent"); rs != j.end() && rs->is_array()) {
      // Two flags at most are taken, and a shorter array leaves the rest: [true] sets the first
      // and keeps the second.
      for (size_t i = 0; i < 2 && i < rs->size(); ++i) relay_silent_[i] = (*rs)[i].get<bool>();
    }
    if (j.contains("thirdPartyText")) third_party_text_ = j["thirdPartyText"].get<std::string>();
    if (j.contains("smsCode")) sms_code_ = j["smsCode"].get<std::string>();
    // A value that is no object, such as null, switches the override off, because the lookup
    // handler checks for an object.
    if (j.contains("lookup")) lookup_override_ = j["lookup"];
    if (j.contains("gdiscCert")) gdisc_cert_ = j["gdiscCert"].get<std::string>();
    Reply(w, 200, json::object());
  });
  rt.GET("/online", [this](W& w, R&, const P&) {
    std::unique_lock lk(mu_);
    // Gives registrations in progress up to 10 s to finish, so a test need not poll. The wait
    // releases mu_ meanwhile, and after the time is up the list is sent as it stands.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return registering_.empty(); });
    json out = json::array();
    for (auto& [id, p] : peers_) {
      if (p->mux && !p->mux->IsClosed()) out.push_back(id);
    }
    Reply(w, 200, out);
  });
  rt.POST("/control/stream", [this, body_of](W& w, R& r, const P&) {
    json j = body_of(r);
    msg::Message m;
    m.RequestId = NextRequestId();
    m.Path = S(j, "path");
    m.Action = S(j, "action").empty() ? "PUT" : S(j, "action");
    m.Version = std::string(kVersion);
    m.FromUser = S(j, "fromUser");
    if (auto e = j.find("extra"); e != j.end() && e->is_object()) {
      for (auto& [k, v] : e->items()) m.Extra[k] = v.get<std::string>();
    }
    // The body travels as base64 because a JSON string cannot carry arbitrary bytes. It is decoded
    // before the stream is opened, so a bad one does not reach the device.
    auto body = base::DecodeBase64Std(S(j, "body"));
    if (!body) return Fail(w, 400, "body: not base64");
    auto reply = ControlStream(S(j, "deviceId"), m, *body, j.value("replyMs", 0));
    // A 409 says that the request was well formed but the operation failed; the two handlers below
    // answer in the same way.
    if (!reply) return Fail(w, 409, reply.error().Text());
    Reply(w, 200, {{"reply", base::Base64Std(*reply)}});
  });
  rt.POST("/control/usersession", [this, body_of](W& w, R& r, const P&) {
    json j = body_of(r);
    auto s = OpenUserSession(S(j, "deviceId"), S(j, "user"), S(j, "url"), j.value("idle", -1),
                             j.value("waitMs", 10000));
    if (!s) return Fail(w, 409, s.error().Text());
    Reply(w, 200, *s);
  });
  rt.POST("/control/uploadsignal", [this, body_of](W& w, R& r, const P&) {
    json j = body_of(r);
    auto s = UploadSignal(S(j, "deviceId"), S(j, "fromUser"), j.value("relay", 0));
    if (!s) return Fail(w, 409, s.error().Text());
    Reply(w, 200, *s);
  });
  rt.POST("/control/drop", [this, body_of](W& w, R& r, const P&) {
    json j = body_of(r);
    std::shared_ptr<PeerSession> p;
    {
      std::lock_guard lk(mu_);
      auto it = peers_.find(S(j, "deviceId"));
      if (it != peers_.end()) {
        p = it->second;
        // Taken out under the lock, so /online no longer lists the device from here on. The shared
        // pointer keeps the session alive for the Close below, which runs without mu_.
        peers_.erase(it);
      }
    }
    if (p) p->Close();
    // A device that is not connected is no error: it is recorded and answered with "dropped"
    // false.
    Record("drop", {{"deviceId", S(j, "deviceId")}, {"dropped", p != nullptr}});
    Reply(w, 200, {{"dropped", p != nullptr}});
  });
}

}  // namespace quillora::tests::fakecloud
