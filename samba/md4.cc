/*
 * Computes MD4 digests and derives the NT hash of a password from them. NtHash prints the bytes of
 * Ntowfv1, which re-encodes the password as UTF-16 and hands it to Md4; Md4 pads the data and
 * passes it in 64-byte blocks to Block, which updates the four state words in place.
 */
#include "samba/md4.h"

#include <cstring>

#include "lib/base/utf8.h"

namespace quillora::samba {
namespace {

// s must lie between 1 and 31, since shifting by 32 is undefined; the tables below stay within 3
// to 19.
inline uint32_t Rol(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void Block(uint32_t st[4], const uint8_t* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) {
    // Assembled byte by byte, so the result does not depend on the byte order of the machine.
    x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; i++) {
    uint32_t t = Rol(a + f(b, c, d) + x[i], kS1[i % 4]);
    // The four words change roles after each step, so one line serves all of them.
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; i++) {
    // Takes the words by columns, 0, 4, 8, 12, 1 and so on: i = 6 gives 2 * 4 + 1 = 9.
    int k = (i % 4) * 4 + i / 4;
    uint32_t t = Rol(a + g(b, c, d) + x[k] + 0x5A827999u, kS2[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; i++) {
    uint32_t t = Rol(a + h(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u, kS3[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  st[0] += a, st[1] += b, st[2] += c, st[3] += d;
}

}  // namespace

std::array<uint8_t, 16> Md4(std::string_view data) {
  uint32_t st[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  size_t full = data.size() / 64 * 64;
  for (size_t off = 0; off < full; off += 64) Block(st, reinterpret_cast<const uint8_t*>(data.data()) + off);
  uint8_t tail[128] = {};
  size_t rest = data.size() - full;
  std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  // The marker byte and the 8-byte length must fit: a rest of 55 makes 64 and fits, 56 makes 65
  // and needs a second block.
  size_t len = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(data.size()) * 8;
  for (int i = 0; i < 8; i++) tail[len - 8 + i] = uint8_t(bits >> (8 * i));
  for (size_t off = 0; off < len; off += 64) Block(st, tail + off);
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 4; i++) {
    for (int k = 0; k < 4; k++) out[4 * i + k] = uint8_t(st[i] >> (8 * k));
  }
  return out;
}

std::array<uint8_t, 16> Ntowfv1(std::string_view password) {
  std::string u16;
  u16.reserve(password.size() * 2);
  auto put = [&](uint32_t unit) {
    u16.push_back(char(unit & 0xFF));
    u16.push_back(char(unit >> 8));
  };
  for (size_t i = 0; i < password.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(password.substr(i), &r);
    // Moves on by at least one byte, or the loop would not end.
    i += n == 0 ? 1 : n;
    uint32_t cp = n == 0 ? 0xFFFD : uint32_t(r);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which gives the units D83D and DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return Md4(u16);
}

std::string NtHash(std::string_view password) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : Ntowfv1(password)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace quillora::samba
