// The big-file download route of the local API, GET "/filedownload/*filepath":
// a file of another device of the user. Small files, and whatever the
// relay-assisted download cannot take, go to the plain file route
// "/fileserve/" by a temporary redirect that keeps the query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/api/app.h"
#include "app/relaytexts.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

// Files below this size are never relayed.
inline constexpr int64_t kRelayMinSize = 0xC00000;

// What the route needs of the instance beyond App.
struct FileDownloadHooks {
  // Serves a big file through the relay-assisted download; none: the
  // instance has no relay download service and every file is redirected.
  std::function<base::Status(httpserver::ResponseWriter&, httpserver::Request&, std::string_view session,
                             std::string_view user_token, std::string_view device_id, std::string_view path,
                             int64_t size, int64_t mod_tick_ms)>
      download_big_file;
};

// Sends the caller to the plain file route with a temporary redirect:
// "/fileserve" + path + "?" + the query. The plain route takes its device
// from "deviceId", so a query without one gets the path's device unless that
// is this device (self).
void RedirectToFileServe(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view path,
                         std::string_view self);

void RegisterFileDownloadRoute(api::App& app, httpserver::Router& router, FileDownloadHooks hooks);

}  // namespace quillora::app
