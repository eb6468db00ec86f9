/*
 * Converts frame headers to and from their 8 bytes and reads frames off a connection in three
 * ways. ReadFrame reads unbuffered, FrameReader buffers whole frames and hands out views into its
 * buffer, and FrameInput buffers headers but reads payloads into the caller's memory. Both classes
 * keep unread bytes in a window [start_, end_) that FillWindow tops up. After
 * FrameInput::ReadHeader, exactly h->length bytes must go through ReadPayload or Skip, or the next
 * header is read from the wrong place.
 */
#include "smux/frame.h"

#include <algorithm>
#include <cstring>

namespace quillora::smux {

void EncodeHeader(const Header& h, char out[kHeaderSize]) {
  out[0] = static_cast<char>(h.ver);
  out[1] = static_cast<char>(h.cmd);
  out[2] = static_cast<char>(h.length & 0xff);
  out[3] = static_cast<char>(h.length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((h.sid >> (8 * i)) & 0xff);
}

Header DecodeHeader(const char in[kHeaderSize]) {
  // Going through uint8_t prevents sign extension: where char is signed, a byte 0xff would
  // otherwise widen to 0xffffffff and swamp the other bytes in the OR.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[i])); };
  Header h;
  h.ver = static_cast<uint8_t>(b(0));
  h.cmd = static_cast<uint8_t>(b(1));
  h.length = static_cast<uint16_t>(b(2) | (b(3) << 8));
  h.sid = b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24);
  return h;
}

const base::Error& ErrInvalidProtocol() {
  static const base::Error e("invalid protocol version");
  return e;
}

const base::Error& ErrGoAway() {
  static const base::Error e("stream id overflows, should start a new connection");
  return e;
}

base::Status ReadFrame(base::Conn& c, Header* h, std::span<char> payload) {
  char hdr[kHeaderSize];
  if (auto s = base::ReadFull(c, hdr); !s) return base::Fail(base::Wrap("readFrame", s.error()));
  *h = DecodeHeader(hdr);
  if (h->ver != kVersion) return base::Fail(ErrInvalidProtocol());
  if (h->length > 0) {
    if (payload.size() < h->length) return base::Fail(base::ErrShortBuffer());
    if (auto s = base::ReadFull(c, payload.first(h->length)); !s) {
      return base::Fail(base::Wrap("readFrame", s.error()));
    }
  }
  return base::Ok();
}

// The minimum of 65543 bytes lets the largest frame fit once the window is moved to the front.
FrameReader::FrameReader(base::Conn& c, size_t buffer)
    : c_(c), buf_(std::max(buffer, kHeaderSize + kMaxPayload)) {}

namespace {

// Reads into buf until its window [start, end) holds n bytes, moving the
// window to the front when the room behind it is short.
base::Status FillWindow(base::Conn& c, std::vector<char>& buf, size_t& start, size_t& end, size_t n) {
  if (end - start >= n) return base::Ok();
  // Moving the window overwrites bytes that an earlier payload view may refer to, which is why
  // such a view ends with the next call.
  if (buf.size() - start < n) {
    std::memmove(buf.data(), buf.data() + start, end - start);
    end -= start;
    start = 0;
  }
  while (end - start < n) {
    auto r = c.Read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!r) return base::Fail(base::Wrap("readFrame", r.error()));
    if (*r == 0) {
      // An end with nothing buffered falls between frames and is a plain EOF; leftover bytes mean
      // a frame was cut off.
      return base::Fail(base::Wrap("readFrame", end == start ? base::ErrEOF() : base::ErrUnexpectedEOF()));
    }
    end += *r;
  }
  return base::Ok();
}

}  // namespace

base::Status FrameReader::Fill(size_t n) { return FillWindow(c_, buf_, start_, end_, n); }

base::Status FrameReader::Next(Header* h, std::string_view* payload) {
  if (auto s = Fill(kHeaderSize); !s) return s;
  *h = DecodeHeader(buf_.data() + start_);
  if (h->ver != kVersion) return base::Fail(ErrInvalidProtocol());
  // start_ still points at the header here, so this call may move the whole frame, and the view is
  // taken only afterwards.
  if (auto s = Fill(kHeaderSize + h->length); !s) {
    if (s.error().Is(base::ErrEOF())) return base::Fail(base::Wrap("readFrame", base::ErrUnexpectedEOF()));
    return s;
  }
  *payload = std::string_view(buf_.data() + start_ + kHeaderSize, h->length);
  start_ += kHeaderSize + h->length;
  return base::Ok();
}

FrameInput::FrameInput(base::Conn& c, size_t buffer) : c_(c), buf_(std::max(buffer, 2 * kHeaderSize)) {}

base::Status FrameInput::Fill(size_t n) { return FillWindow(c_, buf_, start_, end_, n); }

base::Status FrameInput::ReadHeader(Header* h) {
  if (auto s = Fill(kHeaderSize); !s) return s;
  *h = DecodeHeader(buf_.data() + start_);
  if (h->ver != kVersion) return base::Fail(ErrInvalidProtocol());
  start_ += kHeaderSize;
  return base::Ok();
}

// Takes buffered bytes first, then reads directly. With n = 100, 30 bytes buffered and spare = 50,
// a read may bring up to 120; if 90 arrive, the 20 surplus bytes become the new window.
base::Status FrameInput::ReadPayload(char* dst, size_t n, size_t spare) {
  size_t got = std::min(n, end_ - start_);
  std::memcpy(dst, buf_.data() + start_, got);
  start_ += got;
  if (got == n) return base::Ok();
  start_ = end_ = 0;
  // Past the payload, at most what the buffer holds.
  spare = std::min(spare, buf_.size());
  while (got < n) {
    auto r = c_.Read(std::span<char>(dst + got, n - got + spare));
    if (!r) return base::Fail(base::Wrap("readFrame", r.error()));
    if (*r == 0) return base::Fail(base::Wrap("readFrame", base::ErrUnexpectedEOF()));
    got += *r;
  }
  // What came of the next frame goes back into the buffer, now empty.
  std::memcpy(buf_.data(), dst + n, got - n);
  end_ = got - n;
  return base::Ok();
}

base::Status FrameInput::Skip(size_t n) {
  while (n > 0) {
    if (end_ == start_) {
      // The header is already consumed, so even an end with an empty window cuts a frame short.
      if (auto s = Fill(1); !s) {
        if (s.error().Is(base::ErrEOF())) return base::Fail(base::Wrap("readFrame", base::ErrUnexpectedEOF()));
        return s;
      }
    }
    size_t k = std::min(n, end_ - start_);
    start_ += k;
    n -= k;
  }
  return base::Ok();
}

}  // namespace quillora::smux
