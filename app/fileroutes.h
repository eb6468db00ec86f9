// The outer routes of the file API: "/api/file/*filepath",
// "/api/recent/*filepath" and "/api/star/*filepath" for PUT, DELETE, POST,
// GET, HEAD and PATCH. Each checks the caller through the session wrapper
// (a session, else a device token; a session's request meant for another
// device is forwarded there) and hands the request, as it came, to the file
// router of the device it names (the caller's local explorer unless the
// hooks say otherwise), which matches the whole path again.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "app/api/app.h"
#include "app/api/explorer.h"
#include "app/wrappers.h"
#include "lib/base/error.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

struct FileRouteHooks {
  // The device a request goes on to; none: the device its "deviceId" names
  // when that is another one.
  RequestRouter route;
  // The file router of a device of the user other than this computer's
  // explorer (a network drive, a remote device) that the request names;
  // nullopt: the request is for the user's local explorer. None: every
  // request goes to the local explorer.
  std::function<base::Result<std::optional<api::HttpHandler>>(std::string_view user_token,
                                                              const httpserver::Request& r)>
      device_router;
};

void RegisterFileRoutes(api::App& app, httpserver::Router& router, FileRouteHooks hooks = {});

}  // namespace quillora::app
