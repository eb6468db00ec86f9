// Enciphered connections: salsa20Conn enciphers both directions with one
// Salsa20Stream each; PlainConn enciphers only the first `total` bytes of
// each direction and then passes bytes through raw.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/conn.h"
#include "lib/salsa20stream/salsa20stream.h"

namespace quillora::conn {

// A writer that can take a bulk copy from a reader.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual base::Result<uint64_t> ReadFrom(base::Reader& r) = 0;
};

// A connection that may offer a ReaderFrom (nullptr when it does not).
class HasReaderFrom {
 public:
  virtual ~HasReaderFrom() = default;
  virtual ReaderFrom* HasReadFrom() = 0;
};

// "not suported": CloseWrite on a connection without half-close.
const base::Error& ErrNotSuported();

// key 32, nonce 8, seed 16: the pieces of a 56-byte key. ran_bytes: the
// random prefix of a header exchange on the same connection (both streams
// then start past it and nothing more is sent), or nullopt (the first write
// sends a fresh prefix and the first read consumes the peer's).
base::ConnPtr NewSalsa20Conn(base::ConnPtr conn, std::string_view key, std::string_view nonce,
                             std::string_view seed, std::optional<std::array<char, 32>> ran_bytes = std::nullopt);

class Salsa20Conn final : public base::ConnWrapper {
 public:
  Salsa20Conn(base::ConnPtr conn, std::string_view key, std::string_view nonce, std::string_view seed,
              std::optional<std::array<char, 32>> ran_bytes);

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Enciphers the pieces one after the other into one buffer and writes
  // that: one pass over the bytes and one write of the connection.
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override;
  base::Status CloseWrite() override;

 private:
  base::Result<size_t> FirstRead(std::span<char> buf);
  base::Result<size_t> FirstWrite(std::string_view data);
  // The write scratch, grown to n bytes without clearing them.
  char* Scratch(size_t n);

  salsa20stream::Salsa20Stream enc_, dec_;
  std::atomic<bool> fw_{false}, fr_{false};  // a prefix is still to send / to consume
  std::mutex fw_mu_, fr_mu_;                 // the once-guards of the first write and read
  // Used by the one writing task; kept up to kScratchKeep bytes between writes.
  std::unique_ptr<char[]> wscratch_;
  size_t wscratch_cap_ = 0;
};

// Enciphers the first `total` bytes of each direction through c1 (a
// salsa20Conn over raw), then reads and writes raw directly.
class PlainConn final : public base::Conn, public HasReaderFrom, public ReaderFrom {
 public:
  PlainConn(base::ConnPtr raw, base::ConnPtr c1, uint64_t total)
      : raw_(std::move(raw)), c1_(std::move(c1)), total_(total) {}

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Status Close() override { return raw_->Close(); }
  base::Status CloseWrite() override { return raw_->CloseWrite(); }
  base::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return raw_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return raw_->SetDeadline(t); }

  // This connection as a ReaderFrom when the raw connection offers bulk
  // copies (itself or through its own HasReadFrom); else nullptr.
  ReaderFrom* HasReadFrom() override;
  base::Result<uint64_t> ReadFrom(base::Reader& r) override;

 private:
  base::ConnPtr raw_, c1_;
  const uint64_t total_;
  std::mutex rmu_, wmu_;
  uint64_t rswap_ = 0;  // guarded by rmu_
  uint64_t wswap_ = 0;  // guarded by wmu_
};

// The ReaderFrom a connection offers for bulk copies, if any.
ReaderFrom* BulkWriterOf(base::Conn& c);

// Copies from src to dst until end of stream, handing the work to dst's
// bulk copy when it has one. Returns the bytes copied.
base::Result<uint64_t> Copy(base::Writer& dst, base::Reader& src);
// Copies exactly n bytes (fewer only at end of stream, then the count).
base::Result<uint64_t> CopyN(base::Writer& dst, base::Reader& src, uint64_t n);

}  // namespace quillora::conn
