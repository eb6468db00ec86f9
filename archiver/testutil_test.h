// Helpers of the archive tests: temporary trees, files and hand-made
// archives (tar headers and zip records written byte by byte).
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillora::archiver::testing {

inline std::string TempDir() {
  char tmpl[] = "/tmp/arctestXXXXXX";
  return mkdtemp(tmpl);
}
inline void WriteFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  chmod(p.c_str(), mode);
}
inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }
inline bool Have(const std::string& tool) { return Sh("command -v " + tool + " >/dev/null 2>&1") == 0; }

struct TarEntry {
  std::string name;
  char type = '0';
  std::string body;  // content of a file
  std::string link;
  int mode = 0644;
};

inline void Octal(std::string& h, size_t off, size_t len, uint64_t v) {
  std::string s(len - 1, '0');
  for (size_t i = len - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  h.replace(off, len - 1, s);
}

// One PAX extended record: "<length> <key>=<value>\n".
inline std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) n++;
  return std::to_string(n) + body;
}

// A ustar archive of the entries, names up to 100 bytes. Files and the
// extension entries ('x' PAX records, 'g' global records, 'L' and 'K' GNU
// long names) carry their body.
inline std::string MakeTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    const bool body = e.type == '0' || e.type == 'x' || e.type == 'g' || e.type == 'L' || e.type == 'K';
    std::string h(512, '\0');
    h.replace(0, e.name.size(), e.name);
    Octal(h, 100, 8, static_cast<uint64_t>(e.mode));
    Octal(h, 108, 8, 0);
    Octal(h, 116, 8, 0);
    Octal(h, 124, 12, body ? e.body.size() : 0);
    Octal(h, 136, 12, 1600000000);
    h[156] = e.type;
    h.replace(157, e.link.size(), e.link);
    h.replace(257, 8, std::string("ustar\0" "00", 8));
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    Octal(h, 148, 7, sum);
    out += h;
    if (body) {
      out += e.body;
      out.append((512 - e.body.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// One old-style GNU sparse entry ('S'): up to four chunks of data at their
// offsets in a file of realsize bytes; the rest of the file is holes.
inline std::string MakeSparseTar(const std::string& name, uint64_t realsize,
                                 const std::vector<std::pair<uint64_t, std::string>>& chunks) {
  std::string h(512, '\0'), data;
  h.replace(0, name.size(), name);
  Octal(h, 100, 8, 0644);
  Octal(h, 108, 8, 0);
  Octal(h, 116, 8, 0);
  Octal(h, 136, 12, 1600000000);
  h[156] = 'S';
  h.replace(257, 8, std::string("ustar  \0", 8));
  for (size_t i = 0; i < chunks.size() && i < 4; i++) {
    Octal(h, 386 + 24 * i, 12, chunks[i].first);
    Octal(h, 386 + 24 * i + 12, 12, chunks[i].second.size());
    data += chunks[i].second;
  }
  Octal(h, 483, 12, realsize);
  Octal(h, 124, 12, data.size());
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  Octal(h, 148, 7, sum);
  data.append((512 - data.size() % 512) % 512, '\0');
  return h + data + std::string(1024, '\0');
}

struct ZipEntry {
  std::string name;  // bytes as stored
  std::string body;
  uint16_t flags = 0;
  uint32_t unix_mode = 0;  // 0: made on DOS
};

inline void Le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A zip archive of stored entries.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.body.data()), static_cast<uInt>(e.body.size())));
    uint32_t off = static_cast<uint32_t>(out.size());
    out += "PK\x03\x04";
    Le(out, 20, 2); Le(out, e.flags, 2); Le(out, 0, 2); Le(out, 0, 2); Le(out, 0x5021, 2);
    Le(out, crc, 4); Le(out, e.body.size(), 4); Le(out, e.body.size(), 4);
    Le(out, e.name.size(), 2); Le(out, 0, 2);
    out += e.name + e.body;
    cd += "PK\x01\x02";
    Le(cd, e.unix_mode ? 0x0314 : 0x0014, 2); Le(cd, 20, 2); Le(cd, e.flags, 2); Le(cd, 0, 2); Le(cd, 0, 2); Le(cd, 0x5021, 2);
    Le(cd, crc, 4); Le(cd, e.body.size(), 4); Le(cd, e.body.size(), 4);
    Le(cd, e.name.size(), 2); Le(cd, 0, 2); Le(cd, 0, 2); Le(cd, 0, 2); Le(cd, 0, 2);
    Le(cd, static_cast<uint64_t>(e.unix_mode) << 16, 4); Le(cd, off, 4);
    cd += e.name;
  }
  uint32_t cd_off = static_cast<uint32_t>(out.size());
  out += cd;
  out += "PK\x05\x06";
  Le(out, 0, 2); Le(out, 0, 2); Le(out, entries.size(), 2); Le(out, entries.size(), 2);
  Le(out, cd.size(), 4); Le(out, cd_off, 4); Le(out, 0, 2);
  return out;
}

}  // namespace quillora::archiver::testing
