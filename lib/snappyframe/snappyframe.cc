/*
 * Turns bytes into the Snappy framing format and back. Writer builds the chunks of one call in
 * frame_ and hands them over together, with the stream identifier in front until a write of it has
 * succeeded. Reader pulls input through Fill into inbuf_, NextChunk parses and checks one chunk at
 * a time, and Read delivers decoded bytes either straight into the caller's buffer or from block_.
 * Failures met while parsing are kept in err_, which Read and ReadHeader test first.
 */
#include "lib/snappyframe/snappyframe.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "lib/snappyframe/crc32c.h"

namespace quillora::snappyframe {
namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

constexpr uint8_t kTypeCompressed = 0x00;
constexpr uint8_t kTypeUncompressed = 0x01;
constexpr uint8_t kTypePadding = 0xfe;
constexpr uint8_t kTypeStreamId = 0xff;
constexpr size_t kChecksumSize = 4;
constexpr size_t kHeaderSize = 4;

// Stores the low bytes of v, least significant first: 0x012345 in 3 bytes becomes 45 23 01. Higher
// bytes are dropped silently, so v must fit.
void PutLE(char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t GetLE(const char* p, int bytes) {
  uint32_t v = 0;
  // The step through uint8_t matters: a negative char would spread its sign bits over the higher
  // bytes.
  for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Largest body of a data chunk: the checksum and Snappy's worst case for a
// full block.
size_t MaxBody() {
  static const size_t n = kChecksumSize + snappy::MaxCompressedLength(kMaxBlock);
  return n;
}

}  // namespace

const base::Error& ErrCorrupt() {
  static const base::Error e("snappy: corrupt input");
  return e;
}
const base::Error& ErrChecksum() {
  static const base::Error e("snappy: corrupt input: checksum mismatch");
  return e;
}
const base::Error& ErrUnsupported() {
  static const base::Error e("snappy: unsupported input");
  return e;
}
const base::Error& ErrInvalidHeader() {
  static const base::Error e("snappy: invalid header");
  return e;
}

Result<size_t> Writer::Write(std::string_view data) {
  // Rounds up: 65537 bytes make 2 blocks and 0 bytes make none, so an empty first Write emits the
  // identifier alone.
  size_t blocks = (data.size() + kMaxBlock - 1) / kMaxBlock;
  size_t cap = (wroteId_ ? 0 : kStreamIdentifier.size()) + blocks * (kHeaderSize + MaxBody());
  // The worst case is reserved up front because RawCompress writes straight into frame_ and checks
  // no limit. The buffer never shrinks and is reused by later calls.
  if (frame_.size() < cap) frame_.resize(cap);
  char* out = frame_.data();
  size_t n = 0;
  if (!wroteId_) {
    std::memcpy(out, kStreamIdentifier.data(), kStreamIdentifier.size());
    n = kStreamIdentifier.size();
  }
  for (size_t off = 0; off < data.size(); off += kMaxBlock) {
    std::string_view block = data.substr(off, kMaxBlock);
    char* head = out + n;
    char* body = head + kHeaderSize + kChecksumSize;
    size_t clen = 0;
    snappy::RawCompress(block.data(), block.size(), body, &clen);
    uint8_t type = kTypeCompressed;
    // For a full block the limit is 65536 - 8192 = 57344 bytes; a compressed form that long or
    // longer is overwritten with the raw bytes. Below 8 bytes the eighth is 0, so any shrinking
    // counts.
    if (clen >= block.size() - block.size() / 8) {
      std::memcpy(body, block.data(), block.size());
      clen = block.size();
      type = kTypeUncompressed;
    }
    head[0] = static_cast<char>(type);
    // The length field counts the checksum but not the header: 5 raw bytes are announced as 9.
    PutLE(head + 1, static_cast<uint32_t>(clen + kChecksumSize), 3);
    PutLE(head + kHeaderSize, MaskCrc(Crc32c(block)), 4);
    n += kHeaderSize + kChecksumSize + clen;
  }
  if (n > 0) {
    if (auto w = out_.Write(std::string_view(out, n)); !w) return Fail(w.error());
    // Set only after success, so that after a failed write the next call sends the identifier
    // again.
    wroteId_ = true;
  }
  return data.size();
}

Status Writer::Close() {
  if (wroteId_) return Ok();
  if (auto w = out_.Write(kStreamIdentifier); !w) return Fail(w.error());
  wroteId_ = true;
  return Ok();
}

// Fill never grows inbuf_, so a request must not exceed one header and the largest body. NextChunk
// checks len against MaxBody before asking for a data chunk.
Reader::Reader(base::Reader& in) : in_(in), inbuf_(kHeaderSize + MaxBody(), '\0') {}

Status Reader::Fill(size_t n) {
  if (inLen_ - inPos_ >= n) return Ok();
  // Sliding the unread tail to the front makes earlier pointers into inbuf_ stale, which is why
  // NextChunk computes body afresh after its last Fill.
  std::memmove(inbuf_.data(), inbuf_.data() + inPos_, inLen_ - inPos_);
  inLen_ -= inPos_;
  inPos_ = 0;
  while (inLen_ < n) {
    if (inEof_) return Fail(base::ErrUnexpectedEOF());
    auto r = in_.Read(std::span<char>(inbuf_.data() + inLen_, inbuf_.size() - inLen_));
    if (!r) return Fail(r.error());
    if (*r == 0) inEof_ = true;
    inLen_ += *r;
  }
  return Ok();
}

Status Reader::ReadHeader() {
  if (err_) return Fail(*err_);
  if (readId_) return Ok();
  // While readId_ is unset NextChunk accepts nothing but the identifier, so one call settles the
  // matter and cannot consume data.
  auto next = NextChunk();
  if (!next) return Fail(next.error());
  if (!*next) {
    err_ = base::ErrUnexpectedEOF();
    return Fail(*err_);
  }
  return Ok();
}

Result<bool> Reader::NextChunk(std::span<char> direct, size_t* directN) {
  // A clean end: no byte of a next chunk.
  if (inLen_ == inPos_ && !inEof_) {
    // Fill also fails when the input simply ends here; inEof_ tells that apart from a failed read,
    // and only the latter is kept as an error.
    if (auto s = Fill(1); !s && !inEof_) {
      err_ = s.error();
      return Fail(*err_);
    }
  }
  if (inLen_ == inPos_ && inEof_) return false;
  if (auto s = Fill(kHeaderSize); !s) {
    err_ = s.error();
    return Fail(*err_);
  }
  const char* h = inbuf_.data() + inPos_;
  uint8_t type = static_cast<uint8_t>(h[0]);
  size_t len = GetLE(h + 1, 3);
  if (!readId_ && type != kTypeStreamId) {
    err_ = ErrInvalidHeader();
    return Fail(*err_);
  }
  block_.clear();
  pos_ = 0;
  if (type >= 0x80 && type != kTypeStreamId) {
    // Padding and skippable chunks: pass over the body without keeping it.
    inPos_ += kHeaderSize;
    // A 3-byte length reaches 16777215, far beyond inbuf_, so the body is consumed piece by piece
    // as it arrives.
    size_t left = len;
    while (left > 0) {
      if (inLen_ == inPos_) {
        if (auto s = Fill(1); !s) {
          err_ = s.error();
          return Fail(*err_);
        }
      }
      size_t n = std::min(left, inLen_ - inPos_);
      inPos_ += n;
      left -= n;
    }
    (void)kTypePadding;
    return true;
  }
  if (type == kTypeStreamId) {
    if (len != kStreamIdentifier.size() - kHeaderSize) {
      err_ = readId_ ? ErrCorrupt() : ErrInvalidHeader();
      return Fail(*err_);
    }
  } else if (type > kTypeUncompressed) {
    err_ = ErrUnsupported();
    return Fail(*err_);
  } else if (len < kChecksumSize || len > MaxBody()) {
    err_ = ErrCorrupt();
    return Fail(*err_);
  }
  if (auto s = Fill(kHeaderSize + len); !s) {
    err_ = s.error();
    return Fail(*err_);
  }
  const char* body = inbuf_.data() + inPos_ + kHeaderSize;
  inPos_ += kHeaderSize + len;
  if (type == kTypeStreamId) {
    if (std::memcmp(body, kStreamIdentifier.data() + kHeaderSize, len) != 0) {
      err_ = readId_ ? ErrCorrupt() : ErrInvalidHeader();
      return Fail(*err_);
    }
    readId_ = true;
    return true;
  }
  uint32_t crc = GetLE(body, 4);
  const char* payload = body + kChecksumSize;
  size_t plen = len - kChecksumSize;
  // The decoded bytes go to the caller's buffer when they fit, saving a copy
  // (the caller's bytes are undefined when the chunk then fails).
  size_t ulen = plen;
  if (type == kTypeCompressed) {
    // The claimed length is checked before anything is decoded, because RawUncompress writes that
    // many bytes to dst.
    if (!snappy::GetUncompressedLength(payload, plen, &ulen) || ulen > kMaxBlock) {
      err_ = ErrCorrupt();
      return Fail(*err_);
    }
  } else if (plen > kMaxBlock) {
    // MaxBody leaves room for Snappy's worst case, so a raw chunk can pass the check on len and
    // still exceed a block.
    err_ = ErrCorrupt();
    return Fail(*err_);
  }
  const bool toCaller = directN != nullptr && ulen <= direct.size();
  char* dst;
  if (toCaller) {
    dst = direct.data();
  } else {
    block_.resize(ulen);
    dst = block_.data();
  }
  if (type == kTypeCompressed) {
    if (!snappy::RawUncompress(payload, plen, dst)) {
      err_ = ErrCorrupt();
      return Fail(*err_);
    }
  } else {
    std::memcpy(dst, payload, plen);
  }
  if (MaskCrc(Crc32c(std::string_view(dst, ulen))) != crc) {
    // Emptied so that bytes which failed the check cannot be handed out from block_.
    block_.clear();
    err_ = ErrChecksum();
    return Fail(*err_);
  }
  if (toCaller) *directN = ulen;
  return true;
}

Result<size_t> Reader::Read(std::span<char> buf) {
  if (err_) return Fail(*err_);
  if (buf.empty()) return size_t{0};
  while (pos_ == block_.size()) {
    size_t direct = 0;
    auto next = NextChunk(buf, &direct);
    if (!next) return Fail(next.error());
    if (!*next) return size_t{0};
    // Skipped chunks, identifiers and empty data chunks leave direct at 0 and block_ empty, so the
    // loop goes on; returning 0 for them would look like the end of the stream.
    if (direct > 0) return direct;
  }
  size_t n = std::min(buf.size(), block_.size() - pos_);
  std::memcpy(buf.data(), block_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace quillora::snappyframe
