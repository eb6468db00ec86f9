// Block cipher texts, session tokens and web-safe base64: small formats that
// cross device boundaries (stored drive records, the storage pre-configuration,
// device tokens of forwarded requests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// Looks up (key, value) by the numeric id a token names.
using SessionLookup = std::function<std::pair<std::string, std::string>(int64_t id)>;
// The value the token was issued for, or empty when it does not verify.
std::string DeviceVerify(std::string_view token, const SessionLookup& lookup);

}  // namespace quillora::utils
