// Data frames and the close notice that a group stream's sending half
// writes on its member connections. All integers are little-endian.
//
//   offset 0, 2 bytes: payload length, 1 to 8192
//   offset 2, 4 bytes: sequence number (the first frame of a stream is 1)
//   offset 6, 4 bytes: ack echo, the highest acknowledgement number the
//                      sender has accepted (0 before the first)
//   offset 10:         the payload
//
// The close notice has the same layout: payload length 8, the next free
// sequence number, ack echo 0 and the eight notice bytes. Control messages
// (acknowledgements and the set-up exchange) are framed by
// sdkbase/message/groupframe.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::groupconn {

inline constexpr size_t kFrameHeaderSize = 10;
inline constexpr size_t kMaxFramePayload = 8192;
inline constexpr std::array<unsigned char, 8> kCloseNoticeBytes = {0xC5, 0x59, 0xCF, 0x2E, 0x1A, 0xBC, 0x0A, 0x93};

struct FrameHeader {
  uint16_t size = 0;    // payload length
  uint32_t seq = 0;     // sequence number
  uint32_t ackEcho = 0;  // highest acknowledgement number the sender accepted
};

void PutFrameHeader(char* out, const FrameHeader& h);  // writes 10 bytes
FrameHeader ParseFrameHeader(const char* in);          // reads 10 bytes

// The close notice: ack echo 0 together with exactly the eight notice bytes.
bool IsCloseNotice(const FrameHeader& h, std::string_view payload);
// The 18 bytes of the close notice announcing `seq` as the end of the stream.
std::string CloseNoticeFrame(uint32_t seq);

}  // namespace quillora::groupconn
