/*
 * Runs the Socks5 client against a link listener started inside the test, and Proxy2Streams
 * against in-memory ends made by ConnPair. Fixture ties the parts together: the listener and the
 * client's creator get the same secret, and the creator dials the listener's address. The tests
 * then change the listener's mode, the secret or the listener itself, and check both the error the
 * client answers and what the listener saw.
 */
#include "parvane/proxy/proxy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>
#include <thread>

#include "lib/base/task.h"
#include "parvane/link/link.h"
#include "tests/linklistener/linklistener.h"

namespace parvane::proxy {
namespace {

namespace base = quillora::base;
namespace ll = quillora::tests::linklistener;
using common::info::LinkInfo;
using namespace std::chrono_literals;

// Dials addr anew on each call and leaves the context unused. A null secret plays the application
// that has not posted one yet.
class Creator final : public ProxyConnCreator {
 public:
  base::Result<base::ConnPtr> CreateProxyConn(const base::ContextPtr&) override { return base::Dial("tcp", addr); }
  HeaderSecretPtr CurrentHeaderSecret() const override { return secret; }
  std::string addr;
  HeaderSecretPtr secret;
};

LinkInfo Flow(const std::string& ip, uint16_t port) {
  LinkInfo li;
  // The parse results are dereferenced unchecked, so ip must be a valid address text.
  li.DstIP = *link::ParseIP(ip);
  li.DstPort = port;
  li.SrcIP = *link::ParseIP("10.255.0.1");
  li.SrcPort = 40000;
  return li;
}

// The client keeps a pointer to creator, so creator is declared before it and outlives it. The
// counter starts at 1 and the client's address text is empty, which the tests below rely on. The
// constructor throws because gtest's ASSERT macros cannot be used in one.
struct Fixture {
  HeaderSecret secret = NewHeaderSecret();
  std::unique_ptr<ll::LinkListener> listener;
  Creator creator;
  Socks5 client{"", common::Proto::kSocks5, 1, &creator};
  Fixture() {
    auto l = ll::LinkListener::Start(secret);
    if (!l) throw std::runtime_error(l.error().Text());
    listener = std::move(*l);
    creator.addr = listener->Address();
    creator.secret = std::make_shared<HeaderSecret>(secret);
  }
};

TEST(Socks5, FirstHeaderCarriesTwoAndTheFlowIsEchoed) {
  Fixture f;
  auto c = f.client.DialContext(base::Background(), Flow("10.255.0.11", 445));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("ping"));
  char buf[4];
  ASSERT_TRUE(base::ReadFull(**c, buf));
  EXPECT_EQ(std::string_view(buf, 4), "ping");
  auto r = f.listener->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].seq, 2u);
  EXPECT_EQ(r[0].length, 45);
  EXPECT_EQ(r[0].destination, "10.255.0.11:445");
  // The length is passed because the literal holds a zero byte, at which a plain C string would
  // stop. The last two bytes are the port, high byte first: 0x01bd is 445.
  EXPECT_EQ(r[0].addr, std::string("\x01\x0a\xff\x00\x0b\x01\xbd", 7));
  EXPECT_EQ(f.client.Addr(), "");
  EXPECT_EQ(f.client.Proto(), common::Proto::kSocks5);
  (*c)->Close();
}

// Both ends of a thousand connections live in this process: true when
// the descriptor limit is (or was raised to) at least `want`.
bool RaiseFileLimit(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  rlimit up{want, r.rlim_max < want ? want : r.rlim_max};  // root may raise the ceiling too
  if (setrlimit(RLIMIT_NOFILE, &up) == 0) return true;
  // Without the right to raise the ceiling, the soft limit goes as far as the hard one. With want
  // 8192 and a hard limit of 4096 this second call works, but the answer is still false.
  r.rlim_cur = r.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= want;
}

