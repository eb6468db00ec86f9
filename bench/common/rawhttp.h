// A small HTTP/1.1 client for the benchmarks that compare our servers with
// an anchor server: one kept-alive connection, the request head written as
// given, a body sent from a repeated block, and the reply's body counted
// and dropped (by length or chunked). The same code talks to both sides.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/conn.h"

namespace quillora::bench::common {

class RawHttpClient {
 public:
  explicit RawHttpClient(const std::string& addr) {
    auto c = base::Dial("tcp", addr, std::chrono::seconds(10));
    if (c) conn_ = *c;
  }
  ~RawHttpClient() {
    if (conn_) (void)conn_->Close();
  }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;
  bool ok() const { return conn_ != nullptr; }

  // Sends the request, with body_size bytes of body taken from body
  // repeatedly; reads the reply, counting its body into *got. The status,
  // or -1. With keep, up to keep bytes of the reply's body are kept in
  // *kept.
  int Do(const std::string& head, std::string_view body, int64_t body_size, int64_t* got, std::string* kept = nullptr,
         size_t keep = 0) {
    if (!conn_->Write(head)) return -1;
    for (int64_t sent = 0; sent < body_size;) {
      auto n = std::min<int64_t>(body_size - sent, static_cast<int64_t>(body.size()));
      if (!conn_->Write(body.substr(0, static_cast<size_t>(n)))) return -1;
      sent += n;
    }
    std::string line = ReadLine();
    if (line.size() < 12) return -1;
    int status = std::atoi(line.c_str() + 9);
    int64_t length = -1;
    bool chunked = false;
    for (;;) {
      std::string h = ReadLine();
      if (h.empty()) break;
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (h.starts_with("content-length:")) length = std::atoll(h.c_str() + 15);
      if (h.starts_with("transfer-encoding:") && h.find("chunked") != std::string::npos) chunked = true;
    }
    *got = 0;
    if (kept) kept->clear();
    if (chunked) {
      for (;;) {
        int64_t n = std::strtoll(ReadLine().c_str(), nullptr, 16);
        if (n <= 0) {
          ReadLine();
          break;
        }
        if (!Skip(n, kept, keep)) return -1;
        *got += n;
        ReadLine();
      }
    } else if (length > 0) {
      if (!Skip(length, kept, keep)) return -1;
      *got = length;
    }
    return status;
  }

 private:
  // The buffer is made once: resizing it for each read would clear it each
  // time, a cost of the client's own beside the servers'.
  bool Fill() {
    if (pos_ < len_) return true;
    if (buf_.empty()) buf_.resize(1 << 18);
    auto n = conn_->Read(buf_);
    if (!n || *n == 0) return false;
    len_ = *n;
    pos_ = 0;
    return true;
  }
  std::string ReadLine() {
    std::string l;
    while (Fill()) {
      char c = buf_[pos_++];
      if (c == '\n') break;
      if (c != '\r') l += c;
    }
    return l;
  }
  bool Skip(int64_t n, std::string* kept, size_t keep) {
    while (n > 0) {
      if (!Fill()) return false;
      int64_t take = std::min<int64_t>(n, static_cast<int64_t>(len_ - pos_));
      if (kept && kept->size() < keep) {
        kept->append(buf_, pos_, std::min(static_cast<size_t>(take), keep - kept->size()));
      }
      pos_ += static_cast<size_t>(take);
      n -= take;
    }
    return true;
  }

  base::ConnPtr conn_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace quillora::bench::common
