// Settings of the UPnP provider, with defaults of ours.
#pragma once

#include <cstddef>

namespace quillora::upnp {

struct Settings {
  // The most bytes read of a device description or a SOAP answer; longer
  // bodies fail.
  size_t max_body = 1 << 20;
};
Settings GetSettings();
void SetSettings(Settings s);

}  // namespace quillora::upnp
