#include "lib/upnp/settings.h"

#include <mutex>

namespace quillora::upnp {
namespace {

std::mutex mu;
Settings current;  // guarded by mu

}  // namespace

Settings GetSettings() {
  std::lock_guard lk(mu);
  return current;
}

void SetSettings(Settings s) {
  std::lock_guard lk(mu);
  current = s;
}

}  // namespace quillora::upnp
