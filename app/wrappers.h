// The route wrappers of the local API and the request helpers they share.
// A wrapped handler returns an error instead of answering it; the wrapper
// writes the error envelope (code -10000 unless the error carries its own,
// in the wrapper's module, in the language of the request's header). Every
// wrapper puts the instance into the request context under "APPBASE" (an
// api::App*). The headers "TARGETDEVICE" and "SOURCEDEVICE" go into the
// context under the same names only on a request the session wrapper
// verified by a device token (a forwarding device of the user).
//
// The session wrapper finds the caller: a session (header "SESSIONID",
// else cookie "sessionid") verified by the user service, else, for a
// request meant for this device, a device token (header "DEVICETOKEN",
// else query "deviceToken") verified by the device service. A verified
// session whose "deviceId" names another device has its request forwarded
// there (ForwardTo); a request without a valid session is never forwarded.
// A wrapper given a router decides where the request goes with it instead of
// by "deviceId" alone, once the caller is known.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/api/app.h"
#include "app/api/tunnel.h"
#include "lib/base/error.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

inline constexpr std::string_view kAppBaseKey = "APPBASE";
inline constexpr std::string_view kTargetDeviceKey = "TARGETDEVICE";
inline constexpr std::string_view kSourceDeviceKey = "SOURCEDEVICE";
// The code of an error envelope whose error carries none of its own.
inline constexpr int64_t kWrapperErrorCode = -10000;

// (writer, request, route parameters, instance) -> error.
using PlainHandler = std::function<base::Status(httpserver::ResponseWriter&, httpserver::Request&,
                                                const httpserver::Params&, api::App&)>;
// (verified user token, writer, request, route parameters, instance) -> error.
using SessionHandler = std::function<base::Status(std::string_view user_token, httpserver::ResponseWriter&,
                                                  httpserver::Request&, const httpserver::Params&, api::App&)>;

// The plain wrapper: module "device", language from the "lang" header.
httpserver::Handle WrapPlain(api::App& app, PlainHandler h);
// The device-module wrapper (the device routes): the same envelope as the
// plain one.
httpserver::Handle WrapDeviceModule(api::App& app, PlainHandler h);
// The wrapper of the WebDAV and plugin routes: module "filebasic",
// language from the "Lang" header.
httpserver::Handle WrapFileModule(api::App& app, PlainHandler h);
// The device a request goes on to; empty: it is served here. It may replace
// the request (whose body it had to read) with one to go on with.
using RequestRouter = std::function<base::Result<std::string>(httpserver::Request&)>;

// The session wrapper: module "filebasic", language from the "Lang" header.
// Without a router a request goes on to the device its "deviceId" names.
httpserver::Handle WrapSession(api::App& app, SessionHandler h, RequestRouter route = {});

// Registers h for GET and for HEAD of path.
void RouteGet(httpserver::Router& router, std::string_view path, const httpserver::Handle& h);

// The instance a wrapper put into the request, or nullptr.
api::App* AppFromRequest(const httpserver::Request& r);

// The request's device token: header "DEVICETOKEN", else query
// "deviceToken", else empty.
std::string findDeviceToken(const httpserver::Request& r);
// The request's query parameter "deviceId" (empty when none).
std::string FindDeviceID(const httpserver::Request& r);

struct ApiInfo {
  api::TunnelApiPtr tunnel;
  std::string user_uuid;
  std::string session_id;
};
// The caller's cloud access: a session is required ("forbidden") and must
// verify; without a tunnel API "offline".
base::Result<ApiInfo> apiInfoFromRequest(api::App& app, const httpserver::Request& r);

// A copy of r whose body reads body again (Content-Length set to its size).
httpserver::Request cloneRequest(const httpserver::Request& r, std::string body);

}  // namespace quillora::app
