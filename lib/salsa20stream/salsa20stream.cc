#include "lib/salsa20stream/salsa20stream.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace quillora::salsa20stream {
namespace {

std::mutex salt_mu;
std::string& SaltLocked() {
  static std::string salt(kDefaultSalt);
  return salt;
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "salsa20stream: %s\n", what);
  std::abort();
}

inline uint64_t Load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Whole blocks, 32 bytes a step: out = in ^ table, and the next table is the
// block's ciphertext ^ K. Every step loads its input before it stores its
// output, so dst may be src; the table and K never overlap the caller's
// bytes. On x86-64 one copy per instruction set, picked when the program
// loads; elsewhere the compiler's own vectors. Not under the thread
// checker: the loader runs the picking function before the checker's
// runtime is up, and the program dies at start.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QL_NO_CLONES 1
#endif
#endif
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(QL_NO_CLONES)
#define QL_BLOCK_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define QL_BLOCK_CLONES
#endif
using Vec = uint8_t __attribute__((vector_size(32)));

template <bool kEnc>
[[gnu::always_inline]] inline void Blocks(uint8_t* dst, const uint8_t* src, size_t n, uint8_t* __restrict tbl,
                                          const uint8_t* __restrict ks) {
  for (size_t b = 0; b < n; b += Salsa20Stream::kBlockSize, src += Salsa20Stream::kBlockSize,
              dst += Salsa20Stream::kBlockSize) {
#pragma GCC unroll 4
    for (size_t i = 0; i < Salsa20Stream::kBlockSize; i += sizeof(Vec)) {
      Vec x, t, k;
      std::memcpy(&x, src + i, sizeof(Vec));
      std::memcpy(&t, tbl + i, sizeof(Vec));
      std::memcpy(&k, ks + i, sizeof(Vec));
      Vec y = x ^ t;
      std::memcpy(dst + i, &y, sizeof(Vec));
      Vec c = (kEnc ? y : x) ^ k;
      std::memcpy(tbl + i, &c, sizeof(Vec));
    }
  }
}

QL_BLOCK_CLONES void EncipherBlocks(uint8_t* dst, const uint8_t* src, size_t n,
                                                             uint8_t* tbl, const uint8_t* ks) {
  Blocks<true>(dst, src, n, tbl, ks);
}

QL_BLOCK_CLONES void DecipherBlocks(uint8_t* dst, const uint8_t* src, size_t n,
                                                             uint8_t* tbl, const uint8_t* ks) {
  Blocks<false>(dst, src, n, tbl, ks);
}

}  // namespace

std::string Salt() {
  std::lock_guard lk(salt_mu);
  return SaltLocked();
}

void SetSalt(std::string_view salt) {
  std::lock_guard lk(salt_mu);
  SaltLocked() = std::string(salt);
}

void Pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations, std::span<uint8_t> out) {
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             iterations, static_cast<int>(out.size()), out.data()) != 1) {
    Fatal("PBKDF2 failed");
  }
}

void SeedMaterial(std::string_view seed, std::span<uint8_t, 1024> out) {
  if (seed.size() > 1024) Fatal("seed longer than 1024 bytes");
  if (seed.size() == 1024) {
    std::memcpy(out.data(), seed.data(), 1024);
    return;
  }
  // Stretching costs more than a header exchange, and a process uses a
  // handful of seeds: each is stretched once under its salt.
  static std::mutex memo_mu;
  static std::map<std::pair<std::string, std::string>, std::array<uint8_t, 1024>> memo;  // guarded by memo_mu
  std::pair<std::string, std::string> k{Salt(), std::string(seed)};
  {
    std::lock_guard lk(memo_mu);
    if (auto it = memo.find(k); it != memo.end()) {
      std::memcpy(out.data(), it->second.data(), 1024);
      return;
    }
  }
  Pbkdf2Sha1(seed, k.first, 16, out);
  std::lock_guard lk(memo_mu);
  if (memo.size() >= 256) memo.clear();
  std::memcpy(memo[std::move(k)].data(), out.data(), 1024);
}

void XorBytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t a0 = Load(a + i), a1 = Load(a + i + 8), a2 = Load(a + i + 16), a3 = Load(a + i + 24);
    uint64_t b0 = Load(b + i), b1 = Load(b + i + 8), b2 = Load(b + i + 16), b3 = Load(b + i + 24);
    Store(dst + i, a0 ^ b0);
    Store(dst + i + 8, a1 ^ b1);
    Store(dst + i + 16, a2 ^ b2);
    Store(dst + i + 24, a3 ^ b3);
  }
  for (; i + 8 <= n; i += 8) Store(dst + i, Load(a + i) ^ Load(b + i));
  for (; i < n; ++i) dst[i] = a[i] ^ b[i];
}

Salsa20Stream::Salsa20Stream(std::string_view key, std::string_view nonce, std::string_view seed, bool enc)
    : area_(new uint8_t[3 * kBlockSize]), enc_(enc) {
  if (key.size() < crypto_stream_salsa20_KEYBYTES) Fatal("key shorter than 32 bytes");
  if (nonce.size() < crypto_stream_salsa20_NONCEBYTES) Fatal("nonce shorter than 8 bytes");
  if (sodium_init() < 0) Fatal("libsodium failed to start");
  tbl_ = area_.get();
  pb_ = tbl_ + kBlockSize;
  ks_ = pb_ + kBlockSize;
  crypto_stream_salsa20(ks_, kBlockSize, reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  SeedMaterial(seed, std::span<uint8_t, 1024>(tbl_, kBlockSize));
  XorBytes(tbl_, tbl_, ks_, kBlockSize);
  std::memset(pb_, 0, kBlockSize);
}

std::unique_ptr<Salsa20Stream> NewSalsa20Stream(std::string_view key, std::string_view nonce,
                                                std::string_view seed, bool enc) {
  return std::make_unique<Salsa20Stream>(key, nonce, seed, enc);
}

void Salsa20Stream::XORKeyStream(std::span<char> dst, std::string_view src) {
  if (dst.size() != src.size()) Fatal("XORKeyStream: dst and src differ in length");
  XORKeyStream(dst.data(), src.data(), src.size());
}

void Salsa20Stream::XORKeyStream(char* dst, const char* src, size_t n) {
  if (n == 0) return;
  std::lock_guard lk(mu_);
  ProcessLocked(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), n);
}

size_t Salsa20Stream::PeekTable(std::span<uint8_t> out) {
  std::lock_guard lk(mu_);
  size_t n = std::min(out.size(), kBlockSize - pos_);
  std::memcpy(out.data(), tbl_ + pos_, n);
  return n;
}

void Salsa20Stream::ProcessLocked(uint8_t* dst, const uint8_t* src, size_t n) {
  // Members in locals: stores through the byte pointers could otherwise
  // alias them, and the compiler would reload each one per word.
  uint8_t* const tbl = tbl_;
  uint8_t* const pb = pb_;
  const uint8_t* const ks = ks_;
  size_t pos = pos_;
  while (n > 0) {
    if (pos == 0 && n >= kBlockSize) {
      size_t whole = n - n % kBlockSize;
      if (enc_) {
        EncipherBlocks(dst, src, whole, tbl, ks);
      } else {
        DecipherBlocks(dst, src, whole, tbl, ks);
      }
      src += whole;
      dst += whole;
      n -= whole;
      continue;
    }
    // Part of a block: keep its ciphertext in pb until the block completes.
    size_t k = std::min(n, kBlockSize - pos);
    if (enc_) {
      XorBytes(dst, src, tbl + pos, k);
      std::memcpy(pb + pos, dst, k);
    } else {
      std::memmove(pb + pos, src, k);
      XorBytes(dst, pb + pos, tbl + pos, k);
    }
    pos += k;
    src += k;
    dst += k;
    n -= k;
    if (pos == kBlockSize) {
      XorBytes(tbl, pb, ks, kBlockSize);
      pos = 0;
    }
  }
  pos_ = pos;
}

}  // namespace quillora::salsa20stream
