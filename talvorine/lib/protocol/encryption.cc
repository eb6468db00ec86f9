/*
 * Turns file records, names and block hashes into a form that can be stored without the folder
 * password, and back. Keys come in two steps: scrypt makes a folder key from the password and
 * folder ID, then HKDF makes a file key from the folder key and the plain name. Names and block
 * hashes go through AES-SIV, so equal input gives equal output; whole records go through
 * XChaCha20-Poly1305 with a random nonce. Opening a record starts with its name, because the name
 * yields the file key. Both derivations read the process-wide fixed salt, so changing it later
 * makes earlier output unreadable. Library failures call Stop, while input that does not
 * authenticate or parse comes back as an error.
 */
#include "talvorine/lib/protocol/encryption.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::protocol {

// The buffer arithmetic in xchachaSeal and DecryptBytes uses our constants, so they must equal the
// sizes libsodium reads and writes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize, "crypto parameter mismatch");
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize, "crypto parameter mismatch");
static_assert(kNonceSize + kTagSize == kBlockOverhead);

namespace {

constexpr uint64_t kScryptN = 32768;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
// scrypt works through 128 * N * r bytes (32 MiB) and a little more.
constexpr uint64_t kScryptMaxMem = 64 << 20;

std::mutex salt_mu;
std::string fixed_salt{kDefaultFixedSalt};  // guarded by salt_mu

// Reports the oldest queued error and drops the rest, so that a later failure is not described by
// a stale entry.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
std::string_view View(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// The cipher and algorithms are fetched once; fetched objects are safe to
// share between tasks.
EVP_CIPHER* SivCipher() {
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
    if (c == nullptr) Stop("cipher failure: " + OpenSSLError());
    return c;
  }();
  return c;
}

EVP_MAC* CmacAlgo() {
  static EVP_MAC* m = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    if (m == nullptr) Stop("cipher failure: " + OpenSSLError());
    return m;
  }();
  return m;
}

EVP_KDF* HkdfAlgo() {
  static EVP_KDF* k = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) Stop("hkdf failure");
    return k;
  }();
  return k;
}

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. The static makes the call happen once, even with concurrent callers.
void SodiumInit() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) Stop("cipher failure: libsodium did not initialise");
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

using Block16 = std::array<uint8_t, 16>;

// One-shot AES-CMAC. The AES-128 cipher name fixes the key at 16 bytes, which is why S2VEmpty
// passes half of a Key.
Block16 Cmac(std::string_view key, std::string_view msg) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(CmacAlgo()));
  // The parameter constructor takes a non-const char pointer, hence the local array; length 0
  // makes it measure the string itself.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Block16 out{};
  size_t n = 0;
  if (!c || EVP_MAC_init(c.get(), U(key), key.size(), params) != 1 || EVP_MAC_update(c.get(), U(msg), msg.size()) != 1 ||
      EVP_MAC_final(c.get(), out.data(), &n, out.size()) != 1 || n != out.size())
    Stop("cipher failure: " + OpenSSLError());
  return out;
}

// Doubling in GF(2^128), with the block read as a big-endian number. The top bit is saved before
// the shift and, when set, folded back in as 0x87: a block of 80 00 ... 00 becomes 00 ... 00 87.
// Going upwards through the bytes is safe in place because d[i + 1] is still unshifted when d[i]
// needs its top bit.
Block16 Dbl(Block16 d) {
  uint8_t carry = d[0] >> 7;
  for (size_t i = 0; i < 15; i++) d[i] = static_cast<uint8_t>(d[i] << 1 | d[i + 1] >> 7);
  d[15] = static_cast<uint8_t>(d[15] << 1);
  if (carry) d[15] ^= 0x87;
  return d;
}

