/*
 * Builds STUN binding requests as byte strings and turns received datagrams back into packets and
 * addresses. On the way out, NewPacket makes the transaction id, AddAttribute keeps the header
 * length in step with what it appends, and AddFingerprint must come last because its checksum
 * covers what Bytes gives at that moment. On the way in, ParsePacket splits a datagram into
 * bounds-checked attributes, and ParseResponse picks the address attributes and decodes them
 * through ReadAddress. Numbers are big-endian on the wire, and failures travel back as
 * base::Result values.
 */
#include "stun/packet.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <span>

#include "conn/rand.h"

namespace quillora::stun {

namespace {

uint16_t Get16(std::string_view b, size_t at) {
  // The uint8_t casts stop a negative char from sign-extending into the high byte. The caller must
  // make sure that at + 1 is inside the view.
  return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v));
}

// Rounds up to a multiple of 4: 10 gives 13 & ~3 = 12, while 12 and 0 stay as they are.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

std::string HostText(const std::optional<Host>& h) { return h ? h->TransportAddr() : "<nil>"; }

// An address attribute: 16-bit family, port, then 4 address bytes for
// family 1 and 16 for any other. With `xor_id` the port and the address
// are XORed with the transaction id.
base::Result<Host> ReadAddress(const Attribute& a, const std::string* xor_id) {
  // The view ends at the received length, so padding bytes in the stored value don't count towards
  // the size checks below.
  std::string_view v(a.value.data(), a.length);
  if (v.size() < 4) return base::Fail(std::string(kErrFormat));
  uint16_t family = Get16(v, 0);
  size_t ip_len = family == kFamilyIPv4 ? 4 : 16;
  if (v.size() != 4 + ip_len) return base::Fail(std::string(kErrFormat));
  uint16_t port = Get16(v, 2);
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < ip_len; ++i) ip[i] = static_cast<uint8_t>(v[4 + i]);
  if (xor_id != nullptr) {
    // The id starts with the magic cookie, so port 40001 (0x9C41) travels as 0x9C41 ^ 0x2112 =
    // 0xBD53, and the same XOR restores it.
    port ^= Get16(*xor_id, 0);
    // IPv4 uses only the first four id bytes, the cookie; IPv6 uses all 16.
    for (size_t i = 0; i < ip_len; ++i) ip[i] ^= static_cast<uint8_t>((*xor_id)[i]);
  }
  return HostOf(nat::IP::FromBytes(std::span<const uint8_t>(ip.data(), ip_len)), port);
}

}  // namespace

void Packet::AddAttribute(uint16_t type, std::string_view value) {
  Attribute a;
  a.types = type;
  a.value = std::string(value);
  a.value.resize(Padded(value.size()), '\0');
  a.length = static_cast<uint16_t>(a.value.size());
  length = static_cast<uint16_t>(length + 4 + a.length);
  attributes.push_back(std::move(a));
}

void Packet::AddFingerprint() {
  // The length must grow by the attribute's 8 bytes before Bytes() runs, because the checksum
  // covers the header as it will finally be sent.
  length = static_cast<uint16_t>(length + 8);
  std::string covered = Bytes();
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size())));
  std::string v;
  Put32(v, crc ^ kFingerprintXor);
  // Pushed directly, since AddAttribute would add these 8 bytes to the length a second time.
  attributes.push_back(Attribute{kAttrFingerprint, 4, v});
}

std::string Packet::Bytes() const {
  std::string out;
  out.reserve(kHeaderSize + length);
  Put16(out, types);
  Put16(out, length);
  out += transID;
  for (const auto& a : attributes) {
    Put16(out, a.types);
    Put16(out, a.length);
    out += a.value;
  }
  return out;
}

const Attribute* Packet::Find(uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.types == type) return &a;
  }
  return nullptr;
}

base::Result<Packet> NewPacket(uint16_t type) {
  Packet p;
  p.types = type;
  Put32(p.transID, kMagicCookie);
  // Extends the 4 cookie bytes to the full 16, giving RandBytes room to fill the last 12 in place.
  p.transID.resize(kTransIDSize);
  if (auto s = conn::RandBytes(std::span<char>(p.transID.data() + 4, kTransIDSize - 4)); !s) {
    return base::Fail(s.error());
  }
  p.attributes.reserve(10);
  return p;
}

