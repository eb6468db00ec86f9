/*
 * Puts one shared handler behind the file API and byte routes. After the session wrapper has
 * settled the user token, the handler picks a file router, first from the device hook and then
 * from the device service, and passes the request to it.
 */
#include "app/fileroutes.h"

#include <utility>

#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/wrappers.h"

namespace quillora::app {

void RegisterFileRoutes(api::App& app, httpserver::Router& router, FileRouteHooks hooks) {
  // Taken out before hooks moves into the lambda: both are arguments of one call, whose evaluation
  // order is not fixed, so moving it there could read an emptied hooks.
  RequestRouter route = std::move(hooks.route);
  httpserver::Handle h = WrapSession(
      app, [hooks = std::move(hooks)](std::string_view user_token, httpserver::ResponseWriter& w,
                                      httpserver::Request& r, const httpserver::Params&, api::App& a) -> base::Status {
        api::HttpHandler files;
        if (hooks.device_router) {
          auto other = hooks.device_router(user_token, r);
          if (!other) return base::Fail(other.error());
          if (*other) files = std::move(**other);
        }
        if (!files) {
          api::DeviceService* ds = a.GetDeviceService();
          if (ds == nullptr) return base::Fail(api::ErrNotSupported());
          auto local = ds->GetFileRouter(user_token);
          if (!local) return base::Fail(local.error());
          files = std::move(*local);
        }
        // An empty handler from the service ends here as not supported instead of being called.
        if (!files) return base::Fail(api::ErrNotSupported());
        files(w, r);
        return base::Ok();
      },
      std::move(route));
  for (const char* path : {"/api/file/*filepath", "/api/recent/*filepath", "/api/star/*filepath"}) {
    for (const char* method : {"PUT", "DELETE", "POST", "GET", "HEAD", "PATCH"}) router.Handle(method, path, h);
  }
  // The byte routes: file bytes, thumbnails and first-frame clips.
  for (const char* path : {"/fileserve/*filepath", "/imageonline/:img/*filepath", "/videoframe/:video/*filepath"}) {
    for (const char* method : {"GET", "HEAD"}) router.Handle(method, path, h);
  }
}

}  // namespace quillora::app
