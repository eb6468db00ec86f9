// Feeds arbitrary acknowledgement sequences to a sender's process-task
// state, read as its member readers read them, mixed with frames queued,
// writers asking for frames, members going up and down, time passing and
// the fast-resend timer: nothing may crash or stop, and the ring and the
// window stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "groupconn/frame.h"
#include "groupconn/manager.h"
#include "groupconn/rand.h"
#include "groupconn/senderstate.h"
#include "lib/logger/logger.h"
#include "sdkbase/message/groupframe.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return off_ >= n_; }
  uint8_t Byte() { return off_ < n_ ? d_[off_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  std::string_view Take(size_t k) {
    k = std::min(k, n_ - off_);
    std::string_view v(reinterpret_cast<const char*>(d_) + off_, k);
    off_ += k;
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
};

class Hooks final : public groupconn::senderHooks {
 public:
  bool notify(int) override { return pending_ = !pending_; }
  void notifyPending(int, base::TimePoint) override {}
  void armFastResend(base::Duration) override {}

 private:
  bool pending_ = false;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ack fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)logger::SwitchDefault(logger::Discard());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int n = 1 + in.Byte() % groupconn::kMaxConnectionSize;
  const int64_t bucket = static_cast<int64_t>(in.U16()) << 8;
  auto ran = groupconn::NewRand(in.Byte());
  Hooks hooks;
  groupconn::senderState s(n, bucket, in.Byte(), 1500ms, *ran, hooks);
  base::TimePoint now(std::chrono::seconds(1700000000));
  std::vector<groupconn::frameBatch> held;  // copies writers still hold
  while (!in.Empty()) {
    switch (in.Byte() % 8) {
      case 0: {  // a write: frames while the window has room
        int count = 1 + in.Byte() % 8;
        uint32_t len = 1 + in.U16() % groupconn::kMaxFramePayload;
        for (int i = 0; i < count && s.fits(len); i++) {
          auto b = groupconn::PooledBuffer::Take(groupconn::PoolSide::kSender);
          std::memset(b.data(), 'q', len);
          s.queuePayload(std::move(b), len, now);
        }
        break;
      }
      case 1:
      case 2: {  // a control message as the member reader gets it
        uint16_t len = in.U16();
        uint16_t type = in.U16();
        std::string_view body = in.Take(len);
        if (type != sdkbase::message::kGroupFrameAck) break;
        groupconn::GroupConnAckMessage m;
        if (!m.Unmarshal(body)) break;  // the reader would end there
        (void)s.processAck(m, now);
        break;
      }
      case 3: {  // a member writer asks
        uint32_t echo = 0;
        auto batch = s.readFrames(in.Byte() % n, now, &echo);
        if (echo != s.lastReceiverSentSeq()) Die("ack echo");
        if (in.Byte() & 1) held.push_back(std::move(batch));
        break;
      }
      case 4: {
        int m = in.Byte() % n;
        bool up = in.Byte() & 1;
        if (m != 0) s.connectionState(m, up, now);
        break;
      }
      case 5: now += std::chrono::milliseconds(in.U16()) * 10; break;
      case 6: s.fastResendTimer(now); break;
      case 7: held.clear(); break;
    }
    if (static_cast<int64_t>(s.frameSize()) != s.seq() - 1 - s.lastRecvSeq()) Die("ring size");
    if (s.writeBucket() < 0) Die("negative window");
  }
  held.clear();
  (void)s.releaseFrames();
  return 0;
}
