// Encryption of folders shared with untrusted devices: folder and file keys
// from the folder password, deterministic (AES-SIV) and random
// (XChaCha20-Poly1305) encryption, encrypted names with their directory
// layout, sealed file records with fake block lists, and the password token.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
// Added to every encrypted block and to the block size: nonce and tag.
inline constexpr int64_t kBlockOverhead = 40;
// Smaller blocks are padded to this size before encryption.
inline constexpr int64_t kMinPaddedSize = 1024;
// The first path component of every encrypted name ends with it.
inline constexpr std::string_view kEncryptedDirSuffix = ".talvorine-enc";
// Pieces of an encrypted name after the first two.
inline constexpr size_t kMaxPathComponent = 200;
// Every encrypted record carries these instead of the real ones.
inline constexpr uint32_t kEncryptedPermissions = 0644;
inline constexpr int64_t kEncryptedModifiedS = 1234567890;

// The fixed salt text: 9 ASCII bytes, the first part of the key-derivation
// salt, the salt of file keys and the start of the password token. Devices
// interoperate only with the same value.
inline constexpr std::string_view kDefaultFixedSalt = "talvorine";
// Process-wide; set at start, before any key is made. Anything but 9 ASCII
// bytes is refused.
base::Status SetFixedSalt(std::string_view salt);
std::string FixedSalt();

using Key = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;

const base::Error& ErrDataTooShort();          // "data too short"
const base::Error& ErrAuthenticationFailed();  // "cipher: message authentication failed"
// A sealed record names another file than its encrypted name.
const base::Error& ErrEncryptedNameMismatch();  // "decrypted record does not match its encrypted name"

// scrypt (N 32768, r 8, p 1) of the password, salted with the fixed salt
// and the folder ID.
Key KeyFromPassword(std::string_view folderID, std::string_view password);
std::map<std::string, Key> keysFromPasswords(const std::map<std::string, std::string>& passwords);
// HKDF-SHA256 of the folder key and the plain name, salted with the fixed salt.
Key FileKey(std::string_view filename, const Key& folderKey);
// The deterministic encryption of the fixed salt and the folder ID under
// the folder key: what devices compare to see that they share a password.
std::string PasswordToken(std::string_view folderID, std::string_view password);

// AES-SIV (RFC 5297, AES-CMAC, a 32-byte key): the synthetic IV, then the
// ciphertext. The header is the additional data, when given, then an empty
// nonce.
std::string encryptDeterministic(std::string_view plaintext, const Key& key,
                                 std::optional<std::string_view> additional = std::nullopt);
base::Result<std::string> decryptDeterministic(std::string_view ciphertext, const Key& key,
                                               std::optional<std::string_view> additional = std::nullopt);
// The additional data of a block hash: the plain block offset, 8 bytes
// big-endian.
std::string blockHashAdditionalData(int64_t offset);
// The same construction over any list of header components.
std::string sivSeal(std::string_view plaintext, const Key& key, std::span<const std::string_view> header);
base::Result<std::string> sivOpen(std::string_view ciphertext, const Key& key,
                                  std::span<const std::string_view> header);

// XChaCha20-Poly1305 without additional data: nonce, ciphertext, tag.
std::string encrypt(std::string_view plaintext, const Nonce& nonce, const Key& key);
// encrypt with a fresh random nonce.
std::string encryptBytes(std::string_view plaintext, const Key& key);
// ErrDataTooShort under 40 bytes; ErrAuthenticationFailed when the tag
// does not match.
base::Result<std::string> DecryptBytes(std::string_view data, const Key& key);
// The AEAD with additional data, for the cipher's own test vectors.
std::string xchachaSeal(std::string_view plaintext, std::string_view additional, const Nonce& nonce, const Key& key);
Nonce randomNonce();

// Base32 (extended hex alphabet, upper case, no padding) of the
// deterministic encryption, laid out by slashify.
std::string encryptName(std::string_view name, const Key& folderKey);
base::Result<std::string> decryptName(std::string_view name, const Key& folderKey);
// "X.talvorine-enc/YY/" and then pieces of 200 characters.
std::string slashify(std::string_view s);
// The inverse: the first character, everything after the suffix, without
// any "/"; "invalid encrypted path: %q" when the suffix is not in place.
base::Result<std::string> deslashify(std::string_view s);
// Whether the components of a relative path are a directory of the
// encrypted layout (a first component and a second of two characters, or
// any depth of 200-character pieces below them).
bool IsEncryptedParent(std::span<const std::string> components);

std::string base32HexEncode(std::string_view data);
base::Result<std::string> base32HexDecode(std::string_view text);

// The record as an untrusted device sees it: the encrypted name, the sealed
// plain record, a fake version and a fake block list.
FileInfo encryptFileInfo(const FileInfo& fi, const Key& folderKey);
// The sealed record, exactly as it was sealed. Its name must be the
// decryption of the wrapper's name (ErrEncryptedNameMismatch otherwise).
base::Result<FileInfo> DecryptFileInfo(const FileInfo& fi, const Key& folderKey);
// Each record replaced in place; stops at the first failure, leaving that
// record and those after it as they were.
base::Status decryptFileInfos(std::vector<FileInfo>& files, const Key& folderKey);

}  // namespace talvorine::protocol
