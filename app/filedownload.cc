/*
 * Registers the download route for big files kept on another device. A request passes a chain of
 * refusals and detours, in order: small size, bad path, missing or rejected session, unsupported
 * kind of device, no relay feature; what is left goes to the download hook. Refusals decided here
 * are written as plain text and count as handled, while failures returned as a Status are left to
 * the wrapper.
 */
#include "app/filedownload.h"

#include <charconv>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/virtualdevice.h"
#include "app/wrappers.h"
#include "lib/fs/path.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/url.h"

namespace quillora::app {

namespace {

// The whole string must be a number that fits: "12a" stops at the "a" and gives none, as do an
// empty string and an overflow. A leading "-" is accepted.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void plainError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

// The query keeps its keys in order. Without "deviceId" the plain route
// would serve the path from this device's own explorer, which refuses a path
// of another device.
void RedirectToFileServe(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view path,
                         std::string_view self) {
  auto q = r.Query();
  if (q.Get("deviceId").empty()) {
    auto split = api::SplitDeviceRoot(fs::CleanPath(path));
    // A path that cannot be split leaves the query as it was, so the plain route gets the request
    // without a device.
    if (split && !split->device_id.empty() && split->device_id != self) q.Set("deviceId", split->device_id);
  }
  std::string url = "/fileserve" + std::string(path) + "?" + q.Encode();
  httpserver::Redirect(w, r, url, 307);
}

void RegisterFileDownloadRoute(api::App& app, httpserver::Router& router, FileDownloadHooks hooks) {
  auto handler = [hooks = std::move(hooks)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const httpserver::Params& ps, api::App& a) -> base::Status {
    const std::string filepath(ps.ByName("filepath"));
    auto q = r.Query();
    const int64_t size = decimal(q.Get("size")).value_or(0);
    // No size, or one that is not a number, reads as 0 and goes on; 12582911 is redirected,
    // 12582912 (0xC00000) is not. This comes before the session check, as the plain route checks
    // its caller itself.
    if (size != 0 && size < kRelayMinSize) {
      RedirectToFileServe(w, r, filepath, a.DeviceId());
      return base::Ok();
    }
    const std::string path = fs::CleanPath(filepath);
    auto split = api::SplitDeviceRoot(path);
    if (!split) {
      plainError(w, 404, split.error().Text());
      return base::Ok();
    }
    const std::string session = api::FindSessionId(r);
    if (session.empty()) {
      plainError(w, 403, "sessionID not found");
      return base::Ok();
    }
    api::UserService* us = a.GetUserService();
    if (!us) return base::Fail(api::ErrNotSupported());
    auto user = us->VerifySessionId(session, false);
    if (!user) {
      plainError(w, 403, "verifySession " + user.error().Text());
      return base::Ok();
    }
    const VirtualDeviceRef ref = parseVirtualDevice(split->device_id, a.DeviceId());
    if (split->device_id.empty()) {
      plainError(w, 500, "not support");
      return base::Ok();
    }
    if (ref.is_virtual) {
      plainError(w, 500, "vfs not support");
      return base::Ok();
    }
    if (split->device_id == a.DeviceId()) {
      plainError(w, 500, "lfs not support");
      return base::Ok();
    }
    int64_t tick = 0;
    // Here size is 0 or at least kRelayMinSize. Without a size the modification time is not read
    // either, and the hook gets 0 for both.
    if (size > 0) {
      if (auto t = decimal(q.Get("modifiedTick"))) tick = *t;
    }
    auto dev = us->GetDevice(session, split->device_id);
    if (!dev) return base::Fail(dev.error());
    if (!dev->Feature || !dev->Feature->Relay) return base::Fail(api::ErrNotSupported());
    // Without a relay download service the plain file route serves it.
    if (!hooks.download_big_file) {
      RedirectToFileServe(w, r, path, a.DeviceId());
      return base::Ok();
    }
    return hooks.download_big_file(w, r, session, *user, split->device_id, path, size, tick);
  };
  auto h = WrapFileModule(app, std::move(handler));
  router.GET("/filedownload/*filepath", h);
}

}  // namespace quillora::app
