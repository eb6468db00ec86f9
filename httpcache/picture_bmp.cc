// BMP pictures: the OS/2 and Windows headers (core, info and its later
// versions), 1, 4 and 8 bits through a colour table, 16 and 32 bits
// through bit masks, 24 bits; bottom-up and top-down rows. Compressed
// kinds (RLE, embedded JPEG or PNG) are refused. The pixel bytes must all
// be in the file before anything is allocated for them.
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "httpcache/picture.h"

namespace quillora::httpcache {
namespace {

// Neither reader checks bounds; callers must have checked the length. The casts to uint8_t stop a
// signed char from spreading its sign bit over the result.
uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
}
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

// One colour channel held in a bit mask, widened to 8 bits.
struct channel {
  // The mask is split into the position of its lowest set bit and the largest value it can hold:
  // 0x03E0 gives shift 5 and max 31. An empty mask leaves both at 0.
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  int get(uint32_t px, int absent) const {
    if (mask == 0 || max == 0) return absent;
    // Scales 0..max to 0..255, rounding to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. The
    // product needs 64 bits because a mask may span all 32.
    return static_cast<int>((static_cast<uint64_t>((px & mask) >> shift) * 255 + max / 2) / max);
  }
};

constexpr uint32_t kRGB = 0, kBitFields = 3, kAlphaBitFields = 6;

}  // namespace

