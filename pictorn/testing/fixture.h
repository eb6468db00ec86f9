// Test fixtures for the converter, made at test time: HEVC tiles from the
// x265 tool, HEIF files assembled box by box (single images and grids), and
// files from the heif-enc tool. Header-only; included by test binaries.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pictorn::testing {

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string Box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
}
inline std::string FullBox(const std::string& type, int version, uint32_t flags, const std::string& payload) {
  return Box(type, std::string(1, static_cast<char>(version)) + be32(flags).substr(1) + payload);
}

inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A fresh directory under the system's temporary directory.
inline std::string TempDir() {
  std::string t = "/tmp/pictorn-test-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}
inline void RemoveDir(const std::string& d) { (void)std::system(("rm -rf '" + d + "'").c_str()); }

// A planar picture: 8-bit samples, or 16-bit ones (two bytes each, least
// significant first).
struct Raw {
  int w = 0, h = 0;
  int csp = 420;  // chroma layout: 420, 422 or 444
  int bits = 8;   // 8 or 16
  std::string y, u, v;
  int cw() const { return csp == 444 ? w : (w + 1) / 2; }
  int ch() const { return csp == 420 ? (h + 1) / 2 : h; }
};

// A smooth pattern with a few edges, the same function of (x, y) for every
// crop of it.
inline uint8_t PatternY(int x, int y) {
  int v = (x * 255) / 1024 + (y * 128) / 1024 + (((x / 64) + (y / 64)) % 2) * 40;
  return static_cast<uint8_t>(v & 255);
}
// The same pattern at 16 bits, with detail below the 8-bit steps.
inline uint16_t PatternY16(int x, int y) {
  int v = (x * 65535) / 1024 + (y * 32768) / 1024 + (((x / 64) + (y / 64)) % 2) * 10240;
  return static_cast<uint16_t>(v & 0xffff);
}

inline void putSample(std::string& plane, int bits, uint32_t v) {
  if (bits == 16) {
    plane += static_cast<char>(v & 0xff);
    plane += static_cast<char>(v >> 8);
  } else {
    plane += static_cast<char>(v);
  }
}

// The pattern as a picture of w by h whose top left is (x0, y0) of the
// pattern; `csp` 420, 422 or 444, `bits` 8 or 16.
inline Raw Pattern(int w, int h, int csp, int x0 = 0, int y0 = 0, int bits = 8) {
  if (csp != 420 && csp != 422 && csp != 444) std::abort();
  Raw r;
  r.w = w;
  r.h = h;
  r.csp = csp;
  r.bits = bits;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) putSample(r.y, bits, bits == 16 ? PatternY16(x0 + x, y0 + y) : PatternY(x0 + x, y0 + y));
  // Chroma follows the luma position it stands for, whatever the layout.
  int sx = csp == 444 ? 1 : 2, sy = csp == 420 ? 2 : 1;
  for (int y = 0; y < r.ch(); y++) {
    for (int x = 0; x < r.cw(); x++) {
      int lx = x0 + x * sx, ly = y0 + y * sy;
      int u = 96 * 256 + (lx * 32 * 256) / 600, v = 160 * 256 - (ly * 32 * 256) / 600;
      putSample(r.u, bits, bits == 16 ? static_cast<uint32_t>(u) : static_cast<uint32_t>(u >> 8));
      putSample(r.v, bits, bits == 16 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v >> 8));
    }
  }
  return r;
}

// A 16-bit picture brought to 8 bits by dropping the low byte of each sample.
inline Raw To8(const Raw& r) {
  Raw o = r;
  o.bits = 8;
  for (auto [in, out] : {std::pair{&r.y, &o.y}, std::pair{&r.u, &o.u}, std::pair{&r.v, &o.v}}) {
    out->clear();
    for (size_t i = 1; i < in->size(); i += 2) *out += (*in)[i];
  }
  return o;
}

// One HEVC picture: its parameter sets and its slice data, each unit after
// its length as 4 bytes big-endian.
struct Coded {
  std::vector<std::string> vps, sps, pps;
  std::string data;
  int csp = 420;
  int bits = 8;
};

