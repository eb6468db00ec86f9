// The errors the device's link to the cloud answers with. Callers compare
// by identity (`err.Is(ErrMultipleProgress())`); the session creator also
// recognises "multiple progress" by its text.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace quillora::device {

// Registration answers.
const base::Error& ErrTokenError();        // "token error": the session of the user is not live
const base::Error& ErrMultipleProgress();  // "multiple progress": the cloud is busy registering this device
const base::Error& ErrServerError();       // "server error"
// A token that is not a user of this device.
const base::Error& ErrDeviceUserNotFound();  // "device user not found"
// User sessions and the external-address probe.
const base::Error& ErrUserNotMatch();      // "user not match"
const base::Error& ErrUrlNotMatch();       // "url not match"
const base::Error& ErrDeviceIdNotMatch();  // "device id not match"
// A server, transfer or relay key that cannot be split into key, nonce and
// seed; wrapped with the key's name ("server key too short").
const base::Error& ErrKeyTooShort();  // "key too short"

// Keys are split as cipher key (bytes 0-31), nonce (32-39) and seed
// (40-55).
inline constexpr size_t kMinKeySize = 56;
inline std::string_view KeyPart(std::string_view k) { return k.substr(0, 32); }
inline std::string_view NoncePart(std::string_view k) { return k.substr(32, 8); }
inline std::string_view SeedPart(std::string_view k) { return k.substr(40, 16); }

// The wrapped ErrKeyTooShort when key is shorter than kMinKeySize.
base::Status CheckKey(std::string_view what, std::string_view key);

}  // namespace quillora::device
