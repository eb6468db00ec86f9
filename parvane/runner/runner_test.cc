#include "parvane/runner/runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/logger/logger.h"
#include "parvane/common/settings.h"
#include "parvane/dnsserver/ldns_include.h"
#include "parvane/link/stack/testing_test.h"
#include "parvane/runner/testing_test.h"
#include "tests/linklistener/linklistener.h"

namespace parvane::runner {
namespace {

namespace base = quillora::base;
namespace ll = quillora::tests::linklistener;
using namespace std::chrono_literals;
using testing::FakePacket;
using testing::PairConn;

// Turns address text into the form the host table returns. The result is not checked, so the text
// must be a valid address.
std::string IP(const char* t) { return *link::ParseIP(t); }

// Warnings of the process's logger, for the set-up retries.
class Warnings {
 public:
  // The handler is added once, on the first call, and warnings logged before that are not seen.
  // The object is never freed, because the logger keeps a handler that points to it for the rest
  // of the process.
  static Warnings& Get() {
    static Warnings* w = [] {
      auto* x = new Warnings;
      quillora::logger::Default().AddHandler(quillora::logger::LevelWarn,
                                             [x](quillora::logger::LogLevel, const std::string& m) {
                                               // The handler runs on whichever thread logs, while
                                               // the test's thread counts, so both take the lock.
                                               std::lock_guard lk(x->mu_);
                                               x->lines_.push_back(m);
                                               x->cv_.notify_all();
                                             });
      return x;
    }();
    return *w;
  }
  // Lines holding `part` seen so far.
  size_t Count(const std::string& part) {
    std::lock_guard lk(mu_);
    return CountLocked(part);
  }
  // Waits up to 10 s of real time, even when the runner itself uses a manual clock. Lines are
  // never cleared, so a caller takes the count beforehand and waits for that number plus one.
  bool WaitCount(const std::string& part, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return CountLocked(part) >= n; });
  }

