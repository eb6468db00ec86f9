// The texts the relay routes, the big-file route and the thumbnail cache
// read from outside. The first byte picks the reader. Nothing may crash; a
// relay message read must write back and read again to the same record; a
// range bound is never negative; a thumbnail key never leaves its device's
// folder of the cache; a copy's path on this device or on a drive never
// leaves its root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/drivepath.h"
#include "app/relaytexts.h"
#include "lib/fs/path.h"
#include "utils/realpath.h"

namespace app = quillora::app;

namespace {

void relayMessage(std::string_view in) {
  for (bool need : {false, true}) {
    auto m = app::decodeRelayMessage(in, need);
    if (!m) continue;
    if (m->fromClientID.empty()) std::abort();
    if (need && !m->path) std::abort();
    if (!m->path) continue;
    if (m->path->ObjectName.size() != app::kRelayObjectNameHex) std::abort();
    auto again = app::relayPathFromJson(app::relayPathJson(*m->path));
    if (!again || again->RemotePath != m->path->RemotePath || again->UserToken != m->path->UserToken ||
        again->SessionID != m->path->SessionID || again->FromDeviceToken != m->path->FromDeviceToken ||
        again->DeviceType != m->path->DeviceType || again->AccessType != m->path->AccessType ||
        again->ObjectName != m->path->ObjectName) {
      std::abort();
    }
  }
}

// "<device>\n<url path>"
void thumbnail(std::string_view in) {
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  std::string_view dev = in.substr(0, nl), url = in.substr(nl + 1);
  auto rest = app::smallThumbnailRest(dev, url);
  if (!rest) return;
  auto key = app::smallThumbnailKey(dev, *rest);
  if (!key) return;
  const std::string folder = std::string(dev) + "/imageonline/small/" + std::string(dev) + "/";
  if (!key->starts_with(folder) || key->size() == folder.size()) std::abort();
  if (quillora::fs::CleanPath(*key) != *key) std::abort();
  std::string_view k(*key);
  for (size_t at = 0; at <= k.size();) {
    size_t end = k.find('/', at);
    if (k.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == "..") std::abort();
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
}

bool hasDotDot(std::string_view p) {
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find('/', at);
    if (p.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == "..") return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// A copy's virtual path "/<device>/<root><rest>": on a drive it lands below
// "/<root>", on this device below the root's folder.
void copyPath(std::string_view in) {
  if (in.empty() || in[0] != '/') return;
  std::string_view p = in.substr(1);
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return;
  p = p.substr(slash + 1);
  size_t end = p.find('/');
  std::string_view root = p.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : p.substr(end);
  if (auto d = app::drivePath(root, rest)) {
    const std::string top = "/" + std::string(root);
    if (*d != top && !d->starts_with(top + "/")) std::abort();
    if (quillora::fs::CleanPath(*d) != *d || hasDotDot(*d)) std::abort();
  } else if (root != "" && root != "." && root != ".." && root.find('\\') == std::string_view::npos) {
    std::abort();  // a plain folder name is a root
  }
  const std::string abs = "/data/user/root";
  const std::string local = quillora::utils::RealPathNormalize(abs, rest);
  if (local != abs && !local.starts_with(abs + "/")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      relayMessage(in);
      break;
    case 1:
      if (app::parseRangeMax(in) < 0) std::abort();
      break;
    case 2:
      thumbnail(in);
      break;
    default:
      copyPath(in);
  }
  return 0;
}
