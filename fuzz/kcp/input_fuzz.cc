// Feeds arbitrary datagrams to the KCP engine: each input is a sequence of
// records (2-byte length, 1 flags byte, datagram); between records the clock
// moves and the engine flushes, receives and sends, so that every state the
// datagrams reach is exercised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kcp/kcp.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ManualClock clock(kcp::ClockReference() + std::chrono::milliseconds(0xffff0000u));
  size_t out_bytes = 0;
  kcp::KCP k(0x11223344, [&](const char*, size_t n) { out_bytes += n; }, clock);
  bool sys = size > 0 && (data[0] & 1);
  if (sys) {
    k.stream = 1;
    k.NoDelay(0, 40, 3, 1);
    k.SetMtu(1300);
    k.WndSize(256, 512);
  }
  if (size > 0) {
    data++;
    size--;
  }
  char buf[1 << 16];
  while (size >= 3) {
    size_t len = data[0] | size_t(data[1]) << 8;
    uint8_t flags = data[2];
    data += 3;
    size -= 3;
    if (len > size) len = size;
    k.Input(std::span<const char>(reinterpret_cast<const char*>(data), len), (flags & 1) == 0, (flags & 2) != 0);
    data += len;
    size -= len;
    if (flags & 4) k.Send(std::string(static_cast<size_t>(flags) * 37 + 1, 'd'));
    while (k.Recv(buf) > 0) {
    }
    clock.Advance(std::chrono::milliseconds(flags & 0xf0 ? (flags >> 4) * 97 : 10));
    k.Update();
    k.Check();
  }
  return 0;
}
