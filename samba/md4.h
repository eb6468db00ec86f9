// MD4 (RFC 1320) and the NT password hash built on it. OpenSSL 3 keeps MD4
// only in its legacy provider, so the one digest the SMB password file needs
// is computed here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::samba {

std::array<uint8_t, 16> Md4(std::string_view data);

// NTOWFv1: MD4 over the password as UTF-16 little-endian (a surrogate pair
// for characters beyond the basic plane). Invalid UTF-8 bytes count as
// U+FFFD.
std::array<uint8_t, 16> Ntowfv1(std::string_view password);

// The NT hash as 32 upper-case hexadecimal digits, as the password file
// holds it.
std::string NtHash(std::string_view password);

}  // namespace quillora::samba