// S2V of an empty plaintext: the synthetic IV is the whole output. The
// cipher's one-shot interface refuses empty data, so this case is ours.
Block16 S2VEmpty(const Key& key, std::span<const std::string_view> header) {
  // AES-SIV splits its key: the first 16 bytes authenticate, the last 16 encrypt. With no data to
  // encrypt, the second half is never used here.
  std::string_view k1 = View(key).substr(0, 16);
  // The explicit length is needed, since a view built from the literal alone would end at the
  // first zero byte.
  Block16 d = Cmac(k1, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  // Doubling before each XOR makes the position of a component matter, so the same components in
  // another order give another result. This must agree with the order in which SivRun feeds them.
  for (std::string_view h : header) {
    Block16 m = Cmac(k1, h);
    d = Dbl(d);
    for (size_t i = 0; i < 16; i++) d[i] ^= m[i];
  }
  d = Dbl(d);
  d[0] ^= 0x80;  // the padded empty string
  return Cmac(k1, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// One AES-SIV operation: the header components, then the data.
bool SivRun(bool enc, const Key& key, std::span<const std::string_view> header, std::string_view in,
            std::string& out, Block16& tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  // The code relies on Stop not returning: the lines below use the context without checking it
  // again.
  if (!c) Stop("cipher failure: " + OpenSSLError());
  if (EVP_CipherInit_ex2(c.get(), SivCipher(), key.data(), nullptr, enc ? 1 : 0, nullptr) != 1)
    Stop("cipher failure: " + OpenSSLError());
  // When opening, the tag has to be in place before the data, because SIV derives its counter from
  // it and compares against it.
  if (!enc && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1)
    Stop("cipher failure: " + OpenSSLError());
  int n = 0;
  // Each update without output is one header component; an empty one
  // counts too (it is the empty nonce). Its pointer must not be null, which
  // would read as the end of the data.
  static const unsigned char kNothing = 0;
  for (std::string_view h : header) {
    if (EVP_CipherUpdate(c.get(), nullptr, &n, h.empty() ? &kNothing : U(h), static_cast<int>(h.size())) != 1)
      Stop("cipher failure: " + OpenSSLError());
  }
  // SIV output has the length of its input; the tag travels separately. Callers handle empty data
  // themselves, so there is at least one byte here.
  out.resize(in.size());
  if (EVP_CipherUpdate(c.get(), U(out), &n, U(in), static_cast<int>(in.size())) != 1) {
    ERR_clear_error();
    return false;  // authentication failed
  }
  if (EVP_CipherFinal_ex(c.get(), nullptr, &n) != 1) {
    ERR_clear_error();
    return false;
  }
  if (enc && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1)
    Stop("cipher failure: " + OpenSSLError());
  return true;
}

// A digit's index is its value. base32HexDecode computes the same mapping with arithmetic instead
// of this table, so the two must change together.
constexpr std::string_view kBase32Hex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

}  // namespace

// Fills from the last byte backwards, lowest bits first. Offset 131072 (0x20000) gives 00 00 00 00
// 00 02 00 00.
std::string blockHashAdditionalData(int64_t offset) {
  std::string b(8, '\0');
  uint64_t u = static_cast<uint64_t>(offset);
  for (int i = 7; i >= 0; i--) {
    b[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  return b;
}

// The fixed length keeps the boundary between salt and folder ID unambiguous where the two are
// joined. The range check also refuses the space character. A refused value leaves the current
// salt in place.
base::Status SetFixedSalt(std::string_view salt) {
  if (salt.size() != kDefaultFixedSalt.size() ||
      !std::all_of(salt.begin(), salt.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    return base::Fail(fmt::format("fixed salt must be {} printable ASCII characters", kDefaultFixedSalt.size()));
  std::lock_guard lk(salt_mu);
  fixed_salt = salt;
  return base::Ok();
}

// Returns a copy, so the lock is not held during the slow key derivation.
std::string FixedSalt() {
  std::lock_guard lk(salt_mu);
  return fixed_salt;
}

// The error objects here are never deleted, so references to them stay valid even during static
// destruction at exit.
const base::Error& ErrDataTooShort() {
  static const base::Error* e = new base::Error("data too short");
  return *e;
}
const base::Error& ErrAuthenticationFailed() {
  static const base::Error* e = new base::Error("cipher: message authentication failed");
  return *e;
}
const base::Error& ErrEncryptedNameMismatch() {
  static const base::Error* e = new base::Error("decrypted record does not match its encrypted name");
  return *e;
}

// Each call repeats the full scrypt work and its 32 MiB of memory, so keep the key rather than
// deriving it again.
Key KeyFromPassword(std::string_view folderID, std::string_view password) {
  std::string salt = FixedSalt();
  salt += folderID;
  Key k{};
  if (EVP_PBE_scrypt(password.data(), password.size(), U(salt), salt.size(), kScryptN, kScryptR, kScryptP,
                     kScryptMaxMem, k.data(), k.size()) != 1)
    Stop("key derivation failure: " + OpenSSLError());
  return k;
}

// Runs scrypt once per folder, one after another. The map key is the folder ID, which is also part
// of the salt, so the same password gives different keys in different folders.
std::map<std::string, Key> keysFromPasswords(const std::map<std::string, std::string>& passwords) {
  std::map<std::string, Key> keys;
  for (const auto& [folder, pw] : passwords) keys.emplace(folder, KeyFromPassword(folder, pw));
  return keys;
}

Key FileKey(std::string_view filename, const Key& folderKey) {
  // The folder key comes first and is always 32 bytes, so the name starts at a fixed position. As
  // the name is part of the input, a renamed file gets a new key and its record and block hashes
  // must be encrypted afresh.
  std::string ikm(View(folderKey));
  ikm += filename;
  std::string salt = FixedSalt();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  };
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> c(EVP_KDF_CTX_new(HkdfAlgo()));
  Key k{};
  if (!c || EVP_KDF_derive(c.get(), k.data(), k.size(), params) != 1) Stop("hkdf failure");
  return k;
}

// Comparable between devices only because the encryption is deterministic. A 4-byte folder ID
// gives 16 + 9 + 4 = 29 bytes. This derives the folder key itself, at the full scrypt cost.
std::string PasswordToken(std::string_view folderID, std::string_view password) {
  std::string pt = FixedSalt();
  pt += folderID;
  return encryptDeterministic(pt, KeyFromPassword(folderID, password));
}

std::string sivSeal(std::string_view plaintext, const Key& key, std::span<const std::string_view> header) {
  // S2VEmpty must produce what AES-SIV defines for empty data, as sivOpen recomputes it to check a
  // 16-byte ciphertext.
  if (plaintext.empty()) {
    Block16 v = S2VEmpty(key, header);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
  std::string out;
  Block16 tag{};
  if (!SivRun(true, key, header, plaintext, out, tag)) Stop("cipher failure: " + OpenSSLError());
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size()) + out;
}

base::Result<std::string> sivOpen(std::string_view ciphertext, const Key& key,
                                  std::span<const std::string_view> header) {
  if (ciphertext.size() < 16) return base::Fail(ErrAuthenticationFailed());
  Block16 tag;
  std::memcpy(tag.data(), ciphertext.data(), 16);
  // Exactly 16 bytes is a synthetic IV with nothing behind it, the encryption of an empty string.
  // There is nothing to decrypt, so the IV is recomputed and compared.
  if (ciphertext.size() == 16) {
    Block16 v = S2VEmpty(key, header);
    // Constant-time comparison, so timing does not show how many leading bytes match.
    if (CRYPTO_memcmp(v.data(), tag.data(), 16) != 0) return base::Fail(ErrAuthenticationFailed());
    return std::string();
  }
  std::string out;
  if (!SivRun(false, key, header, ciphertext.substr(16), out, tag)) return base::Fail(ErrAuthenticationFailed());
  return out;
}

std::string encryptDeterministic(std::string_view plaintext, const Key& key, std::optional<std::string_view> additional) {
  // Additional data that is present but empty is not the same as none: it makes two header
  // components instead of one, and so another output. decryptDeterministic must build the same
  // list.
  if (additional) {
    std::string_view h[] = {*additional, std::string_view()};
    return sivSeal(plaintext, key, h);
  }
  std::string_view h[] = {std::string_view()};
  return sivSeal(plaintext, key, h);
}

base::Result<std::string> decryptDeterministic(std::string_view ciphertext, const Key& key,
                                               std::optional<std::string_view> additional) {
  if (additional) {
    std::string_view h[] = {*additional, std::string_view()};
    return sivOpen(ciphertext, key, h);
  }
  std::string_view h[] = {std::string_view()};
  return sivOpen(ciphertext, key, h);
}

// The nonce is written in front because DecryptBytes reads it back from there. A nonce must not be
// used twice with the same key, which is why encryptBytes draws a new one for each call.
std::string xchachaSeal(std::string_view plaintext, std::string_view additional, const Nonce& nonce, const Key& key) {
  SodiumInit();
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(U(out) + kNonceSize, &n, U(plaintext), plaintext.size(),
                                                 U(additional), additional.size(), nullptr, nonce.data(),
                                                 key.data()) != 0 ||
      n != plaintext.size() + kTagSize)
    Stop("crypto parameter mismatch");
  return out;
}

std::string encrypt(std::string_view plaintext, const Nonce& nonce, const Key& key) {
  return xchachaSeal(plaintext, std::string_view(), nonce, key);
}

Nonce randomNonce() {
  Nonce n{};
  auto [got, err] = rand::Read(reinterpret_cast<char*>(n.data()), n.size());
  // A partly filled nonce would raise the chance of a repeat, so a short read is as fatal as an
  // error.
  if (err || got != n.size())
    Stop("catastrophic randomness failure: " + (err ? err->Text() : std::string("short read")));
  return n;
}

std::string encryptBytes(std::string_view plaintext, const Key& key) { return encrypt(plaintext, randomNonce(), key); }

base::Result<std::string> DecryptBytes(std::string_view data, const Key& key) {
  // This check also keeps the subtraction below from wrapping. With 45 bytes, 24 are the nonce, 21
  // are sealed and 5 are plaintext.
  if (data.size() < static_cast<size_t>(kBlockOverhead)) return base::Fail(ErrDataTooShort());
  SodiumInit();
  std::string_view sealed = data.substr(kNonceSize);
  std::string out(sealed.size() - kTagSize, '\0');
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(U(out), &n, nullptr, U(sealed), sealed.size(), nullptr, 0,
                                                 U(data), key.data()) != 0)
    return base::Fail(ErrAuthenticationFailed());
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base32HexEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Old bits are left to fall off the top of acc. At most 4 bits wait between bytes, so no more
    // than the low 12 are needed.
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Hex[(acc >> bits) & 31];
    }
  }
  // Left-over bits are padded with zeros on the right. The byte 0x66 gives 01100 (C), then 110
  // becomes 11000 (O), so the result is CO.
  if (bits > 0) out += kBase32Hex[(acc << (5 - bits)) & 31];
  return out;
}

base::Result<std::string> base32HexDecode(std::string_view text) {
  // Without padding a last group of 1, 3 or 6 characters cannot hold whole bytes.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return base::Fail(fmt::format("illegal base32 data at input byte {}", text.size()));
    default: break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'V') {
      v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return base::Fail(fmt::format("illegal base32 data at input byte {}", i));
    }
    // At most 7 bits wait between characters, so 12 are in use after adding 5 and the mask loses
    // nothing. For CO, acc is 12 * 32 + 24 = 408 with 10 bits, and 408 >> 2 gives back 0x66.
    acc = (acc << 5 | v) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string slashify(std::string_view s) {
  if (s.empty()) return std::string(kEncryptedDirSuffix);
  std::string out;
  out.reserve(s.size() + kEncryptedDirSuffix.size() + 2 + s.size() / kMaxPathComponent + 1);
  out += s[0];
  out += kEncryptedDirSuffix;
  out += '/';
  out += s.substr(1, 2);
  // The pieces keep path components within file system limits. A text of 210 characters becomes 1,
  // 2, 200 and 7 characters; one of up to 3 characters gets no further piece.
  for (size_t i = 3; i < s.size(); i += kMaxPathComponent) {
    out += '/';
    out += s.substr(i, kMaxPathComponent);
  }
  return out;
}

base::Result<std::string> deslashify(std::string_view s) {
  // The length test has to come first, as substr(1) throws on an empty view.
  if (s.size() < kEncryptedDirSuffix.size() + 1 || s.substr(1, kEncryptedDirSuffix.size()) != kEncryptedDirSuffix)
    return base::Fail("invalid encrypted path: " + base::Quote(s));
  std::string out;
  out.reserve(s.size());
  out += s[0];
  for (char c : s.substr(kEncryptedDirSuffix.size() + 1)) {
    if (c != '/') out += c;
  }
  return out;
}

// The whole name is encrypted as one string, so its own directory structure does not show. A
// 5-byte name gives 21 bytes of AES-SIV output, 34 base32 characters and, after the first three,
// one piece of 31.
std::string encryptName(std::string_view name, const Key& folderKey) {
  return slashify(base32HexEncode(encryptDeterministic(name, folderKey)));
}

base::Result<std::string> decryptName(std::string_view name, const Key& folderKey) {
  auto text = deslashify(name);
  if (!text) return text;
  auto ct = base32HexDecode(*text);
  if (!ct) return ct;
  return decryptDeterministic(*ct, folderKey);
}

bool IsEncryptedParent(std::span<const std::string> components) {
  if (components.empty()) return false;
  const std::string& first = components[0];
  if (first.size() != kEncryptedDirSuffix.size() + 1 || std::string_view(first).substr(1) != kEncryptedDirSuffix)
    return false;
  if (components.size() == 2) return components[1].size() == 2;
  // slashify cuts full pieces until the last, so a shorter piece can only end a name and is not a
  // directory. A lone first component skips this loop and counts as a parent.
  for (size_t i = 2; i < components.size(); i++) {
    if (components[i].size() != kMaxPathComponent) return false;
  }
  return true;
}

FileInfo encryptFileInfo(const FileInfo& fi, const Key& folderKey) {
  Key fileKey = FileKey(fi.Name, folderKey);
  FileInfo enc;
  // The random nonce makes this field differ each time the same record is sealed, while the
  // encrypted name and block hashes stay the same.
  enc.Encrypted = encryptBytes(fi.Marshal(), fileKey);

  uint64_t sum = 0;
  // Counters of 3 and 5 become a single counter of 8, so the visible value still grows when one of
  // them does. The real IDs and their number stay inside the sealed record.
  for (const Counter& c : fi.Version.Counters) sum += c.Value;  // wraps at 2^64
  Counter& fake = enc.Version.Counters.emplace_back();
  fake.ID = 1;
  fake.Value = sum;

  int64_t offset = 0;
  enc.Blocks.reserve(fi.Blocks.size());
  for (const BlockInfo& b : fi.Blocks) {
    BlockInfo& e = enc.Blocks.emplace_back();
    // Fake blocks are laid end to end by their encrypted sizes. Real blocks of 131072 and 100
    // bytes become 131112 at offset 0 and 1024 + 40 = 1064 at offset 131112, for a total size of
    // 132176.
    e.Offset = offset;
    e.Size = std::max<int64_t>(b.Size, kMinPaddedSize) + kBlockOverhead;
    // Bound to the real offset, not the fake one: an unchanged block at the same place keeps its
    // value across versions of the file, while equal blocks at different places look different.
    e.Hash = encryptDeterministic(b.Hash, fileKey, blockHashAdditionalData(b.Offset));
    offset += e.Size;
  }

  enc.Name = encryptName(fi.Name, folderKey);
  // Anything that is not a regular file shows as a directory; the real type is in the sealed
  // record.
  enc.Type = fi.Type == FileInfoTypeFile ? FileInfoTypeFile : FileInfoTypeDirectory;
  enc.Permissions = kEncryptedPermissions;
  enc.ModifiedS = kEncryptedModifiedS;
  enc.Size = offset;
  enc.Deleted = fi.Deleted;
  enc.RawInvalid = IsInvalid(fi);
  enc.Sequence = fi.Sequence;
  enc.RawBlockSize = fi.RawBlockSize + kBlockOverhead;
  return enc;
}

// Uses only the wrapper's Name and Encrypted fields. The fake version, blocks and size are
// ignored, so changes to them do not reach the result.
base::Result<FileInfo> DecryptFileInfo(const FileInfo& fi, const Key& folderKey) {
  auto name = decryptName(fi.Name, folderKey);
  if (!name) return base::Fail(name.error());
  auto data = DecryptBytes(fi.Encrypted, FileKey(*name, folderKey));
  if (!data) return base::Fail(data.error());
  FileInfo plain;
  if (auto st = plain.Unmarshal(*data); !st) return base::Fail(st.error());
  // The name decides the file key and where the record lands: a sealed
  // record must not speak for another file than the one it is filed under.
  if (plain.Name != *name) return base::Fail(ErrEncryptedNameMismatch());
  return plain;
}

base::Status decryptFileInfos(std::vector<FileInfo>& files, const Key& folderKey) {
  for (FileInfo& f : files) {
    auto d = DecryptFileInfo(f, folderKey);
    if (!d) return base::Fail(d.error());
    // Happens only after a successful decryption, and the encrypted form is then gone from the
    // vector. After a failure the vector can hold plain and encrypted records side by side.
    f = std::move(*d);
  }
  return base::Ok();
}

}  // namespace talvorine::protocol
