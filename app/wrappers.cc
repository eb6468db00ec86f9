#include "app/wrappers.h"

#include <utility>

#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/api/user.h"
#include "app/forward.h"
#include "sdkbase/message/reply.h"
#include "sdkbase/message/records.h"

namespace quillora::app {
namespace {

void enterRequest(api::App& app, httpserver::Request& r) {
  r.values.Set(std::string(kAppBaseKey), &app);
  // Only a forwarding device of the user may name the devices a request is
  // about; whatever else sent these headers is not believed.
  r.values.Del(kTargetDeviceKey);
  r.values.Del(kSourceDeviceKey);
}

// The devices a verified forwarding device named.
void enterForwarded(httpserver::Request& r) {
  if (r.header.Has(kTargetDeviceHeader)) {
    r.values.Set(std::string(kTargetDeviceKey), r.header.Get(kTargetDeviceHeader));
  }
  if (r.header.Has(kSourceDeviceHeader)) {
    r.values.Set(std::string(kSourceDeviceKey), r.header.Get(kSourceDeviceHeader));
  }
}

httpserver::Handle wrapModule(api::App& app, std::string_view module, std::string_view lang_header,
                              PlainHandler h) {
  return [&app, module, lang_header, h = std::move(h)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                       const httpserver::Params& ps) {
    enterRequest(app, r);
    if (auto s = h(w, r, ps, app); !s) {
      sdkbase::message::RespError(kWrapperErrorCode, module, r.header.Get(lang_header), s.error(), w);
    }
  };
}

// The device a request goes on to without a router: the one its
// "deviceId" names, when that is not this device.
base::Result<std::string> routeByDeviceId(api::App& app, httpserver::Request& r) {
  std::string device_id = FindDeviceID(r);
  if (device_id.empty() || device_id == app.DeviceId()) return std::string();
  return device_id;
}

// The caller of a session-wrapped request, or the error to answer. Sets
// forwarded when the request went to another device (already answered).
// Where a request goes is decided only once its caller is known: a router
// may read the body.
base::Result<std::string> sessionUser(api::App& app, const RequestRouter& route, httpserver::ResponseWriter& w,
                                      httpserver::Request& r, bool& forwarded) {
  forwarded = false;
  auto where = [&]() { return route ? route(r) : routeByDeviceId(app, r); };
  std::string session = api::FindSessionId(r);
  if (!session.empty()) {
    api::UserService* us = app.GetUserService();
    if (!us) return base::Fail(api::ErrForbidden());
    auto token = us->VerifySessionId(session, false);
    if (!token) return base::Fail(token.error());
    auto to = where();
    if (!to) return base::Fail(to.error());
    if (!to->empty()) {
      forwarded = true;
      if (auto s = forwardTo(app, session, *token, *to, w, r); !s) return base::Fail(s.error());
      return std::string();
    }
    return *token;
  }
  // Only a verified session is forwarded; a device token is good for this
  // device alone. A router (which may read the body) waits for the token's
  // check; the plain "deviceId" rule does not.
  auto refuseElsewhere = [&]() -> base::Status {
    auto to = where();
    if (!to) return base::Fail(to.error());
    if (!to->empty()) return base::Fail(api::ErrForbidden());
    return base::Ok();
  };
  if (!route) {
    if (auto s = refuseElsewhere(); !s) return base::Fail(s.error());
  }
  std::string device_token = findDeviceToken(r);
  if (device_token.empty()) return base::Fail(api::ErrForbidden());
  api::DeviceService* ds = app.GetDeviceService();
  if (!ds) return base::Fail(api::ErrForbidden());
  auto user = ds->VerifyDeviceToken(device_token);
  if (!user) return user;
  if (route) {
    if (auto s = refuseElsewhere(); !s) return base::Fail(s.error());
  }
  enterForwarded(r);
  return user;
}

}  // namespace

httpserver::Handle WrapPlain(api::App& app, PlainHandler h) {
  return wrapModule(app, "device", "lang", std::move(h));
}

httpserver::Handle WrapDeviceModule(api::App& app, PlainHandler h) {
  return wrapModule(app, "device", "lang", std::move(h));
}

httpserver::Handle WrapFileModule(api::App& app, PlainHandler h) {
  return wrapModule(app, "filebasic", "Lang", std::move(h));
}

httpserver::Handle WrapSession(api::App& app, SessionHandler h, RequestRouter route) {
  return [&app, h = std::move(h), route = std::move(route)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                            const httpserver::Params& ps) {
    enterRequest(app, r);
    bool forwarded = false;
    auto user = sessionUser(app, route, w, r, forwarded);
    base::Status s;
    if (!user) {
      s = base::Fail(user.error());
    } else if (!forwarded) {
      s = h(*user, w, r, ps, app);
    }
    if (!s) sdkbase::message::RespError(kWrapperErrorCode, "filebasic", r.header.Get("Lang"), s.error(), w);
  };
}

void RouteGet(httpserver::Router& router, std::string_view path, const httpserver::Handle& h) {
  router.GET(path, h);
  router.HEAD(path, h);
}

api::App* AppFromRequest(const httpserver::Request& r) {
  api::App* const* a = r.values.Value<api::App*>(kAppBaseKey);
  return a ? *a : nullptr;
}

std::string findDeviceToken(const httpserver::Request& r) {
  std::string t = r.header.Get(kDeviceTokenHeader);
  if (!t.empty()) return t;
  return r.Query().Get("deviceToken");
}

std::string FindDeviceID(const httpserver::Request& r) { return r.Query().Get("deviceId"); }

base::Result<ApiInfo> apiInfoFromRequest(api::App& app, const httpserver::Request& r) {
  ApiInfo info;
  info.session_id = api::FindSessionId(r);
  if (info.session_id.empty()) return base::Fail(api::ErrForbidden());
  api::UserService* us = app.GetUserService();
  if (!us) return base::Fail(api::ErrForbidden());
  if (auto v = us->VerifySessionId(info.session_id, false); !v) return base::Fail(v.error());
  info.tunnel = app.TunnelApi();
  if (!info.tunnel) return base::Fail("offline");
  auto u = us->GetUser(info.session_id);
  if (!u) return base::Fail(u.error());
  info.user_uuid = u->UUID;
  return info;
}

httpserver::Request cloneRequest(const httpserver::Request& r, std::string body) {
  httpserver::Request c = r;
  c.content_length = static_cast<int64_t>(body.size());
  c.chunked = false;
  c.header.Del("Transfer-Encoding");
  c.header.Set("Content-Length", std::to_string(body.size()));
  c.body = httpserver::BodyFromString(std::move(body));
  return c;
}

}  // namespace quillora::app
