// What both configuration fuzz targets share: a fixed host name and the
// own device ID.
#pragma once

#include <string>

#include "talvorine/lib/config/config.h"

namespace tvconfig_fuzz {

inline std::string Hostname() { return "fuzzhost"; }

inline const talvorine::config::DeviceID& Me() {
  static const talvorine::config::DeviceID id = talvorine::protocol::NewDeviceID("fuzz");
  return id;
}

inline void Init() { talvorine::config::SetHostnameFunc(&Hostname); }

}  // namespace tvconfig_fuzz
