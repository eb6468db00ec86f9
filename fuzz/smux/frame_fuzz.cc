// Drives the frame handling of one session directly, without its tasks:
// the input is a list of frames from the peer mixed with what the
// application does (accept, read, write, close, close either side), so that
// thousands of inputs run per second. The control queue never holds more
// than one flow frame per stream plus the ping and refusal slots, and once
// every stream is closed the whole receive budget is back.
//
// Also feeds the raw bytes to the frame readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/conn/mem_conn.h"
#include "lib/base/clock.h"
#include "smux/frame.h"
#include "smux/harness.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace {

using namespace quillora;

struct Input {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t k) {
    if (n < k) return false;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
};

void Readers(std::string_view in) {
  fuzz::MemConn c(std::string{in});
  std::string payload(smux::kMaxPayload, '\0');
  smux::Header h;
  while (smux::ReadFrame(c, &h, payload).has_value()) {
  }
  fuzz::MemConn c2(std::string{in});
  smux::FrameInput fi(c2, 64);
  std::string block(smux::kMaxPayload + smux::kHeaderSize, '\0');
  while (fi.ReadHeader(&h).has_value()) {
    if (h.sid % 2 == 0 ? !fi.Skip(h.length) : !fi.ReadPayload(block.data(), h.length, smux::kHeaderSize)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Readers(std::string_view(reinterpret_cast<const char*>(data), size));

  base::ManualClock clock;
  smux::Config cfg;
  cfg.MaxStreamBuffer = 64;
  cfg.MaxReceiveBuffer = 4096;
  cfg.MaxFrameSize = 100;
  auto made = smux::SessionHarness::NewIdle(std::make_shared<fuzz::MemConn>(""), cfg, false, clock);
  if (!made) std::abort();
  auto& sess = **made;
  std::map<uint32_t, smux::StreamPtr> streams;  // accepted by the application
  Input in{data, size};
  uint8_t op;
  static const std::string payload(300, 'p');
  while (in.Take(&op, 1)) {
    uint8_t arg = 0;
    in.Take(&arg, 1);
    uint32_t sid = arg % 16;
    switch (op % 12) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {  // a frame from the peer: command, stream, payload length
        uint8_t len = 0;
        in.Take(&len, 1);
        smux::Header h{smux::kVersion, static_cast<uint8_t>(op % 8), static_cast<uint16_t>(len), sid};
        smux::SessionHarness::Handle(sess, h, std::string_view(payload).substr(0, h.cmd == smux::cmdPSH ? len : 0));
        break;
      }
      case 5: {  // the application accepts
        sess.SetDeadline(clock.Now());
        if (auto s = sess.AcceptStream()) streams[(*s)->ID()] = *s;
        break;
      }
      case 6:
      case 7: {  // reads up to arg bytes
        auto it = streams.find(sid);
        if (it == streams.end()) break;
        it->second->SetReadDeadline(clock.Now());
        char buf[256];
        (void)it->second->Read(std::span<char>(buf, arg));
        break;
      }
      case 8: {  // writes, unless paused (which would wait for its deadline)
        auto it = streams.find(sid);
        if (it == streams.end() || it->second->PausedByPeer()) break;
        it->second->SetWriteDeadline(clock.Now() + std::chrono::hours(1));
        (void)it->second->Write(std::string_view(payload).substr(0, arg));
        break;
      }
      case 9:
        if (auto it = streams.find(sid); it != streams.end()) it->second->CloseRead();
        break;
      case 10:
        if (auto it = streams.find(sid); it != streams.end()) it->second->CloseWrite();
        break;
      case 11:
        if (auto it = streams.find(sid); it != streams.end()) it->second->Close();
        break;
    }
    smux::SessionHarness::Flush(sess);
    if (smux::SessionHarness::ControlQueued(sess) > 16 + smux::kControlSlots + smux::kAcceptBacklog) std::abort();
  }
  // Closing every stream gives the whole budget back.
  for (auto& [id, s] : streams) s->Close();
  sess.SetDeadline(clock.Now());
  while (auto s = sess.AcceptStream()) (*s)->Close();
  if (smux::SessionHarness::Budget(sess) != cfg.MaxReceiveBuffer) std::abort();
  sess.Close();
  return 0;
}
