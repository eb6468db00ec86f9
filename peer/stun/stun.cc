/*
 * Builds and parses STUN messages as byte strings, without doing any network I/O. BindRequest and
 * BindResponse assemble attributes and hand them to buildPacket, which adds the optional MAC, then
 * the optional fingerprint, since each covers what precedes it. ParsePacket goes the other way: it
 * checks the header, strips a trailing fingerprint and walks the attributes until the end or the
 * MAC. The key decides how strict parsing is, as a MAC without a key and a key without a MAC are
 * both errors.
 */
#include "peer/stun/stun.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

#include "conn/rand.h"

namespace quillora::peer::stun {

using base::Fail;
using base::Result;

// Each of these error functions returns one static object, built on first use, so the reference
// stays valid for callers.
const base::Error& MalformedPacket() {
  static const base::Error e("Malformed STUN packet");
  return e;
}
const base::Error& BadMac() {
  static const base::Error e("Incorrect MAC on packet");
  return e;
}
const base::Error& MissingMac() {
  static const base::Error e("MAC expected but missing");
  return e;
}
const base::Error& UnverifiableMac() {
  static const base::Error e("MAC found but no key given");
  return e;
}
const base::Error& UnsupportedAttribute() {
  static const base::Error e("Unsupported STUN attribute");
  return e;
}
const base::Error& WrongTidLength() {
  static const base::Error e("Wrong length for tid");
  return e;
}

namespace {

constexpr size_t kMacSize = 20;

// STUN fields are big-endian, so the high byte goes first.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// The caller must ensure that at + 2 bytes exist. The casts to uint8_t matter where char is
// signed: a byte of 0x80 or more would otherwise spread its sign bit over the result.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

uint32_t Get32(std::string_view b, size_t at) {
  return (uint32_t{Get16(b, at)} << 16) | Get16(b, at + 2);
}

std::string EncodeHeader(const header& h) {
  std::string out;
  out.reserve(kHeaderSize);
  Put16(out, h.TypeCode);
  Put16(out, h.Length);
  Put32(out, h.Magic);
  out.append(h.Tid.data(), h.Tid.size());
  return out;
}

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// HMAC-SHA1 of a then b under key; empty when OpenSSL fails.
std::string HmacSha1(std::string_view key, std::string_view a, std::string_view b) {
  std::string data;
  data.reserve(a.size() + b.size());
  data.append(a).append(b);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may have a null data pointer, so HMAC is given a valid pointer with length 0
  // instead.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha1(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Result<header> HeaderFor(uint16_t type, std::string_view tid) {
  if (tid.size() != kTidSize) return Fail(WrongTidLength());
  header h;
  h.TypeCode = type;
  std::memcpy(h.Tid.data(), tid.data(), kTidSize);
  return h;
}

// The length field holds the size without padding, and zeros then fill up to a multiple of four: 5
// bytes get 3 zeros. The outer % 4 keeps a size of 8 from getting 4 more.
void AppendAttr(std::string& out, uint16_t type, std::string_view value) {
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(value.size()));
  out.append(value);
  out.append((4 - value.size() % 4) % 4, '\0');
}

// An address value of MAPPED-ADDRESS, XOR-MAPPED-ADDRESS or ALTERNATE-SERVER;
// for the XOR form, `msg` gives the bytes it is XORed with (message byte
// 4 + i for address byte i).
Result<UDPAddr> ParseAddress(std::string_view v, bool xored, std::string_view msg) {
  if (v.size() != 8 && v.size() != 20) return Fail(MalformedPacket());
  uint8_t family = static_cast<uint8_t>(v[1]);
  size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  // The size must fit the family: 4 + 4 bytes for IPv4 and 4 + 16 for IPv6, so an IPv4 family with
  // 20 bytes is refused.
  if (n == 0 || v.size() != 4 + n) return Fail(MalformedPacket());
  uint16_t port = Get16(v, 2);
  uint8_t ip[16];
  for (size_t i = 0; i < n; i++) {
    ip[i] = static_cast<uint8_t>(v[4 + i]);
    // Reads up to message byte 19, so msg must hold a whole header; ParsePacket has checked that
    // before it gets here.
    if (xored) ip[i] ^= static_cast<uint8_t>(msg[4 + i]);
  }
  // The port is XORed with the cookie's upper half, 0x2112: port 3000 is 0x0BB8 and travels as
  // 0x2AAA.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  UDPAddr a;
  a.IP = nat::IP::FromBytes(std::span<const uint8_t>(ip, n));
  a.Port = port;
  return a;
}

}  // namespace

