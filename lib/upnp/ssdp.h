// SSDP for gateway discovery: the M-SEARCH message and the reading of one
// search answer.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/upnp/url.h"

namespace quillora::upnp {

inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr int kSsdpPort = 1900;

// The search for `search_type` with MX set to the time-out's whole seconds.
std::string SearchMessage(std::string_view search_type, base::Duration timeout);

// Detail of the error for an answer about another device type.
struct UnsupportedDeviceType {
  std::string deviceType;
};
// "Unsupported UPnP device of type %s".
base::Error UnsupportedDeviceTypeError(std::string device_type);

// Detail of the error for an answer whose location is no URL: such answers
// are dropped without an error of their own.
struct InvalidLocation {};

struct SearchAnswer {
  std::string location;  // as written
  Url location_url;
  std::string uuid;  // the USN before "::", less "uuid:"
};

// Reads a search answer for `search_type`: its "ST" must be that type, and
// it must name a location and a USN.
base::Result<SearchAnswer> ParseSearchAnswer(std::string_view datagram, std::string_view search_type);

}  // namespace quillora::upnp
