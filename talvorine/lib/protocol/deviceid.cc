/*
 * Converts 32-byte device IDs between their text, binary and short forms, and 64-bit index IDs to
 * and from bytes. Printing sends the bytes through Base32, lets Luhnify add a check character
 * after every 13 characters, then inserts dashes. Parsing first evens out case, separators and
 * look-alike digits, then checks and strips the check characters and decodes. Bad input to the
 * parser comes back as an error result, while a wrong length inside Luhnify calls Stop. The fixed
 * IDs are function-local statics, built on first use and handed out by reference.
 */
#include "talvorine/lib/protocol/deviceid.h"

#include <fmt/format.h>

#include <cstring>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::protocol {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Standard base32 without padding.
std::string Base32(const uint8_t* b, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 8) | b[i];
    bits += 8;
    while (bits >= 5) {
      // Bits already written stay in acc above the pending ones; the mask removes them here.
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // An ID has 256 bits: 51 characters take 255 of them, and the last bit is shifted left by 4 to
  // make character 52. With all bytes 0xFF that value is 16, 'Q'.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// Decodes 52 base32 characters (the 32 bytes of an ID, padding stripped).
base::Result<std::array<uint8_t, 32>> Base32Decode52(std::string_view s) {
  std::array<uint8_t, 32> out{};
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < s.size(); i++) {
    int v = Base32Value(s[i]);
    if (v < 0) return base::Fail(fmt::format("illegal base32 data at input byte {}", i));
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      // 52 characters carry 260 bits, so 32 bytes come out and the final 4 bits are dropped.
      if (o < out.size()) out[o++] = static_cast<uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  return out;
}

std::string Luhnify(const std::string& s) {
  if (s.size() != 52) Stop("unsupported string length");
  std::string out;
  for (size_t i = 0; i < 4; i++) {
    std::string_view g(s.data() + i * 13, 13);
    out.append(g);
    // Dereferenced without a check because the text comes from Base32, whose characters all lie in
    // the alphabet, so Luhn32 cannot fail here.
    out += *Luhn32(g);
  }
  return out;
}

base::Result<std::string> Unluhnify(const std::string& s) {
  if (s.size() != 56) return base::Fail(fmt::format("{}: unsupported string length {}", base::Quote(s), s.size()));
  std::string out;
  for (size_t i = 0; i < 4; i++) {
    // Groups are 14 characters apart, 13 of data and then the check character, so 56 characters
    // shrink to 52.
    std::string_view g(s.data() + i * 14, 13);
    auto c = Luhn32(g);
    if (!c) return std::unexpected(c.error());
    if (*c != s[i * 14 + 13]) return base::Fail(fmt::format("{}: check digit incorrect", base::Quote(s)));
    out.append(g);
  }
  return out;
}

DeviceID Filled(uint8_t v) {
  std::array<uint8_t, 32> b;
  b.fill(v);
  return DeviceID(b);
}

}  // namespace

base::Result<char> Luhn32(std::string_view s) {
  int factor = 1;
  int sum = 0;
  for (char c : s) {
    int v = Base32Value(c);
    if (v < 0)
      return base::Fail(fmt::format("digit {} not valid in alphabet {}", base::QuoteRune(static_cast<unsigned char>(c)),
                                    base::Quote(kAlphabet)));
    int addend = factor * v;
    factor = factor == 2 ? 1 : 2;
    // Adds the two base-32 digits of the product: 31 doubled is 62, which counts as 1 + 30 = 31.
    sum += addend / 32 + addend % 32;
  }
  // The outer modulo matters when the sum is a multiple of 32: 32 - 0 would index past the
  // alphabet, and it becomes 0, 'A'.
  return kAlphabet[(32 - sum % 32) % 32];
}

std::string DeviceID::String() const {
  if (*this == ZeroDeviceID()) return "";
  std::string l = Luhnify(Base32(b_.data(), b_.size()));
  std::string out;
  // The 56 characters make 8 groups of 7, so the check characters close groups 2, 4, 6 and 8.
  for (size_t i = 0; i < 8; i++) {
    if (i > 0) out += '-';
    out.append(l, i * 7, 7);
  }
  return out;
}

