// The scoped errors that the application's shared interfaces hand between
// subsystems. Each is one value made once; callers compare by identity
// (`err.Is(ErrNotSupported())`), also through wrapping. The application's
// own codes are negative, so the reply envelope shows their own texts.
#pragma once

#include "lib/base/error.h"

namespace quillora::app::api {

// "device deleted error" (-1002, "device"): the cloud removed this device.
const base::Error& ErrDeviceDeleted();
// "not supported" (-1005, "device"): an operation an implementer does not offer.
const base::Error& ErrNotSupported();
// "not found" (-1005, "device").
const base::Error& ErrNotFound();
// "device not found" (-1006, "device").
const base::Error& ErrDeviceNotFound();
// "network not ready" (-1001, "device"): no cloud peer address known yet.
const base::Error& ErrNetworkNotReady();
// "deviceToken not found" (-403, "device"): a device token that no user of
// this device issued.
const base::Error& ErrDeviceTokenNotFound();
// "empty path" (-1002, "filebasic"): a device path that is empty or relative.
const base::Error& ErrEmptyPath();
// "device not matched" (-1003, "filebasic"): a path of another device.
const base::Error& ErrDeviceNotMatched();
// "forbidden" (-1004, "filebasic"): no valid session.
const base::Error& ErrForbidden();
// "user not found" (-1, "user").
const base::Error& ErrUserNotFound();

}  // namespace quillora::app::api