TEST(Socks5, ConcurrentFlowsNeverShareASequenceNumber) {
  if (!RaiseFileLimit(8192)) GTEST_SKIP() << "needs 8192 descriptors for both ends of 1,000 connections";
  Fixture f;
  constexpr int kFlows = 1000, kTasks = 50;
  std::vector<base::ConnPtr> conns(kFlows);
  std::atomic<int> failed{0};
  {
    base::TaskGroup g;
    for (int t = 0; t < kTasks; ++t) {
      g.Go([&, t] {
        // Task t takes the flows t, t + 50, t + 100 and so on, 20 in all. No two tasks write the
        // same slot of conns, so the vector needs no lock.
        for (int i = t; i < kFlows; i += kTasks) {
          auto c = f.client.DialContext(base::Background(), Flow("10.255.0.11", static_cast<uint16_t>(1000 + i)));
          if (!c) {
            ++failed;
            continue;
          }
          conns[i] = *c;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(f.listener->WaitRecords(kFlows, 10s));
  std::set<uint32_t> seqs;
  for (auto& r : f.listener->Records()) seqs.insert(r.seq);
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kFlows));
  // A thousand different numbers with 2 as the smallest and 1001 as the largest leave no gap: each
  // flow used exactly one.
  EXPECT_EQ(*seqs.begin(), 2u);
  EXPECT_EQ(*seqs.rbegin(), static_cast<uint32_t>(kFlows + 1));
  for (auto& c : conns) {
    if (c) c->Close();
  }
}

TEST(Socks5, FailedHandshakesLeaveNoConnection) {
  struct Case {
    ll::Mode mode;
    std::string error;  // a part of the error text
  } cases[] = {
      {ll::Mode::kRefuse, "resp error"},
      {ll::Mode::kClose, "EOF"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.listener->SetMode(c.mode);
    auto conn = f.client.DialContext(base::Background(), Flow("10.255.0.11", 445));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
    // The listener's end goes idle only if DialContext closed its own end after the failed
    // handshake. The single accept shows that the client did not try again.
    EXPECT_TRUE(f.listener->WaitIdle(5s)) << "the listener's end outlived the failed handshake: " << c.error;
    EXPECT_EQ(f.listener->Accepted(), 1u);
  }
}

TEST(Socks5, SilentListenerFailsTheFlowAfterFiveSeconds) {
  Fixture f;
  f.listener->SetMode(ll::Mode::kSilent);
  auto start = std::chrono::steady_clock::now();
  auto conn = f.client.DialContext(base::Background(), Flow("10.255.0.11", 445));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Timeout()) << conn.error().Text();
  // The lower bound gives 50 ms of slack for timer rounding; the upper one is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(took, 5s - 50ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(f.listener->WaitIdle(5s)) << "the listener's end outlived the failed handshake";
}

TEST(Socks5, WithoutASecretTheListenerSeesNothing) {
  Fixture f;
  f.creator.secret = nullptr;
  auto conn = f.client.DialContext(base::Background(), Flow("10.255.0.11", 445));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "no header secret");
  EXPECT_EQ(f.listener->Accepted(), 0u);
  EXPECT_EQ(f.client.Seq(), 1u) << "no number was used";
}

TEST(Socks5, UnreachableListener) {
  Fixture f;
  f.listener->Close();
  auto conn = f.client.DialContext(base::Background(), Flow("10.255.0.11", 445));
  ASSERT_FALSE(conn);
  // The client's address is empty, so nothing stands between "to " and the colon. rfind with
  // position 0 tests for a prefix, as the cause after it depends on the system.
  EXPECT_EQ(conn.error().Text().rfind("connect to : ", 0), 0u) << conn.error().Text();
}

TEST(Proxy, BaseAndUdpAreNotSupported) {
  Base b("127.0.0.1:1", common::Proto::kDirect);
  EXPECT_EQ(b.Addr(), "127.0.0.1:1");
  EXPECT_EQ(b.Proto(), common::Proto::kDirect);
  EXPECT_FALSE(b.DialContext(base::Background(), LinkInfo{}));
  EXPECT_FALSE(b.DialUDP(LinkInfo{}));
  Creator cr;
  Socks5 s("", common::Proto::kSocks5, 1, &cr);
  auto u = s.DialUDP(LinkInfo{});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "not supported");
}

TEST(Proxy2Streams, BytesBothWaysAndAHalfCloseEndsBoth) {
  auto [a, a_peer] = base::ConnPair();
  auto [b, b_peer] = base::ConnPair();
  // The thread captures its own copies of both pointers.
  std::thread t([&, a = a, b = b] { Proxy2Streams(a, b); });
  std::string big(200000, 'x');
  // Written from a second thread, since 200000 bytes may block the writer until this thread reads.
  // They also exceed the 20480-byte copy buffer, so CopyBuffer needs at least ten rounds.
  std::thread w([&, a_peer = a_peer] { ASSERT_TRUE(a_peer->Write(big)); });
  std::string got(big.size(), '\0');
  ASSERT_TRUE(base::ReadFull(*b_peer, got));
  w.join();
  EXPECT_EQ(got, big);
  ASSERT_TRUE(b_peer->Write("back"));
  char buf[4];
  ASSERT_TRUE(base::ReadFull(*a_peer, buf));
  EXPECT_EQ(std::string_view(buf, 4), "back");
  // One side ends its sending: the flow ends as a whole.
  ASSERT_TRUE(a_peer->CloseWrite() || a_peer->Close());
  // The join returns only when both directions have ended, although b_peer has closed nothing
  // itself.
  t.join();
  auto n = b_peer->Read(buf);
  EXPECT_TRUE(!n || *n == 0) << "the other end was closed too";
  auto m = a_peer->Read(buf);
  EXPECT_TRUE(!m || *m == 0);
}

}  // namespace
}  // namespace parvane::proxy