base::Result<Picture> decodeBMP(std::string_view d, int64_t max_pixels) {
  // 26 bytes are the 14-byte file header plus the smallest, 12-byte picture header, which covers
  // the fixed reads below.
  if (d.size() < 26) return base::Fail("bmp: short header");
  const uint32_t offset = le32(d, 10);
  const uint32_t hsize = le32(d, 14);
  int64_t w = 0, h = 0;
  uint32_t bits = 0, compression = kRGB, colors = 0;
  size_t table_at = 14 + hsize;
  int entry = 4;
  uint32_t masks[4] = {0, 0, 0, 0};
  // This oldest header has unsigned 16-bit sides, so its rows are always bottom-up, and its colour
  // entries take 3 bytes instead of 4.
  if (hsize == 12) {
    w = le16(d, 18);
    h = le16(d, 20);
    bits = le16(d, 24);
    entry = 3;
  } else if (hsize >= 40 && hsize <= 124) {
    if (d.size() < 14 + static_cast<size_t>(hsize)) return base::Fail("bmp: short header");
    // The sides are signed here: a negative height marks rows stored from the top down.
    w = static_cast<int32_t>(le32(d, 18));
    h = static_cast<int32_t>(le32(d, 22));
    bits = le16(d, 28);
    compression = le32(d, 30);
    colors = le32(d, 46);
    if (compression == kBitFields || compression == kAlphaBitFields) {
      // Masks follow a 40-byte header; later headers hold them inside.
      const size_t at = 54;
      const int n = compression == kAlphaBitFields ? 4 : 3;
      // Masks behind a 40-byte header push the colour table back, from 54 to 66 for three of them.
      if (hsize == 40) table_at += 4 * n;
      if (d.size() < at + 4 * n) return base::Fail("bmp: short header");
      for (int i = 0; i < n; i++) masks[i] = le32(d, at + 4 * i);
      // A header of 56 bytes or more ends at byte 70 or later, so the alpha mask at 66 lies within
      // the length already checked, even when only three masks were read above.
      if (hsize >= 56) masks[3] = le32(d, 54 + 12);
    }
  } else {
    return base::Fail(fmt::format("bmp: unknown header size {}", hsize));
  }
  if (compression != kRGB && compression != kBitFields && compression != kAlphaBitFields) {
    return base::Fail(fmt::format("bmp: compression {} not supported", compression));
  }
  if (compression != kRGB && bits != 16 && bits != 32) return base::Fail("bmp: bit masks need 16 or 32 bits");
  const bool top_down = h < 0;
  // Negated in 64 bits, where even the lowest 32-bit height has a positive counterpart. This must
  // come before the size check, which refuses negative sides.
  if (top_down) h = -h;
  if (auto s = checkPictureSize(w, h, max_pixels); !s) return base::Fail(s.error());
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return base::Fail(fmt::format("bmp: {} bits a pixel not supported", bits));
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4 = 16 bytes,
  // one of them padding.
  const int64_t stride = (w * bits + 31) / 32 * 4;
  // The offset is compared first, so the unsigned subtraction cannot wrap.
  if (offset > d.size() || stride * h > static_cast<int64_t>(d.size() - offset)) {
    return base::Fail("bmp: pixel data shorter than the picture");
  }
  std::vector<uint8_t> table;  // RGB triples
  if (bits <= 8) {
    // A count of 0, or one above what the bits can index, means a full table: at 8 bits both 0 and
    // 300 give 256.
    const uint32_t n = colors == 0 || colors > (1u << bits) ? 1u << bits : colors;
    if (table_at + static_cast<size_t>(n) * entry > d.size()) return base::Fail("bmp: short colour table");
    // Sized for every index the bits can form, not just the n entries read, so the pixel loop
    // needs no range check.
    table.assign((size_t{1} << bits) * 3, 0);  // unused slots black
    for (uint32_t i = 0; i < n; i++) {
      const size_t at = table_at + static_cast<size_t>(i) * entry;
      // The file keeps blue first, so the bytes are swapped into RGB order.
      table[i * 3] = static_cast<uint8_t>(d[at + 2]);
      table[i * 3 + 1] = static_cast<uint8_t>(d[at + 1]);
      table[i * 3 + 2] = static_cast<uint8_t>(d[at]);
    }
  }
  // Without masks in the file, 16 bits hold 5 per colour and 32 bits hold 8. The alpha mask stays
  // 0, which makes each such pixel opaque.
  if (compression == kRGB && bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (compression == kRGB && bits == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  const channel r(masks[0]), g(masks[1]), b(masks[2]), a(masks[3]);

  Picture out;
  out.Width = static_cast<int>(w);
  out.Height = static_cast<int>(h);
  out.Pix.resize(static_cast<size_t>(w) * h * 4);
  auto* px = reinterpret_cast<uint8_t*>(out.Pix.data());
  const auto* src = reinterpret_cast<const uint8_t*>(d.data()) + offset;
  for (int64_t y = 0; y < h; y++) {
    // Output runs from the top down, so a bottom-up file is read from its last row: with h = 3, y
    // = 0 takes stored row 2.
    const uint8_t* row = src + (top_down ? y : h - 1 - y) * stride;
    uint8_t* o = px + static_cast<size_t>(y) * w * 4;
    for (int64_t x = 0; x < w; x++, o += 4) {
      o[3] = 255;
      if (bits <= 8) {
        const int per = 8 / bits;
        const int at = static_cast<int>(x % per);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 is the second pixel of
        // byte 1, so the shift is 8 - 4 * 2 = 0 and the low half is taken.
        const int i = (row[x / per] >> (8 - bits * (at + 1))) & ((1 << bits) - 1);
        std::memcpy(o, &table[i * 3], 3);
      } else if (bits == 24) {
        o[0] = row[x * 3 + 2];
        o[1] = row[x * 3 + 1];
        o[2] = row[x * 3];
      } else {
        const uint32_t v = bits == 16 ? le16({reinterpret_cast<const char*>(row), static_cast<size_t>(stride)}, x * 2)
                                      : le32({reinterpret_cast<const char*>(row), static_cast<size_t>(stride)}, x * 4);
        o[0] = static_cast<uint8_t>(r.get(v, 0));
        o[1] = static_cast<uint8_t>(g.get(v, 0));
        o[2] = static_cast<uint8_t>(b.get(v, 0));
        o[3] = static_cast<uint8_t>(a.get(v, 255));
      }
    }
  }
  return out;
}

}  // namespace quillora::httpcache