 private:
  // The caller must hold mu_. A line counts once, however often it holds the text.
  size_t CountLocked(const std::string& part) {
    size_t n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The expected numbers follow the processors with a floor of four workers, and the queue is twice
// the workers plus four: 2 processors give 4 workers and 12 places, 10 give 10 and 24.
TEST(LinkRunner, WorkersFollowTheProcessors) {
  struct Case {
    int processors;
    int workers;
    size_t queue;
  } cases[] = {{1, 4, 12}, {2, 4, 12}, {4, 4, 12}, {10, 10, 24}};
  for (const auto& c : cases) {
    auto r = LinkRunner::NewLinkRunner(RunnerConfig{}, RunnerOptions{.processors = c.processors});
    EXPECT_EQ(r->NumUDPWorks(), c.workers) << c.processors;
    EXPECT_EQ(r->DnsPacketConn()->Capacity(), c.queue) << c.processors;
  }
}

TEST(LinkRunner, HostTable) {
  auto r = LinkRunner::NewLinkRunner(RunnerConfig{});
  const std::string echo = common::EchoName();
  auto e = r->FindHosts(echo);
  ASSERT_TRUE(e) << "the echo entry is there from the start";
  EXPECT_EQ(*e, std::vector<std::string>{IP("10.255.0.2")});

  // The update succeeds although one entry has a bad address: that entry is skipped and the others
  // still count. The empty first argument leaves the proxy address as it is.
  ASSERT_TRUE(r->UpdateIpHost("", {{"10.255.0.11", "nas.quillora.internal"},
                                   {"not an address", "bad.quillora.internal"},
                                   {"10.255.0.99", echo},
                                   {"2001:db8::5", "v6.quillora.internal"},
                                   {"10.255.0.12", "nas.quillora.internal"}}));
  struct Case {
    std::string name;
    std::optional<std::string> ip;
  } cases[] = {
      {"nas.quillora.internal", "10.255.0.12"},  // the later entry replaces the earlier
      {"nas.quillora.internal.", "10.255.0.12"},  // one trailing dot
      {"nas.quillora.internal..", std::nullopt},
      {"NAS.quillora.internal", std::nullopt},  // letter case matters here
      {"bad.quillora.internal", std::nullopt},  // invalid address skipped
      {echo, "10.255.0.2"},                     // the echo entry always wins
      {"v6.quillora.internal", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    auto got = r->FindHosts(c.name);
    // This must be an assertion that stops the test, since the code after it uses the value or the
    // error depending on the outcome.
    ASSERT_EQ(got.has_value(), c.ip.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, std::vector<std::string>{IP(c.ip->c_str())}) << c.name;
    } else {
      EXPECT_EQ(got.error().Text(), "not found");
    }
  }
  auto rev = r->FindReverse("2.0.255.10.in-addr.arpa.");
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, echo + ".");
  // For IPv6 each of the 32 hex digits is a label of its own, last digit first, so 2001:db8::5
  // begins with 5 and ends with 1.0.0.2.
  auto rev6 = r->FindReverse("5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  ASSERT_TRUE(rev6);
  EXPECT_EQ(*rev6, "v6.quillora.internal.");
  EXPECT_FALSE(r->FindReverse("11.0.255.10.in-addr.arpa.")) << "replaced by the later entry";
  // Unlike FindHosts, the reverse lookup needs the trailing dot.
  EXPECT_FALSE(r->FindReverse("2.0.255.10.in-addr.arpa"));
  // A new update replaces the whole table.
  ASSERT_TRUE(r->UpdateIpHost("", {}));
  EXPECT_FALSE(r->FindHosts("nas.quillora.internal"));
  EXPECT_TRUE(r->FindHosts(echo));
}

// The accepted cases show that the scheme becomes the network name in lower case, tcp is the
// default, a path is cut off, and the whole 127 range counts as loopback, also when mapped into
// IPv6.
TEST(LinkRunner, ProxyUrlMustBeLoopback) {
  struct Case {
    std::string url;
    std::string network, addr;  // empty: the previous address stays
  } cases[] = {
      {"127.0.0.1:4000", "tcp", "127.0.0.1:4000"},
      {"tcp://[::1]:3335", "tcp", "[::1]:3335"},
      {"TCP://127.9.9.9:1", "tcp", "127.9.9.9:1"},
      {"tcp4://127.0.0.1:5/path", "tcp4", "127.0.0.1:5"},
      {"tcp://[::ffff:127.0.0.1]:7", "tcp", "[::ffff:127.0.0.1]:7"},
      {"10.0.0.5:3335", "", ""},            // another host: refused
      {"tcp://192.168.1.2:3335", "", ""},
      {"tcp://[2001:db8::1]:3335", "", ""},
      {"localhost:3335", "", ""},           // a name, not a loopback IP
      {"127.0.0.1", "", ""},                // no port
      {"127.0.0.1:x", "", ""},
      {"127.0.0.1:70000", "", ""},
      {"tcp://[::1", "", ""},
      {"://127.0.0.1:1", "", ""},
      {"1tcp://127.0.0.1:1", "", ""},
  };
  for (const auto& c : cases) {
    auto r = LinkRunner::NewLinkRunner(RunnerConfig{});
    // A known address is set first, so a refused one can be told by 9999 still being there. The
    // update reports success in both cases, so its status does not reveal a refusal.
    ASSERT_TRUE(r->UpdateIpHost("127.0.0.1:9999", {}));
    ASSERT_TRUE(r->UpdateIpHost(c.url, {}));
    auto [net, addr] = r->ProxyAddress();
    if (c.addr.empty()) {
      EXPECT_EQ(addr, "127.0.0.1:9999") << c.url;
    } else {
      EXPECT_EQ(net, c.network) << c.url;
      EXPECT_EQ(addr, c.addr) << c.url;
    }
  }
  auto r = LinkRunner::NewLinkRunner(RunnerConfig{});
  EXPECT_EQ(r->ProxyAddress(), std::make_pair(std::string("tcp"), std::string("127.0.0.1:3335")));
  ASSERT_TRUE(r->UpdateIpHost("", {}));
  EXPECT_EQ(r->ProxyAddress().second, "127.0.0.1:3335") << "empty keeps the address";
}

// Text without a scheme is taken as a tun device, and schemes are lowered. An unknown scheme such
// as eth still parses here and fails only when the runner starts.
TEST(LinkRunner, DeviceTexts) {
  struct Case {
    std::string text;
    std::string scheme, host;  // empty scheme: a parse error
  } cases[] = {
      {"utun335", "tun", "utun335"},
      {"tun://utun9", "tun", "utun9"},
      {"FD://7", "fd", "7"},
      {"eth://x", "eth", "x"},
      {"1x://a", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseDeviceUrl(c.text);
    ASSERT_EQ(u.has_value(), !c.scheme.empty()) << c.text;
    if (u) {
      EXPECT_EQ(u->first, c.scheme);
      EXPECT_EQ(u->second, c.host);
    }
  }
}

TEST(LinkRunner, FailingStepIsRetriedEveryTenSecondsUntilClosed) {
  struct Case {
    std::string device;
    std::string warning;
  } cases[] = {
      {"eth://x", "startup funcIndex= 4 err= unsupported driver: eth"},
      {"", "startup funcIndex= 4 err= empty device"},
      {"fd://seven", "startup funcIndex= 4 err= cannot open fd: seven"},
  };
  for (const auto& c : cases) {
    // The runner keeps a pointer to the clock, so the clock is declared first and destroyed last.
    base::ManualClock clock;
    RunnerConfig cfg;
    cfg.Device = c.device;
    auto r = LinkRunner::NewLinkRunner(cfg, RunnerOptions{.clock = &clock});
    // Besides taking the starting count, this call makes sure the handler is in place before Start
    // can log its first warning.
    size_t before = Warnings::Get().Count(c.warning);
    base::Status result;
    // Start does not return while it keeps retrying, so it gets its own thread. Its result may be
    // read only after the join.
    std::thread start([&] { result = r->Start(); });
    ASSERT_TRUE(Warnings::Get().WaitCount(c.warning, before + 1)) << c.device;
    // Two timers: the DNS source cache's hour-long idle wait (armed by its
    // own task at any moment) and the retry's; the clock may move only once
    // the retry waits, or it would be armed after the advance.
    clock.WaitForTimers(2);
    clock.Advance(10s);
    ASSERT_TRUE(Warnings::Get().WaitCount(c.warning, before + 2)) << c.device << ": retried after 10 s";
    // Waits until the next retry is pending, so that Close has to interrupt a waiting Start and
    // not one in the middle of a step.
    clock.WaitForTimers(2);
    ASSERT_TRUE(r->Close());
    start.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "die");
    // The count has not moved since the second warning, so closing did not set off a third
    // attempt.
    EXPECT_EQ(Warnings::Get().Count(c.warning), before + 2);
  }
}

// The runner is never started, so nothing empties its queue and the 513th datagram meets 512
// waiting ones. A drop count of exactly one shows that a datagram is released, and not released
// twice.
TEST(LinkRunner, QueuesEndSafely) {
  auto r = LinkRunner::NewLinkRunner(RunnerConfig{});
  std::vector<std::shared_ptr<FakePacket>> pkts;
  for (int i = 0; i < 513; ++i) {
    pkts.push_back(std::make_shared<FakePacket>("10.255.0.1", 5000 + i, "10.255.0.2", 53, "q"));
    r->AddUdpPacket(pkts.back());
  }
  EXPECT_EQ(r->UdpQueued(), 512u);
  EXPECT_EQ(pkts.back()->drops.load(), 1) << "the 513th datagram is dropped, not queued";
  ASSERT_TRUE(r->Close());
  for (int i = 0; i < 512; ++i) EXPECT_EQ(pkts[i]->drops.load(), 1) << "released at close: " << i;
  auto late = std::make_shared<FakePacket>("10.255.0.1", 1, "10.255.0.2", 53, "q");
  r->AddUdpPacket(late);
  EXPECT_EQ(late->drops.load(), 1);
  // The other end stays in b for the rest of the test; only the close count of the runner's end is
  // looked at.
  auto [a, b] = base::ConnPair();
  auto conn = std::make_shared<PairConn>(a, "10.255.0.1", 40000, "10.255.0.11", 445);
  r->AddTcpConn(conn);
  EXPECT_EQ(conn->closes.load(), 1) << "a flow offered after the stop is closed";
  auto again = r->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already closed");
  EXPECT_FALSE(r->Start()) << "a closed runner does not start";
}

// The runner on a device over a datagram socket pair: the far end plays
// the kernel.
class RunnerFD : public ::testing::Test {
 protected:
  // A SEQPACKET pair keeps message boundaries, so one write is one IP packet, as on a TUN device.
  // The runner gets its end by descriptor number. No header secret is set here, because one test
  // depends on its absence.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // Stored before the next steps that can fail, so TearDown closes it even if the set-up stops
    // halfway.
    peer_ = sv[1];
    RunnerConfig cfg;
    cfg.Device = "fd://" + std::to_string(sv[0]);
    cfg.MTU = 1500;
    runner_ = LinkRunner::NewLinkRunner(cfg);
    ASSERT_TRUE(runner_->Start());
    auto l = ll::LinkListener::Start(secret_);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    ASSERT_TRUE(runner_->UpdateIpHost(listener_->Address(), {{"10.255.0.11", "nas.quillora.internal"}}));
  }
  // Runs after a failed SetUp too, hence the checks. A test may have closed the runner already, so
  // the result of Close is ignored.
  void TearDown() override {
    if (runner_) runner_->Close();
    if (listener_) listener_->Close();
    if (peer_ >= 0) close(peer_);
  }
  // Returns one packet, or nothing on a timeout, an error or the end of the pair. The buffer is
  // larger than the largest IPv4 packet of 65535 bytes, so nothing is cut off.
  std::optional<std::string> ReadPeer(std::chrono::milliseconds limit = 5s) {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buf(70000, '\0');
    ssize_t n = read(peer_, buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Gives the program's end to the caller through app and returns the end that plays the captured
  // flow. Calls with the same port yield flows with identical IDs.
  std::shared_ptr<PairConn> Flow(base::ConnPtr* app, uint16_t port = 445) {
    auto [a, b] = base::ConnPair();
    *app = b;
    return std::make_shared<PairConn>(a, "10.255.0.1", 40000, "10.255.0.11", port);
  }

  int peer_ = -1;
  proxy::HeaderSecret secret_ = proxy::NewHeaderSecret();
  std::unique_ptr<LinkRunner> runner_;
  std::unique_ptr<ll::LinkListener> listener_;
};

TEST_F(RunnerFD, WithoutASecretEveryFlowIsClosedAtOnce) {
  base::ConnPtr app;
  auto conn = Flow(&app);
  runner_->AddTcpConn(conn);
  char b[1];
  auto n = app->Read(b);
  // Either an error or a read of 0 bytes counts as the end of the connection.
  EXPECT_TRUE(!n || *n == 0) << "the program sees its connection end";
  EXPECT_EQ(listener_->Accepted(), 0u) << "nothing reached the listener";
}

TEST_F(RunnerFD, FlowsReachTheListenerAndEndTogether) {
  runner_->SetHeaderSecret(secret_);
  base::ConnPtr app;
  auto conn = Flow(&app);
  runner_->AddTcpConn(conn);
  ASSERT_TRUE(app->Write("hello"));
  char buf[5];
  // The echo comes back through the listener, so by now the handshake is over and its record can
  // be read.
  ASSERT_TRUE(base::ReadFull(*app, buf));
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  auto recs = listener_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].destination, "10.255.0.11:445");
  EXPECT_EQ(recs[0].seq, 2u);
  EXPECT_EQ(recs[0].length, 45);
  EXPECT_EQ(runner_->Flows(), 1u);
  // A half-close of the program ends the flow: both ends close.
  ASSERT_TRUE(app->CloseWrite());
  auto n = app->Read(buf);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_TRUE(listener_->WaitIdle(5s));
  // The program can see the end before the runner has finished with the flow, so the count is
  // polled for up to 5 s.
  for (int i = 0; i < 500 && runner_->Flows() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runner_->Flows(), 0u);
}

TEST_F(RunnerFD, RefusedHandshakeClosesTheProgramsConnection) {
  runner_->SetHeaderSecret(secret_);
  // The mode is set before the flow is offered, as the handshake begins on its own once the runner
  // has it.
  listener_->SetMode(ll::Mode::kRefuse);
  base::ConnPtr app;
  runner_->AddTcpConn(Flow(&app));
  char b[1];
  auto n = app->Read(b);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_TRUE(listener_->WaitIdle(5s));
}

TEST_F(RunnerFD, CloseEndsLiveFlowsAndJoinsThem) {
  runner_->SetHeaderSecret(secret_);
  std::vector<base::ConnPtr> apps(20);
  for (auto& a : apps) runner_->AddTcpConn(Flow(&a));
  // A byte to and fro on each flow proves that all 20 are connected before Close, so it has live
  // flows to end and not pending ones. They share one ID, and the runner still counts them
  // separately.
  for (auto& a : apps) {
    ASSERT_TRUE(a->Write("x"));
    char b[1];
    ASSERT_TRUE(base::ReadFull(*a, b));
  }
  EXPECT_EQ(runner_->Flows(), apps.size());
  ASSERT_TRUE(runner_->Close());
  // Zero right after Close, with no polling, shows that Close waits for its flows to finish.
  EXPECT_EQ(runner_->Flows(), 0u);
  for (auto& a : apps) {
    char b[1];
    auto n = a->Read(b);
    EXPECT_TRUE(!n || *n == 0);
  }
  EXPECT_TRUE(listener_->WaitIdle(5s));
}

// Makes a query whose id is known, so the reply can be matched to it.
std::string DnsQuery(const std::string& name, uint16_t id) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&p, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
  dnsserver::Msg m(p);
  ldns_pkt_set_id(p, id);
  return dnsserver::Pack(p);
}

