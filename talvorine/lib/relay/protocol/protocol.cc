/*
 * Turns relay messages into framed bytes and back, and renders them as text. Writing goes from
 * WriteMessage through MarshalMessage to Encode, which checks the byte fields and builds the XDR
 * payload before the header is put in front. Reading goes the other way: ReadMessage checks the
 * header, reads the declared payload and hands it to Decode, which pulls the fields out through a
 * Decoder. Nothing in a payload names its fields, so Encode and Decode must agree on their order.
 * No state is kept between calls; only the reader's position carries over.
 */
#include "talvorine/lib/relay/protocol/protocol.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "lib/base/conn.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::relay::protocol {

namespace {

// The outer modulo turns a full 4 into 0, so aligned sizes get no padding: 3 gives 1, 5 gives 3,
// 32 gives 0.
size_t Pad4(size_t n) { return (4 - n % 4) % 4; }

void PutUint32(std::string& b, uint32_t v) {
  char w[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  b.append(w, 4);
}

uint32_t Uint32At(std::string_view b, size_t off) {
  // The step through uint8_t stops a signed char from sign-extending; 0xff would otherwise become
  // 0xffffffff and swamp the higher bytes. Callers must make sure that four bytes exist at off.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[off + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

base::Status CheckBytes(std::string_view name, const std::string& v) {
  if (v.size() > maxBytesField) {
    return base::Fail(fmt::format("{} exceeds size limit; {} > {}", name, v.size(), maxBytesField));
  }
  return base::Ok();
}

// The length word holds the size without padding: "abc" becomes 00000003 61626300, and an empty
// value is the zero word alone.
void PutOpaque(std::string& b, std::string_view v) {
  PutUint32(b, static_cast<uint32_t>(v.size()));
  b.append(v);
  b.append(Pad4(v.size()), '\0');
}

// Reads the XDR fields of one payload in order.
class Decoder {
 public:
  // Holds only a view, so the payload buffer must outlive the Decoder; Opaque copies its bytes
  // out.
  explicit Decoder(std::string_view p) : p_(p) {}

  base::Result<uint32_t> Word() {
    // pos_ advances only after a check against what is left, so it stays within p_ and this
    // unsigned subtraction cannot wrap.
    if (p_.size() - pos_ < 4) return base::Fail(base::ErrUnexpectedEOF());
    uint32_t v = Uint32At(p_, pos_);
    pos_ += 4;
    return v;
  }

  // An opaque or string field; limit 0 means none of its own.
  base::Result<std::string> Opaque(size_t limit) {
    auto n = Word();
    if (!n) return base::Fail(n.error());
    if (*n == 0) return std::string();
    // Tested before the bytes left, so an ID that declares 33 in an otherwise empty payload
    // reports the limit, not an unexpected EOF.
    if (limit > 0 && *n > limit) {
      return base::Fail(fmt::format("bytes field exceeds size limit; {} > {}", *n, limit));
    }
    // The sum is done in size_t: where that is 64 bits, a declared 0xffffffff plus 1 byte of
    // padding is 4294967296 and fails the next check instead of wrapping to 0.
    size_t want = size_t{*n} + Pad4(*n);
    if (p_.size() - pos_ < want) return base::Fail(base::ErrUnexpectedEOF());
    std::string v(p_.substr(pos_, *n));
    pos_ += want;
    return v;
  }

 private:
  std::string_view p_;
  size_t pos_ = 0;
};

// Reads just the fields its type has and does not look at what remains, so trailing bytes, or any
// payload of an empty kind, are ignored.
base::Result<Message> Decode(uint32_t type, std::string_view payload) {
  Decoder d(payload);
  switch (type) {
    case messageTypePing:
      return Ping{};
    case messageTypePong:
      return Pong{};
    case messageTypeJoinRelayRequest:
      return JoinRelayRequest{};
    case messageTypeRelayFull:
      return RelayFull{};
    case messageTypeJoinSessionRequest: {
      auto k = d.Opaque(maxBytesField);
      if (!k) return base::Fail(k.error());
      return JoinSessionRequest{std::move(*k)};
    }
    case messageTypeConnectRequest: {
      auto id = d.Opaque(maxBytesField);
      if (!id) return base::Fail(id.error());
      return ConnectRequest{std::move(*id)};
    }
    case messageTypeResponse: {
      auto code = d.Word();
      if (!code) return base::Fail(code.error());
      // With no limit of its own the text is bounded by the payload: 1024 less two words leaves
      // 1016 bytes.
      auto msg = d.Opaque(0);
      if (!msg) return base::Fail(msg.error());
      return Response{static_cast<int32_t>(*code), std::move(*msg)};
    }
    case messageTypeSessionInvitation: {
      SessionInvitation inv;
      // This is the wire order and must match the PutOpaque calls in Encode.
      for (std::string* f : {&inv.From, &inv.Key, &inv.Address}) {
        auto v = d.Opaque(maxBytesField);
        if (!v) return base::Fail(v.error());
        *f = std::move(*v);
      }
      auto port = d.Word();
      if (!port) return base::Fail(port.error());
      // The upper half of the word is dropped: 0x12345633 gives 0x5633, port 22067.
      inv.Port = static_cast<uint16_t>(*port & 0xffff);
      auto b = d.Word();
      if (!b) return base::Fail(b.error());
      // Only the low byte decides: 0x00000002 is true, 0x01000000 is false.
      inv.ServerSocket = (*b & 0xff) != 0;
      return inv;
    }
    default:
      return base::Fail("unknown message type");
  }
}

struct Encoded {
  int32_t type;
  std::string payload;
};

base::Result<Encoded> Encode(const Message& m) {
  return std::visit(
      [](const auto& v) -> base::Result<Encoded> {
        using T = std::decay_t<decltype(v)>;
        std::string p;
        if constexpr (std::is_same_v<T, Ping>) {
          return Encoded{messageTypePing, {}};
        } else if constexpr (std::is_same_v<T, Pong>) {
          return Encoded{messageTypePong, {}};
        } else if constexpr (std::is_same_v<T, JoinRelayRequest>) {
          return Encoded{messageTypeJoinRelayRequest, {}};
        } else if constexpr (std::is_same_v<T, RelayFull>) {
          return Encoded{messageTypeRelayFull, {}};
        } else if constexpr (std::is_same_v<T, JoinSessionRequest>) {
          if (auto s = CheckBytes("Key", v.Key); !s) return base::Fail(s.error());
          PutOpaque(p, v.Key);
          return Encoded{messageTypeJoinSessionRequest, std::move(p)};
        } else if constexpr (std::is_same_v<T, ConnectRequest>) {
          if (auto s = CheckBytes("ID", v.ID); !s) return base::Fail(s.error());
          PutOpaque(p, v.ID);
          return Encoded{messageTypeConnectRequest, std::move(p)};
        } else if constexpr (std::is_same_v<T, Response>) {
          // The cast keeps the bits, so -1 goes out as ffffffff and the cast in Decode restores
          // it.
          PutUint32(p, static_cast<uint32_t>(v.Code));
          // The text has no field check; MarshalMessage catches a long one by the payload size.
          PutOpaque(p, v.Message);
          return Encoded{messageTypeResponse, std::move(p)};
        } else {
          // A kind added to Message without a branch above ends up here and fails to build.
          static_assert(std::is_same_v<T, SessionInvitation>);
          if (auto s = CheckBytes("From", v.From); !s) return base::Fail(s.error());
          if (auto s = CheckBytes("Key", v.Key); !s) return base::Fail(s.error());
          if (auto s = CheckBytes("Address", v.Address); !s) return base::Fail(s.error());
          PutOpaque(p, v.From);
          PutOpaque(p, v.Key);
          PutOpaque(p, v.Address);
          PutUint32(p, v.Port);
          PutUint32(p, v.ServerSocket ? 1 : 0);
          return Encoded{messageTypeSessionInvitation, std::move(p)};
        }
      },
      m);
}

std::string HexBytes(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    // Without the cast, a signed char would print 0xff as -1 instead of 255.
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return out + "]";
}

}  // namespace

std::string IPString(std::string_view ip) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.empty()) return "<nil>";
  char buf[INET6_ADDRSTRLEN] = {};
  // Both forms end in the four IPv4 bytes, at offset 0 or 12, so one call serves both. The size
  // test must come before memcmp, which reads 12 bytes.
  if (ip.size() == 4 || (ip.size() == 16 && std::memcmp(ip.data(), kMapped.data(), 12) == 0)) {
    ::inet_ntop(AF_INET, ip.data() + ip.size() - 4, buf, sizeof buf);
    return buf;
  }
  if (ip.size() == 16) {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
  }
  std::string out = "?";
  for (unsigned char c : ip) out += fmt::format("{:02x}", c);
  return out;
}