// Codes one picture with the x265 tool at `outBits` bits a sample; `extra`
// holds more of its options (the fastest preset unless it names another).
inline std::optional<Coded> X265(const Raw& r, const std::string& dir, int qp = 18, int outBits = 8,
                                 const std::string& extra = "--preset ultrafast") {
  std::string yuv = dir + "/in.yuv", out = dir + "/out.hevc";
  WriteFile(yuv, r.y + r.u + r.v);
  std::string cmd = "x265 --input " + yuv + " --input-res " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                    " --input-csp i" + std::to_string(r.csp) + " --input-depth " + std::to_string(r.bits) +
                    " --output-depth " + std::to_string(outBits) +
                    " --fps 25 --frames 1 --qp " + std::to_string(qp) + " " + extra +
                    " --no-info --log-level error -o " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::string s = ReadFile(out);
  Coded c;
  c.csp = r.csp;
  c.bits = outBits;
  // Annex B: units after 00 00 01 start codes.
  std::vector<std::pair<size_t, size_t>> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= s.size(); i++) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) end--;
        units.push_back({start, end});
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) units.push_back({start, s.size()});
  for (auto [a, b] : units) {
    std::string u = s.substr(a, b - a);
    int type = (static_cast<uint8_t>(u[0]) >> 1) & 0x3f;
    if (type == 32) c.vps.push_back(u);
    else if (type == 33) c.sps.push_back(u);
    else if (type == 34) c.pps.push_back(u);
    else if (type < 32) c.data += be32(static_cast<uint32_t>(u.size())) + u;
  }
  return c;
}

inline std::string HvcC(const Coded& c) {
  std::string p;
  p += '\x01';
  // Profile: Main, Main 10, or the range extensions for other layouts.
  p += static_cast<char>(c.csp != 420 ? 4 : c.bits > 8 ? 2 : 1);
  p += be32(0x60000000);
  p += std::string(6, '\0');
  p += '\x5a';
  p += be16(0xf000);
  p += '\xfc';
  p += static_cast<char>(0xfc | (c.csp == 444 ? 3 : c.csp == 422 ? 2 : 1));
  p += static_cast<char>(0xf8 | (c.bits - 8));
  p += static_cast<char>(0xf8 | (c.bits - 8));
  p += be16(0);
  p += '\x0f';
  p += '\x03';
  auto arr = [&](int type, const std::vector<std::string>& us) {
    p += static_cast<char>(0x80 | type);
    p += be16(static_cast<uint32_t>(us.size()));
    for (const auto& u : us) p += be16(static_cast<uint32_t>(u.size())) + u;
  };
  arr(32, c.vps);
  arr(33, c.sps);
  arr(34, c.pps);
  return Box("hvcC", p);
}

inline std::string Ispe(uint32_t w, uint32_t h) { return FullBox("ispe", 0, 0, be32(w) + be32(h)); }
inline std::string Infe(uint16_t id, const std::string& type) {
  return FullBox("infe", 2, 0, be16(id) + be16(0) + type + std::string("\0", 1));
}

// Item of a HEIF file being assembled.
struct ItemDef {
  uint16_t id = 0;
  std::string type;        // "hvc1", "grid", "Exif"
  std::string data;        // stored in mdat, or in idat when inIdat
  bool inIdat = false;
  std::vector<int> props;  // 1-based indexes into the property list
};

// ftyp, meta (hdlr, pitm, iinf, iref, iprp, iloc, idat) and mdat.
inline std::string BuildHeif(uint16_t primary, const std::vector<ItemDef>& items,
                             const std::vector<std::string>& properties, const std::string& iref = "") {
  auto build = [&](uint32_t mdatStart) {
    std::string ftyp = Box("ftyp", std::string("heic") + be32(0) + "mif1heic");
    std::string hdlr = FullBox("hdlr", 0, 0, be32(0) + "pict" + std::string(12, '\0') + std::string("\0", 1));
    std::string pitm = FullBox("pitm", 0, 0, be16(primary));
    std::string infes;
    for (const auto& it : items) infes += Infe(it.id, it.type);
    std::string iinf = FullBox("iinf", 0, 0, be16(static_cast<uint32_t>(items.size())) + infes);
    std::string ipco;
    for (const auto& p : properties) ipco += p;
    std::string ipma = be32(static_cast<uint32_t>(items.size()));
    for (const auto& it : items) {
      ipma += be16(it.id) + static_cast<char>(it.props.size());
      for (int p : it.props) ipma += static_cast<char>(p);
    }
    std::string iprp = Box("iprp", Box("ipco", ipco) + FullBox("ipma", 0, 0, ipma));
    std::string idat, mdat, locs;
    for (const auto& it : items) {
      uint32_t off;
      if (it.inIdat) {
        off = static_cast<uint32_t>(idat.size());
        idat += it.data;
      } else {
        off = mdatStart + static_cast<uint32_t>(mdat.size());
        mdat += it.data;
      }
      locs += be16(it.id) + be16(it.inIdat ? 1 : 0) + be16(0) + be16(1) + be32(off) +
              be32(static_cast<uint32_t>(it.data.size()));
    }
    std::string iloc = FullBox("iloc", 1, 0, std::string("\x44\x00", 2) + be16(static_cast<uint32_t>(items.size())) + locs);
    std::string meta = FullBox("meta", 0, 0, hdlr + pitm + iinf + iref + iprp + iloc + (idat.empty() ? "" : Box("idat", idat)));
    return std::make_pair(ftyp + meta, Box("mdat", mdat));
  };
  auto first = build(0);
  auto second = build(static_cast<uint32_t>(first.first.size() + 8));
  return second.first + second.second;
}

