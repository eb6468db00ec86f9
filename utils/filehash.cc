/*
 * Computes MD5-based hashes of seekable streams and converts paths to and from sortable keys.
 * Streams up to a threshold are hashed whole; longer ones go through Sampled, which reads 17
 * spread pieces and writes the size over the start of the digest, so sampled streams of different
 * lengths get different hashes. The path functions are independent of the hashing.
 */
#include "utils/filehash.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace quillora::utils {

using base::Fail;
using base::Result;
using base::Whence;

namespace {

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string Final() {
    unsigned char out[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string Hex(std::string_view d) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Feeds up to n bytes from the stream's position; a short read at the end
// of the data is fine, a read error is not.
base::Status Feed(base::Reader& r, Md5& md5, int64_t n, std::vector<char>& buf) {
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    auto got = r.Read(std::span(buf.data(), want));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    md5.Update(std::string_view(buf.data(), *got));
    n -= static_cast<int64_t>(*got);
  }
  return base::Ok();
}

Result<int64_t> FindSize(base::ReadSeeker& s, int64_t size) {
  // A non-zero size is taken as given; zero asks the stream itself and leaves it rewound.
  if (size != 0) return size;
  auto end = s.Seek(0, Whence::kEnd);
  if (!end) return Fail(end.error());
  auto start = s.Seek(0, Whence::kStart);
  if (!start) return Fail(start.error());
  return *end - *start;
}

// MD5 over the 17 samples (after `feature`), stamped with the size.
Result<std::string> Sampled(base::ReadSeeker& s, int64_t size, std::string_view feature) {
  const int64_t c = kFastHashChunk;
  // Splits the size as 17c + 17g + r. With c = 10 and size 207, g is 2 and r is 3: the first piece
  // covers bytes 0 to 12, the second starts at 17, and the last covers 197 to 206, the exact end.
  const int64_t g = (size - 17 * c) / 17, r = (size - 17 * c) % 17;
  Md5 md5;
  md5.Update(feature);
  std::vector<char> buf(c + 16);
  if (auto p = s.Seek(0, Whence::kStart); !p) return Fail(p.error());
  if (auto f = Feed(s, md5, c + r, buf); !f) return Fail(f.error());
  for (int64_t i = 1; i <= 16; i++) {
    int64_t off = size - 17 * c - 16 * g + i * (g + c);
    if (auto p = s.Seek(off, Whence::kStart); !p) return Fail(p.error());
    if (auto f = Feed(s, md5, c, buf); !f) return Fail(f.error());
  }
  std::string digest = md5.Final();
  // The size as unsigned LEB128 over the first digest bytes.
  auto u = static_cast<uint64_t>(size);
  // For example, 300 becomes the bytes AC 02. A 64-bit value needs at most 10 bytes, so the
  // 16-byte digest has room for it.
  size_t i = 0;
  do {
    unsigned char b = u & 0x7F;
    u >>= 7;
    if (u != 0) b |= 0x80;
    digest[i++] = static_cast<char>(b);
  } while (u != 0 && i < digest.size());
  return Hex(digest);
}

}  // namespace

int64_t GetFileSize(base::ReadSeeker& s) {
  auto end = s.Seek(0, Whence::kEnd);
  if (!end) return 0;
  auto start = s.Seek(0, Whence::kStart);
  if (!start) return 0;
  return *end - *start;
}

Result<std::string> HashFile(base::ReadSeeker& s) {
  if (auto p = s.Seek(0, Whence::kStart); !p) return Fail(p.error());
  Md5 md5;
  std::vector<char> buf(64 * 1024);
  if (auto f = Feed(s, md5, INT64_MAX, buf); !f) return Fail(f.error());
  return Hex(md5.Final());
}

Result<std::string> FastHashFile(base::ReadSeeker& s, int64_t size) {
  auto n = FindSize(s, size);
  if (!n) return Fail(n.error());
  if (*n <= kFastHashThreshold) return HashFile(s);
  auto h = Sampled(s, *n, "");
  if (!h) return h;
  if (auto p = s.Seek(0, Whence::kStart); !p) return Fail(p.error());
  return h;
}

Result<std::string> FeatureHashFile(base::ReadSeeker& s, int64_t size, std::string_view feature) {
  auto n = FindSize(s, size);
  if (!n) return Fail(n.error());
  // A stream this short gets the plain hash, on which the feature has no effect.
  if (*n <= kFastHashThreshold) return HashFile(s);
  return Sampled(s, *n, feature);
}

std::string ToSortablePath(std::string_view prefix, std::string_view path) {
  bool dir = !path.empty() && path.back() == '/';
  if (dir) path.remove_suffix(1);
  std::string out(prefix);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    // The markers order the entries of one directory: files (1), then directories (3), then
    // whatever lies deeper (5). With prefix p, a/b becomes p5a, the separator, then 1b; a/b/ ends
    // in 3b instead.
    out += last ? (dir ? '3' : '1') : '5';
    out.append(path.substr(start, last ? std::string_view::npos : slash - start));
    if (last) break;
    out += "\x01\xff";
    start = slash + 1;
  }
  return out;
}

// Expects the key without its prefix, since the first byte of each element is read as a marker.
std::string FromSortablePath(std::string_view key) {
  std::string out;
  bool dir = false;
  size_t start = 0;
  while (true) {
    size_t sep = key.find("\x01\xff", start);
    std::string_view elem = key.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Tested on the position, not on the output, so that a leading empty element still gives its
    // slash and /a comes back as /a.
    if (start > 0) out += '/';
    // An element without its marker (two adjacent separators) reads as empty.
    if (!elem.empty()) {
      dir = elem[0] == '3';
      out.append(elem.substr(1));
    } else {
      dir = false;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  if (dir) out += '/';
  return out;
}

}  // namespace quillora::utils
