/*
 * Tests discovery, the client and the route table parser. FakeGateway serves NAT-PMP on port 5351
 * of a loopback address from its own thread and records the requests it receives; the tests reach
 * it through DiscoverAt or a Client, then compare both the results and the recorded requests. Each
 * test that starts a server uses a different 127.0.0.x address.
 */
#include "lib/pmp/pmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/pmp/gateway.h"

namespace quillora::pmp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A NAT-PMP gateway on a loopback address of its own (RFC 6886 answers).
class FakeGateway {
 public:
  // One decoded request. For an address request, opcode 0, the other fields stay 0.
  struct Ask {
    int opcode, internal, external;
    uint32_t lifetime;
  };
  // kErrorOnAddress changes only the answer to address requests; kSilent records requests but
  // answers none.
  enum class Mode { kAnswer, kErrorOnAddress, kSilent };

  FakeGateway(const char* ip, Mode mode) : ip_(ip), mode_(mode) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    inet_pton(AF_INET, ip, &a.sin_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failed bind marks the test as failed but does not stop the constructor, so the thread
    // still starts and the destructor can join it.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "bind " << ip << ":5351: " << std::strerror(errno);
    }
    // Started after the bind, so a request sent before Serve first polls waits in the socket's
    // buffer.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeGateway() {
    stop_ = true;
    // The join must come before the close, because Serve uses fd_ until it sees stop_.
    thread_.join();
    close(fd_);
  }
  // Returns a copy made under the lock, as Serve may still be adding entries.
  std::vector<Ask> Asks() {
    std::lock_guard lk(mu_);
    return asks_;
  }
  nat::IP Address() const { return *nat::IP::Parse(ip_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit makes the loop look at stop_ again even when no request comes, which
      // bounds the join in the destructor.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t in[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Needs at least the version and opcode bytes, and NAT-PMP is version 0.
      if (n < 2 || in[0] != 0) continue;
      uint8_t op = in[1];
      Ask ask{op, 0, 0, 0};
      // A mapping request is 12 bytes, with big-endian ports at offsets 4 and 6 and the lifetime
      // at 8. Port 8896 arrives as 34, 192, and 34 * 256 + 192 = 8896.
      if (op != 0 && n >= 12) {
        ask.internal = in[4] << 8 | in[5];
        ask.external = in[6] << 8 | in[7];
        ask.lifetime = uint32_t(in[8]) << 24 | uint32_t(in[9]) << 16 | uint32_t(in[10]) << 8 | in[11];
      }
      {
        // Recorded before the answer is sent, so a test that has its answer also finds the request
        // in Asks().
        std::lock_guard lk(mu_);
        asks_.push_back(ask);
      }
      if (mode_ == Mode::kSilent) continue;
      // An answer's opcode is the request's plus 128, so a TCP mapping, 2, is answered with 130.
      // The remaining bytes start at 0, which includes the result code for success.
      uint8_t out[16] = {0, static_cast<uint8_t>(128 + op)};
      out[7] = 42;  // epoch
      size_t size = 12;
      if (op == 0) {
        if (mode_ == Mode::kErrorOnAddress) out[3] = 3;  // network failure
        out[8] = 198, out[9] = 20, out[10] = 0, out[11] = 1;
      } else {
        // Grants the suggested port, or 50000 for none.
        int ext = ask.external ? ask.external : 50000;
        // The answer repeats the internal port it is for.
        out[8] = in[4], out[9] = in[5];
        // Big-endian again: 40000 is sent as 156, 64.
        out[10] = static_cast<uint8_t>(ext >> 8), out[11] = static_cast<uint8_t>(ext);
        // Grants the lifetime exactly as requested.
        std::memcpy(out + 12, in + 8, 4);
        size = 16;
      }
      sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const std::string ip_;
  const Mode mode_;
  int fd_ = -1;
  // Atomic because the test's thread sets it while Serve reads it.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Ask> asks_;  // guarded by mu_
  std::thread thread_;
};

// The renewal interval of 30 minutes is what the mapping test later sees as a lifetime of 1800
// seconds.
std::vector<nat::DevicePtr> DiscoverAt(const nat::IP& gw, base::Duration timeout = seconds(5)) {
  return DiscoverWith([gw] { return base::Result<nat::IP>(gw); }, std::chrono::minutes(30), timeout);
}

TEST(PmpTest, MapsOnAGatewayThatAnswers) {
  FakeGateway gw("127.0.0.21", FakeGateway::Mode::kAnswer);
  auto found = DiscoverAt(gw.Address());
  ASSERT_EQ(found.size(), 1u);
  auto& d = *found[0];
  EXPECT_EQ(d.ID(), "NAT-PMP@127.0.0.21");
  EXPECT_EQ(d.GetLocalIPAddress().String(), "127.0.0.1");

  auto ext = d.GetExternalIPAddress();
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(ext->Size(), 16u);
  EXPECT_EQ(*ext, nat::IP::V4(198, 20, 0, 1));
  EXPECT_EQ(ext->String(), "198.20.0.1");

  auto port = d.AddPortMapping("TCP", 8896, 40000, "quillora-40000", std::chrono::hours(1));
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_EQ(*port, 40000);
  // Port 0 suggests nothing, so the fake gateway picks 50000, and the zero lease falls back to the
  // renewal interval.
  auto renewal = d.AddPortMapping("TCP", 8896, 0, "", base::Duration::zero());
  ASSERT_TRUE(renewal);
  EXPECT_EQ(*renewal, 50000);
  auto udp = d.AddPortMapping("UDP", 9000, 9000, "", std::chrono::milliseconds(90500));
  ASSERT_TRUE(udp);

  auto asks = gw.Asks();
  // Entries 0 and 1 are the address requests and 2 to 4 the mappings, in call order. The count
  // also relies on each answer arriving before the library's first resend, which would add an
  // entry.
  ASSERT_EQ(asks.size(), 5u);  // discovery's address request, then ours
  EXPECT_EQ(asks[2].opcode, 2);  // TCP
  EXPECT_EQ(asks[2].internal, 8896);
  EXPECT_EQ(asks[2].external, 40000);
  EXPECT_EQ(asks[2].lifetime, 3600u);
  EXPECT_EQ(asks[3].lifetime, 1800u) << "a lease of 0 asks for the renewal interval";
  EXPECT_EQ(asks[4].opcode, 1);  // UDP
  EXPECT_EQ(asks[4].lifetime, 90u) << "fractions of a second are dropped";
}

// Result code 3 proves that the gateway speaks NAT-PMP, so discovery keeps the device although its
// address request fails.
TEST(PmpTest, AnErrorAnswerStillCountsAsNatPmp) {
  FakeGateway gw("127.0.0.22", FakeGateway::Mode::kErrorOnAddress);
  auto found = DiscoverAt(gw.Address());
  ASSERT_EQ(found.size(), 1u);
  auto ext = found[0]->GetExternalIPAddress();
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().Text().find("Timed out"), std::string::npos) << ext.error().Text();
}

