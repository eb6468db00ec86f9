/*
 * Builds and reads the enciphered connect header, and makes, prints and parses the secret it
 * depends on. The writer fills in length, sequence number and address, computes the tag over that
 * clear text, then enciphers everything after the length. The reader goes the other way: it bounds
 * the length, reads the rest, deciphers it and compares the tag before it takes any field out.
 * Both sides share Tag and Cipher and must hold the same HeaderSecret.
 */
#include "parvane/proxy/header.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "parvane/common/pool/pool.h"
#include "parvane/link/link.h"

namespace parvane::proxy {

namespace base = quillora::base;
using common::info::Sock5Addr;

namespace {

// Offsets count from the first byte of the header, length field included: the tag fills bytes 2 to
// 33 and the sequence number 34 to 37.
constexpr size_t kTagOffset = 2;
constexpr size_t kTagLength = 32;
constexpr size_t kSeqOffset = 34;

void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v & 0xFF);
}
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// HMAC-SHA256 over the two length bytes followed by `rest`.
void Tag(const HeaderSecret& s, const char* len2, std::string_view rest, unsigned char out[32]) {
  // rest must leave room for the two length bytes. Both callers pass L - 34 bytes, at most 480, so
  // no more than 482 of the 514 are used.
  unsigned char data[kMaxHeaderLength];
  std::memcpy(data, len2, 2);
  std::memcpy(data + 2, rest.data(), rest.size());
  unsigned int n = 0;
  HMAC(EVP_sha256(), s.auth.data(), static_cast<int>(s.auth.size()), data, 2 + rest.size(), out, &n);
}

// AES-128-CFB (128-bit segments) in place, from the secret's vector.
bool Cipher(const HeaderSecret& s, char* p, size_t n, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int out = 0;
  // CFB gives out exactly as many bytes as it takes in, so the data can be replaced in place
  // without padding or a final call; a differing count is treated as failure.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, s.key.data(), s.iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(p), &out, reinterpret_cast<unsigned char*>(p),
                             static_cast<int>(n)) == 1 &&
            static_cast<size_t>(out) == n;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HeaderSecret::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSize);
  auto add = [&](const auto& a) {
    for (uint8_t b : a) {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
  };
  add(auth);
  add(key);
  add(iv);
  return out;
}

HeaderSecret NewHeaderSecret() {
  unsigned char raw[HeaderSecret::kSize];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // OpenSSL's generator is seeded from the system; it failing leaves no
    // safe way on.
    std::abort();
  }
  HeaderSecret s;
  // One random draw is cut into 24, 16 and 16 bytes, the same order that Hex writes and
  // ParseHeaderSecret reads. The raw copy is wiped afterwards.
  std::memcpy(s.auth.data(), raw, 24);
  std::memcpy(s.key.data(), raw + 24, 16);
  std::memcpy(s.iv.data(), raw + 40, 16);
  OPENSSL_cleanse(raw, sizeof raw);
  return s;
}

