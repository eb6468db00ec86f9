// Device bytes through the stack: the packet checks, UDP and ICMP handling,
// the flow translation and the TCP engine behind it. The input is a list of
// packets (a 2-byte length before each); a packet whose length's top bit is
// set gets its IPv4 header and transport checksums fixed first, so that the
// engine sees more than checksum drops.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "parvane/link/device/device.h"
#include "parvane/link/stack/packet.h"
#include "parvane/link/stack/stack.h"

namespace {

namespace base = quillora::base;
namespace device = parvane::link::device;
using namespace parvane::link::stack;

// A link endpoint that drops what the stack writes.
class SinkEndpoint final : public device::LinkEndpoint {
 public:
  void Attach(device::NetworkDispatcher* d) override { d_ = d; }
  bool IsAttached() const override { return d_ != nullptr; }
  base::Status WritePacket(std::string_view) override { return base::Ok(); }
  size_t WritePackets(std::span<const std::string> p) override { return p.size(); }
  base::Status WriteRawPacket(std::string_view) override { return base::Fail(device::ErrNotSupported()); }
  uint32_t MTU() const override { return 1500; }
  void SetMTU(uint32_t) override {}
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}
  device::NetworkDispatcher* d_ = nullptr;
};

class SinkDevice final : public device::Device, public device::StackLinkEndpointProvider {
 public:
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return "sink"; }
  std::string Type() const override { return "sink"; }
  device::LinkEndpoint* StackLinkEndpoint() override { return &ep; }
  SinkEndpoint ep;
};

// Reads a little of each flow, answers each datagram, closes.
class Answer final : public parvane::link::Handler {
 public:
  void AddTcpConn(parvane::link::TCPConnPtr c) override {
    c->SetDeadline(base::RealClock().Now());
    char buf[64];
    (void)c->Read(buf);
    (void)c->Write("x");
    c->Close();
  }
  void AddUdpPacket(parvane::link::UDPPacketPtr p) override { (void)p->WriteBack(p->Data(), std::nullopt); }
};

void FixChecksums(std::string& pkt) {
  if (pkt.size() < 20) return;
  uint8_t v = static_cast<uint8_t>(pkt[0]) >> 4;
  size_t l4_off, l4_len;
  std::string src, dst;
  uint8_t proto;
  if (v == 4) {
    size_t ihl = (static_cast<uint8_t>(pkt[0]) & 0xF) * 4u;
    size_t total = Get16(pkt, 2);
    if (ihl < 20 || ihl > pkt.size()) return;
    Put16(pkt.data() + 10, 0);
    Put16(pkt.data() + 10, static_cast<uint16_t>(~Fold(Sum16(std::string_view(pkt).substr(0, ihl)))));
    if (total < ihl || total > pkt.size()) return;
    l4_off = ihl;
    l4_len = total - ihl;
    src = pkt.substr(12, 4);
    dst = pkt.substr(16, 4);
    proto = static_cast<uint8_t>(pkt[9]);
  } else if (v == 6 && pkt.size() >= 40) {
    l4_len = Get16(pkt, 4);
    l4_off = 40;
    if (40 + l4_len > pkt.size()) return;
    src = pkt.substr(8, 16);
    dst = pkt.substr(24, 16);
    proto = static_cast<uint8_t>(pkt[6]);
  } else {
    return;
  }
  size_t csum_off;
  if (proto == kProtoTCP && l4_len >= 20) {
    csum_off = 16;
  } else if (proto == kProtoUDP && l4_len >= 8) {
    csum_off = 6;
  } else if ((proto == kProtoICMP || proto == kProtoICMPv6) && l4_len >= 8) {
    csum_off = 2;
  } else {
    return;
  }
  char* l4 = pkt.data() + l4_off;
  Put16(l4 + csum_off, 0);
  std::string_view seg(l4, l4_len);
  uint16_t c = proto == kProtoICMP ? static_cast<uint16_t>(~Fold(Sum16(seg))) : TransportChecksum(src, dst, proto, seg);
  Put16(l4 + csum_off, c);
}

}  // namespace

// A fresh stack per input, so that a finding replays alone and no task of
// the stack outlives the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkDevice dev;
  Answer handler;
  auto s = New(&dev, &handler, {WithDefault(), WithLimits({.max_handshakes = 64, .max_flows = 64, .max_closing = 64})});
  if (!s) return 0;
  auto& stack = *s;
  size_t i = 0;
  while (i + 2 <= size) {
    uint16_t len = static_cast<uint16_t>((data[i] << 8) | data[i + 1]);
    i += 2;
    bool fix = len & 0x8000;
    len &= 0x7FFF;
    size_t n = std::min<size_t>(len, size - i);
    std::string pkt(reinterpret_cast<const char*>(data + i), n);
    i += n;
    if (fix) FixChecksums(pkt);
    if (!pkt.empty()) stack->DeliverNetworkPacket(0, std::move(pkt), false);
  }
  stack->Sync();
  stack->Close();
  return 0;
}
