#include "lib/snappyframe/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

namespace quillora::snappyframe {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: t[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
      for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

uint32_t TableUpdate(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = T().t;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;  // little-endian hosts only, which is every host we build for
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Three independent lanes hide the instruction's latency; the lanes are
// joined by shifting a lane's CRC over the bytes that follow it, which is a
// multiplication in the CRC's field, done here with a table per shift.
constexpr size_t kLane = 4096;

// Multiplies a (a CRC state) by x^(8*kLane) modulo the polynomial, through
// four byte tables built once.
struct ShiftTable {
  std::array<std::array<uint32_t, 256>, 4> t{};
};

uint32_t ShiftZerosSlow(uint32_t c, size_t zeros) {
  // Feeding zero bytes through the byte table is the definition of the shift.
  const auto& t = T().t[0];
  for (size_t i = 0; i < zeros; i++) c = t[c & 0xFF] ^ (c >> 8);
  return c;
}

const ShiftTable& Shift(size_t zeros) {
  static const ShiftTable s1 = [] {
    ShiftTable s;
    for (int k = 0; k < 4; k++) {
      for (uint32_t b = 0; b < 256; b++) s.t[k][b] = ShiftZerosSlow(b << (8 * k), kLane);
    }
    return s;
  }();
  static const ShiftTable s2 = [] {
    ShiftTable s;
    for (int k = 0; k < 4; k++) {
      for (uint32_t b = 0; b < 256; b++) s.t[k][b] = ShiftZerosSlow(b << (8 * k), 2 * kLane);
    }
    return s;
  }();
  return zeros == kLane ? s1 : s2;
}

inline uint32_t ApplyShift(const ShiftTable& s, uint32_t c) {
  return s.t[0][c & 0xFF] ^ s.t[1][(c >> 8) & 0xFF] ^ s.t[2][(c >> 16) & 0xFF] ^ s.t[3][c >> 24];
}

__attribute__((target("sse4.2"))) uint32_t HwUpdate(uint32_t c, const unsigned char* p, size_t n) {
  uint64_t c0 = c;
  if (n >= 3 * kLane) {
    const ShiftTable& sh1 = Shift(kLane);
    const ShiftTable& sh2 = Shift(2 * kLane);
    while (n >= 3 * kLane) {
      uint64_t c1 = 0, c2 = 0;
      const unsigned char* p1 = p + kLane;
      const unsigned char* p2 = p + 2 * kLane;
      for (size_t i = 0; i < kLane; i += 8) {
        uint64_t v0, v1, v2;
        std::memcpy(&v0, p + i, 8);
        std::memcpy(&v1, p1 + i, 8);
        std::memcpy(&v2, p2 + i, 8);
        c0 = _mm_crc32_u64(c0, v0);
        c1 = _mm_crc32_u64(c1, v1);
        c2 = _mm_crc32_u64(c2, v2);
      }
      // crc(A|B|C) = shift(crc(A), |B|+|C|) ^ shift(crc0(B), |C|) ^ crc0(C),
      // where crc0 starts from a zero state.
      uint32_t a = static_cast<uint32_t>(c0);
      c0 = ApplyShift(sh2, a) ^ ApplyShift(sh1, static_cast<uint32_t>(c1)) ^ static_cast<uint32_t>(c2);
      p += 3 * kLane;
      n -= 3 * kLane;
    }
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c0 = _mm_crc32_u64(c0, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c0);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool HaveHw() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
uint32_t HwUpdate(uint32_t c, const unsigned char* p, size_t n) {
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __crc32cd(c, v);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = __crc32cb(c, *p++);
  return c;
}
bool HaveHw() { return true; }
#else
uint32_t HwUpdate(uint32_t c, const unsigned char* p, size_t n) { return TableUpdate(c, p, n); }
bool HaveHw() { return false; }
#endif

}  // namespace

uint32_t Crc32cTable(std::string_view data, uint32_t crc) {
  return ~TableUpdate(~crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  if (!HaveHw()) return Crc32cTable(data, crc);
  return ~HwUpdate(~crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

bool Crc32cHardware() { return HaveHw(); }

}  // namespace quillora::snappyframe