base::Result<HeaderSecret> ParseHeaderSecret(std::string_view hex) {
  // The exact length is checked first, so the index 2 * i + 1 below never passes 111.
  if (hex.size() != 2 * HeaderSecret::kSize) return base::Fail("invalid header secret");
  unsigned char raw[HeaderSecret::kSize];
  for (size_t i = 0; i < HeaderSecret::kSize; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid header secret");
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    raw[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  HeaderSecret s;
  std::memcpy(s.auth.data(), raw, 24);
  std::memcpy(s.key.data(), raw + 24, 16);
  std::memcpy(s.iv.data(), raw + 40, 16);
  OPENSSL_cleanse(raw, sizeof raw);
  return s;
}

base::Result<size_t> EncodeSock5Request(std::span<char> out, const HeaderSecret& secret, uint32_t seq,
                                        const Sock5Addr& addr) {
  size_t l = kHeaderFixed + addr.size();
  // This bound also makes the cast of l to 16 bits lossless.
  if (l > kMaxHeaderLength) return base::Fail("header too long");
  if (out.size() < l) return base::Fail(base::ErrShortBuffer());
  char* p = out.data();
  // The length, sequence number and address must be in place before Tag runs, and Tag must run
  // before Cipher, since the tag covers clear text and is itself enciphered. For an IPv4 address
  // of 7 bytes L is 45: the tag covers 2 + 11 bytes and the cipher 43.
  Put16(p, static_cast<uint16_t>(l));
  p[kSeqOffset] = static_cast<char>(seq >> 24);
  p[kSeqOffset + 1] = static_cast<char>(seq >> 16);
  p[kSeqOffset + 2] = static_cast<char>(seq >> 8);
  p[kSeqOffset + 3] = static_cast<char>(seq);
  std::memcpy(p + kHeaderFixed, addr.Bytes().data(), addr.size());
  unsigned char tag[32];
  Tag(secret, p, std::string_view(p + kSeqOffset, l - kSeqOffset), tag);
  std::memcpy(p + kTagOffset, tag, kTagLength);
  if (!Cipher(secret, p + kTagOffset, l - kTagOffset, true)) return base::Fail("header cipher failed");
  return l;
}

std::string Sock5Request::Destination() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<Sock5Request> DecodeSock5Request(base::Reader& r, const HeaderSecret& secret) {
  char len2[2];
  if (auto s = base::ReadFull(r, len2); !s) return base::Fail(s.error());
  size_t l = Get16(len2);
  if (l < kMinHeaderLength || l > kMaxHeaderLength) return base::Fail("header error");

  // h[i] is header byte i + 2.
  pool::Buffer buf = pool::Get(kMaxHeaderLength - 2);
  // Gives the buffer back on every return below, the failing ones included. It holds a reference,
  // so buf has to be declared before it.
  struct PutBack {
    pool::Buffer& b;
    ~PutBack() { (void)pool::Put(std::move(b)); }
  } put_back{buf};
  char* h = buf.data();
  if (auto s = base::ReadFull(r, std::span<char>(h, l - 2)); !s) return base::Fail(s.error());
  if (!Cipher(secret, h, l - 2, false)) return base::Fail("header cipher failed");

  // Turns a header offset into a place in the buffer, which lacks the two length bytes: at(34) is
  // h + 32.
  auto at = [&](size_t off) { return h + off - 2; };
  unsigned char tag[32];
  Tag(secret, len2, std::string_view(at(kSeqOffset), l - kSeqOffset), tag);
  // The comparison takes the same time wherever the tags differ. No field is used until it passes.
  if (CRYPTO_memcmp(tag, at(kTagOffset), kTagLength) != 0) return base::Fail("check header failed");

  Sock5Request req;
  req.length = static_cast<uint16_t>(l);
  const char* sp = at(kSeqOffset);
  req.seq = static_cast<uint32_t>(static_cast<uint8_t>(sp[0])) << 24 |
            static_cast<uint32_t>(static_cast<uint8_t>(sp[1])) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(sp[2])) << 8 | static_cast<uint8_t>(sp[3]);
  req.addr.assign(at(kHeaderFixed), l - kHeaderFixed);
  // The address is read from the end of the header, as the writer lays it.
  switch (static_cast<uint8_t>(*at(kHeaderFixed))) {
    case Sock5Addr::kIPv4:
      // With L = 45 the address is bytes 39 to 42, after the type byte at 38, and the port is
      // bytes 43 and 44.
      req.host = common::info::IPText(std::string_view(at(l - 6), 4));
      break;
    case Sock5Addr::kIPv6:
      req.host = common::info::IPText(std::string_view(at(l - 18), 16));
      break;
    case Sock5Addr::kDomain:
      // The name's extent follows from L and not from the length byte at 39: with L = 56 it is the
      // 14 bytes from 40 to 53.
      req.host.assign(at(40), l - 2 - 40);
      break;
    // An unknown type is no error: the host stays empty while the port and the raw address are
    // still filled in.
    default:
      break;
  }
  req.port = std::to_string(Get16(at(l - 2)));
  return req;
}

base::Result<Sock5Request> ReadSock5Request(base::Conn& c, const HeaderSecret& secret) {
  (void)c.SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(5));
  return DecodeSock5Request(c, secret);
}

}  // namespace parvane::proxy
