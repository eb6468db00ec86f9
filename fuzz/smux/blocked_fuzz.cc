// A whole session (its three tasks) reading the input from its peer while
// its own writes never get through: pings go unanswered, paused streams and
// the control queue pile up, writers wait. Every byte of the input is read
// (or the session ends on it), and closing the session releases everything.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "smux/harness.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;

// Reads hand out the input, then wait for Close; writes wait for Close.
class BlockedConn final : public base::Conn {
 public:
  explicit BlockedConn(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(mu_);
    if (off_ == data_.size()) {
      drained_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closed_; });
    }
    if (closed_) return base::Fail(base::ErrClosed());
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return base::Fail(base::ErrClosed());
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  // True once every input byte was read or the connection was closed; waits
  // at most d of real time.
  bool WaitDrained(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return drained_ || closed_; });
  }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t off_ = 0;
  bool drained_ = false, closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ManualClock clock;
  smux::Config cfg;
  cfg.MaxStreamBuffer = 16;
  cfg.MaxReceiveBuffer = 1 << 16;
  auto conn = std::make_shared<BlockedConn>(std::string(reinterpret_cast<const char*>(data), size));
  auto sess = smux::Session::Server(conn, cfg, clock);
  if (!sess) std::abort();
  // The application accepts and writes on every stream, without reading:
  // its writers wait behind the blocked connection (or a PAUSE).
  std::vector<std::thread> writers;
  std::thread app([&] {
    while (auto st = (*sess)->AcceptStream()) {
      if (writers.size() >= 8) continue;
      writers.emplace_back([st = *st] { (void)st->Write(std::string(100, 'w')); });
    }
  });
  // A ping answer waits for room in the control queue until the keep-alive
  // time-out of the session's clock; move it on when the reading stalls.
  for (int i = 0; i < 100 && !conn->WaitDrained(2ms); ++i) {
    if (clock.Pending() > 2) clock.Advance(cfg.KeepAliveTimeout);
  }
  if (smux::SessionHarness::ControlQueued(**sess) > 65536 + smux::kControlSlots + smux::kAcceptBacklog) std::abort();
  (*sess)->Close();
  app.join();
  for (auto& w : writers) w.join();
  return 0;
}
