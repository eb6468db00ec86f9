// The messages a device exchanges with a relay server: a 12-byte header
// (magic, type, payload length, big-endian) followed by an XDR payload.
// A device stays joined to a relay in protocol mode and is told of
// sessions; a session stream starts with JoinSessionRequest and then
// carries the devices' own TLS end to end. Every kind can be written and
// read, so a relay stand-in speaks the same code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace talvorine::relay::protocol {

namespace base = quillora::base;

inline constexpr uint32_t magic = 0x9E79BC40;
inline constexpr uint32_t headerSize = 12;
// The largest payload a reader takes.
inline constexpr uint32_t maxPayload = 1024;
// The largest byte field (keys, device IDs, addresses).
inline constexpr size_t maxBytesField = 32;

enum messageType : int32_t {
  messageTypePing = 0,
  messageTypePong = 1,
  messageTypeJoinRelayRequest = 2,
  messageTypeJoinSessionRequest = 3,
  messageTypeResponse = 4,
  messageTypeConnectRequest = 5,
  messageTypeSessionInvitation = 6,
  messageTypeRelayFull = 7,
};

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct JoinRelayRequest {
  bool operator==(const JoinRelayRequest&) const = default;
};
struct RelayFull {
  bool operator==(const RelayFull&) const = default;
};

struct JoinSessionRequest {
  std::string Key;
  bool operator==(const JoinSessionRequest&) const = default;
};

// Code 0 is success.
struct Response {
  int32_t Code = 0;
  std::string Message;
  bool operator==(const Response&) const = default;
};

// Asks for a session with the device of this 32-byte ID.
struct ConnectRequest {
  std::string ID;
  bool operator==(const ConnectRequest&) const = default;
};

struct SessionInvitation {
  std::string From;     // the other party's 32-byte device ID
  std::string Key;      // presented in JoinSessionRequest
  std::string Address;  // 4 or 16 bytes; empty or unspecified: the relay's own
  uint16_t Port = 0;
  bool ServerSocket = false;  // take the TLS server role on the session

  // "ip:port" (no brackets; "<nil>" for an empty address).
  std::string AddressString() const;
  // "DEVICE-ID@ip:port", "<invalid>" for a From that is not 32 bytes.
  std::string String() const;
  std::string GoString() const { return String(); }
  bool operator==(const SessionInvitation&) const = default;
};

using Message = std::variant<Ping, Pong, JoinRelayRequest, JoinSessionRequest, Response, ConnectRequest,
                             SessionInvitation, RelayFull>;

// The kind's name ("Ping", "SessionInvitation", ...).
std::string_view KindName(const Message& m);
// The message's default text: "{}" for the empty kinds, the fields in
// braces otherwise, an invitation's String.
std::string MessageString(const Message& m);

// Encodes one message and writes header and payload in one call. A byte
// field over 32 bytes fails "NAME exceeds size limit; N > 32" and nothing
// is written; so does a payload over 1024 bytes ("payload exceeds size
// limit; N > 1024"), which no reader would take. A write error comes back
// unchanged.
base::Status WriteMessage(base::Writer& w, const Message& m);
// The header and payload bytes WriteMessage would write.
base::Result<std::string> MarshalMessage(const Message& m);

// Reads exactly one message: the reader's EOF or unexpected EOF, "magic
// mismatch", "bad length (N)" (nothing more read), "unknown message type"
// (the payload consumed), a field over its limit "bytes field exceeds size
// limit; N > 32", a field past the payload "unexpected EOF".
base::Result<Message> ReadMessage(base::Reader& r);

// The text form of 4 or 16 address bytes (IPv4-mapped as dotted); "<nil>"
// when empty; other lengths print as "?" followed by their hex.
std::string IPString(std::string_view ip);

}  // namespace talvorine::relay::protocol
