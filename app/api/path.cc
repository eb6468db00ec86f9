/*
 * Cuts device paths into their parts, copied out of the caller's text, and reads a request's
 * session identifier.
 */
#include "app/api/path.h"

#include "app/api/errors.h"
#include "lib/httpserver/request.h"

namespace quillora::app::api {

base::Result<DeviceRootPath> SplitDeviceRoot(std::string_view path) {
  if (path.empty() || path[0] != '/') return base::Fail(ErrEmptyPath());
  std::string_view p = path.substr(1);
  DeviceRootPath out;
  size_t slash = p.find('/');
  std::string_view device = p.substr(0, slash);
  // With several dashes the last one decides: "a-b-7" becomes "7", and a trailing dash leaves an
  // empty identifier.
  if (size_t dash = device.rfind('-'); dash != std::string_view::npos) device = device.substr(dash + 1);
  out.device_id = device;
  if (slash == std::string_view::npos) {
    out.root = "/";
    return out;
  }
  p = p.substr(slash + 1);
  slash = p.find('/');
  out.root = p.substr(0, slash);
  // The cut starts at the slash itself, so "/d/r/" gives the rest "/" while "/d/r" leaves it
  // empty.
  if (slash != std::string_view::npos) out.rest = p.substr(slash);
  return out;
}

std::string FindSessionId(const httpserver::Request& r) {
  std::string id = r.header.Get("SESSIONID");
  if (!id.empty()) return id;
  return r.Cookie("sessionid").value_or("");
}

}  // namespace quillora::app::api
