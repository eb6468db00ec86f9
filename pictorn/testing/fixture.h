// Test fixtures for the converter, made at test time: HEVC tiles from the
// x265 tool, HEIF files assembled box by box (single images and grids), and
// files from the heif-enc tool. Header-only; included by test binaries.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A planar 8-bit picture (4:2:0 or 4:4:4).
struct Raw {
  int w = 0, h = 0;
  bool c444 = false;
  std::string y, u, v;
  int cw() const { return c444 ? w : (w + 1) / 2; }
  int ch() const { return c444 ? h : (h + 1) / 2; }
};

// A smooth pattern with a few edges, the same function of (x, y) for every
// crop of it.
inline uint8_t PatternY(int x, int y) {
  int v = (x * 255) / 1024 + (y * 128) / 1024 + (((x / 64) + (y / 64)) % 2) * 40;
  return static_cast<uint8_t>(v & 255);
}
inline Raw Pattern(int w, int h, bool c444, int x0 = 0, int y0 = 0) {
  Raw r;
  r.w = w;
  r.h = h;
  r.c444 = c444;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) r.y += static_cast<char>(PatternY(x0 + x, y0 + y));
  int sx = c444 ? 1 : 2;
  for (int y = 0; y < r.ch(); y++) {
    for (int x = 0; x < r.cw(); x++) {
      int gx = x0 / sx + x, gy = y0 / sx + y;
      r.u += static_cast<char>(96 + (gx * 64) / 600);
      r.v += static_cast<char>(160 - (gy * 64) / 600);
    }
  }
  return r;
}

// One HEVC picture: its parameter sets and its slice data, each unit after
// its length as 4 bytes big-endian.
struct Coded {
  std::vector<std::string> vps, sps, pps;
  std::string data;
  bool c444 = false;
};

inline std::optional<Coded> X265(const Raw& r, const std::string& dir, int qp = 18) {
  std::string yuv = dir + "/in.yuv", out = dir + "/out.hevc";
  WriteFile(yuv, r.y + r.u + r.v);
  std::string cmd = "x265 --input " + yuv + " --input-res " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                    " --input-csp " + (r.c444 ? "i444" : "i420") +
                    " --fps 25 --frames 1 --preset ultrafast --qp " + std::to_string(qp) +
                    " --no-info --log-level error -o " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::string s = ReadFile(out);
  Coded c;
  c.c444 = r.c444;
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
  p += static_cast<char>(c.c444 ? 4 : 1);
  p += be32(0x60000000);
  p += std::string(6, '\0');
  p += '\x5a';
  p += be16(0xf000);
  p += '\xfc';
  p += static_cast<char>(0xfc | (c.c444 ? 3 : 1));
  p += '\xf8';
  p += '\xf8';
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

// A small TIFF-style EXIF block: "Exif\0\0" and a big-endian header.
inline std::string ExifBlock() {
  return std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0\0\0\0\0", 20);
}

}  // namespace pictorn::testing