Result<std::string> RandomTid() {
  std::string tid(kTidSize, '\0');
  if (auto s = conn::RandBytes(tid); !s) return Fail(s.error());
  return tid;
}

Result<std::string> buildPacket(std::string_view attrs_in, Key key, bool without_fingerprint, header h) {
  std::string attrs(attrs_in);
  if (key) {
    // The MAC is computed over a header whose length already counts the MAC attribute but not the
    // fingerprint. With a lone 4-byte USE-CANDIDATE that is 4 + 4 + 20 = 28. ParsePacket rebuilds
    // the same value.
    h.Length = static_cast<uint16_t>(attrs.size() + 4 + kMacSize);
    std::string mac = HmacSha1(*key, EncodeHeader(h), attrs);
    if (mac.size() != kMacSize) return Fail("cannot compute the message integrity");
    AppendAttr(attrs, kAttrMessageIntegrity, mac);
  }
  // The fingerprint takes 8 bytes, 4 of attribute header and 4 of CRC. They must be in the length
  // before the CRC is taken, because the CRC covers the header.
  size_t length = attrs.size() + (without_fingerprint ? 0 : 8);
  if (length > 0xffff) return Fail(MalformedPacket());
  h.Length = static_cast<uint16_t>(length);
  std::string out = EncodeHeader(h);
  out += attrs;
  if (!without_fingerprint) {
    uint32_t crc = Crc32(out) ^ kFingerprintXor;
    Put16(out, kAttrFingerprint);
    Put16(out, 4);
    Put32(out, crc);
  }
  return out;
}

Result<std::string> BindRequest(std::string_view tid, Key key, bool without_fingerprint, bool use_candidate) {
  auto h = HeaderFor(0x0001, tid);
  if (!h) return Fail(h.error());
  std::string attrs;
  // The attribute has no value; its presence is the whole message, so it adds just 4 bytes.
  if (use_candidate) AppendAttr(attrs, kAttrUseCandidate, {});
  return buildPacket(attrs, key, without_fingerprint, *h);
}

Result<std::string> BindResponse(std::string_view tid, const UDPAddr& addr, Key key, bool without_fingerprint) {
  auto h = HeaderFor(0x0101, tid);
  if (!h) return Fail(h.error());
  std::string value;
  value.push_back('\0');
  uint8_t ip[16];
  size_t n;
  // Tried first, so an address that has an IPv4 form goes out as family 1 with 4 bytes.
  if (auto v4 = addr.IP.To4()) {
    value.push_back('\1');
    std::memcpy(ip, v4->data(), 4);
    n = 4;
  } else if (addr.IP.Size() == 16) {
    value.push_back('\2');
    std::memcpy(ip, addr.IP.Bytes().data(), 16);
    n = 16;
  } else {
    return Fail("cannot map an address without an IP");
  }
  Put16(value, static_cast<uint16_t>(addr.Port) ^ static_cast<uint16_t>(kMagicCookie >> 16));
  // Address byte i is XORed with message byte 4 + i: the cookie, then the
  // transaction id.
  std::string mask;
  Put32(mask, kMagicCookie);
  mask.append(tid);
  // The mask is 4 cookie bytes and 12 id bytes, just enough for the 16 bytes of an IPv6 address.
  // ParseAddress undoes this with the same bytes of the message.
  for (size_t i = 0; i < n; i++) value.push_back(static_cast<char>(ip[i] ^ static_cast<uint8_t>(mask[i])));
  std::string attrs;
  AppendAttr(attrs, kAttrXorMappedAddress, value);
  return buildPacket(attrs, key, without_fingerprint, *h);
}

// Looks only at the last 8 bytes, where a closing fingerprint has to be. A message without one is
// told apart from one whose CRC is wrong.
FpCheck checkFp(std::string_view msg) {
  FpCheck r;
  if (msg.size() < 8) return r;
  size_t at = msg.size() - 8;
  if (Get16(msg, at) != kAttrFingerprint || Get16(msg, at + 2) != 4) return r;
  r.present = true;
  r.valid = Get32(msg, at + 4) == (Crc32(msg.substr(0, at)) ^ kFingerprintXor);
  return r;
}

