/*
 * Turns explorer paths into drive paths by splitting off the device part and joining root and rest
 * again, after checks that differ from function to function; a failed split passes its own error
 * on unchanged.
 */
#include "sftp/facepath.h"

#include "app/api/errors.h"
#include "app/api/path.h"
#include "device/explorerpath.h"

namespace quillora::sftp {

namespace api = app::api;

base::Result<std::string> FaceCheckedPath(std::string_view path) {
  auto s = api::SplitDeviceRoot(device::CleanVirtualPath(path));
  if (!s) return base::Fail(s.error());
  if (s->device_id.empty() && (s->root == "/" || s->rest == "/")) return base::Fail(api::ErrNotSupported());
  if (s->root.empty() || s->root == "/") return base::Fail(api::ErrNotSupported());
  return s->root + s->rest;
}

base::Result<std::string> FaceDrivePath(std::string_view device_id, std::string_view path) {
  auto s = api::SplitDeviceRoot(path);
  if (!s) return base::Fail(s.error());
  if (s->device_id != device_id) return base::Fail(api::ErrDeviceNotMatched());
  if (s->root.empty() || s->root == "/") return base::Fail(api::ErrNotSupported());
  return s->root + s->rest;
}

base::Result<std::vector<std::string>> FaceDrivePaths(std::string_view device_id,
                                                      const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (auto& p : paths) {
    auto s = api::SplitDeviceRoot(p);
    if (!s) return base::Fail(s.error());
    if (s->device_id != device_id) return base::Fail(api::ErrDeviceNotMatched());
    // The test is on rest, so a bare root ends the call here, while FaceDrivePath, which tests
    // root, lets it through. Paths already gathered in out are dropped with the refusal.
    if (s->rest.empty()) return base::Fail(api::ErrNotSupported());
    out.push_back(s->root + s->rest);
  }
  return out;
}

}  // namespace quillora::sftp
