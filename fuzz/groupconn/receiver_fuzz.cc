// Feeds arbitrary bytes to the member connections of a receiver while a
// reader takes what it hands out: no crash, no hang, and the pool buffers
// it holds stay within its bound.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "groupconn/receiver.h"
#include "groupconn/stats.h"
#include "lib/logger/logger.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;

// Reads its bytes once, then the end of the stream; writes go nowhere.
class InputConn final : public base::Conn {
 public:
  explicit InputConn(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    if (n == 0) done_ = true;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    return d.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = done_ = true;
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  // Read to its end, or closed.
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  size_t off_ = 0;
  bool closed_ = false, done_ = false;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "receiver fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)logger::SwitchDefault(logger::Discard());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int n = 1 + data[0] % 3;
  const int window = groupconn::kMinSeqFeatureMax + data[1] % 12;
  const int must_recv = data[2] % 40;
  data += 3;
  size -= 3;
  // The rest is split evenly over the members.
  std::vector<std::shared_ptr<InputConn>> conns;
  size_t slice = size / static_cast<size_t>(n);
  for (int i = 0; i < n; i++) {
    size_t len = i == n - 1 ? size - slice * static_cast<size_t>(i) : slice;
    conns.push_back(std::make_shared<InputConn>(
        std::string(reinterpret_cast<const char*>(data) + slice * static_cast<size_t>(i), len)));
  }
  const int64_t held_before = groupconn::ReceiverBuffers().held;
  groupconn::ResetBufferPeaks();
  auto made = groupconn::NewGroupReceiver(1, n, window, must_recv, {}, conns[0], 0, {});
  if (!made) Die("receiver refused");
  auto r = *made;
  for (int i = 1; i < n; i++) {
    groupconn::GroupConnRequest req;
    req.ConnId = static_cast<uint32_t>(i);
    req.Unique = 1;
    // Refused ("conn die") when member 0's bytes have closed the stream.
    if (!r->putConnFromListener(req, conns[i])) (void)conns[i]->Close();
  }
  std::thread reader([r] {
    std::string buf(3000, '\0');
    while (true) {
      auto got = r->Read(buf);
      if (!got || *got == 0) return;
    }
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  for (auto& c : conns) {
    while (!c->Done()) {
      if (std::chrono::steady_clock::now() > until) Die("members stopped reading");
      std::this_thread::sleep_for(100us);
    }
  }
  (void)r->Close();
  reader.join();
  const int64_t limit = groupconn::ReceiverBufferLimit(n, window);
  if (groupconn::ReceiverBuffers().peak - held_before > limit) Die("more buffers held than the bound allows");
  r.reset();
  if (groupconn::ReceiverBuffers().held != held_before) Die("buffers not returned");
  return 0;
}