base::Result<Packet> BindingRequest(std::string_view software, bool change_ip, bool change_port) {
  auto p = NewPacket(kTypeBindingRequest);
  if (!p) return p;
  p->AddAttribute(kAttrSoftware, software);
  if (change_ip || change_port) {
    std::string v(4, '\0');
    v[3] = static_cast<char>((change_ip ? kChangeIPFlag : 0) | (change_port ? kChangePortFlag : 0));
    p->AddAttribute(kAttrChangeRequest, v);
  }
  p->AddFingerprint();
  return p;
}

base::Result<Packet> ParsePacket(std::string_view data) {
  if (data.size() < kHeaderSize) return base::Fail(std::string(kErrTooShort));
  if (data.size() > kMaxMessageSize) return base::Fail(std::string(kErrTooLong));
  Packet p;
  p.types = Get16(data, 0);
  p.length = Get16(data, 2);
  p.transID = std::string(data.substr(4, kTransIDSize));
  size_t pos = kHeaderSize;
  // An attribute needs its header and at least one byte after it.
  while (pos + 5 <= data.size()) {
    Attribute a;
    a.types = Get16(data, pos);
    a.length = Get16(data, pos + 2);
    // The loop condition guarantees pos + 4 < data.size(), so this subtraction can't wrap.
    if (a.length > data.size() - pos - 4) return base::Fail(std::string(kErrFormat));
    a.value = std::string(data.substr(pos + 4, a.length));
    a.value.resize(Padded(a.length), '\0');
    // Steps over the padding too: a length of 5 moves on by 4 + 8 = 12 bytes. If the datagram ends
    // without the padding, pos lands past the end and the loop stops.
    pos += 4 + a.value.size();
    p.attributes.push_back(std::move(a));
  }
  return p;
}

base::Result<Response> ParseResponse(std::string_view data) {
  auto p = ParsePacket(data);
  if (!p) return base::Fail(p.error());
  Response r;
  r.packet = std::move(*p);
  const Packet& pk = r.packet;
  // An absent attribute is a success that leaves `out` empty; only one that is present but
  // malformed fails.
  auto read = [&](uint16_t type, bool xored, std::optional<Host>& out) -> base::Status {
    const Attribute* a = pk.Find(type);
    if (a == nullptr) return base::Ok();
    auto h = ReadAddress(*a, xored ? &pk.transID : nullptr);
    if (!h) return base::Fail(h.error());
    out = *h;
    return base::Ok();
  };
  base::Status st;
  // Presence alone decides which attribute is read, so a malformed XOR address fails the whole
  // response and doesn't fall back to the plain one.
  if (pk.Find(kAttrXorMappedAddress) != nullptr) {
    st = read(kAttrXorMappedAddress, true, r.mappedAddr);
  } else if (pk.Find(kAttrXorMappedAddressExp) != nullptr) {
    st = read(kAttrXorMappedAddressExp, true, r.mappedAddr);
  } else {
    st = read(kAttrMappedAddress, false, r.mappedAddr);
  }
  if (!st) return base::Fail(st.error());
  if (st = read(kAttrChangedAddress, false, r.changedAddr); !st) return base::Fail(st.error());
  if (st = read(kAttrOtherAddress, false, r.otherAddr); !st) return base::Fail(st.error());
  return r;
}

std::string Response::String() const {
  return "{packet nil: false, local: " + HostText(mappedAddr) + ", remote: " + HostText(serverAddr) +
         ", changed: " + HostText(changedAddr) + ", other: " + HostText(otherAddr) +
         ", identical: " + (identical ? "true" : "false") + "}";
}

std::string ResponseText(const Response* r) { return r == nullptr ? "Nil" : r->String(); }

std::string HexDump(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t off = 0; off < data.size(); off += 16) {
    out += fmt::format("{:08x}  ", off);
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < data.size()) {
        auto b = static_cast<uint8_t>(data[off + i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += ' ';
        text += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        // A short last line is filled with blanks to keep the text column aligned.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + text + "|\n";
  }
  return out;
}

}  // namespace quillora::stun
