/*
 * Answers the login, device and transport routes of the local API: RegisterCoreRoutes gives the
 * router one handler per path, wrapped by WrapPlain or WrapSession. A handler looks its service up
 * in the App at request time, returns a failed Status for the wrapper to report, and writes a
 * successful answer itself. Login outcomes run through finishLogin, which publishes the event
 * before the reply, and device lists run through DeviceListJson, which decides what a client sees
 * of a device. Handlers that talk to the cloud first take the tunnel, the user and the session
 * from apiInfoFromRequest and stop there when it fails.
 */
#include "app/coreroutes.h"

#include <functional>
#include <iterator>
#include <string>
#include <tuple>

#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/api/transport.h"
#include "app/api/user.h"
#include "app/devicecache.h"
#include "app/downloaddir.h"
#include "app/routetexts.h"
#include "app/wrappers.h"
#include "groupconn/stats.h"
#include "kcp/snmp.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "lib/events/events.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/channel.h"
#include "sdkbase/message/reply.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;

// The device information answer.
struct DeviceInfoAnswer {
  std::string deviceId;
  int64_t deviceType = 0;
  std::string version;
  msg::NetInfo netInfo;
  // Derived from netInfo.UdpNatType through NatTypeText, so netInfo has to be filled first.
  std::string natType;
  // Pairs each JSON key with its member for base::ToJson; a new member needs an entry here to be
  // part of the answer.
  static constexpr auto JsonFields() {
    using base::JsonField;
    return std::tuple(JsonField("deviceId", &DeviceInfoAnswer::deviceId),
                      JsonField("deviceType", &DeviceInfoAnswer::deviceType),
                      JsonField("version", &DeviceInfoAnswer::version),
                      JsonField("netInfo", &DeviceInfoAnswer::netInfo),
                      JsonField("natType", &DeviceInfoAnswer::natType));
  }
};

using Login = std::function<base::Result<msg::LoginResult>(api::UserService&, const LoginBody&)>;

// Splices json in unchanged, so the caller must pass finished JSON. A plain text has to go through
// base::ToJson first to gain its quotes and escapes: bind phone then becomes {"result":"bind
// phone"}.
void replyResult(httpserver::ResponseWriter& w, const std::string& json) {
  msg::RespJson(200, "{\"result\":" + json + "}", w);
}

// Reading and parsing fail through the same Result, so a caller has a single check to make before
// it calls any login.
base::Result<LoginBody> readLoginBody(httpserver::Request& r) {
  auto body = base::ReadAll(r.Body(), kCoreRouteBodyLimit);
  if (!body) return base::Fail(body.error());
  return ParseLoginBody(*body);
}

// The outcome of a login: the event and, for a failure, the error.
base::Status finishLogin(api::App& app, const base::Result<msg::LoginResult>& res, httpserver::ResponseWriter& w) {
  if (!res) {
    // The refusal is recognised by its text alone. The words may stand anywhere in the error, so
    // text added around them does no harm, but rewording them would silence the event.
    if (res.error().Text().find("serial not found") != std::string::npos) {
      app.Logger().Log(events::StateChanged, {{"item", "devicedeleted"}});
    }
    // The event does not replace the error: the client still gets the refusal as it came.
    return base::Fail(res.error());
  }
  // Published before the reply is written, so a client that holds the answer knows the event is
  // already out.
  app.Logger().Log(events::StateChanged, {{"item", "userlogin"}});
  replyResult(w, base::ToJson(*res));
  return {};
}

// Builds the handler shared by the routes of the login table; only the stored login differs
// between them. The order inside matters: no user service answers ErrNotSupported before the body
// is read, and a body that does not parse returns before the login is called.
httpserver::Handle loginRoute(api::App& app, Login login) {
  return WrapPlain(app, [login = std::move(login)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                   const httpserver::Params&, api::App& a) -> base::Status {
    // Looked up on each request and not captured at registration, so a service set later is found.
    api::UserService* us = a.GetUserService();
    if (!us) return base::Fail(api::ErrNotSupported());
    auto body = readLoginBody(r);
    if (!body) return base::Fail(body.error());
    return finishLogin(a, login(*us, *body), w);
  });
}

}  // namespace

