// Block cipher texts, session tokens and web-safe base64: small formats that
// cross device boundaries (stored drive records, the storage pre-configuration,
// device tokens of forwarded requests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::utils {

using base::Result;

Result<std::string> pkcs7Pad(std::string_view data, int block_size);
Result<std::string> pkcs7Unpad(std::string_view data, int block_size);

// AES-CBC under key (16, 24 or 32 bytes) with a fresh random vector in front,
// as web-safe base64. Fails only on a violated precondition (empty plaintext,
// other key length) or a failing random source.
Result<std::string> BlockEncrypt(std::string_view key, std::string_view plaintext);
// BlockEncrypt with a given vector (16 bytes), for known-answer checks.
Result<std::string> blockEncryptWithIV(std::string_view key, std::string_view iv, std::string_view plaintext);
Result<std::string> BlockDecrypt(std::string_view key, std::string_view text);

// Base64 of RFC 4648 section 5 without padding; decoding accepts the padded
// form too.
std::string EncodeWebSafe64(std::string_view data);
Result<std::string> DecodeWebSafe64(std::string_view text);

// A token binding a, b and value to key: a|b|id|HMAC-SHA256(key, a b value).
std::string HashSession(std::string_view a, std::string_view b, std::string_view key, std::string_view value,
                        std::string_view id);

// How far a token's time tick (whole seconds since RefTimeOrigin, the
// second text of the token) may lie from the verifier's clock, either way.
inline constexpr base::Duration kDefaultTokenWindow = std::chrono::hours(1);
// Sets the window; the programs set it at start.
void SetTokenWindow(base::Duration window);
base::Duration TokenWindow();

// Looks up (key, value) by the numeric id a token names.
using SessionLookup = std::function<std::pair<std::string, std::string>(int64_t id)>;
// The value the token was issued for, or empty when it does not verify. A
// token whose time tick is not a number or lies outside the window around
// clock's time does not verify either.
std::string DeviceVerify(std::string_view token, const SessionLookup& lookup, base::Clock& clock = base::RealClock());
// True when token has the form of a device token (its id a number) and its
// time tick is not a number or lies outside the window: such a token fails
// DeviceVerify whoever's it is.
bool DeviceTokenOutsideWindow(std::string_view token, base::Clock& clock = base::RealClock());

}  // namespace quillora::utils
