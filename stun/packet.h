// The NAT client's own STUN messages: the binding request it sends (with
// SOFTWARE, an optional CHANGE-REQUEST and FINGERPRINT) and the responses
// it reads, with the mapped, changed and other addresses they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "stun/host.h"

namespace quillora::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTransIDSize = 16;
// The largest message a 16-bit length can describe.
inline constexpr size_t kMaxMessageSize = kHeaderSize + 0xFFFF;

inline constexpr uint16_t kTypeBindingRequest = 0x0001;

enum AttrType : uint16_t {
  kAttrMappedAddress = 0x0001,
  kAttrChangeRequest = 0x0003,
  kAttrChangedAddress = 0x0005,
  kAttrXorMappedAddress = 0x0020,
  kAttrXorMappedAddressExp = 0x8020,
  kAttrSoftware = 0x8022,
  kAttrFingerprint = 0x8028,
  kAttrOtherAddress = 0x802C,
};

// Last byte of a CHANGE-REQUEST value.
inline constexpr uint8_t kChangeIPFlag = 0x04;
inline constexpr uint8_t kChangePortFlag = 0x02;

// Texts of the parse errors.
inline constexpr std::string_view kErrTooShort = "Received data length too short.";
inline constexpr std::string_view kErrTooLong = "Received data length too long.";
inline constexpr std::string_view kErrFormat = "Received data format mismatch.";

struct Attribute {
  uint16_t types = 0;
  uint16_t length = 0;
  std::string value;  // zero-padded to a multiple of 4
};

struct Packet {
  uint16_t types = 0;
  uint16_t length = 0;
  std::string transID;  // kTransIDSize bytes, the magic cookie first
  std::vector<Attribute> attributes;

  // Appends an attribute whose value is zero-padded to a multiple of 4; the
  // length field holds the padded length.
  void AddAttribute(uint16_t type, std::string_view value);
  // Appends FINGERPRINT over the header (already counting it) and every
  // attribute before it.
  void AddFingerprint();
  // The wire form.
  std::string Bytes() const;
  // The first attribute of the type, or nullptr.
  const Attribute* Find(uint16_t type) const;
};

// A packet of `type` with a new transaction id: the magic cookie and 12
// bytes from the secure random source.
base::Result<Packet> NewPacket(uint16_t type);

// The binding request: SOFTWARE `software`, CHANGE-REQUEST when a flag is
// set, FINGERPRINT.
base::Result<Packet> BindingRequest(std::string_view software, bool change_ip, bool change_port);

// Reads one message: header and attributes. Never reads past `data`.
base::Result<Packet> ParsePacket(std::string_view data);

struct Response {
  Packet packet;
  std::optional<Host> serverAddr;   // where the datagram came from
  std::optional<Host> changedAddr;  // CHANGED-ADDRESS
  std::optional<Host> mappedAddr;   // XOR-MAPPED-ADDRESS, 0x8020 or MAPPED-ADDRESS
  std::optional<Host> otherAddr;    // OTHER-ADDRESS
  bool identical = false;           // the mapped address is one of this host's

  // "{packet nil: false, local: <mapped>, remote: <server>, changed: ...,
  // other: ..., identical: false}"; a missing address shows as "<nil>".
  std::string String() const;
};

// The display form of a response, "Nil" for none.
std::string ResponseText(const Response* r);

// Parses a datagram and reads its addresses. An address attribute whose
// length does not fit its family (8 bytes for IPv4, 20 for IPv6) is a
// format mismatch. serverAddr and identical are left for the caller.
base::Result<Response> ParseResponse(std::string_view data);

// Lines of 16 bytes: offset, hex bytes and the printable characters.
std::string HexDump(std::string_view data);

}  // namespace quillora::stun
