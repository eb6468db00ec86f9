/*
 * Passes a connection's bytes through one cipher stream per direction, and has a second wrapper
 * that turns from c1_ to the raw connection after total_ bytes. In the first, a 32-byte prefix
 * precedes the data on the wire unless the constructor was given one; two flags tell whether the
 * first write and the first read still have to deal with it. In the second, each direction counts
 * its bytes under its own mutex, which is released during I/O. The copy helpers at the end use a
 * target's bulk path where it offers one.
 */
#include "conn/salsa20_conn.h"

#include <algorithm>
#include <cstring>

#include "conn/bufpool.h"
#include "conn/header.h"
#include "conn/rand.h"

namespace quillora::conn {

using base::Fail;
using base::Result;
using base::Status;

const base::Error& ErrNotSuported() {
  static const base::Error e("not suported");
  return e;
}

Salsa20Conn::Salsa20Conn(base::ConnPtr conn, std::string_view key, std::string_view nonce, std::string_view seed,
                         std::optional<std::array<char, 32>> ran_bytes)
    : ConnWrapper(std::move(conn)), enc_(key, nonce, seed, true), dec_(key, nonce, seed, false) {
  if (ran_bytes) {
    // Both streams consume the header's prefix as if it had crossed the
    // wire; the peer does the same with the same prefix and key.
    char buf[64];
    enc_.XORKeyStream(buf, ran_bytes->data(), 32);
    // dec_ gets the enciphered prefix, as it would from a wire; only the advance of both streams
    // matters, and buf is dropped.
    dec_.XORKeyStream(buf + 32, buf, 32);
  } else {
    fw_ = true;
    fr_ = true;
  }
}

base::ConnPtr NewSalsa20Conn(base::ConnPtr conn, std::string_view key, std::string_view nonce,
                             std::string_view seed, std::optional<std::array<char, 32>> ran_bytes) {
  return std::make_shared<Salsa20Conn>(std::move(conn), key, nonce, seed, ran_bytes);
}

namespace {
// A multiplexer batch of frames fits; a larger write gets a buffer of its
// own that is not kept.
constexpr size_t kScratchKeep = 256 * 1024;
}  // namespace

// The old contents are not carried over when the buffer grows, and the pointer holds only until
// the next growth or release.
char* Salsa20Conn::Scratch(size_t n) {
  if (n > wscratch_cap_) {
    size_t cap = std::max(n, kScratchSize);
    wscratch_.reset(new char[cap]);
    wscratch_cap_ = cap;
  }
  return wscratch_.get();
}

Result<size_t> Salsa20Conn::Write(std::string_view data) {
  if (data.empty()) return 0;
  return WriteBuffers(std::span<const std::string_view>(&data, 1));
}

Result<size_t> Salsa20Conn::WriteBuffers(std::span<const std::string_view> bufs) {
  size_t total = 0;
  for (auto b : bufs) total += b.size();
  if (total == 0) return 0;
  // Checked again under the lock, because another writer may have sent the prefix while this one
  // waited; a second prefix would be read as data.
  if (fw_.load(std::memory_order_acquire)) {
    std::lock_guard lk(fw_mu_);
    if (fw_.load(std::memory_order_relaxed)) {
      if (bufs.size() == 1) return FirstWrite(bufs[0]);
      std::string joined;
      joined.reserve(total);
      for (auto b : bufs) joined.append(b);
      return FirstWrite(joined);
    }
  }
  char* out = Scratch(total);
  size_t off = 0;
  for (auto b : bufs) {
    enc_.XORKeyStream(out + off, b.data(), b.size());
    off += b.size();
  }
  auto n = conn_->Write(std::string_view(out, total));
  // An oversized buffer goes after one use, even if the write failed. The capacity must drop to 0
  // with it, or the next Scratch would return null.
  if (wscratch_cap_ > kScratchKeep) {
    wscratch_.reset();
    wscratch_cap_ = 0;
  }
  if (!n) return n;
  return total;
}

// The prefix joins the first data in one Write. Called under fw_mu_.
Result<size_t> Salsa20Conn::FirstWrite(std::string_view data) {
  std::string buf(32 + data.size(), '\0');
  if (auto s = RandBytes(std::span<char>(buf.data(), 32)); !s) return Fail(base::Wrap("random prefix", s.error()));
  enc_.XORKeyStream(buf.data(), buf.data(), 32);
  enc_.XORKeyStream(buf.data() + 32, data.data(), data.size());
  // Cleared even if the write below fails: enc_ has moved on, so later writes continue the stream
  // without a new prefix. A failed RandBytes returns earlier, with the flag still set and enc_
  // untouched.
  fw_.store(false, std::memory_order_release);
  auto n = conn_->Write(buf);
  if (!n) return n;
  return data.size();
}

Result<size_t> Salsa20Conn::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (fr_.load(std::memory_order_acquire)) {
    std::lock_guard lk(fr_mu_);
    if (fr_.load(std::memory_order_relaxed)) return FirstRead(buf);
  }
  // Deciphered in place, so the caller's whole buffer is offered: a bulk
  // reader gets as much as the socket holds in one call.
  auto n = conn_->Read(buf);
  if (!n) return n;
  dec_.XORKeyStream(buf.data(), buf.data(), *n);
  return n;
}

