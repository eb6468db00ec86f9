#include "parvane/link/device/rwbased/rwbased.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace parvane::link::device::rwbased {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;

// Packets queued by the test; reads block until one comes or the fake is
// closed. Writes fail for the packets whose first byte is 0xEE.
class FakeRW final : public PacketReadWriter {
 public:
  void Push(std::string p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Reads entered so far; the loop is waiting in read number Reads().
  size_t Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(mu_);
    ++reads_;
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return base::Fail(base::ErrClosed());
    std::string p = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.data(), n, buf.data());
    return n;
  }
  base::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu_);
    if (!p.empty() && static_cast<uint8_t>(p[0]) == 0xEE) return base::Fail("write failed");
    out.emplace_back(p);
    return p.size();
  }
  std::vector<std::string> out;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool closed_ = false;
  size_t reads_ = 0;
};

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

// Ends the fake's reads before the endpoint (declared earlier) joins its
// dispatch task, however the test ends.
struct CloseOnExit {
  FakeRW& rw;
  ~CloseOnExit() { rw.CloseRead(); }
};

TEST(Endpoint, MTUZero) {
  FakeRW rw;
  auto ep = Endpoint::New(&rw, 0);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "MTU size is zero");
}

TEST(Endpoint, DispatchByVersion) {
  FakeRW rw;
  auto ep = Endpoint::New(&rw, 1500);
  ASSERT_TRUE(ep);
  CloseOnExit closer{rw};
  Collect c;
  EXPECT_FALSE((*ep)->IsAttached());
  (*ep)->Attach(&c);
  EXPECT_TRUE((*ep)->IsAttached());
  rw.Push(std::string("\x45payload-v4", 11));
  rw.Push(std::string("\x50not-ip", 7));
  rw.Push(std::string(""));
  rw.Push(std::string("\x60payload-v6", 11));
  ASSERT_TRUE(c.WaitFor(2));
  std::this_thread::sleep_for(20ms);  // nothing more comes
  std::lock_guard lk(c.mu_);
  ASSERT_EQ(c.got.size(), 2u);
  EXPECT_EQ(c.got[0].first, kIPv4);
  EXPECT_EQ(c.got[0].second, std::string("\x45payload-v4", 11));
  EXPECT_EQ(c.got[1].first, kIPv6);
}

// With reads of 64 KiB (an offloading device), small packets are copied
// out of a read buffer that is used again, and large ones keep theirs: no
// delivered packet may change under the stack when later packets are read.
TEST(Endpoint, DeliveredPacketsKeepTheirBytesAcrossLaterReads) {
  FakeRW rw;
  auto ep = Endpoint::New(&rw, 1500, 65535);
  ASSERT_TRUE(ep);
  CloseOnExit closer{rw};
  Collect c;
  (*ep)->Attach(&c);
  const std::vector<std::string> sent = {
      "\x45" + std::string(9000, 'a'), "\x45" + std::string(40, 'b'),  "\x45" + std::string(60000, 'c'),
      "\x45" + std::string(3, 'd'),    "\x45" + std::string(4095, 'e'), "\x45" + std::string(4096, 'f'),
      "\x45" + std::string(20, 'g'),
  };
  for (const auto& p : sent) rw.Push(p);
  ASSERT_TRUE(c.WaitFor(sent.size())) << "every packet delivered within 5 s";
  std::lock_guard lk(c.mu_);
  ASSERT_EQ(c.got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(c.got[i].second.size(), sent[i].size()) << i;
    EXPECT_TRUE(c.got[i].second == sent[i]) << "packet " << i << " changed after delivery";
  }
}

TEST(Endpoint, DetachedDropsAndCloseEndsDispatch) {
  FakeRW rw;
  auto ep = Endpoint::New(&rw, 64);
  ASSERT_TRUE(ep);
  CloseOnExit closer{rw};
  Collect c;
  (*ep)->Attach(&c);
  (*ep)->Attach(nullptr);
  for (int i = 0; i < 500 && rw.Reads() < 1; ++i) std::this_thread::sleep_for(2ms);
  size_t before = rw.Reads();
  rw.Push(std::string("\x45x", 2));
  // Once the loop waits in its next read, the packet was handled (dropped).
  for (int i = 0; i < 500 && rw.Reads() < before + 1; ++i) std::this_thread::sleep_for(2ms);
  (*ep)->Attach(&c);
  rw.Push(std::string("\x45y", 2));
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_EQ(c.got.back().second, std::string("\x45y", 2));
  int ran = 0;
  (*ep)->SetOnCloseAction([&] { ++ran; });
  (*ep)->Close();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE((*ep)->Dispatching());  // Close of the endpoint only runs the action
  rw.CloseRead();
  for (int i = 0; i < 500 && (*ep)->Dispatching(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*ep)->Dispatching());
}

TEST(Endpoint, WritePacketsStopsAtFirstFailure) {
  FakeRW rw;
  auto ep = Endpoint::New(&rw, 1500);
  ASSERT_TRUE(ep);
  std::vector<std::string> pkts = {"\x45" "one", "\xEE" "two", "\x45" "three"};
  EXPECT_EQ((*ep)->WritePackets(pkts), 1u);
  EXPECT_EQ(rw.out, std::vector<std::string>{"\x45" "one"});
  auto s = (*ep)->WritePacket("\xEE" "bad");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrInvalidEndpointState()));
  EXPECT_TRUE((*ep)->WriteRawPacket("\x45raw").error().Is(ErrNotSupported()));
  rw.CloseRead();
}

}  // namespace
}  // namespace parvane::link::device::rwbased
