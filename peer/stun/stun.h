// STUN messages of hole punching: binding requests to the STUN service and
// to a peer's candidates, binding success responses to peers, and parsing of
// whatever arrives on the punching socket.
//
// The message format is the usual one (magic cookie 0x2112A442, XOR-mapped
// addresses, FINGERPRINT as CRC-32 XOR 0x5354554E, MESSAGE-INTEGRITY as
// HMAC-SHA1) with ICE's USE-CANDIDATE. Our own choices: unknown attributes
// are ignored whether comprehension-required or not, NONCE is refused,
// FINGERPRINT is checked only as the last attribute and refused anywhere
// else, values longer than 500 bytes are refused, and parsing stops at a
// verified MESSAGE-INTEGRITY.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "peer/stun/udpaddr.h"

namespace quillora::peer::stun {

enum class Class : uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
};

using Method = uint16_t;
inline constexpr Method kMethodBinding = 1;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTidSize = 12;
// The longest attribute value a parsed message may hold.
inline constexpr size_t kMaxAttrValue = 500;

// Attribute types the codec knows.
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrUseCandidate = 0x0025;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrAlternateServer = 0x8023;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

inline constexpr uint32_t kFingerprintXor = 0x5354554E;

// The 20-byte message header, big-endian on the wire.
struct header {
  uint16_t TypeCode = 0;
  uint16_t Length = 0;  // bytes of attributes after the header
  uint32_t Magic = kMagicCookie;
  std::array<char, kTidSize> Tid{};
};

// The content of ERROR-CODE.
struct PacketError {
  uint16_t Code = 0;
  std::string Reason;
};

struct Packet {
  stun::Class Class = stun::Class::kRequest;
  stun::Method Method = 0;
  std::array<char, kTidSize> Tid{};
  // From XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
  std::optional<UDPAddr> Addr;
  // MESSAGE-INTEGRITY was present and verified.
  bool HasMac = false;
  std::string Software;
  bool UseCandidate = false;
  std::optional<PacketError> Error;
  // From ALTERNATE-SERVER.
  std::optional<UDPAddr> Alternate;

  std::string_view TidView() const { return {Tid.data(), Tid.size()}; }
};

// The four parse failures, each a sentinel with a fixed text.
const base::Error& MalformedPacket();  // "Malformed STUN packet"
const base::Error& BadMac();           // "Incorrect MAC on packet"
const base::Error& MissingMac();       // "MAC expected but missing"
const base::Error& UnverifiableMac();  // "MAC found but no key given"
// "Unsupported STUN attribute": a NONCE, which a peer of ours never sends.
const base::Error& UnsupportedAttribute();
// "Wrong length for tid": a builder was given a transaction id of other
// than 12 bytes.
const base::Error& WrongTidLength();

// A key for MESSAGE-INTEGRITY, or none.
using Key = std::optional<std::string_view>;

// 12 bytes from the system's secure random source.
base::Result<std::string> RandomTid();

// A Binding request (type 0x0001). With use_candidate its one attribute is
// USE-CANDIDATE (length 0); otherwise it has none.
base::Result<std::string> BindRequest(std::string_view tid, Key key, bool without_fingerprint, bool use_candidate);

// A Binding success response (type 0x0101) with one XOR-MAPPED-ADDRESS for
// addr.
base::Result<std::string> BindResponse(std::string_view tid, const UDPAddr& addr, Key key, bool without_fingerprint);

// Parses one message. With a key the message must carry a MESSAGE-INTEGRITY
// that verifies under it; without one it must carry none. Failures are the
// sentinels above, UnsupportedAttribute, or base::ErrUnexpectedEOF() for an
// attribute header cut short; no partial packet is returned.
base::Result<Packet> ParsePacket(std::string_view msg, Key key);

// The common tail of the builders: header, attributes, MESSAGE-INTEGRITY
// when a key is given, FINGERPRINT unless turned off. The header's length
// is set here.
base::Result<std::string> buildPacket(std::string_view attrs, Key key, bool without_fingerprint, header h);

// Whether the last 8 bytes of msg are a FINGERPRINT attribute, and whether
// its value matches the bytes before it.
struct FpCheck {
  bool present = false;
  bool valid = false;
};
FpCheck checkFp(std::string_view msg);

}  // namespace quillora::peer::stun
