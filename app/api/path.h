// Device paths and sessions as every file route reads them.
#pragma once

#include <string>
#include <string_view>

#include "app/api/fwd.h"
#include "lib/base/error.h"

namespace quillora::app::api {

// A device path split into its parts: '/<device>/<root>/<rest>'.
struct DeviceRootPath {
  std::string device_id;  // empty for "/"
  std::string root;       // "/" when the path names no root
  std::string rest;       // with its leading "/", or empty
  bool operator==(const DeviceRootPath&) const = default;
};

// Splits a device path without cleaning it: "/" gives ("", "/", ""),
// '/<d>' gives (d, "/", ""), '/<d>/<r>' gives (d, r, ""), '/<d>/<r>/<x>'
// gives (d, r, "/<x>"). Of a device part with "-" in it only the text after
// the last "-" counts. An empty or relative path fails with ErrEmptyPath.
base::Result<DeviceRootPath> SplitDeviceRoot(std::string_view path);

// The request's session identifier: the header "SESSIONID", else the first
// cookie "sessionid", else empty.
std::string FindSessionId(const httpserver::Request& r);

}  // namespace quillora::app::api
