// The device description of a UPnP gateway, as far as port mapping reads
// it, and the resolution of control URLs against its location.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/upnp/url.h"

namespace quillora::upnp {

struct upnpService {
  std::string ID;          // serviceId
  std::string Type;        // serviceType
  std::string ControlURL;  // controlURL
};

struct upnpDevice {
  std::string DeviceType;            // deviceType
  std::string FriendlyName;          // friendlyName
  std::vector<upnpDevice> Devices;   // deviceList>device
  std::vector<upnpService> Services;  // serviceList>service
};

struct upnpRoot {
  upnpDevice Device;  // device
};

// Devices nest at most this deep; deeper descriptions are refused.
inline constexpr int kMaxDeviceDepth = 16;

// Decodes a description (no document type declarations, devices nested at
// most kMaxDeviceDepth deep).
base::Result<upnpRoot> DecodeDescription(std::string_view xml);

// The location URL with the control URL's path and query: an absolute
// control URL gives its path and query (host and port stay the location's);
// a relative one is split at "?": a path starting with "/" replaces the
// location's path, another non-empty path is appended to it as it is, and
// the query replaces the location's. A control URL that does not parse
// leaves the location unchanged.
Url replaceRawPath(const Url& location, std::string_view control_url);

}  // namespace quillora::upnp
