#include "talvorine/lib/weakhash/adler32.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvorine::weakhash {

namespace {

// Bytes that may be summed before the sums must be reduced to stay within
// 32 bits (the largest n with 255n(n+1)/2 + (n+1)(65520) < 2^32).
constexpr size_t kNMax = 5552;

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint32_t UpdateAVX2(uint32_t adler, const uint8_t* p, size_t n) {
  uint64_t a = adler & 0xffff, b = adler >> 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  // Byte i of a 32-byte chunk adds (32 - i) times itself to b.
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  // Chunks per round, so that no 32-bit lane overflows before reduction.
  constexpr size_t kChunks = kNMax / 32;
  while (n >= 32) {
    size_t chunks = std::min(n / 32, kChunks);
    n -= chunks * 32;
    __m256i sum = zero;       // bytes so far in this round, per lane
    __m256i prefix = zero;    // sum of `sum` before each chunk
    __m256i weighted = zero;  // weighted bytes per lane
    for (size_t c = 0; c < chunks; ++c) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p += 32;
      prefix = _mm256_add_epi32(prefix, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(d, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones));
    }
    alignas(32) uint32_t s[8], q[8], w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sum);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q), prefix);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
    uint64_t ss = 0, qq = 0, ww = 0;
    for (int i = 0; i < 8; ++i) {
      ss += s[i];
      qq += q[i];
      ww += w[i];
    }
    b = (b + 32 * a * chunks + 32 * qq + ww) % kAdlerMod;
    a = (a + ss) % kAdlerMod;
  }
  uint32_t rest = uint32_t(a) | uint32_t(b) << 16;
  return Adler32UpdateScalar(rest, std::string_view(reinterpret_cast<const char*>(p), n));
}

bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

uint32_t Adler32UpdateScalar(uint32_t adler, std::string_view data) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  while (n > 0) {
    size_t k = std::min(n, kNMax);
    n -= k;
    for (; k > 0; --k) {
      a += *p++;
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  return a | b << 16;
}

uint32_t Adler32Update(uint32_t adler, std::string_view data) {
#if defined(__x86_64__)
  if (data.size() >= 64 && HaveAVX2()) {
    return UpdateAVX2(adler, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
#endif
  return Adler32UpdateScalar(adler, data);
}

}  // namespace talvorine::weakhash
