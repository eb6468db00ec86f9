/*
 * Defines the device's errors as functions that each return one shared static object, and the
 * length check for keys.
 */
#include "device/errors.h"

#include <string>

namespace quillora::device {

// The object is built on the first call, so it can also be used while other statics are being
// initialised.
#define DEVICE_ERROR(name, text)   \
  const base::Error& name() {      \
    static const base::Error e(text); \
    return e;                      \
  }

DEVICE_ERROR(ErrTokenError, "token error")
DEVICE_ERROR(ErrMultipleProgress, "multiple progress")
DEVICE_ERROR(ErrServerError, "server error")
DEVICE_ERROR(ErrDeviceUserNotFound, "device user not found")
DEVICE_ERROR(ErrUserNotMatch, "user not match")
DEVICE_ERROR(ErrUrlNotMatch, "url not match")
DEVICE_ERROR(ErrDeviceIdNotMatch, "device id not match")
DEVICE_ERROR(ErrKeyTooShort, "key too short")

#undef DEVICE_ERROR

base::Status CheckKey(std::string_view what, std::string_view key) {
  // 56 bytes pass. For "server key" with 55 the text is "server key too short (55 bytes, 56
  // needed)", and the wrapped error keeps Is(ErrKeyTooShort()) working.
  if (key.size() >= kMinKeySize) return base::Ok();
  return base::Fail(base::Error(std::string(what) + " too short (" + std::to_string(key.size()) + " bytes, " +
                                    std::to_string(kMinKeySize) + " needed)",
                                ErrKeyTooShort()));
}

}  // namespace quillora::device
