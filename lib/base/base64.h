// Base64 texts: standard with padding (the product channel) and web-safe
// without padding (tokens and cipher texts).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::base {

std::string Base64Std(std::string_view data);
Result<std::string> DecodeBase64Std(std::string_view text);
std::string Base64RawURL(std::string_view data);
Result<std::string> DecodeBase64RawURL(std::string_view text);

}  // namespace quillora::base
