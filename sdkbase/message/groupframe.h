// Control frames of group streams and the option table of the dialing side.
// A frame is a 16-bit little-endian length of the encoded message, a 16-bit
// little-endian frame type, then the message; frames are built in and read
// into buffers of 8192 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "sdkbase/message/groupconn.qpb.h"

namespace quillora::sdkbase::message {

inline constexpr uint16_t kGroupFrameAck = 1;      // GroupConnAckMessage
inline constexpr uint16_t kGroupFrameRequest = 2;  // GroupConnRequest and GroupConnResponse
inline constexpr size_t kGroupFrameBuffer = 8192;
inline constexpr size_t kGroupFrameMaxMessage = kGroupFrameBuffer - 4;

// The error of a frame longer than the buffer.
const base::Error& ErrInvalidProtocolVersion();  // "invalid protocol version"

// The frame of m; a message longer than 8188 bytes is refused with
// "invalid protocol version", as a reader would refuse it.
base::Result<std::string> PackGroupFrame(uint16_t type, const protowire::Record& m);
base::Status WriteGroupFrame(base::Writer& w, uint16_t type, const protowire::Record& m);

struct GroupFrame {
  uint16_t type = 0;
  std::string body;
};
// Reads one frame; a length over 8188 bytes fails with "invalid protocol
// version", a stream that ends inside a frame with the read's error.
base::Result<GroupFrame> ReadGroupFrame(base::Reader& r);
// Reads one frame and decodes its body into m (whatever the frame type,
// as the readers of requests and responses do); returns the type.
base::Result<uint16_t> ReadGroupFrameInto(base::Reader& r, protowire::Record& m);

// One entry of the dialing side's option table: the connection types of
// the member connections from the dialing to the accepting side and back,
// and the write bucket in bytes.
struct GroupConnEntry {
  std::vector<int32_t> out_types;
  std::vector<int32_t> in_types;
  int32_t write_bucket = 0;
};
const std::array<GroupConnEntry, 8>& GroupConnTable();

// The entry that a caller's direction opens: 0 gives entry 6, 1 entry 7,
// anything else (2) no group stream (-1).
int GroupConnEntryFor(int direction);

// The sending half's settings for a direction of the given connection
// types and write bucket, and the receiving half's.
GroupConnSenderOption SenderOptionFor(int32_t write_bucket, const std::vector<int32_t>& types);
GroupConnReceiverOption ReceiverOptionFor(int32_t write_bucket, const std::vector<int32_t>& types);

// Link kinds of the peer transport as path-set bits.
enum GroupPath : uint32_t {
  kPathLanDial = 0x1,
  kPathLanReverse = 0x2,
  kPathIpv4Dial = 0x4,
  kPathIpv4Reverse = 0x8,
  kPathIpv6Dial = 0x10,
  kPathIpv6Reverse = 0x20,
  kPathUdp = 0x40,
  kPathRelay0 = 0x80,
  kPathRelay1 = 0x100,
  kPathOpenOnly = 0x400,  // only links that are open already
};

// The link over which a direction's main connection runs.
enum class GroupMainLink { kOther, kUdp, kRelay0 };

// The path set that a member connection of connType may use.
uint32_t GroupConnPathSet(int32_t conn_type, bool main_connection, GroupMainLink main_link);

}  // namespace quillora::sdkbase::message
