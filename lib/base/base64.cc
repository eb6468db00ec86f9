/*
 * Wraps libsodium's base64 calls in one encoder and one decoder, which the four public functions
 * share by passing a variant.
 */
#include "lib/base/base64.h"

#include <sodium.h>

namespace quillora::base {
namespace {

std::string Encode(std::string_view data, int variant) {
  // The length counts a closing NUL: one byte in the padded variant needs 4 + 1 = 5.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> Decode(std::string_view text, int variant) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can succeed while stopping at a foreign character, so the end
  // is compared too. No characters are ignored, hence a line break is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &n, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string Base64Std(std::string_view d) { return Encode(d, sodium_base64_VARIANT_ORIGINAL); }
Result<std::string> DecodeBase64Std(std::string_view t) { return Decode(t, sodium_base64_VARIANT_ORIGINAL); }
std::string Base64RawURL(std::string_view d) { return Encode(d, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
Result<std::string> DecodeBase64RawURL(std::string_view t) { return Decode(t, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

}  // namespace quillora::base
