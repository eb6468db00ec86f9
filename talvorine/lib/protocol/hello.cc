/*
 * Frames and parses the greeting that opens a connection: four magic bytes and a two-byte length,
 * both high byte first, then the encoded record. ExchangeHello sends our greeting and then reads
 * the peer's from the same connection. ReadHello checks the magic and the length before it reads
 * further, so a refusal leaves the bytes after the checked part in the stream.
 */
#include "talvorine/lib/protocol/hello.h"

#include "talvorine/lib/protocol/stop.h"

namespace talvorine::protocol {

const base::Error& ErrOlderProtocol() {
  static const base::Error e(
      "the remote device speaks an older version of the protocol not compatible with this version");
  return e;
}

const base::Error& ErrUnknownProtocolVersion() {
  static const base::Error e("the remote device speaks an unknown (newer?) version of the protocol");
  return e;
}

base::Result<Hello> ExchangeHello(base::Conn& c, const HelloIntf& h) {
  // Ours goes out before the peer's is looked at, so a peer we then refuse can still read who we
  // are.
  if (auto st = WriteHello(c, h); !st) return std::unexpected(st.error());
  return ReadHello(c);
}

base::Status WriteHello(base::Writer& w, const HelloIntf& h) {
  auto body = h.Marshal();
  if (!body) return std::unexpected(body.error());
  // ReadHello refuses lengths above the same limit, so a larger record could not be received.
  if (body->size() > kMaxHelloLen) Stop("bug: attempting to serialize too large hello message");
  uint32_t m = h.Magic();
  std::string buf;
  buf.reserve(6 + body->size());
  buf += static_cast<char>(m >> 24);
  buf += static_cast<char>(m >> 16);
  buf += static_cast<char>(m >> 8);
  buf += static_cast<char>(m);
  // A 300-byte body gives the length bytes 0x01 and 0x2C.
  buf += static_cast<char>(body->size() >> 8);
  buf += static_cast<char>(body->size());
  buf += *body;
  auto n = w.Write(buf);
  if (!n) return std::unexpected(n.error());
  return base::Ok();
}

base::Result<Hello> ReadHello(base::Reader& r) {
  char b[4];
  if (auto st = base::ReadFull(r, b); !st) return std::unexpected(st.error());
  // Going through uint8_t keeps bytes of 0x80 and above from sign-extending into the higher bits.
  uint32_t magic = static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24 |
                   static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8 | static_cast<uint8_t>(b[3]);
  switch (magic) {
    case kHelloMagic: break;
    case 0x00010000:
    case 0x00010001:
    case 0x9F79BC40: return base::Fail(ErrOlderProtocol());
    default: return base::Fail(ErrUnknownProtocolVersion());
  }
  if (auto st = base::ReadFull(r, std::span<char>(b, 2)); !st) return std::unexpected(st.error());
  size_t len = static_cast<size_t>(static_cast<uint8_t>(b[0])) << 8 | static_cast<uint8_t>(b[1]);
  // Checked before the buffer is allocated, so the peer's length cannot ask for more than
  // kMaxHelloLen bytes.
  if (len > kMaxHelloLen) return base::Fail("hello message too big");
  std::string body(len, '\0');
  if (auto st = base::ReadFull(r, body); !st) return std::unexpected(st.error());
  Hello h;
  if (auto st = h.Unmarshal(body); !st) return std::unexpected(st.error());
  return h;
}

}  // namespace talvorine::protocol
