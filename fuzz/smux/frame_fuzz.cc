// Feeds arbitrary bytes to the frame reader and to a whole session that
// reads them from its peer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "smux/frame.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace {

using namespace quillora;

// Reads the input once, then the end of the stream; writes go nowhere.
class InputConn final : public base::Conn {
 public:
  explicit InputConn(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    return d.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::mutex mu_;
  std::string data_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  {
    InputConn c(in);
    std::string payload(smux::kMaxPayload, '\0');
    smux::Header h;
    while (smux::ReadFrame(c, &h, payload).has_value()) {
    }
    InputConn c2(in);
    smux::FrameReader reader(c2, 1024);
    std::string_view p;
    while (reader.Next(&h, &p).has_value()) {
      if (p.size() != h.length) std::abort();
    }
  }
  {
    base::ManualClock clock;
    smux::Config cfg;
    cfg.MaxStreamBuffer = 4096;
    cfg.MaxReceiveBuffer = 1 << 20;
    auto sess = smux::Session::Server(std::make_shared<InputConn>(in), cfg, clock);
    if (!sess) return 0;
    // Read what the streams received until the input runs out.
    while (true) {
      (*sess)->SetDeadline(clock.Now());
      auto st = (*sess)->AcceptStream();
      if (!st) break;
      char buf[512];
      (*st)->SetReadDeadline(clock.Now());
      while (true) {
        auto n = (*st)->Read(buf);
        if (!n || *n == 0) break;
      }
    }
    (*sess)->GetDieCh().Wait();
    (*sess)->Close();
  }
  return 0;
}
