// A connection that reads the fuzzer's bytes and swallows writes.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/base/conn.h"

namespace quillora::fuzz {

class MemConn final : public base::Conn {
 public:
  explicit MemConn(std::string data) : data_(std::move(data)) {}
  // With 250 bytes left and a large buffer, successive calls give 97, 97, 56 and then 0. Exhausted
  // input is thus a successful read of 0 bytes, not an error.
  base::Result<size_t> Read(std::span<char> buf) override {
    // Short reads exercise the callers' loops.
    size_t n = std::min({buf.size(), data_.size() - off_, size_t(97)});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  // Deadlines can be ignored because Read and Write never block.
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::string data_;
  // Never passes data_.size(), so the unsigned subtraction in Read cannot wrap.
  size_t off_ = 0;
};

}  // namespace quillora::fuzz