inline std::string Iref(uint16_t from, const std::string& type, const std::vector<uint16_t>& to) {
  std::string p = be16(from) + be16(static_cast<uint32_t>(to.size()));
  for (auto t : to) p += be16(t);
  return FullBox("iref", 0, 0, Box(type, p));
}

inline std::string GridData(int rows, int cols, uint32_t w, uint32_t h) {
  return std::string(1, '\0') + std::string(1, '\0') + static_cast<char>(rows - 1) + static_cast<char>(cols - 1) +
         be16(w) + be16(h);
}

// A single-image HEIF of an x265 picture, with an optional Exif item.
inline std::string SingleHeif(const Coded& c, uint32_t w, uint32_t h, const std::string& exif = "") {
  std::vector<ItemDef> items = {{1, "hvc1", c.data, false, {1, 2}}};
  if (!exif.empty()) items.push_back({2, "Exif", be32(0) + exif, false, {}});
  return BuildHeif(1, items, {HvcC(c), Ispe(w, h)});
}

// A grid of x265 tiles (row-major), all sharing one hvcC, of output w by h.
inline std::string GridHeif(const std::vector<Coded>& tiles, int rows, int cols, uint32_t w, uint32_t h,
                            bool gridInIdat = true) {
  std::vector<ItemDef> items;
  items.push_back({1, "grid", GridData(rows, cols, w, h), gridInIdat, {3}});
  std::vector<uint16_t> ids;
  std::vector<std::string> props = {HvcC(tiles[0]), Ispe(static_cast<uint32_t>(w), h), Ispe(w, h)};
  for (size_t i = 0; i < tiles.size(); i++) {
    uint16_t id = static_cast<uint16_t>(10 + i);
    ids.push_back(id);
    items.push_back({id, "hvc1", tiles[i].data, false, {1}});
  }
  return BuildHeif(1, items, props, Iref(1, "dimg", ids));
}

// An RGB PNG of w by h, `depth` 8 or 16 bits a sample; `rgb` holds three
// samples a pixel, row after row. Tests that use it link zlib.
inline std::string Png(int w, int h, int depth, const std::vector<uint16_t>& rgb) {
  std::string raw;
  for (int y = 0; y < h; y++) {
    raw += '\0';  // no filter
    for (int i = 0; i < 3 * w; i++) {
      uint16_t v = rgb[static_cast<size_t>(y) * 3 * w + i];
      if (depth == 16) raw += be16(v);
      else raw += static_cast<char>(v);
    }
  }
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    std::abort();
  }
  z.resize(n);
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string td = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
    return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
  };
  std::string ihdr = be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) + static_cast<char>(depth) +
                     std::string("\x02\0\0\0", 4);  // RGB, deflate, no filter, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// A 16-bit RGB picture: red follows x, green follows y, blue a checkerboard
// softened by both, with detail below the 8-bit steps.
inline std::vector<uint16_t> PatternRGB16(int w, int h) {
  std::vector<uint16_t> out;
  out.reserve(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      out.push_back(static_cast<uint16_t>(4096 + (x * 57000) / w));
      out.push_back(static_cast<uint16_t>(60000 - (y * 52000) / h));
      out.push_back(static_cast<uint16_t>((((x / 32) + (y / 32)) % 2) * 30000 + (x + y) * 40));
    }
  }
  return out;
}

// 16-bit samples brought to 8 bits by dropping their low byte.
inline std::vector<uint16_t> Down8(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = v[i] >> 8;
  return out;
}

// Peak signal-to-noise ratio in dB of two RGBA buffers of the same size,
// over red, green and blue; 99 for equal ones.
inline double PsnrRGB(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (i % 4 == 3) continue;
    double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
    se += d * d;
    n++;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

// A small TIFF-style EXIF block: "Exif\0\0" and a big-endian header.
inline std::string ExifBlock() {
  return std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0\0\0\0\0", 20);
}

}  // namespace pictorn::testing
