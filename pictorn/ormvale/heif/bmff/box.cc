/*
 * Walks a sequence of length-prefixed boxes in a byte stream without loading the whole stream.
 * Reader pulls bytes through its own bufReader and hands out each Box with a body that is a
 * bounded window onto that same reader. Since the position is shared, a streamed box has to be
 * read or parsed before the next ReadBox, which skips whatever is left of it. bufReader keeps its
 * first error, so a parser can read several fields and check once at the end.
 */
#include "pictorn/ormvale/heif/bmff/box.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/base/quote.h"
#include "pictorn/ormvale/heif/bmff/boxes.h"

namespace pictorn::ormvale::heif::bmff {

using quillora::base::ErrEOF;
using quillora::base::ErrUnexpectedEOF;
using quillora::base::Fail;
using quillora::base::Quote;

Result<size_t> StringStream::Read(char* p, size_t n) {
  size_t k = std::min(n, data_.size());
  if (k > 0) std::memcpy(p, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<size_t> LimitedStream::Read(char* p, size_t n) {
  if (remain_ <= 0) return size_t{0};
  // Compared as unsigned, because a huge n would turn negative as int64_t; remain_ is known to be
  // positive here.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(remain_)) n = static_cast<size_t>(remain_);
  auto r = s_->Read(p, n);
  // Counts what was delivered, not what was asked for, so short reads keep the window exact.
  if (r) remain_ -= static_cast<int64_t>(*r);
  return r;
}

Result<std::string> ReadExactly(Stream& s, int64_t n) {
  std::string out;
  if (n <= 0) return out;
  // Grow with the data actually read, not with the declared size.
  size_t chunk = 64 << 10;
  while (static_cast<int64_t>(out.size()) < n) {
    // With full reads, 200 KiB arrives as 64, 128 and 8 KiB. The step stops doubling once it
    // reaches 4 MiB.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - static_cast<int64_t>(out.size()), chunk));
    size_t at = out.size();
    out.resize(at + want);
    auto r = s.Read(out.data() + at, want);
    if (!r) return Fail(r.error());
    // Trimmed before the end test below, so out.empty() there really means that nothing was read.
    out.resize(at + *r);
    if (*r == 0) return Fail(out.empty() ? ErrEOF() : ErrUnexpectedEOF());
    if (chunk < (4u << 20)) chunk *= 2;
  }
  return out;
}

Result<std::string> ReadAllLimited(Stream& s, int64_t limit) {
  std::string out;
  char buf[16 << 10];
  for (;;) {
    auto r = s.Read(buf, sizeof buf);
    if (!r) return Fail(r.error());
    if (*r == 0) return out;
    // Tested before appending, so the result never outgrows the limit; exactly `limit` bytes are
    // accepted.
    if (static_cast<int64_t>(out.size() + *r) > limit) {
      return Fail(fmt::format("box data exceeds limit of {} bytes", limit));
    }
    out.append(buf, *r);
  }
}

// Refills an empty buffer. False means either the end of the data or a failure, and err_ tells
// which; the end alone sets no error.
bool bufReader::fill() {
  if (err_) return false;
  if (pos_ < end_) return true;
  pos_ = end_ = 0;
  auto r = s_->Read(buf_, sizeof buf_);
  if (!r) {
    err_ = r.error();
    return false;
  }
  if (*r == 0) return false;
  end_ = *r;
  return true;
}

// Makes n (<= buffer size) bytes available; a short stream sets the error.
bool bufReader::need(size_t n) {
  if (err_) return false;
  if (end_ - pos_ >= n) return true;
  // Slides the unread bytes to the front so that a field split across two reads becomes
  // contiguous: with pos_ 4094 and end_ 4096, need(4) moves 2 bytes and reads on from index 2.
  std::memmove(buf_, buf_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  while (end_ < n) {
    auto r = s_->Read(buf_ + end_, sizeof buf_ - end_);
    if (!r) {
      err_ = r.error();
      return false;
    }
    if (*r == 0) {
      // No leftover bytes means that the data ended between fields; otherwise it ended inside one.
      err_ = end_ == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return false;
    }
    end_ += *r;
  }
  return true;
}

Result<size_t> bufReader::Read(char* p, size_t n) {
  if (err_) return Fail(*err_);
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    // Large requests skip the buffer, which is allowed just because it is empty here; otherwise
    // bytes would come out of order.
    if (n >= sizeof buf_) {
      auto r = s_->Read(p, n);
      if (!r) err_ = r.error();
      return r;
    }
    if (!fill()) {
      if (err_) return Fail(*err_);
      return size_t{0};
    }
  }
  // May give fewer than n bytes even when more will follow, so callers loop.
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(p, buf_ + pos_, k);
  pos_ += k;
  return k;
}

uint8_t bufReader::readUint8() {
  if (!need(1)) return 0;
  return static_cast<uint8_t>(buf_[pos_++]);
}

uint16_t bufReader::readUint16() {
  if (!need(2)) return 0;
  auto* b = reinterpret_cast<const uint8_t*>(buf_ + pos_);
  pos_ += 2;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t bufReader::readUint32() {
  if (!need(4)) return 0;
  auto* b = reinterpret_cast<const uint8_t*>(buf_ + pos_);
  pos_ += 4;
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint64_t bufReader::readUint64() {
  uint64_t hi = readUint32();
  uint64_t lo = readUint32();
  // Clears the value when either half failed, so no half-read number gets out.
  if (err_) return 0;
  return hi << 32 | lo;
}

uint64_t bufReader::readUintN(int bits) {
  if (err_) return 0;
  switch (bits) {
    case 0:
      // A width of zero consumes nothing and yields 0 without an error.
      return 0;
    case 8:
      return readUint8();
    case 16:
      return readUint16();
    case 32:
      return readUint32();
    case 64:
      return readUint64();
  }
  err_ = Error("invalid uintn read size");
  return 0;
}

std::string bufReader::readString() {
  std::string out;
  for (;;) {
    if (err_) return {};
    if (pos_ == end_ && !fill()) {
      // Without a terminating zero byte the read fails, and the bytes gathered so far are dropped.
      if (!err_) err_ = ErrEOF();
      return {};
    }
    const char* start = buf_ + pos_;
    const char* z = static_cast<const char*>(std::memchr(start, 0, end_ - pos_));
    if (z != nullptr) {
      out.append(start, z);
      pos_ += static_cast<size_t>(z - start) + 1;
      return out;
    }
    out.append(start, end_ - pos_);
    pos_ = end_;
  }
}

std::string bufReader::readBytes(int64_t n) {
  if (err_ || n <= 0) return {};
  // Buffered bytes first, then the stream.
  std::string out;
  size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(end_ - pos_)));
  out.append(buf_ + pos_, k);
  pos_ += k;
  if (static_cast<int64_t>(k) < n) {
    // Reading the stream directly is correct here: k < n means that the buffer has just been
    // drained.
    auto rest = ReadExactly(*s_, n - static_cast<int64_t>(k));
    if (!rest) {
      // The caller asked for n bytes, so even an end before the first of the remaining ones counts
      // as cut short.
      err_ = rest.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : rest.error();
      return {};
    }
    out += *rest;
  }
  return out;
}

void bufReader::discard(int64_t n) {
  char tmp[4096];
  while (n > 0 && !err_) {
    auto r = Read(tmp, static_cast<size_t>(std::min<int64_t>(n, sizeof tmp)));
    // Read has already recorded the error in err_.
    if (!r) return;
    if (*r == 0) {
      err_ = ErrUnexpectedEOF();
      return;
    }
    n -= static_cast<int64_t>(*r);
  }
}

bool bufReader::anyRemain() {
  if (err_) return false;
  if (pos_ < end_) return true;
  return fill();
}

Stream& Box::Body() {
  // The in-memory stream keeps its position between calls. Parse uses a stream of its own and does
  // not move it.
  if (d_->slurp) return *d_->slurpStream;
  return *d_->body;
}

Box Box::FromStream(BoxType t, int64_t size, std::unique_ptr<Stream> body) {
  Box b;
  b.d_ = std::make_shared<Data>();
  b.d_->type = t;
  b.d_->size = size;
  b.d_->body = std::move(body);
  return b;
}

Box Box::FromBytes(BoxType t, int64_t size, std::string payload) {
  Box b;
  b.d_ = std::make_shared<Data>();
  b.d_->type = t;
  b.d_->size = size;
  b.d_->slurp = std::make_shared<const std::string>(std::move(payload));
  // The stream views the string held by `slurp`, so `slurp` has to be set first and stay
  // unchanged.
  b.d_->slurpStream = std::make_unique<StringStream>(*b.d_->slurp);
  return b;
}

Result<std::shared_ptr<const ParsedBox>> Box::Parse() const {
  if (d_->parsed) return d_->parsed;
  Result<std::shared_ptr<const ParsedBox>> r;
  if (d_->slurp) {
    // A fresh stream each time, so a failed parse can run again.
    StringStream s(*d_->slurp);
    bufReader br(&s);
    r = ParsePayload(*this, br);
  } else {
    // A streamed body can be consumed just once: this temporary reader buffers ahead, so after a
    // failure a second Parse would start further on.
    bufReader br(d_->body.get());
    r = ParsePayload(*this, br);
  }
  if (r) d_->parsed = *r;
  return r;
}

Result<Box> Reader::ReadBox() {
  if (noMoreBoxes_) return Fail(ErrEOF());
  if (lastBody_ != nullptr) {
    // Skips what the previous box left unread, so that br_ stands at the next header.
    int64_t rest = lastBody_->Remaining();
    char tmp[4096];
    while (rest > 0) {
      auto r = lastBody_->Read(tmp, static_cast<size_t>(std::min<int64_t>(rest, sizeof tmp)));
      if (!r) return Fail(r.error());
      if (*r == 0) break;  // the stream ended inside the box
      rest -= static_cast<int64_t>(*r);
    }
    // lastBody_ points into the body that last_ keeps alive, so it is cleared before last_ is
    // released.
    lastBody_ = nullptr;
    last_ = Box();
  }
  char hdr[8];
  size_t got = 0;
  while (got < 8) {
    auto r = br_.Read(hdr + got, 8 - got);
    if (!r) return Fail(r.error());
    // An end before the first header byte is the normal end of the boxes; after 1 to 7 bytes the
    // header is cut off.
    if (*r == 0) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += *r;
  }
  auto u = [](const char* p) {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  };
  BoxType t;
  std::memcpy(t.c, hdr + 4, 4);
  int64_t size = u(hdr);
  int64_t payload;
  if (size == 0) {
    // Size 0 means that the box runs to the end of the data, so the window is left practically
    // unbounded and no box can follow.
    payload = INT64_MAX;
    noMoreBoxes_ = true;
  } else if (size == 1) {
    char big[8];
    size_t g = 0;
    while (g < 8) {
      auto r = br_.Read(big + g, 8 - g);
      if (!r) return Fail(r.error());
      if (*r == 0) return Fail(ErrUnexpectedEOF());
      g += *r;
    }
    uint64_t s64 = uint64_t{u(big)} << 32 | u(big + 4);
    // With the top bit set, the size would become negative as int64_t.
    if (s64 >> 63) return Fail(fmt::format("unexpectedly large box {}", Quote(t.String())));
    size = static_cast<int64_t>(s64);
    // The 64-bit form has a 16-byte header: the usual 8 bytes and the 8 of the long size.
    payload = size - 16;
  } else {
    payload = size - 8;
  }
  // The size includes the header, so a declared size of 4 would leave -4 bytes.
  if (payload < 0) {
    return Fail(fmt::format("Box header for {} has size {}, suggesting {} (negative) bytes remain",
                            Quote(t.String()), size, payload));
  }
  // The body reads through br_, so this Reader must outlive any use of the box's stream.
  auto body = std::make_unique<LimitedStream>(&br_, payload);
  lastBody_ = body.get();
  last_ = Box::FromStream(t, size, std::move(body));
  return last_;
}

Result<std::shared_ptr<const ParsedBox>> Reader::ReadAndParseBox(BoxType want) {
  auto b = ReadBox();
  if (!b) return Fail(fmt::format("error reading {} box: {}", Quote(want.String()), b.error().Text()));
  // A box of another type has had just its header consumed; the next ReadBox skips its payload.
  if (!(b->Type() == want)) {
    return Fail(fmt::format("error reading {} box: got box type {} instead", Quote(want.String()),
                            Quote(b->Type().String())));
  }
  auto p = b->Parse();
  if (!p) return Fail(fmt::format("error parsing read {} box: {}", Quote(want.String()), p.error().Text()));
  return p;
}

}  // namespace pictorn::ormvale::heif::bmff
