// The Snappy framing format: a stream identifier, then chunks of a 1-byte
// type, a 3-byte little-endian length and a body; data chunks carry at most
// 64 KiB of uncompressed bytes with the masked CRC-32C of those bytes. The
// archive layer's ".sz" files and the transfer engine's compressed streams
// both speak it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::snappyframe {

inline constexpr size_t kMaxBlock = 65536;
inline constexpr std::string_view kStreamIdentifier{"\xff\x06\x00\x00sNaPpY", 10};

// "snappy: corrupt input", "snappy: corrupt input: checksum mismatch",
// "snappy: unsupported input", "snappy: invalid header".
const base::Error& ErrCorrupt();
const base::Error& ErrChecksum();
const base::Error& ErrUnsupported();
const base::Error& ErrInvalidHeader();

// Encodes every Write into complete chunks (the stream identifier before the
// first), handed to the output in one write: a Write is its own flush. Data
// that Snappy does not shrink by at least an eighth goes uncompressed.
class Writer final : public base::Writer {
 public:
  explicit Writer(base::Writer& out) : out_(out) {}
  base::Result<size_t> Write(std::string_view data) override;
  // Writes the stream identifier when nothing has been written yet, so that
  // an empty stream is still a valid one. Never closes the output.
  base::Status Close();

 private:
  base::Writer& out_;
  std::string frame_;
  bool wroteId_ = false;
};

// Decodes a framed stream. The stream must begin with the stream
// identifier; further identifiers (concatenated streams), padding and
// skippable chunks are passed over; reserved unskippable chunk types fail.
// A clean end between chunks is the end of the data; an end inside a chunk
// is ErrUnexpectedEOF. An error sticks: later reads return it again.
class Reader final : public base::Reader {
 public:
  explicit Reader(base::Reader& in);
  base::Result<size_t> Read(std::span<char> buf) override;
  // Reads and checks the stream identifier now instead of at the first
  // Read; an empty input is ErrUnexpectedEOF here.
  base::Status ReadHeader();

 private:
  base::Status Fill(size_t n);  // makes n bytes available, else fails
  // Moves to the next chunk; false at a clean end. A data chunk whose bytes
  // fit direct is decoded straight into it and *directN set to their count;
  // otherwise they are kept in block_.
  base::Result<bool> NextChunk(std::span<char> direct = {}, size_t* directN = nullptr);

  base::Reader& in_;
  std::string inbuf_;
  size_t inPos_ = 0, inLen_ = 0;
  bool inEof_ = false;
  std::string block_;
  size_t pos_ = 0;
  bool readId_ = false;
  std::optional<base::Error> err_;
};

}  // namespace quillora::snappyframe