std::string SessionInvitation::AddressString() const { return fmt::format("{}:{}", IPString(Address), Port); }

std::string SessionInvitation::String() const {
  std::string from = "<invalid>";
  if (From.size() == talvorine::protocol::DeviceID::kLen) {
    // A From that does not convert keeps "<invalid>", and the address is still printed.
    if (auto id = talvorine::protocol::DeviceIDFromBytes(From)) from = id->String();
  }
  return from + "@" + AddressString();
}

std::string_view KindName(const Message& m) {
  // Picked by the variant's index, not by messageType, so the names must stay in the order of
  // Message's alternatives.
  static constexpr std::string_view kNames[] = {"Ping",           "Pong",           "JoinRelayRequest",
                                                "JoinSessionRequest", "Response", "ConnectRequest",
                                                "SessionInvitation",  "RelayFull"};
  return kNames[m.index()];
}

std::string MessageString(const Message& m) {
  if (auto* v = std::get_if<JoinSessionRequest>(&m)) return "{" + HexBytes(v->Key) + "}";
  if (auto* v = std::get_if<ConnectRequest>(&m)) return "{" + HexBytes(v->ID) + "}";
  if (auto* v = std::get_if<Response>(&m)) return fmt::format("{{{} {}}}", v->Code, v->Message);
  if (auto* v = std::get_if<SessionInvitation>(&m)) return v->String();
  return "{}";
}

