// The error texts the doubles answer with, as the real services word them.
#pragma once

#include "lib/base/error.h"

namespace quillora::tests::testdevice {

// A token that is not a user of this device.
inline const base::Error& ErrDeviceUserNotFound() {
  static const base::Error e("device user not found");
  return e;
}
// No server key known (no registration yet).
inline const base::Error& ErrNetworkError() {
  static const base::Error e("network error");
  return e;
}
// A user without an instance in the device service.
inline const base::Error& ErrUserNotInDevice() {
  static const base::Error e("user not in device");
  return e;
}

}  // namespace quillora::tests::testdevice