TEST_F(RunnerFD, DnsThroughTheStackAndBack) {
  using namespace link::stack::testing;
  dnsserver::DnsServer server(dnsserver::DnsConfig{}, "1.2.0", runner_->DnsPacketConn(), runner_.get(), 2);
  // Run returns only after Close, so it needs a thread, and the end of the test closes the server
  // before joining.
  std::thread run([&] { server.Run(); });
  const std::string app = IP("10.255.0.1"), dns = IP("10.255.0.2");
  std::string q = UDP(app, 5353, dns, 53, DnsQuery("nas.quillora.internal.", 77));
  ASSERT_EQ(write(peer_, q.data(), q.size()), static_cast<ssize_t>(q.size()));
  auto out = ReadPeer();
  ASSERT_TRUE(out);
  link::stack::IPPacket ip;
  // The reply must pass the stack's own checks, and CheckIP also fills ip with the offsets that
  // the later lines use, so it has to come first.
  ASSERT_EQ(link::stack::CheckIP(*out, &ip), link::stack::Drop::kNone);
  std::string_view payload;
  ASSERT_EQ(link::stack::CheckUDP(*out, ip, &payload), link::stack::UDPCheck::kOk);
  EXPECT_EQ(ip.Src(*out), dns) << "from the responder's address";
  EXPECT_EQ(ip.Dst(*out), app);
  // A UDP header begins with the source port at offset 0 and the destination port at 2. They are
  // the query's ports swapped.
  EXPECT_EQ(link::stack::Get16(ip.L4(*out), 0), 53);
  EXPECT_EQ(link::stack::Get16(ip.L4(*out), 2), 5353);
  ldns_pkt* r = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&r, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), LDNS_STATUS_OK);
  dnsserver::Msg reply(r);
  EXPECT_EQ(ldns_pkt_id(r), 77);
  ASSERT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(r)), 1u);
  // Other UDP, and queries from IPv6 sources, get nothing.
  std::string other = UDP(app, 5353, IP("10.255.0.9"), 53, DnsQuery("nas.quillora.internal.", 78));
  ASSERT_EQ(write(peer_, other.data(), other.size()), static_cast<ssize_t>(other.size()));
  std::string v6 = UDP(IP("fd00::1"), 5353, IP("fd00::2"), 53, DnsQuery("nas.quillora.internal.", 79));
  ASSERT_EQ(write(peer_, v6.data(), v6.size()), static_cast<ssize_t>(v6.size()));
  // The server still runs here, so the silence means that neither packet was answered. The short
  // limit keeps the test quick, as the full wait is always spent.
  EXPECT_FALSE(ReadPeer(300ms));
  server.Close();
  run.join();
}

TEST_F(RunnerFD, WritePacketReachesTheDevice) {
  using namespace link::stack::testing;
  std::string pkt = UDP(IP("10.255.0.2"), 53, IP("10.255.0.1"), 5353, "raw");
  ASSERT_TRUE(runner_->WritePacket(pkt));
  auto out = ReadPeer();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, pkt);
  // A runner that was never started has no device to write to, and reports that as an error.
  auto none = LinkRunner::NewLinkRunner(RunnerConfig{});
  auto s = none->WritePacket(pkt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "device does not support packet writes");
}

}  // namespace
}  // namespace parvane::runner