TEST(PmpTest, AGatewayThatNeverAnswers) {
  FakeGateway gw("127.0.0.23", FakeGateway::Mode::kSilent);
  auto start = std::chrono::steady_clock::now();
  // 600 ms leaves room for a resend, since the first one is due after about 250 ms.
  EXPECT_TRUE(DiscoverAt(gw.Address(), milliseconds(600)).empty());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, seconds(5)) << "not bounded by the time-out";
  EXPECT_GE(gw.Asks().size(), 2u) << "the request is resent while waiting";

  // A client's own requests end the same way, with the text callers test.
  auto c = Client::New(gw.Address(), milliseconds(300));
  // Creating a client sends nothing, so it succeeds even with a silent gateway.
  ASSERT_TRUE(c);
  auto m = (*c)->AddPortMapping("tcp", 8896, 0, 3600);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("Timed out"), std::string::npos);
  EXPECT_TRUE(m.error().Timeout());
}

TEST(PmpTest, AGatewayThatRefusesNatPmp) {
  // Nothing listens on port 5351 there: the gateway answers with ICMP port
  // unreachable, which is no NAT-PMP either.
  auto start = std::chrono::steady_clock::now();
  // The time-out of 2 seconds is also the limit below, so the test fails if the refusal is treated
  // as silence.
  EXPECT_TRUE(DiscoverAt(nat::IP::V4(127, 0, 0, 24), seconds(2)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2)) << "a refusal needs no waiting";
}

TEST(PmpTest, NoGatewayNoDevice) {
  EXPECT_TRUE(DiscoverAt(nat::IP()).empty());
  EXPECT_TRUE(DiscoverAt(nat::IP::V4(0, 0, 0, 0)).empty());
  EXPECT_TRUE(DiscoverWith([] { return base::Result<nat::IP>(base::Fail("no route")); }, std::chrono::minutes(30),
                           seconds(1))
                  .empty());
}

TEST(PmpTest, RouteTable) {
  // The parser drops the first line whatever it holds, so each table needs this header or its
  // first route would be lost.
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string rows;
    std::string want;  // empty IP text for none
  } cases[] = {
      {"eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth0\t00000000\t0165A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.168.101.1"},
      {"eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseRouteTable(header + c.rows);
    // A table without a default route must still parse as a success.
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(ip->String(), c.want);
  }
  // The row has all eight fields, so it gets past the short-line skip and fails on "zz".
  EXPECT_FALSE(ParseRouteTable(header + "eth0\tzz\t0\t0003\t0\t0\t0\t0\n"));
  // Checks only that a table can be read and parsed; a machine without a default route passes too.
  EXPECT_TRUE(DefaultGateway());  // this machine's table reads
}

}  // namespace
}  // namespace quillora::pmp