Result<Packet> ParsePacket(std::string_view msg, Key key) {
  if (msg.size() < kHeaderSize) return Fail(MalformedPacket());
  uint16_t type = Get16(msg, 0);
  uint16_t length = Get16(msg, 2);
  // STUN messages start with two zero bits, and the length must account for the datagram exactly,
  // so cut-off messages and ones with trailing bytes are refused.
  if ((type & 0xC000) != 0 || msg.size() != size_t{length} + kHeaderSize || Get32(msg, 4) != kMagicCookie) {
    return Fail(MalformedPacket());
  }
  size_t end = msg.size();
  // With a shorter body the last 8 bytes would reach into the transaction id, which could pass for
  // a fingerprint by chance.
  if (length >= 8) {
    FpCheck fp = checkFp(msg);
    if (fp.present) {
      if (!fp.valid) return Fail(MalformedPacket());
      end -= 8;
    }
  }

  Packet p;
  // The class sits in bits 4 and 8 of the type: 0x0101 gives 2, a success response, and 0x0111
  // gives 3, an error response.
  p.Class = static_cast<Class>(((type >> 4) & 1) | (((type >> 8) & 1) << 1));
  // Closes the gaps left by the two class bits: bits 0 to 3 stay, 5 to 7 move down by one and 9 to
  // 13 by two.
  p.Method = static_cast<Method>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::memcpy(p.Tid.data(), msg.data() + 8, kTidSize);

  // Makes the XOR form win in either order: a later plain address is skipped and an earlier one is
  // overwritten.
  bool xor_seen = false;
  size_t pos = kHeaderSize;
  while (pos < end) {
    if (end - pos < 4) return Fail(base::ErrUnexpectedEOF());
    size_t attr_start = pos;
    uint16_t atype = Get16(msg, pos);
    size_t alen = Get16(msg, pos + 2);
    pos += 4;
    if (alen > kMaxAttrValue || alen > end - pos) return Fail(MalformedPacket());
    std::string_view v = msg.substr(pos, alen);
    pos += alen;
    // Padding missing at the very end is tolerated. The min also keeps pos from passing end, which
    // the unsigned end - pos relies on.
    pos += std::min((4 - alen % 4) % 4, end - pos);

    switch (atype) {
      case kAttrMappedAddress:
        if (!xor_seen) {
          auto a = ParseAddress(v, false, msg);
          if (!a) return Fail(a.error());
          p.Addr = *a;
        }
        break;
      case kAttrXorMappedAddress: {
        auto a = ParseAddress(v, true, msg);
        if (!a) return Fail(a.error());
        p.Addr = *a;
        xor_seen = true;
        break;
      }
      case kAttrAlternateServer: {
        auto a = ParseAddress(v, false, msg);
        if (!a) return Fail(a.error());
        p.Alternate = *a;
        break;
      }
      case kAttrErrorCode:
        if (v.size() < 4) return Fail(MalformedPacket());
        // The code is split into hundreds and a remainder: bytes 4 and 1 give 401.
        p.Error = PacketError{static_cast<uint16_t>(static_cast<uint8_t>(v[2]) * 100 + static_cast<uint8_t>(v[3])),
                              std::string(v.substr(4))};
        break;
      case kAttrMessageIntegrity: {
        if (!key) return Fail(UnverifiableMac());
        if (v.size() != kMacSize) return Fail(BadMac());
        // The MAC covers the header with its length cut to end just past
        // this attribute; the caller's bytes stay as they are.
        std::string head(msg.substr(0, kHeaderSize));
        // For a MAC attribute starting at byte 24, pos is now 48 and this gives 28, the length
        // buildPacket used for the same message.
        size_t covered = pos - kHeaderSize;
        head[2] = static_cast<char>(covered >> 8);
        head[3] = static_cast<char>(covered & 0xff);
        std::string mac = HmacSha1(*key, head, msg.substr(kHeaderSize, attr_start - kHeaderSize));
        // HmacSha1 returns an empty string on failure, so the size is tested before the bytes.
        // CRYPTO_memcmp takes the same time wherever the first difference is.
        if (mac.size() != kMacSize || CRYPTO_memcmp(mac.data(), v.data(), kMacSize) != 0) return Fail(BadMac());
        p.HasMac = true;
        // Parsing stops at the MAC, so attributes after it, which it does not cover, never reach
        // the result.
        return p;
      }
      case kAttrNonce:
        return Fail(UnsupportedAttribute());
      case kAttrUseCandidate:
        p.UseCandidate = true;
        break;
      case kAttrSoftware:
        p.Software = std::string(v);
        break;
      case kAttrFingerprint:
        // Only a last FINGERPRINT is checked, and it was cut off above.
        return Fail(MalformedPacket());
      default:  // USERNAME, UNKNOWN-ATTRIBUTES, REALM and every other type
        break;
    }
  }
  // The walk ended without a MAC. A caller who gave a key must not get an unauthenticated packet
  // as a success.
  if (key) return Fail(MissingMac());
  return p;
}

}  // namespace quillora::peer::stun
