// bcrypt password hashes of the REST logins: version "2a" at cost 10, as
// the GUI settings store them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace talvorine::api {

namespace base = quillora::base;

inline constexpr int kBcryptCost = 10;
// bcrypt reads no more than this many bytes of a password.
inline constexpr size_t kBcryptMaxPassword = 72;

// A new "$2a$10$..." hash with a random salt. Fails with "bcrypt: password
// length exceeds 72 bytes" for a longer password (the bytes past 72 would
// be silently ignored) and for one holding a NUL byte (the bytes past it
// would be).
base::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);

// Whether the password matches a "$2a$", "$2b$" or "$2y$" hash. An empty
// or malformed hash never matches, nor does a password that BcryptHash
// refuses.
bool BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace talvorine::api
