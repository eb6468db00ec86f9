// Multiplexer frames: an 8-byte little-endian header (version, command,
// payload length, stream id) followed by the payload of PSH frames.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace quillora::smux {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxPayload = 65535;

enum Cmd : uint8_t {
  cmdSYN = 0,     // open a stream
  cmdFIN = 1,     // the sender's write side is closed
  cmdPSH = 2,     // data
  cmdNOP = 3,     // keep-alive ping; the id field carries the ping number
  cmdACK = 4,     // answer to a ping
  cmdPAUSE = 5,   // stop writing on the stream
  cmdRESUME = 6,  // writing allowed again
};

struct Header {
  uint8_t ver = kVersion;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};

// A frame in memory; `data` refers to bytes owned elsewhere.
struct Frame {
  uint8_t ver = kVersion;
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string_view data;
};

void EncodeHeader(const Header& h, char out[kHeaderSize]);
Header DecodeHeader(const char in[kHeaderSize]);

// "invalid protocol version"
const base::Error& ErrInvalidProtocol();
// "stream id overflows, should start a new connection"
const base::Error& ErrGoAway();

// Reads one frame: its header into *h and its payload into the first
// h->length bytes of `payload` (at least kMaxPayload bytes). Errors of the
// connection come back wrapped as "readFrame: ...".
base::Status ReadFrame(base::Conn& c, Header* h, std::span<char> payload);

// Reads frames through a buffer of its own, so that one read call of the
// connection brings in many small frames or most of a large one.
class FrameReader {
 public:
  explicit FrameReader(base::Conn& c, size_t buffer = 128 * 1024);
  // The next frame; the payload stays valid until the next call. Errors as
  // ReadFrame's.
  base::Status Next(Header* h, std::string_view* payload);

 private:
  base::Status Fill(size_t n);  // until n bytes are buffered
  base::Conn& c_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

// Reads frames for a session's receive task: headers (and small frames
// that come with them) through a small buffer, payloads straight into the
// caller's memory, so that a payload's bytes are copied once on arrival.
class FrameInput {
 public:
  explicit FrameInput(base::Conn& c, size_t buffer = 4096);
  // The next header; "invalid protocol version" for another version. Errors
  // of the connection come back wrapped as "readFrame: ...".
  base::Status ReadHeader(Header* h);
  // The n payload bytes of the frame just read into dst, which has room
  // for spare bytes more: bytes of the next frame that arrive with the
  // payload may be read there, and are kept.
  base::Status ReadPayload(char* dst, size_t n, size_t spare);
  // Reads n payload bytes and drops them.
  base::Status Skip(size_t n);

 private:
  base::Status Fill(size_t n);  // until n bytes are buffered
  base::Conn& c_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace quillora::smux
