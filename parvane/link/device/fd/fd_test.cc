/*
 * Checks the descriptor device over socket pairs, with the test as the peer on the other end: the
 * names and the MTU it refuses, packets both ways, and the end of dispatch on close.
 */
#include "parvane/link/device/fd/fd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace parvane::link::device::fd {
namespace {

using namespace std::chrono_literals;

// Stores packets from the dispatch task under mu_ and signals cv_, so that the test thread can
// wait for a given count.
class Collect final : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t proto, std::string packet, bool) override {
    std::lock_guard lk(mu_);
    got.emplace_back(proto, std::move(packet));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return got.size() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint16_t, std::string>> got;
};

TEST(FD, OpenErrors) {
  // "7x" parses as 7 but leaves a character over, and "-1" parses whole but is negative; both are
  // refused like text with no leading number.
  for (const char* name : {"x7", "", "7x", "-1", "fd://7"}) {
    auto d = FD::Open(name, 1500);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Text(), std::string("cannot open fd: ") + name);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  auto d = FD::Open(std::to_string(sv[0]), 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "create endpoint: MTU size is zero");
  // Open failed before taking the descriptor, so both ends are still the test's to close.
  close(sv[0]);
  close(sv[1]);
}

TEST(FD, PacketsBothWaysAndCloseEndsDispatch) {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries: one write arrives as one packet, and the excess of an
  // oversized one is discarded, not left for the next read.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  auto d = FD::Open(std::to_string(sv[0]), 1500);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Type(), "fd");
  EXPECT_EQ((*d)->Name(), std::to_string(sv[0]));
  auto* ep = (*d)->StackLinkEndpoint();
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->MTU(), 1500u);
  Collect c;
  ep->Attach(&c);
  std::string v4 = "\x45" + std::string(30, 'a');
  std::string big(2000, '\x60');  // longer than the MTU: cut to 1500
  ASSERT_EQ(write(sv[1], v4.data(), v4.size()), static_cast<ssize_t>(v4.size()));
  ASSERT_EQ(write(sv[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_TRUE(c.WaitFor(2));
  EXPECT_EQ(c.got[0].second, v4);
  EXPECT_EQ(c.got[1].first, kIPv6);
  EXPECT_EQ(c.got[1].second.size(), 1500u);

  ASSERT_TRUE(ep->WritePacket("\x45hello"));
  char buf[64];
  ASSERT_EQ(read(sv[1], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "\x45hello");

  auto& rb = (*d)->Endpoint();
  EXPECT_TRUE(rb.Dispatching());
  ASSERT_TRUE((*d)->Close());
  // The dispatch task notices the close in its own time, so this polls up to 500 times 10 ms, or 5
  // s.
  for (int i = 0; i < 500 && rb.Dispatching(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rb.Dispatching());
  EXPECT_FALSE(ep->WritePacket("\x45late"));
  close(sv[1]);
}

}  // namespace
}  // namespace parvane::link::device::fd
