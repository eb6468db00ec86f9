// Feeds arbitrary member connections to a group listener: each carries
// whatever bytes the input gives (a set-up request, frames after it, or
// noise) and is served by GotNewConn on its own task, while the listener's
// clock moves on past every joining window. No crash, no hang, and the
// listener serves on: a member that comes afterwards is answered.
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

#include "groupconn/listener.h"
#include "groupconn/setup.h"
#include "sdkbase/message/groupframe.h"
#include "lib/base/clock.h"
#include "lib/logger/logger.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;

// Reads its bytes once, then the end of the stream; keeps what is written.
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
    written_.append(d);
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
  std::string Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  const std::string data_;
  size_t off_ = 0;
  bool closed_ = false;
  std::string written_;
};

class nullListener final : public groupconn::streamListener {
 public:
  base::Addr Addr() override { return {"pipe", "pipe"}; }
  base::Status Close() override { return base::Ok(); }
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "listener fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)logger::SwitchDefault(logger::Discard());
  return 0;
}

// The input: up to 8 members, each a 2-byte little-endian length and that
// many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ManualClock clock;
  auto l = groupconn::NewGroupListener(std::make_shared<nullListener>(), clock);
  std::thread drain([l] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      (void)(*c)->Close();
    }
  });
  std::atomic<size_t> done{0};
  std::vector<std::thread> members;
  size_t off = 0;
  while (off + 2 <= size && members.size() < 8) {
    size_t n = data[off] | (static_cast<size_t>(data[off + 1]) << 8);
    off += 2;
    n = std::min(n, size - off);
    auto c = std::make_shared<InputConn>(std::string(reinterpret_cast<const char*>(data) + off, n));
    off += n;
    members.emplace_back([l, c, &done] {
      l->GotNewConn(c);
      ++done;
    });
  }
  // A member waiting for its other half is answered when its window ends.
  for (int i = 0; done.load() < members.size(); i++) {
    if (i == 200000) Die("a member was never answered");
    clock.Advance(16s);
    std::this_thread::sleep_for(50us);
  }
  for (auto& t : members) t.join();

  groupconn::GroupConnRequest probe;
  probe.StreamId = 0xFFFFFFFF;
  probe.ConnId = 1;
  probe.ConnSize = 2;
  probe.Unique = 1;
  auto frame = sdkbase::message::PackGroupFrame(sdkbase::message::kGroupFrameRequest, probe);
  if (!frame) Die("probe not packed");
  auto pc = std::make_shared<InputConn>(*frame);
  l->GotNewConn(pc);
  if (pc->Written().empty()) Die("the listener stopped answering");

  l->Shutdown();
  drain.join();
  return 0;
}
