// Test doubles shared by the package's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "conn/pack.h"
#include "lib/base/conn.h"

namespace quillora::conn::testing {

// A record whose encoding is its bytes as they are.
class RawBody final : public MessageBody {
 public:
  RawBody() = default;
  explicit RawBody(std::string b) : bytes(std::move(b)) {}
  base::Result<std::string> Marshal() const override { return bytes; }
  // `buf` must have room for Size() bytes, as nothing here checks it. `fail` affects this method
  // alone: Size and Marshal still succeed, so a test can make encoding fail after the size has
  // been taken.
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const override {
    if (fail) return base::Fail("encode failed");
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return bytes.size();
  }
  size_t Size() const override { return bytes.size(); }
  base::Status Unmarshal(std::string_view data) override {
    // Appends instead of replacing: decoding "ab" and then "cd" into one record leaves "abcd". Use
    // a fresh record for each message unless that is wanted.
    bytes.append(data);
    return base::Ok();
  }
  std::string bytes;
  bool fail = false;
};

// Passes everything to the wrapped connection and records writes and
// deadlines.
class RecordingConn final : public base::Conn {
 public:
  explicit RecordingConn(base::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  base::Result<size_t> Write(std::string_view d) override {
    {
      // Recorded before the write is forwarded, so a write that fails is listed too. The lock ends
      // before the forwarding, and a blocked write does not keep others from the list.
      std::lock_guard lk(mu);
      writes.emplace_back(d);
    }
    return c_->Write(d);
  }
  base::Status Close() override { return c_->Close(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override {
    {
      std::lock_guard lk(mu);
      read_deadlines.push_back(t);
    }
    return c_->SetReadDeadline(t);
  }
  // Write deadlines are passed on without being recorded.
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }

  std::mutex mu;
  std::vector<std::string> writes;             // guarded by mu
  std::vector<base::TimePoint> read_deadlines;  // guarded by mu
 private:
  base::ConnPtr c_;
};

// Returns exactly n bytes or, on failure, an "error: ..." text, so a comparison in a test prints
// the reason.
inline std::string ReadN(base::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = base::ReadFull(c, s);
  if (!r) return "error: " + r.error().Text();
  return s;
}

}  // namespace quillora::conn::testing
