#include "parvane/link/device/tun/tun.h"

#include <gtest/gtest.h>

#include <chrono>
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
  void DeliverNetworkPacket(uint16_t proto, std::string packet) override {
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