// Reads until the peer's 32-byte prefix and at least one data byte are in.
// Called under fr_mu_.
Result<size_t> Salsa20Conn::FirstRead(std::span<char> buf) {
  // Room for the prefix and no more data than buf can take: a 10-byte buf gives 42, so the copy
  // below moves at most 10 bytes.
  size_t cap = std::min(buf.size(), kScratchSize) + 32;
  PoolBuf tmp = GetBuf(cap);
  size_t got = 0;
  // 33 is the prefix and one data byte, so success never returns 0, which stands for the end. An
  // end before any byte is a clean 0; after 1 to 32 bytes it is an error.
  while (got < 33) {
    auto n = conn_->Read(std::span<char>(tmp.data() + got, cap - got));
    if (!n) return n;
    if (*n == 0) {
      if (got == 0) return 0;
      return Fail(base::ErrUnexpectedEOF());
    }
    got += *n;
  }
  dec_.XORKeyStream(tmp.data(), tmp.data(), got);
  std::memcpy(buf.data(), tmp.data() + 32, got - 32);
  fr_.store(false, std::memory_order_release);
  return got - 32;
}

Status Salsa20Conn::CloseWrite() {
  auto s = conn_->CloseWrite();
  if (!s && s.error().Is(base::ErrNotSupported())) return Fail(ErrNotSuported());
  return s;
}

// ---- PlainConn ----

Result<size_t> PlainConn::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lk(rmu_);
  if (rswap_ == total_) {
    lk.unlock();
    return raw_->Read(buf);
  }
  if (rswap_ + buf.size() < total_) {
    rswap_ += buf.size();  // reserve, then give back what did not come
    lk.unlock();
    auto n = c1_->Read(buf);
    lk.lock();
    rswap_ -= buf.size() - (n ? *n : 0);
    return n;
  }
  // The buffer can reach the boundary: with total_ 100 and rswap_ 90, a 20-byte buffer is cut to
  // 10, and the next Read goes to raw_.
  uint64_t rest = total_ - rswap_;
  lk.unlock();
  // Never across the boundary: raw bytes are read only once `total` came through c1.
  auto n = c1_->Read(buf.first(rest));
  if (n) {
    lk.lock();
    rswap_ += *n;
  }
  return n;
}

Result<size_t> PlainConn::Write(std::string_view data) {
  if (data.empty()) return 0;
  std::unique_lock lk(wmu_);
  if (wswap_ == total_) {
    lk.unlock();
    return raw_->Write(data);
  }
  if (wswap_ + data.size() < total_) {
    wswap_ += data.size();
    lk.unlock();
    auto n = c1_->Write(data);
    lk.lock();
    wswap_ -= data.size() - (n ? *n : 0);
    return n;
  }
  // With total_ 100 and wswap_ 90, 25 bytes split into 10 through c1_ and 15 through raw_.
  uint64_t first = total_ - wswap_;
  lk.unlock();
  auto n = c1_->Write(data.substr(0, first));
  if (!n) return n;
  lk.lock();
  wswap_ += *n;
  lk.unlock();
  // After a short write the tail must not go out raw, since that would leave a gap in the stream;
  // the caller gets the count.
  if (*n < first || data.size() == first) return n;
  auto m = raw_->Write(data.substr(first));
  if (!m) return m;
  return *n + *m;
}

// Offers the bulk path only if raw_ has one; otherwise Copy falls back to plain reads and writes.
ReaderFrom* PlainConn::HasReadFrom() { return BulkWriterOf(*raw_) ? this : nullptr; }

Result<uint64_t> PlainConn::ReadFrom(base::Reader& r) {
  uint64_t allowance;
  {
    std::lock_guard lk(wmu_);
    allowance = total_ - wswap_;
    wswap_ = total_;
  }
  auto copied = CopyN(*c1_, r, allowance);
  uint64_t c = copied ? *copied : 0;
  // A reader that ends early returns its unused share: with total_ 100 and wswap_ 40, 25 bytes of
  // an allowance of 60 leave wswap_ at 65.
  if (c < allowance) {
    std::lock_guard lk(wmu_);
    wswap_ -= allowance - c;
  }
  if (!copied) return copied;
  if (c < allowance) return c;  // the reader ended inside the enciphered part
  Result<uint64_t> rest = 0;
  if (ReaderFrom* bulk = BulkWriterOf(*raw_)) {
    rest = bulk->ReadFrom(r);
  } else {
    rest = Copy(*raw_, r);
  }
  if (!rest) return rest;
  return allowance + *rest;
}

ReaderFrom* BulkWriterOf(base::Conn& c) {
  // A null from HasReadFrom is final; the cast below would wrongly find ReaderFrom on a PlainConn
  // whose raw_ has no bulk path.
  if (auto* h = dynamic_cast<HasReaderFrom*>(&c)) return h->HasReadFrom();
  return dynamic_cast<ReaderFrom*>(&c);
}

Result<uint64_t> Copy(base::Writer& dst, base::Reader& src) {
  if (auto* c = dynamic_cast<base::Conn*>(&dst)) {
    if (ReaderFrom* bulk = BulkWriterOf(*c)) return bulk->ReadFrom(src);
  }
  return CopyN(dst, src, UINT64_MAX);
}

Result<uint64_t> CopyN(base::Writer& dst, base::Reader& src, uint64_t n) {
  constexpr size_t kChunk = 32 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t done = 0;
  while (done < n) {
    // Never reads past n, so what follows stays in src for the caller: for 40000 the first read
    // asks for 32768, and after a full one the next asks for 7232.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, n - done));
    auto r = src.Read(std::span<char>(buf.get(), want));
    if (!r) return Fail(r.error());
    // The end of src is no error; callers see it as a result below n.
    if (*r == 0) break;
    auto w = dst.Write(std::string_view(buf.get(), *r));
    if (!w) return Fail(w.error());
    done += *r;
  }
  return done;
}

}  // namespace quillora::conn
