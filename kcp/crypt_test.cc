/*
 * Checks the datagram cipher against OpenSSL called directly, and against what its interface
 * promises about buffers. The cases cover key lengths, agreement with a one-shot encryption,
 * in-place and separate buffers, and the fresh start at each call. Inputs come from a fixed
 * formula, so a failure repeats exactly.
 */
#include "kcp/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace quillora::kcp {
namespace {

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // 131 is odd, so no byte value repeats within 256 positions. Pattern(3, 1) gives 7, 138 and 13.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xff);
  return s;
}

// An independent one-shot CFB-128 encryption for comparison.
std::string ReferenceCFB(const std::string& key, const PacketIV& iv, const std::string& plain) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cfb128() : key.size() == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv.data());
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(AESBlockCrypt, KeySizes) {
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(NewAESBlockCrypt(std::string(n, 'k')).has_value()) << n;
  for (size_t n : {0, 15, 33}) {
    auto c = NewAESBlockCrypt(std::string(n, 'k'));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(AESBlockCrypt, MatchesStandardCFBAndRoundTrips) {
  for (size_t klen : {16, 24, 32}) {
    std::string key = Pattern(klen, 3);
    auto c = NewAESBlockCrypt(key);
    ASSERT_TRUE(c.has_value());
    // The lengths lie on and around the 16-byte block, so a partial last block is tried as well as
    // whole ones.
    for (size_t n : {1, 15, 16, 17, 128, 129, 1300}) {
      SCOPED_TRACE(n);
      std::string plain = Pattern(n, static_cast<int>(n));
      std::string want = ReferenceCFB(key, kDefaultPacketCipherIV, plain);
      std::string out(n + 8, '\x55');  // separate, longer buffer
      (*c)->Encrypt(out, plain);
      EXPECT_EQ(out.substr(0, n), want);
      // The eight spare bytes keep their filling: only as many bytes as the source has may be
      // written.
      EXPECT_EQ(out.substr(n), std::string(8, '\x55'));
      std::string inplace = plain;
      (*c)->Encrypt(inplace, inplace);
      EXPECT_EQ(inplace, want);
      (*c)->Decrypt(inplace, inplace);
      EXPECT_EQ(inplace, plain);
      std::string back(n, '\0');
      (*c)->Decrypt(back, want);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(AESBlockCrypt, EveryDatagramRestartsFromTheIV) {
  auto c = NewAESBlockCrypt(std::string(16, 'k'));
  ASSERT_TRUE(c.has_value());
  // CFB XORs the first block with the enciphered IV, so 16 zero bytes come out as that keystream
  // itself.
  std::string zeros(16, '\0'), ks(16, '\0');
  (*c)->Encrypt(ks, zeros);  // E(iv)
  // At 5 and 15 bytes both texts fit in the first block, so ks covers them whole. Were state
  // carried over, the second would not match it.
  std::string a = "short", b = "other datagram!";
  std::string ea(a.size(), '\0'), eb(b.size(), '\0');
  (*c)->Encrypt(ea, a);
  (*c)->Encrypt(eb, b);
  for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(ea[i], static_cast<char>(a[i] ^ ks[i]));
  for (size_t i = 0; i < b.size(); i++) EXPECT_EQ(eb[i], static_cast<char>(b[i] ^ ks[i]));
  std::string again(a.size(), '\0');
  (*c)->Encrypt(again, a);
  EXPECT_EQ(again, ea);
  // An empty datagram writes nothing.
  std::string dst = "untouched";
  (*c)->Encrypt(dst, std::string_view());
  EXPECT_EQ(dst, "untouched");
  // Another IV gives other bytes.
  PacketIV iv{};
  auto d = NewAESBlockCrypt(std::string(16, 'k'), iv);
  std::string other(a.size(), '\0');
  (*d)->Encrypt(other, a);
  EXPECT_NE(other, ea);
}

}  // namespace
}  // namespace quillora::kcp
