/*
 * Makes and checks bcrypt hashes through the crypt library. Both directions put the password
 * through the same check, so one that cannot be hashed cannot match either, and both test the
 * shape of the hash they handle. The library's work area is on the heap and is wiped before it is
 * freed.
 */
#include "talvorine/lib/api/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace talvorine::api {

namespace {

base::Status checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) return base::Fail("bcrypt: password length exceeds 72 bytes");
  // crypt reads a C string: the bytes after a NUL would not count.
  if (password.find('\0') != std::string_view::npos) return base::Fail("bcrypt: password holds a NUL byte");
  return base::Ok();
}

bool isBcryptHash(std::string_view h) {
  // "$2a$10$" + 22 salt characters + 31 hash characters.
  return h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') && h[3] == '$';
}

}  // namespace

base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (auto st = checkPassword(password); !st) return base::Fail(st.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library takes them from the system.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Fail("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  // The result points into the work area, so it is copied before the wipe.
  std::string hash = out ? out : "";
  OPENSSL_cleanse(data.get(), sizeof *data);
  if (!isBcryptHash(hash)) return base::Fail("bcrypt: hashing failed");
  return hash;
}

bool BcryptCompare(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash) || !checkPassword(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password), h(hash);
  // The stored hash doubles as the setting: its first 29 characters hold the version, cost and
  // salt. The comparison takes the same time wherever the texts differ.
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof *data);
  bool ok = out != nullptr && std::string_view(out).size() == h.size() &&
            CRYPTO_memcmp(out, h.data(), h.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

}  // namespace talvorine::api
