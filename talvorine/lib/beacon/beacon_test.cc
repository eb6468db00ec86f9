/*
 * Checks the beacon on one host: which addresses a broadcast goes to, how many datagrams wait for
 * a reader, what happens after a stop, and how multicast behaves without a usable interface. Most
 * tests serve a real beacon on its own thread through the Served fixture and replace the system's
 * interface list through Options. What the beacon does inside shows up only in its debug output,
 * which Lines collects and counts. The reader and writer start in their own time, so the tests
 * poll with a limit instead of assuming an order.
 */
#include "talvorine/lib/beacon/beacon.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "talvorine/lib/logger/logger.h"

namespace talvorine::beacon {
namespace {

std::string IP4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}
std::string Mask4(int bits) {
  // Shifting a 32-bit value by 32 is undefined, so a /0 mask is written out as 0. For 24 bits the
  // shift gives 0xffffff00, and htonl puts the bytes in address order: ff ff ff 00.
  uint32_t m = bits == 0 ? 0 : htonl(~uint32_t{0} << (32 - bits));
  return std::string(reinterpret_cast<const char*>(&m), 4);
}
NetInterface If(const char* name, unsigned flags, std::vector<IPNet> addrs) {
  // Each call takes the next index, so interfaces within one case never share one.
  static int index = 1;
  return NetInterface{index++, name, flags, std::move(addrs)};
}

TEST(Beacon, BroadcastDestinations) {
  std::string mapped = std::string(10, '\0') + "\xff\xff" + IP4("172.16.5.9");
  struct Case {
    const char* name;
    std::vector<NetInterface> ifs;
    std::vector<std::string> want;
  } cases[] = {
      {"a /24", {If("eth0", IFF_BROADCAST | IFF_UP, {{IP4("192.168.1.20"), Mask4(24)}})}, {"192.168.1.255"}},
      {"a /8", {If("eth0", IFF_BROADCAST, {{IP4("10.1.2.3"), Mask4(8)}})}, {"10.255.255.255"}},
      // The up flag is not looked at.
      {"down interface", {If("eth1", IFF_BROADCAST, {{IP4("192.168.7.1"), Mask4(16)}})}, {"192.168.255.255"}},
      {"mapped address, 4-byte mask", {If("eth0", IFF_BROADCAST, {{mapped, Mask4(12)}})}, {"172.31.255.255"}},
      {"no broadcast flag", {If("tun0", IFF_POINTOPOINT, {{IP4("10.8.0.2"), Mask4(24)}})}, {"255.255.255.255"}},
      {"loopback only", {If("lo", IFF_LOOPBACK, {{IP4("127.0.0.1"), Mask4(8)}})}, {"255.255.255.255"}},
      {"link-local is no source",
       {If("eth0", IFF_BROADCAST, {{IP4("169.254.3.4"), Mask4(16)}})},
       {"255.255.255.255"}},
      {"IPv6 only", {If("eth0", IFF_BROADCAST, {{std::string(15, '\0') + "\x01", std::string(16, '\xff')}})},
       {"255.255.255.255"}},
      {"no interfaces", {}, {"255.255.255.255"}},
      {"two interfaces, private ranges count",
       {If("eth0", IFF_BROADCAST, {{IP4("169.254.3.4"), Mask4(16)}, {IP4("192.168.1.20"), Mask4(24)}}),
        If("eth1", IFF_BROADCAST | IFF_MULTICAST, {{IP4("10.1.2.3"), Mask4(8)}})},
       {"192.168.1.255", "10.255.255.255"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broadcastDestinations(c.ifs), c.want) << c.name;
  }
}

// Lines of the beacon facility, with its debug output on for the test.
class Lines {
 public:
  Lines() {
    logger::Default().SetDebug("beacon", true);
    // The handler holds its own reference to the state because the destructor only turns debug
    // output off and does not remove the handler. A line logged after this object is gone still
    // finds a live mutex and vector.
    logger::Default().AddHandler(logger::LevelDebug, [st = st_](logger::LogLevel, const std::string& m) {
      std::lock_guard lk(st->mu);
      st->lines.push_back(m);
    });
  }
  ~Lines() { logger::Default().SetDebug("beacon", false); }
  // Counts lines that contain the text, not occurrences within a line. The lock is needed because
  // beacon threads may log meanwhile.
  int Count(const std::string& part) {
    std::lock_guard lk(st_->mu);
    int n = 0;
    for (const auto& l : st_->lines) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A beacon served on a task until the fixture goes.
struct Served {
  explicit Served(InterfacePtr b) : b(std::move(b)) {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    stop = cancel;
    // The thread starts last, once the context it reads is set. It uses this->b because the
    // parameter of the same name has been moved from.
    task = std::thread([this] { (void)this->b->Serve(ctx); });
  }
  ~Served() { Stop(); }
  // Cancels before joining, since Serve runs until its context ends. A second call, as from the
  // destructor after an explicit Stop, finds nothing left to join.
  void Stop() {
    stop();
    if (task.joinable()) task.join();
  }
  InterfacePtr b;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::thread task;
};

int FreeUDPPort() {
  // Port 0 lets the kernel pick a free port. The socket is closed again before the return so that
  // the beacon can bind that number.
  auto pc = base::ListenPacket("udp4", "127.0.0.1:0");
  EXPECT_TRUE(pc);
  auto port = std::stoi(base::SplitHostPort((*pc)->LocalAddr().address)->second);
  (void)(*pc)->Close();
  return port;
}

// Waits (bounded) until pred holds.
template <typename F>
bool Eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

// No interface offers broadcast or multicast: nothing the tests start sends
// anywhere but loopback.
Options QuietInterfaces() {
  return Options{[] { return base::Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); }};
}

TEST(Beacon, SeventeenthWaitingDatagramIsDropped) {
  Lines lines;
  int port = FreeUDPPort();
  Served s(NewBroadcast(port, QuietInterfaces()));
  auto out = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(out);
  const base::Addr to{"udp", "127.0.0.1:" + std::to_string(port)};
  // The reader binds when the supervisor starts it: probe until it hears.
  ASSERT_TRUE(Eventually([&] {
    (void)(*out)->WriteTo("probe", to);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return lines.Count("recv 5 bytes from") > 0;
  })) << "the reader never received";
  // Probes still on their way must be logged before they are counted, or a late one would take a
  // place in the queue later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int probes = lines.Count("recv 5 bytes from");
  // Below 16 no probe can have been dropped, so each Recv in the loop finds one waiting. Draining
  // them leaves the queue empty for the real run.
  ASSERT_LT(probes, 16);
  for (int i = 0; i < probes; ++i) {
    auto r = s.b->Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "probe");
    EXPECT_EQ(r->src, (*out)->LocalAddr());
  }
  // Payloads d00 to d16 are 3 bytes long, so their log lines cannot be mistaken for those of the
  // 5-byte probes.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE((*out)->WriteTo(fmt::format("d{:02}", i), to));
  // Dropped datagrams are logged as received too, hence 17 here although only d00 to d15 can be
  // read afterwards.
  ASSERT_TRUE(Eventually([&] { return lines.Count("recv 3 bytes from") == 17; }));
  EXPECT_EQ(lines.Count("dropping message"), 1);
  for (int i = 0; i < 16; ++i) {
    auto r = s.b->Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, fmt::format("d{:02}", i));
  }
}

TEST(Beacon, SendAndRecvReturnAtOnceAfterStop) {
  Served s(NewBroadcast(FreeUDPPort(), QuietInterfaces()));
  s.Stop();
  auto start = std::chrono::steady_clock::now();
  s.b->Send("dropped");
  EXPECT_FALSE(s.b->Recv().has_value());
  // The limit only catches a slow return; a call that blocked for good would hang the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Beacon, StringNamesTheKind) {
  // Searching from position 0 backwards makes this a prefix test; the address after 0x differs
  // from run to run.
  EXPECT_EQ(NewBroadcast(21027, QuietInterfaces())->String().rfind("broadcastBeacon@0x", 0), 0u);
  EXPECT_EQ(NewMulticast("[ff12::8384]:21027", QuietInterfaces())->String().rfind("multicastBeacon@0x", 0), 0u);
}

TEST(Beacon, MulticastReaderWithoutInterfacesFails) {
  Served s(NewMulticast("[ff12::8384]:" + std::to_string(FreeUDPPort()), QuietInterfaces()));
  ASSERT_TRUE(Eventually([&] { return s.b->Error().has_value(); })) << "no error reported";
  EXPECT_EQ(s.b->Error()->Text(), "no multicast interfaces available");
}

TEST(Beacon, MulticastWriterWithoutMulticastInterfaceEndsQuietly) {
  Lines lines;
  // Atomic because the lister runs on the beacon's threads. It is declared before the Served
  // object, whose destructor joins the serving thread first.
  std::atomic<int> listed = 0;
  Options o{[&listed]() -> base::Result<std::vector<NetInterface>> {
    listed++;
    // The reader joins on this interface (and may fail), the writer finds
    // no multicast flag and sends nothing.
    return std::vector<NetInterface>{NetInterface{1, "lo", IFF_LOOPBACK | IFF_UP, {}}};
  }};
  Served s(NewMulticast("[ff12::8384]:" + std::to_string(FreeUDPPort()), o));
  s.b->Send("nobody hears this");
  ASSERT_TRUE(Eventually([&] { return listed.load() >= 2; }));
  // The writer took the payload, sent nothing and ended without an error.
  ASSERT_TRUE(Eventually([&] { return lines.Count("/writer' ") > 0; }));
  // Comparing totals works however often the writer was logged; a writer line with a real error
  // would raise only the left count.
  EXPECT_EQ(lines.Count("/writer' "), lines.Count("error: <nil>"));
  EXPECT_EQ(lines.Count("sent "), 0);
}

}  // namespace
}  // namespace talvorine::beacon
