// Frames of the block exchange connection: a 16-bit header length, the
// Header record, a 32-bit message length and the message, optionally
// LZ4-compressed; the per-device compression setting and its text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

// Largest message length accepted on the wire.
inline constexpr int64_t kMaxMessageLen = 500000000;
// The LZ4 codec's own input limit, also the largest uncompressed length.
inline constexpr uint64_t kMaxLZ4Len = 0x7E000000;
// Messages of fewer encoded bytes are never compressed.
inline constexpr size_t kCompressionThreshold = 128;

// "unknown message": a frame of an unknown type, read to its end.
const base::Error& ErrUnknownMessageType();

std::string MarshalText(Compression c);
// Any unknown text reads as metadata; never fails.
Compression UnmarshalCompressionText(std::string_view text);
std::string GoString(Compression c);

bool ShouldCompressMessage(const Message& m, Compression c);
// The same for a message whose encoded size is known.
bool ShouldCompressMessage(const Message& m, Compression c, size_t size);
// The short text naming a message in logs and errors.
std::string MessageContext(const Message& m);
MessageType TypeOf(const Message& m);

// The 4-byte big-endian length, then one LZ4 block, in pooled buffers.
base::Result<Buffer> Lz4Compress(std::string_view data);
base::Result<Buffer> Lz4Decompress(std::string_view payload);

// Writes one frame with one write call.
base::Status WriteMessage(base::Writer& w, const Message& m, Compression c);

// Frames gathered for one write call. Grows as frames are added and keeps
// its capacity across Clear, so a busy writer allocates once.
class FrameBatch {
 public:
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view view() const { return {p_.get(), len_}; }
  void Clear() { len_ = 0; }
  // Capacity above `keep` is given back (after a rare large frame).
  void Shrink(size_t keep);
  // n more bytes at the end, uncleared.
  char* Extend(size_t n);
  // Drops the last n bytes.
  void Trim(size_t n) { len_ -= n; }

 private:
  std::unique_ptr<char[]> p_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Appends the frame WriteMessage writes for m.
base::Status AppendMessage(FrameBatch& out, const Message& m, Compression c);
// Appends the frame of Response{id, data, code}, the same bytes as
// AppendMessage would write for it, with the data copied once, straight
// from the caller's buffer into the frame.
base::Status AppendResponse(FrameBatch& out, int64_t id, ErrorCode code, std::string_view data, Compression c);
// The same frame without the data when copyData is false: the result is
// the offset in out where the data belongs, so that out's bytes before it,
// the data and out's bytes from it on are the frame (for a gathered write).
// kWhole when the frame was appended whole (copyData, or a frame that does
// not carry the data as it is: compressed, or no data).
inline constexpr size_t kWhole = SIZE_MAX;
base::Result<size_t> AppendResponseAround(FrameBatch& out, int64_t id, ErrorCode code, std::string_view data,
                                          Compression c, bool copyData);
// Gives the string the data of response `id`, `len` bytes, is read into
// (its capacity at least len), or an empty one to have a string made.
using ResponseBuffers = std::function<std::string(int64_t id, size_t len)>;
// Reads one frame; scratch holds the length fields. ErrUnknownMessageType
// leaves the stream at the next frame.
base::Result<Message> ReadMessage(base::Reader& r, std::array<char, 4>& scratch,
                                  const ResponseBuffers* buffers = nullptr);

}  // namespace talvorine::protocol
