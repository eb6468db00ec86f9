/*
 * Turns a frame header into its ten wire bytes and back, and builds and recognises the close
 * notice on top of that layout. The helpers move one byte at a time with shifts, so neither the
 * host's byte order nor the alignment of the buffer matters.
 */
#include "groupconn/frame.h"

#include <cstring>

namespace quillora::groupconn {
namespace {

void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t Get32(const char* p) {
  uint32_t v = 0;
  // The cast through uint8_t stops sign extension: where char is signed, a byte of 0xD0 would
  // otherwise widen to 0xFFFFFFD0 and overwrite the higher bytes.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

void PutFrameHeader(char* out, const FrameHeader& h) {
  Put16(out, h.size);
  Put32(out + 2, h.seq);
  Put32(out + 6, h.ackEcho);
}

FrameHeader ParseFrameHeader(const char* in) { return FrameHeader{Get16(in), Get32(in + 2), Get32(in + 6)}; }

bool IsCloseNotice(const FrameHeader& h, std::string_view payload) {
  // The length is compared before memcmp, which would otherwise read past a shorter payload.
  return h.ackEcho == 0 && payload.size() == kCloseNoticeBytes.size() &&
         std::memcmp(payload.data(), kCloseNoticeBytes.data(), kCloseNoticeBytes.size()) == 0;
}

std::string CloseNoticeFrame(uint32_t seq) {
  std::string f(kFrameHeaderSize + kCloseNoticeBytes.size(), '\0');
  PutFrameHeader(f.data(), FrameHeader{static_cast<uint16_t>(kCloseNoticeBytes.size()), seq, 0});
  std::memcpy(f.data() + kFrameHeaderSize, kCloseNoticeBytes.data(), kCloseNoticeBytes.size());
  return f;
}

}  // namespace quillora::groupconn