// Uses the type as an index into a table of literals, so the returned view stays valid for the
// life of the program. 0 gives "Test failed", 8 gives "Symmetric UDP firewall", and 9 or -1 gives
// "Unknown".
std::string_view NatTypeText(int32_t type) {
  // The position of a text is its type number: inserting or reordering entries changes the meaning
  // of all that follow.
  static constexpr std::string_view kTexts[] = {
      "Test failed",   "Unexpected response from the STUN server",
      "Not behind a NAT", "UDP is blocked",
      "Full cone NAT", "Symmetric NAT",
      "Restricted NAT", "Port restricted NAT",
      "Symmetric UDP firewall",
  };
  // The bound comes from the table itself, so it grows with it; the negative test must stay
  // because the index is signed.
  if (type < 0 || type >= static_cast<int32_t>(std::size(kTexts))) return "Unknown";
  return kTexts[type];
}

// Each flag is written even when false, so a client can tell a device that lacks a feature from
// one without a record, which gets {}.
nlohmann::json DeviceFeatureJson(const msg::DeviceFeature* f) {
  nlohmann::json j = nlohmann::json::object();
  if (!f) return j;
  j["search"] = f->Search;
  j["action"] = f->Action;
  j["smb"] = f->Smb;
  j["bisync"] = f->Bisync;
  j["archive"] = f->Archive;
  j["s3cIncrement"] = f->S3CIncrement;
  j["imageThumbnail"] = f->ImageThumbnail;
  j["videoThumbnail"] = f->VideoThumbnail;
  j["sftp"] = f->Sftp;
  j["webdav"] = f->Webdav;
  // Shifting by 20 turns bytes into whole MiB, rounding down: 3221225472 gives 3072, while 524288
  // gives 0. Zero and negative values skip the shift, so -1 stays -1.
  j["memoryTotal"] = f->MemoryTotal > 0 ? (f->MemoryTotal >> 20) : f->MemoryTotal;
  return j;
}

std::string DeviceListJson(const std::vector<msg::UserDevice>& devices, std::string_view own_device_id,
                           const api::AppFeature& own) {
  nlohmann::json list = nlohmann::json::array();
  for (const msg::UserDevice& d : devices) {
    // Goes through the serializer's text to get its field names, then edits the parsed object. The
    // last argument turns parse exceptions off; a bad text comes back as a discarded value
    // instead.
    nlohmann::json j = nlohmann::json::parse(base::ToJson(d), nullptr, false);
    // An entry that is no object is dropped, so the reply can be shorter than devices.
    if (j.is_discarded() || !j.is_object()) continue;
    j.erase("deviceHash");
    // A stored record wins, even for this device; the instance's own set only fills a gap. Each
    // branch assigns the whole "feature" value, so flags that DeviceFeatureJson leaves out cannot
    // survive from the serialized device.
    if (d.Feature) {
      j["feature"] = DeviceFeatureJson(d.Feature.get());
    } else if (d.DeviceId == own_device_id) {
      msg::DeviceFeature f = msg::DeviceFeatureFrom(own);
      j["feature"] = DeviceFeatureJson(&f);
    } else {
      // Writes an explicit {}, so clients find "feature" in each entry.
      j["feature"] = DeviceFeatureJson(nullptr);
    }
    list.push_back(std::move(j));
  }
  return list.dump();
}