base::Status DeviceID::UnmarshalText(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == '=') t.remove_prefix(1);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  std::string s;
  for (char c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // 0, 1 and 8 are not in the alphabet, so reading them as letters cannot clash with a valid
    // character. 9 has no such reading and is refused later.
    if (c == '0') c = 'O';
    else if (c == '1') c = 'I';
    else if (c == '8') c = 'B';
    if (c == '-' || c == ' ') continue;
    s += c;
  }
  // The length is taken after separators are gone. Nothing left means the zero ID, matching the
  // empty text String gives for it; 52 characters have no check characters to verify.
  switch (s.size()) {
    case 0:
      *this = ZeroDeviceID();
      return base::Ok();
    case 52: break;
    case 56: {
      auto u = Unluhnify(s);
      if (!u) return std::unexpected(u.error());
      s = *u;
      break;
    }
    default: return base::Fail(fmt::format("{}: device ID invalid: incorrect length", base::Quote(text)));
  }
  auto b = Base32Decode52(s);
  if (!b) return std::unexpected(b.error());
  b_ = *b;
  return base::Ok();
}

ShortID DeviceID::Short() const {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b_[static_cast<size_t>(i)];
  return v;
}

int DeviceID::Compare(const DeviceID& o) const {
  int c = std::memcmp(b_.data(), o.b_.data(), kLen);
  // memcmp promises only a sign, so the result is brought to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

base::Result<size_t> DeviceID::MarshalTo(char* dst, size_t len) const {
  if (len < kLen) return base::Fail("destination too short");
  std::memcpy(dst, b_.data(), kLen);
  return kLen;
}

base::Status DeviceID::Unmarshal(std::string_view b) {
  if (b.size() < kLen) return base::Fail(fmt::format("{}: not enough data", base::Quote(b)));
  std::memcpy(b_.data(), b.data(), kLen);
  return base::Ok();
}

DeviceID NewDeviceID(std::string_view cert_der) { return DeviceID(sha256::SumSHA256(cert_der)); }

base::Result<DeviceID> DeviceIDFromString(std::string_view s) {
  DeviceID id;
  if (auto st = id.UnmarshalText(s); !st) return std::unexpected(st.error());
  return id;
}

base::Result<DeviceID> DeviceIDFromBytes(std::string_view b) {
  DeviceID id;
  if (auto st = id.Unmarshal(b); !st) return std::unexpected(st.error());
  return id;
}

const DeviceID& ZeroDeviceID() {
  static const DeviceID id;
  return id;
}
const DeviceID& LocalViewDeviceID() {
  static const DeviceID id = Filled(0xFF);
  return id;
}
const DeviceID& GlobalViewDeviceID() {
  static const DeviceID id = Filled(0xF8);
  return id;
}

std::string ShortIDString(ShortID id) {
  if (id == 0) return "";
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  // 8 bytes encode to 13 characters. The first 7 equal the first group of the full text form,
  // since its first check character comes only at index 13.
  return Base32(b, 8).substr(0, 7);
}

IndexID NewIndexID() { return rand::SecureReader().Uint64(); }

std::string IndexIDString(IndexID id) { return fmt::format("0x{:016X}", id); }

std::string MarshalIndexID(IndexID id) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<char>(id >> (56 - 8 * i));
  return b;
}

base::Result<IndexID> UnmarshalIndexID(std::string_view b) {
  if (b.size() != 8) return base::Fail("incorrect IndexID length");
  uint64_t v = 0;
  // The cast stops a signed char of 0x80 or above from being sign-extended over the bytes already
  // gathered.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

char* QpbEncodeBack(char* p, const DeviceID& id) {
  // Writes backwards: p points just past the free space, which must hold 32 bytes before it, and
  // the new start is returned.
  p -= DeviceID::kLen;
  std::memcpy(p, id.Bytes().data(), DeviceID::kLen);
  return p;
}

base::Status QpbDecode(DeviceID& id, const char* d, size_t l) { return id.Unmarshal(std::string_view(d, l)); }

}  // namespace talvorine::protocol
