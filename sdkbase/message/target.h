// Text forms of a target device (the "TARGETDEVICE" and "SOURCEDEVICE"
// headers of forwarded requests) and of the product channel, and the device
// entry of a versioned virtual device.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::sdkbase::message {

// Standard base64 (padded) of the TargetDeviceData made of the device's
// identifier, type and roots.
std::string EncodeTargetDevice(const UserDevice& device);
// A device holding only DeviceId, DeviceType and RootPaths; the base64 or
// the decoding error unchanged.
base::Result<UserDevice> DecodeTargetDevice(std::string_view text);
// Standard base64 (padded) of the channel's encoding.
std::string EncodeProductChannel(const ProductChannel& channel);
// The device entry of a versioned virtual device: identifier
// "VIRTUAL_VERSION_" + the relative identifier, one root per repository with
// absPath "version://" + base64 of its VersionAbsPath.
UserDevice VersionDeviceToUserDevice(const UserVersionDevice& versionDevice);

}  // namespace quillora::sdkbase::message
