/*
 * Encrypts short texts with AES-CBC and builds and checks tokens authenticated with HMAC-SHA256,
 * both carried as web-safe base64. Encryption pads the text, runs the cipher and puts the vector
 * in front; decryption takes these steps in reverse, so both sides must agree on that layout. A
 * token check splits the decoded text, tests its time tick, looks up key and value, then builds
 * the token anew and compares. The token window is the one piece of shared mutable state, read
 * afresh at each check.
 */
#include "utils/blockcipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

#include "lib/base/base64.h"
#include "utils/timetext.h"

namespace quillora::utils {

using base::Fail;

namespace {

constexpr char kBadBlockSize[] = "invalid blocksize";
constexpr char kEmptyPkcs7[] = "invalid PKCS7 data (empty or not padded)";
constexpr char kBadPadding[] = "invalid padding on input";

const EVP_CIPHER* CbcFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// Runs AES-CBC over whole blocks, without padding of its own.
Result<std::string> Cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  const EVP_CIPHER* cipher = CbcFor(key.size());
  // The length must be settled before the setup call: EVP_CipherInit_ex gets bare pointers and
  // reads as many key bytes as the cipher defines. The same holds for the vector, whose 16 bytes
  // the callers ensure.
  if (cipher == nullptr) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, u(key), u(iv), encrypt ? 1 : 0) != 1) {
    return Fail("crypto/aes: cipher setup failed");
  }
  // With OpenSSL's padding off, one update call returns all whole blocks and no final call is
  // needed. Left on, decryption would hold back the last block and leave zero bytes in its place.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size(), '\0');
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(in), static_cast<int>(in.size())) != 1) {
    return Fail("crypto/aes: cipher failed");
  }
  return out;
}

}  // namespace

Result<std::string> pkcs7Pad(std::string_view data, int block_size) {
  if (block_size <= 0) return Fail(kBadBlockSize);
  if (data.empty()) return Fail(kEmptyPkcs7);
  // Adds 1 to block_size bytes. With blocks of 16, one byte of data gets 15 bytes of 0x0f, and 16
  // bytes get a full extra block of 0x10, so that the last byte is a pad length in either case.
  size_t n = static_cast<size_t>(block_size) - data.size() % static_cast<size_t>(block_size);
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::string> pkcs7Unpad(std::string_view data, int block_size) {
  if (block_size <= 0) return Fail(kBadBlockSize);
  if (data.empty()) return Fail(kEmptyPkcs7);
  if (data.size() % static_cast<size_t>(block_size) != 0) return Fail(kBadPadding);
  // Goes through unsigned char because a plain char of 0x80 or more may be negative and would
  // become a huge size_t.
  size_t n = static_cast<unsigned char>(data.back());
  // The upper bound keeps data.size() - n below from wrapping around.
  if (n == 0 || n > data.size()) return Fail(kBadPadding);
  for (size_t i = data.size() - n; i < data.size(); i++) {
    if (static_cast<unsigned char>(data[i]) != n) return Fail(kBadPadding);
  }
  return std::string(data.substr(0, data.size() - n));
}

Result<std::string> BlockEncrypt(std::string_view key, std::string_view plaintext) {
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) return Fail("crypto/rand: no random bytes");
  return blockEncryptWithIV(key, iv, plaintext);
}

Result<std::string> blockEncryptWithIV(std::string_view key, std::string_view iv, std::string_view plaintext) {
  if (iv.size() != 16) return Fail("crypto/aes: invalid vector size");
  auto padded = pkcs7Pad(plaintext, 16);
  if (!padded) return Fail(padded.error());
  auto ct = Cbc(true, key, iv, *padded);
  if (!ct) return Fail(ct.error());
  // The vector travels in front because BlockDecrypt needs it for the first block. A plaintext of
  // 15 bytes gives 16 + 16 = 32 bytes, or 43 characters.
  return EncodeWebSafe64(std::string(iv) + *ct);
}

Result<std::string> BlockDecrypt(std::string_view key, std::string_view text) {
  auto raw = DecodeWebSafe64(text);
  if (!raw) return Fail(raw.error());
  if (raw->size() < 16) return Fail("input too small");
  std::string_view iv = std::string_view(*raw).substr(0, 16);
  std::string_view body = std::string_view(*raw).substr(16);
  // Exactly 16 bytes of input pass both length checks with an empty body; pkcs7Unpad then refuses
  // the empty result.
  if (body.size() % 16 != 0) return Fail(kBadPadding);
  auto plain = Cbc(false, key, iv, body);
  if (!plain) return Fail(plain.error());
  return pkcs7Unpad(*plain, 16);
}

