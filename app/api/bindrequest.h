// The body of the storage binding call, as the web page sends it and as
// the cloud takes it; shared by the bind route of the desktop program and
// the router setup page's proxy, which puts the signed-in user's token in.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/base/jsonrec.h"

namespace quillora::app::api {

struct BindDeviceRequest {
  std::string deviceId, deviceName, machineFirst, originalSerialCode, pinCode;
  std::vector<std::string> privateRoots;
  std::string rootDir, serialCode, tag1, tag2, unique, userToken;

  static constexpr auto JsonFields() {
    using B = BindDeviceRequest;
    using base::JsonField;
    using base::kOmitEmpty;
    return std::tuple(JsonField("deviceId", &B::deviceId, kOmitEmpty),
                      JsonField("deviceName", &B::deviceName, kOmitEmpty),
                      JsonField("machineFirst", &B::machineFirst, kOmitEmpty),
                      JsonField("originalSerialCode", &B::originalSerialCode, kOmitEmpty),
                      JsonField("pinCode", &B::pinCode, kOmitEmpty), JsonField("privateRoots", &B::privateRoots),
                      JsonField("rootDir", &B::rootDir, kOmitEmpty), JsonField("serialCode", &B::serialCode, kOmitEmpty),
                      JsonField("tag1", &B::tag1, kOmitEmpty), JsonField("tag2", &B::tag2, kOmitEmpty),
                      JsonField("unique", &B::unique, kOmitEmpty), JsonField("userToken", &B::userToken, kOmitEmpty));
  }
};

}  // namespace quillora::app::api
