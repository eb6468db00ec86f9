/*
 * Implements a byte queue in one string, with off_ marking where the unread part starts. Reads
 * advance off_ and let Compact drop the consumed front; writes append behind the unread bytes,
 * held to the room Gap reports. Memory::Write gets its limit by wrapping Appender in a
 * LimitedWriter, while ReadFrom sizes its own reads to the gap. Capacity counts unread bytes only,
 * so reading makes room at once. There is no locking here.
 */
#include "lib/nio_buffer/buffer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillora::nio_buffer {

int64_t Gap(const Buffer& b) { return b.Cap() - b.Len(); }

IOResult LimitedWriter::Write(std::string_view p) {
  // A used-up limit is reported even for an empty p, so a zero-byte write to a full buffer gives
  // the short-write error.
  if (n_ <= 0) return {0, base::ErrShortWrite()};
  IOResult r;
  std::optional<base::Error> short_err;
  if (static_cast<int64_t>(p.size()) > n_) {
    p = p.substr(0, static_cast<size_t>(n_));
    short_err = base::ErrShortWrite();
  }
  r = w_.Write(p);
  // The target's own error takes precedence over the cut, and the limit is charged only for bytes
  // the target accepted.
  if (!r.err) r.err = short_err;
  n_ -= static_cast<int64_t>(r.n);
  return r;
}

// Appends to the buffer's content without a limit.
class Memory::Appender final : public Writer {
 public:
  explicit Appender(Memory& m) : m_(m) {}
  IOResult Write(std::string_view p) override {
    m_.data_.append(p);
    return {p.size(), std::nullopt};
  }

 private:
  Memory& m_;
};

void Memory::Compact() {
  // Waiting until half the string is consumed keeps small reads from shifting the rest each time.
  // With 8 bytes held, reading 3 moves nothing; reading 1 more makes off_ 4 and erases 4.
  if (off_ > 0 && off_ >= data_.size() / 2) {
    data_.erase(0, off_);
    off_ = 0;
  }
}

IOResult Memory::Read(std::span<char> p) {
  if (Len() == 0) {
    Reset();
    if (p.empty()) return {};
    return {0, base::ErrEOF()};
  }
  size_t n = std::min(p.size(), data_.size() - off_);
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  Compact();
  return {n, std::nullopt};
}

void Memory::Reset() {
  data_.clear();
  off_ = 0;
}

IOResult Memory::Write(std::string_view p) {
  Appender a(*this);
  LimitedWriter lw(a, Gap(*this));
  return lw.Write(p);
}

IOResult Memory::ReadAt(std::span<char> p, int64_t off) {
  if (off < 0) return {0, base::Error("nio_buffer.Memory.ReadAt: negative offset")};
  if (off >= Len()) return {0, base::ErrEOF()};
  size_t avail = static_cast<size_t>(Len() - off);
  size_t n = std::min(p.size(), avail);
  std::memcpy(p.data(), data_.data() + off_ + static_cast<size_t>(off), n);
  if (n < p.size()) return {n, base::ErrEOF()};
  return {n, std::nullopt};
}

IOResult Memory::WriteAt(std::string_view p, int64_t off) {
  if (off > Len()) return {0, base::ErrShortWrite()};
  size_t start = off_ + static_cast<size_t>(off);
  // A write ending exactly at Len must stay in this branch: passing an empty rest to Write would
  // report a short write on a full buffer.
  if (off + static_cast<int64_t>(p.size()) <= Len()) {
    std::memcpy(data_.data() + start, p.data(), p.size());
    return {p.size(), std::nullopt};
  }
  size_t inside = static_cast<size_t>(Len() - off);
  std::memcpy(data_.data() + start, p.data(), inside);
  IOResult r = Write(p.substr(inside));
  r.n += inside;
  return r;
}

IOResult Memory::ReadFrom(base::Reader& r) {
  IOResult out;
  char chunk[32 * 1024];
  for (;;) {
    int64_t gap = Gap(*this);
    // Tested before reading, so no byte is taken from r that could not be stored; what is left
    // stays there for a later call.
    if (gap <= 0) return out;
    size_t want = static_cast<size_t>(std::min<int64_t>(gap, sizeof chunk));
    auto got = r.Read(std::span<char>(chunk, want));
    if (!got) {
      if (got.error().Is(base::ErrEOF())) return out;
      out.err = got.error();
      return out;
    }
    if (*got == 0) return out;
    data_.append(chunk, *got);
    out.n += *got;
  }
}

std::string Memory::MarshalBinary() const {
  std::string out = std::to_string(n_);
  out.push_back('\n');
  out.append(data_, off_, std::string::npos);
  return out;
}

base::Status Memory::UnmarshalBinary(std::string_view data) {
  std::string copy(data);
  size_t lf = copy.find('\n');
  std::string_view first = lf == std::string::npos ? std::string_view(copy) : std::string_view(copy).substr(0, lf);
  data_ = lf == std::string::npos ? std::string() : copy.substr(lf + 1);
  off_ = 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
  // Content and off_ are already replaced at this point, but n_ keeps its old value on failure.
  // Trailing characters after the number also count as malformed.
  if (first.empty() || ec != std::errc() || p != first.data() + first.size()) {
    return base::Fail("nio_buffer: malformed capacity line \"" + std::string(first) + "\"");
  }
  n_ = n;
  return base::Ok();
}

std::unique_ptr<Memory> NewMemory(int64_t capacity) { return std::make_unique<Memory>(capacity); }

}  // namespace quillora::nio_buffer
