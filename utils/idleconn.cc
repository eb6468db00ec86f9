#include "utils/idleconn.h"

#include <array>
#include <string_view>

namespace quillora::utils {
namespace {

class idleConn final : public base::Conn {
 public:
  idleConn(int w, int r, base::ConnPtr c) : c_(std::move(c)), r_(r), w_(w) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (r_ > 0) (void)c_->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(r_));
    return c_->Read(buf);
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (w_ > 0) (void)c_->SetWriteDeadline(base::RealClock().Now() + std::chrono::seconds(w_));
    return c_->Write(data);
  }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetDeadline(base::TimePoint t) override { return c_->SetDeadline(t); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  base::ConnPtr c_;
  int r_, w_;
};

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
    for (const auto& v : values) w.Header().Add(canon, v);
  }
}

}  // namespace quillora::utils
