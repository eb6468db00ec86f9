/*
 * Enciphers each datagram by itself with AES in CFB mode, through OpenSSL. The factory picks the
 * cipher by key length and sets the key in two contexts, one for each direction; from then on both
 * directions go through one routine that rewinds its context to the IV. The two ends need the same
 * key and IV, but no datagram depends on another having arrived.
 */
#include "kcp/crypt.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace quillora::kcp {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// OpenSSL's CFB128 does exactly this mode; each direction has its own context
// (its keystream scratch), and re-initialising with only the IV restarts it
// without allocating.
class AESBlockCrypt final : public BlockCrypt {
 public:
  AESBlockCrypt(CtxPtr enc, CtxPtr dec, const PacketIV& iv) : enc_(std::move(enc)), dec_(std::move(dec)), iv_(iv) {}

  void Encrypt(std::span<char> dst, std::span<const char> src) override { Run(enc_.get(), dst, src); }
  void Decrypt(std::span<char> dst, std::span<const char> src) override { Run(dec_.get(), dst, src); }

 private:
  void Run(EVP_CIPHER_CTX* ctx, std::span<char> dst, std::span<const char> src) {
    if (src.empty()) return;
    // Null cipher and key keep the ones already set, and -1 keeps the direction, so this serves
    // both contexts. Without the rewind, a second datagram would continue from the first one's
    // feedback.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv_.data(), -1);
    int outl = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(dst.data()), &outl,
                     reinterpret_cast<const unsigned char*>(src.data()), static_cast<int>(src.size()));
  }

  CtxPtr enc_;
  CtxPtr dec_;
  PacketIV iv_;
};

}  // namespace

base::Result<std::unique_ptr<BlockCrypt>> NewAESBlockCrypt(std::span<const char> key, const PacketIV& iv) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cfb128(); break;
    case 24: cipher = EVP_aes_192_cfb128(); break;
    case 32: cipher = EVP_aes_256_cfb128(); break;
    default: return base::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  CtxPtr enc(EVP_CIPHER_CTX_new());
  CtxPtr dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec) return base::Fail("aes: cannot create cipher context");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The last argument fixes the direction for good: 1 enciphers, 0 deciphers.
  if (EVP_CipherInit_ex(enc.get(), cipher, nullptr, k, iv.data(), 1) != 1 ||
      EVP_CipherInit_ex(dec.get(), cipher, nullptr, k, iv.data(), 0) != 1) {
    return base::Fail("aes: cannot set key");
  }
  return std::unique_ptr<BlockCrypt>(new AESBlockCrypt(std::move(enc), std::move(dec), iv));
}

}  // namespace quillora::kcp
