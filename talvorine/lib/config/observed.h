// Devices and folders the local device has seen but does not share with:
// a device that tried to connect or that the user ignores, a folder that a
// peer offered.
#pragma once

#include <string>

#include "talvorine/lib/config/timestamp.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

using protocol::DeviceID;

struct ObservedFolder {
  config::Time Time;
  std::string ID;
  std::string Label;

  bool operator==(const ObservedFolder&) const = default;
  static const util::Table& FieldTable();
};

struct ObservedDevice {
  config::Time Time;
  DeviceID ID;
  std::string Name;
  std::string Address;

  bool operator==(const ObservedDevice&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config