base::Result<std::string> MarshalMessage(const Message& m) {
  auto e = Encode(m);
  if (!e) return base::Fail(e.error());
  // No reader takes more; a long Response text would only break the link.
  if (e->payload.size() > maxPayload) {
    return base::Fail(fmt::format("payload exceeds size limit; {} > {}", e->payload.size(), maxPayload));
  }
  std::string out;
  out.reserve(headerSize + e->payload.size());
  // ReadMessage expects these words at offsets 0, 4 and 8.
  PutUint32(out, magic);
  PutUint32(out, static_cast<uint32_t>(e->type));
  PutUint32(out, static_cast<uint32_t>(e->payload.size()));
  out += e->payload;
  return out;
}

base::Status WriteMessage(base::Writer& w, const Message& m) {
  auto b = MarshalMessage(m);
  if (!b) return base::Fail(b.error());
  auto n = w.Write(*b);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<Message> ReadMessage(base::Reader& r) {
  char hdr[headerSize];
  if (auto s = base::ReadFull(r, hdr); !s) return base::Fail(s.error());
  std::string_view h(hdr, sizeof hdr);
  if (Uint32At(h, 0) != magic) return base::Fail("magic mismatch");
  uint32_t type = Uint32At(h, 4);
  uint32_t length = Uint32At(h, 8);
  // This must come before the span below, which would otherwise reach past the 1024-byte array.
  // The comparison is unsigned but the text is signed, so 0x80000000 is refused and shown as
  // -2147483648.
  if (length > maxPayload) return base::Fail(fmt::format("bad length ({})", static_cast<int32_t>(length)));
  std::array<char, maxPayload> payload;
  std::span<char> body(payload.data(), length);
  if (length > 0) {
    if (auto s = base::ReadFull(r, body); !s) return base::Fail(s.error());
  }
  // The whole payload has been consumed by now, so after a Decode error the reader stands at the
  // next header and can still be used.
  return Decode(type, std::string_view(body.data(), body.size()));
}

}  // namespace talvorine::relay::protocol