std::string EncodeWebSafe64(std::string_view data) { return base::Base64RawURL(data); }

Result<std::string> DecodeWebSafe64(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Puts back the padding that the encoder left off. Text that is already padded has a length
  // divisible by 4 and stays as it is; a remainder of 1 is left for the decoder to refuse.
  if (s.size() % 4 == 2) s += "==";
  else if (s.size() % 4 == 3) s += "=";
  return base::DecodeBase64Std(s);
}

std::string HashSession(std::string_view a, std::string_view b, std::string_view key, std::string_view value,
                        std::string_view id) {
  std::string msg;
  msg.reserve(a.size() + b.size() + value.size());
  msg.append(a).append(b).append(value);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &mac_len);
  std::string token;
  // The value is covered by the MAC but not written into the token, so a verifier has to look it
  // up. The MAC comes last because its raw bytes may themselves contain the separator.
  token.append(a).append("|").append(b).append("|").append(id).append("|");
  token.append(reinterpret_cast<const char*>(mac), mac_len);
  return EncodeWebSafe64(token);
}

namespace {
std::atomic<int64_t> token_window_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultTokenWindow).count()};

// Whether a token's time tick lies within the window around now.
bool FreshTick(std::string_view b, base::Clock& clock) {
  int64_t tick = 0;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), tick);
  // Comparing end with the end of the text refuses trailing characters, as in "12ab"; a number
  // beyond 64 bits sets ec.
  if (b.empty() || ec != std::errc() || end != b.data() + b.size()) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - RefTimeOrigin()).count();
  const int64_t window = std::chrono::duration_cast<std::chrono::seconds>(TokenWindow()).count();
  // Both ends count as inside: with a window of 3600 seconds a tick 3600 seconds old passes and
  // one 3601 seconds old does not.
  return tick >= now - window && tick <= now + window;
}
}  // namespace

void SetTokenWindow(base::Duration window) {
  token_window_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
}

base::Duration TokenWindow() { return std::chrono::nanoseconds(token_window_ns.load()); }

namespace {
// The parts of a device token: a|b|id|mac.
struct TokenParts {
  // The id is kept as text beside its number because DeviceVerify must rebuild the token exactly,
  // and "+7" and "7" are the same number.
  std::string a, b, id_text;
  int64_t id = 0;
};

std::optional<TokenParts> SplitToken(std::string_view token) {
  auto raw = DecodeWebSafe64(token);
  if (!raw) return std::nullopt;
  std::string_view r(*raw);
  size_t p1 = r.find('|');
  if (p1 == std::string_view::npos) return std::nullopt;
  size_t p2 = r.find('|', p1 + 1);
  if (p2 == std::string_view::npos) return std::nullopt;
  size_t p3 = r.find('|', p2 + 1);
  if (p3 == std::string_view::npos) return std::nullopt;
  TokenParts t{std::string(r.substr(0, p1)), std::string(r.substr(p1 + 1, p2 - p1 - 1)),
               std::string(r.substr(p2 + 1, p3 - p2 - 1))};
  // A decimal number with an optional sign, within 64 bits.
  std::string_view digits = t.id_text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars takes a minus sign but no plus sign, so only the minus is put back: "+42" is parsed
  // as "42".
  std::string num = (neg ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t.id);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return t;
}
}  // namespace

bool DeviceTokenOutsideWindow(std::string_view token, base::Clock& clock) {
  auto t = SplitToken(token);
  // Text that does not split gives false, and no key or MAC is consulted here.
  return t && !FreshTick(t->b, clock);
}

std::string DeviceVerify(std::string_view token, const SessionLookup& lookup, base::Clock& clock) {
  auto t = SplitToken(token);
  if (!t) return "";
  const std::string &a = t->a, &b = t->b, &id_text = t->id_text;
  const int64_t id = t->id;
  // A token that leaked stays usable only for a while.
  if (!FreshTick(b, clock)) return "";
  auto [key, value] = lookup(id);
  // An empty key or value is how the lookup reports an unknown id.
  if (key.empty() || value.empty()) return "";
  std::string expect = HashSession(a, b, key, value, id_text);
  // CRYPTO_memcmp takes one length for both buffers, so the sizes are compared first. Its running
  // time does not tell where the first difference lies.
  if (expect.size() != token.size() || CRYPTO_memcmp(expect.data(), token.data(), token.size()) != 0) return "";
  return value;
}

}  // namespace quillora::utils