// Must run with a router that is ready to take routes, but the services may still be absent, as
// the handlers fetch them per request. The hooks are copied into the deletion handler, so whatever
// virtual_device_delete refers to has to live as long as that handler can run.
void RegisterCoreRoutes(api::App& app, httpserver::Router& router, CoreRouteHooks hooks) {
  struct Route {
    const char* path;
    Login login;
  } logins[] = {
      {"/api/user/login/",
       [](api::UserService& us, const LoginBody& b) {
         // The closing true here and in some of the other logins is fixed by the route and cannot
         // be set from the body.
         return us.PhoneLogin(b.phone, b.password, b.requestId, b.answer, true);
       }},
      {"/api/user/loginViaEmail/",
       [](api::UserService& us, const LoginBody& b) { return us.LoginViaEmail(b.email, b.code, b.codeNonce); }},
      {"/api/user/registAndLogin/",
       [](api::UserService& us, const LoginBody& b) {
         return us.RegistAndLogin(b.phone, b.password, b.code, b.codeNonce);
       }},
      {"/api/user/registAndLoginViaEmail/",
       [](api::UserService& us, const LoginBody& b) {
         return us.RegistAndLoginViaEmail(b.email, b.code, b.codeNonce, true);
       }},
      {"/api/user/registAndLoginViaSms/",
       [](api::UserService& us, const LoginBody& b) {
         return us.RegistAndLoginViaSms(b.phone, b.code, b.codeNonce, true);
       }},
      {"/api/user/resetAndLogin/",
       [](api::UserService& us, const LoginBody& b) {
         return us.ResetAndLogin(b.phone, b.password, b.code, b.codeNonce);
       }},
      {"/api/user/loginSession/",
       [](api::UserService& us, const LoginBody& b) { return us.SessionLogin(b.uuid, b.sessionId, true); }},
      {"/api/user/thirdPartRegist/",
       [](api::UserService& us, const LoginBody& b) {
         return us.ThirdPartRegist(b.phone, b.code, b.codeNonce, b.providerCode, b.state, b.provider);
       }},
  };
  // Each login is moved out of the local table into its handler, so no handler refers to the table
  // once this function returns.
  for (Route& l : logins) router.POST(l.path, loginRoute(app, std::move(l.login)));
  if (hooks.download_dir) RegisterDownloadDirRoute(app, router, *hooks.download_dir);

  // A third-party login answers either a login or a text to show (the
  // account still has to be bound).
  router.POST("/api/user/thirdPartLogin/",
              WrapPlain(app, [](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                                api::App& a) -> base::Status {
                api::UserService* us = a.GetUserService();
                if (!us) return base::Fail(api::ErrNotSupported());
                auto body = readLoginBody(r);
                if (!body) return base::Fail(body.error());
                auto ans = us->ThirdPartLogin(body->providerCode, body->provider);
                // A failure takes the common path too, so "serial not found" publishes
                // "devicedeleted" here as it does for the other logins.
                if (!ans) return finishLogin(a, base::Fail(ans.error()), w);
                // A result decides the answer; the text is looked at only when there is none.
                if (ans->result) return finishLogin(a, *ans->result, w);
                // No event on this path, since nobody is logged in yet.
                replyResult(w, base::ToJson(ans->text));
                return {};
              }));

  router.POST("/api/user/logout/",
              WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                                  const httpserver::Params&, api::App& a) -> base::Status {
                api::UserService* us = a.GetUserService();
                if (!us) return base::Fail(api::ErrNotSupported());
                // A session logs itself out, never a device token, and
                // never another user's session with it.
                std::string session = api::FindSessionId(r);
                // A request let in by a device token carries no session id and ends here, before
                // the user service is called.
                if (session.empty()) return base::Fail(api::ErrForbidden());
                // The event depends on what LogoutSession returns, the reply does not: a session
                // that ends without ending the program's own login still gets a success.
                if (us->LogoutSession(session)) a.Logger().Log(events::StateChanged, {{"item", "userlogout"}});
                msg::RespSuccess(w);
                return {};
              }));

  RouteGet(router, "/api/device/list/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                               const httpserver::Params&, api::App& a) -> base::Status {
             api::UserService* us = a.GetUserService();
             if (!us) return base::Fail(api::ErrNotSupported());
             auto devices = us->GetDevices(api::FindSessionId(r));
             if (!devices) return base::Fail(devices.error());
             // Passing this device's id lets its entry show the instance's features when no record
             // is stored for it.
             replyResult(w, DeviceListJson(*devices, a.DeviceId(), a.GetAppFeature()));
             return {};
           }));
  // The user's exclusive devices come from the cloud in the caller's
  // session; the user service keeps them for its lookups.
  RouteGet(router, "/api/device/monopolise/list/",
           WrapPlain(app, [](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                             api::App& a) -> base::Status {
             // WrapPlain leaves the session check to this call; a request without a session fails
             // here and the cloud is not asked.
             auto info = apiInfoFromRequest(a, r);
             if (!info) return base::Fail(info.error());
             nlohmann::json answer;
             if (auto s = info->tunnel->RequestObject("GET", "/api/device/monopolise/list/", info->user_uuid,
                                                      info->session_id, "", &answer);
                 !s) {
               return s;
             }
             // Parsed before anything is kept, so an answer that is no device list leaves the user
             // service's earlier list untouched.
             auto devices = ParseDeviceListAnswer(answer);
             if (!devices) return base::Fail(devices.error());
             a.GetUserService()->UpdateMonopolises(info->session_id, *devices);
             replyResult(w, DeviceListJson(*devices, "", a.GetAppFeature()));
             return {};
           }));
  // The user's storage devices: online and not virtual.
  RouteGet(router, "/api/device/storage/list/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                               const httpserver::Params&, api::App& a) -> base::Status {
             api::UserService* us = a.GetUserService();
             if (!us) return base::Fail(api::ErrNotSupported());
             auto devices = us->GetDevices(api::FindSessionId(r));
             if (!devices) return base::Fail(devices.error());
             // Filters in place before the list is turned into JSON. An online device of type 1
             // stays; an offline one goes, and so does an online one of type 2, the type the
             // deletion route treats as virtual.
             std::erase_if(*devices, [](const msg::UserDevice& d) { return !d.Online || d.DeviceType == 2; });
             replyResult(w, DeviceListJson(*devices, "", a.GetAppFeature()));
             return {};
           }));
  // The virtual devices live in the cloud: their list and removal go there
  // in the caller's session.
  auto to_cloud = [](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                     api::App& a) -> base::Status {
    auto info = apiInfoFromRequest(a, r);
    if (!info) return base::Fail(info.error());
    // The tunnel gets the response writer itself, so the cloud's answer reaches the client as it
    // is, without the "result" envelope. The request body must still be unread at this point.
    return info->tunnel->ForwardWithSession(info->user_uuid, info->session_id, w, r);
  };
  RouteGet(router, "/api/device/virtual/list/", WrapPlain(app, to_cloud));
  // Device deletion {"id": business id}: a virtual device is removed here
  // (the user service's list, then the drive), and the cloud is told its
  // remote number, the outcome ignored; any other device is the cloud's to
  // delete.
  router.POST("/api/device/delete/",
              WrapPlain(app, [to_cloud, hooks](httpserver::ResponseWriter& w, httpserver::Request& r,
                                               const httpserver::Params& ps, api::App& a) -> base::Status {
                auto info = apiInfoFromRequest(a, r);
                if (!info) return base::Fail(info.error());
                auto body = base::ReadAll(r.Body(), kCoreRouteBodyLimit);
                if (!body) return base::Fail(body.error());
                nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
                // The object test comes first because a failed parse yields a discarded value,
                // which is no object. An id given as "7" or 7.5 is refused as well; only a JSON
                // integer passes.
                if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) {
                  return base::Fail("device id missing");
                }
                int64_t id = j["id"].get<int64_t>();
                api::UserService* us = a.GetUserService();
                // The lookup takes the caller's session, and its failure ends the request before
                // anything is deleted.
                auto d = us->GetDeviceByBusinessId(info->session_id, id);
                if (!d) return base::Fail(d.error());
                if (d->DeviceType != 2) {
                  // The body was used up to read the id, so the request is rebuilt with the same
                  // bytes; forwarding r itself would leave the cloud without the id.
                  httpserver::Request again = cloneRequest(r, *body);
                  return to_cloud(w, again, ps, a);
                }
                // The result may be empty, in which case neither the hook nor the cloud is called.
                auto removed = us->VirtualDeviceDelete(id);
                // Runs before the cloud is told, so the local drive is dealt with even when the
                // cloud cannot be reached.
                if (removed && hooks.virtual_device_delete) hooks.virtual_device_delete(info->user_uuid, *removed);
                // The cloud knows the drive by its own number (kept in DiskTotal),
                // not by the local record's: that one may name another drive there.
                if (removed && removed->DiskTotal > 0) {
                  (void)info->tunnel->RequestObject("POST", "/api/device/virtual/remove/", info->user_uuid,
                                                    info->session_id,
                                                    nlohmann::json{{"id", removed->DiskTotal}}.dump(), nullptr);
                }
                // Also reached when the user service had nothing to remove.
                msg::RespSuccess(w);
                return {};
              }));
  // Unlike the deletion route, this one touches nothing local.
  router.POST("/api/device/virtual/remove/", WrapPlain(app, to_cloud));
  // When the owner's roots last changed on the cloud (left out while 0).
  RouteGet(router, "/api/device/owner-roots-check/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                               const httpserver::Params&, api::App& a) -> base::Status {
             api::DeviceService* ds = a.GetDeviceService();
             if (!ds) return base::Fail(api::ErrNotSupported());
             nlohmann::json j = nlohmann::json::object();
             if (int64_t t = ds->GetOwnerRootUpdated(); t != 0) j["ownerRootUpdated"] = t;
             replyResult(w, j.dump());
             return {};
           }));
  RouteGet(router, "/api/device/netinfo/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                               const httpserver::Params&, api::App& a) -> base::Status {
             msg::NetInfo info;
             // Returning before the reply keeps a half-filled info from being sent.
             if (auto s = a.GetLocalNetInfo(info); !s) return s;
             replyResult(w, base::ToJson(info));
             return {};
           }));
  RouteGet(router, "/api/device/info/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                               const httpserver::Params&, api::App& a) -> base::Status {
             DeviceInfoAnswer ans;
             ans.deviceId = a.DeviceId();
             ans.deviceType = static_cast<int64_t>(a.DeviceType());
             ans.version = a.GetVersion();
             if (auto s = a.GetLocalNetInfo(ans.netInfo); !s) return s;
             // Needs the network information fetched just above; a UdpNatType of 6 reads
             // "Restricted NAT".
             ans.natType = std::string(NatTypeText(ans.netInfo.UdpNatType));
             replyResult(w, base::ToJson(ans));
             return {};
           }));
  // The process-wide counters of the KCP links ({"header", "values"}) and
  // of the group streams (eight counters).
  RouteGet(router, "/api/transport/kcpStats/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                               const httpserver::Params&, api::App&) -> base::Status {
             nlohmann::json j;
             j["header"] = kcp::Snmp::Header();
             // Header and values are matched by position. The values are taken from a copy of the
             // counters, not from the live object.
             j["values"] = kcp::DefaultSnmp().Copy().ToSlice();
             replyResult(w, j.dump());
             return {};
           }));
  RouteGet(router, "/api/transport/groupStats/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                               const httpserver::Params&, api::App&) -> base::Status {
             replyResult(w, nlohmann::json(groupconn::GetStats()).dump());
             return {};
           }));
  // How a device of the user is reached: ?device=<id>.
  RouteGet(router, "/api/transport/deviceAccess/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                               const httpserver::Params&, api::App& a) -> base::Status {
             api::Transport* t = a.GetTransport();
             if (!t) return base::Fail(api::ErrNotSupported());
             std::string id = r.Query().Get("device");
             // A missing parameter and an empty one are treated alike. The transport test comes
             // first, so without a transport even a request lacking the id answers
             // ErrNotSupported.
             if (id.empty()) return base::Fail(api::ErrDeviceNotFound());
             // There is no failure path here: whatever the transport returns is sent, so a device
             // it does not know can show up as empty addresses.
             api::AccessInfo info = t->AccessInfo(id);
             nlohmann::json j = {{"peerType", info.peer_type},
                                 {"directAddr", info.direct_addr},
                                 {"relayAddr", info.relay_addr}};
             replyResult(w, j.dump());
             return {};
           }));
  RouteGet(router, "/api/transport/linkStatus/",
           WrapSession(app, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                               const httpserver::Params&, api::App& a) -> base::Status {
             api::Transport* t = a.GetTransport();
             if (!t) return base::Fail(api::ErrNotSupported());
             replyResult(w, base::ToJson(t->LinkStatus()));
             return {};
           }));
}

}  // namespace quillora::app
