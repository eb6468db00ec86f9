/*
 * Two separate helpers for passing traffic on: a connection wrapper that limits how long each read
 * or write may wait, and a copy of upstream response headers that leaves out those in kHopByHop.
 */
#include "utils/idleconn.h"

#include <array>
#include <string_view>

namespace quillora::utils {
namespace {

class idleConn final : public base::ConnWrapper {
 public:
  idleConn(int w, int r, base::ConnPtr c) : ConnWrapper(std::move(c)), r_(r), w_(w) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The deadline is set afresh before each read, so it limits one wait and not the connection's
    // lifetime. Zero or less sets none.
    if (r_ > 0) (void)conn_->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(r_));
    return conn_->Read(buf);
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (w_ > 0) (void)conn_->SetWriteDeadline(base::RealClock().Now() + std::chrono::seconds(w_));
    return conn_->Write(data);
  }

 private:
  int r_, w_;
};

// Entries must be spelled in canonical form, since they are compared exactly with
// CanonicalHeaderKey's result.
constexpr std::array<std::string_view, 10> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",    "Content-Length",
};

}  // namespace

base::ConnPtr NewIdleConn(int write_idle, int read_idle, base::ConnPtr conn) {
  return std::make_shared<idleConn>(write_idle, read_idle, std::move(conn));
}

void CopyResponseHeader(base::ResponseWriter& w, const base::Headers& upstream) {
  for (const auto& [name, values] : upstream) {
    std::string canon = base::CanonicalHeaderKey(name);
    bool hop = false;
    for (auto h : kHopByHop) hop = hop || canon == h;
    if (hop) continue;
    // Add keeps repeated values, such as several Set-Cookie lines, and headers already in w.
    for (const auto& v : values) w.Header().Add(canon, v);
  }
}

}  // namespace quillora::utils
