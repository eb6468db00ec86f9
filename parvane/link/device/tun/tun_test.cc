#include "parvane/link/device/tun/tun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <thread>

#include "lib/base/conn.h"
#include "parvane/common/netns_testing.h"

namespace parvane::link::device::tun {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;

class Collect final : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t proto, std::string packet, bool) override {
    std::lock_guard lk(mu_);
    got.emplace_back(proto, std::move(packet));
    cv_.notify_all();
  }
  // The first UDP packet (IPv4, protocol 17) seen within the limit.
  std::optional<std::string> WaitUDP() {
    std::unique_lock lk(mu_);
    std::optional<std::string> out;
    cv_.wait_for(lk, 5s, [&] {
      for (auto& [p, b] : got) {
        if (p == kIPv4 && b.size() > 9 && b[9] == 17) {
          out = b;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint16_t, std::string>> got;
};

TEST(TUN, OpenReadWriteClose) {
  PARVANE_SKIP_WITHOUT_ROOT();
  parvane::testing::Netns ns("tun");
  auto t = ns.Thread().Run([] { return TUN::Open("utun335", 0); });
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->Name(), "utun335");
  EXPECT_EQ((*t)->Type(), "tun");
  EXPECT_EQ((*t)->MTU(), 1500u);
  EXPECT_EQ((*t)->StackLinkEndpoint()->MTU(), 1500u);
  EXPECT_NE(ns.Ip({"link", "show", "utun335"}).find("mtu 1500"), std::string::npos);
  ns.Ip({"addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun335"});
  ns.Ip({"link", "set", "utun335", "up"});

  Collect c;
  (*t)->StackLinkEndpoint()->Attach(&c);
  // A datagram the kernel routes into the device arrives whole, without a
  // family header.
  ns.Thread().Run([] {
    auto pc = base::ListenPacket("udp4", "0.0.0.0:0");
    ASSERT_TRUE(pc);
    ASSERT_TRUE((*pc)->WriteTo("ping", base::Addr{"udp", "10.255.0.2:53"}));
    (*pc)->Close();
  });
  auto pkt = c.WaitUDP();
  ASSERT_TRUE(pkt);
  EXPECT_EQ(static_cast<uint8_t>((*pkt)[0]), 0x45);
  EXPECT_EQ(pkt->substr(pkt->size() - 4), "ping");

  // Not an IP packet: refused before it reaches the interface.
  EXPECT_FALSE((*t)->Write("\x50junk"));
  auto& ep = (*t)->Endpoint();
  EXPECT_TRUE(ep.Dispatching());
  ASSERT_TRUE((*t)->Close());
  for (int i = 0; i < 500 && ep.Dispatching(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ep.Dispatching());
}

TEST(TUN, OpenErrors) {
  PARVANE_SKIP_WITHOUT_ROOT();
  parvane::testing::Netns ns("tunerr");
  auto t = ns.Thread().Run([] { return TUN::Open("utun335", 70000); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with("create tun: ")) << t.error().Text();
}

}  // namespace
}  // namespace parvane::link::device::tun

namespace parvane::link::device::tun {
namespace {

// A UDP datagram 10.0.0.1:5000 -> 10.0.0.2:53 carrying "abc", as the kernel
// hands it over with the offload header: the checksum field holds the
// pseudo-header sum and the rest is ours to add.
TEST(TUN, CompleteChecksum) {
  std::string pkt(20 + 8 + 3, '\0');
  const unsigned char ip[] = {0x45, 0, 0, 31, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(pkt.data(), ip, sizeof ip);
  const unsigned char udp[] = {0x13, 0x88, 0x00, 0x35, 0x00, 0x0b, 0, 0, 'a', 'b', 'c'};
  std::memcpy(pkt.data() + 20, udp, sizeof udp);
  // Pseudo header: 10.0.0.1 + 10.0.0.2 + 17 + 11.
  uint32_t ps = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 11;
  pkt[26] = static_cast<char>(ps >> 8);
  pkt[27] = static_cast<char>(ps);
  ASSERT_TRUE(CompleteChecksum(std::span<char>(pkt.data(), pkt.size()), 20, 6));
  // The sum over pseudo header and datagram now folds to 0xFFFF.
  uint32_t sum = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 11;
  for (size_t i = 20; i < pkt.size(); i += 2) {
    uint16_t hi = static_cast<uint8_t>(pkt[i]);
    uint16_t lo = i + 1 < pkt.size() ? static_cast<uint8_t>(pkt[i + 1]) : 0;
    sum += (hi << 8) | lo;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  // Offsets past the packet are refused, never written.
  EXPECT_FALSE(CompleteChecksum(std::span<char>(pkt.data(), pkt.size()), 30, 6));
  EXPECT_FALSE(CompleteChecksum(std::span<char>(pkt.data(), pkt.size()), 20, 10));
  EXPECT_FALSE(CompleteChecksum(std::span<char>(pkt.data(), pkt.size()), 100, 0));
}

}  // namespace
}  // namespace parvane::link::device::tun
