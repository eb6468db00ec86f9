// The stack on the TUN device "utun335" in a network namespace of the test,
// with kernel clients: what a program on this computer sees.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "parvane/common/netns_testing.h"
#include "parvane/link/device/tun/tun.h"
#include "parvane/link/stack/stack.h"

// Runs the stack on a TUN device inside a network namespace and drives it with ordinary kernel
// sockets. A client connects from the namespace's thread, the kernel routes its packets into the
// device, and the stack hands the flow to the handler, which serves it on a task. Each test
// declares the handler before the lab, so that the lab's destructor closes the stack while the
// handler still exists. The recorded IDs are read after the tasks have ended.
extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace parvane::link::stack {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;

// Serves every captured flow on a task of its own with `serve`, and keeps
// the flows' IDs.
class Server final : public Handler {
 public:
  // `keep_ids`: remember each flow's four-tuple (the long trial does not,
  // so that the test's own memory stays flat).
  explicit Server(std::function<void(TCPConnPtr)> serve, bool keep_ids = true)
      : serve_(std::move(serve)), keep_ids_(keep_ids) {}
  // The tasks hold `this` and call `serve_`, so they must end before the members go.
  ~Server() override { tasks_.Wait(); }
  void AddTcpConn(TCPConnPtr conn) override {
    {
      // Recorded before the task starts, so once Wait() returns, each served flow has been
      // counted. The lock ends before Go and is not held while `serve_` runs.
      std::lock_guard lk(mu_);
      if (keep_ids_) ids_.push_back(conn->ID());
      ++accepted_;
    }
    tasks_.Go([this, conn] { serve_(conn); });
  }
  void AddUdpPacket(UDPPacketPtr pkt) override {
    std::lock_guard lk(mu_);
    udp_.push_back(std::move(pkt));
    cv_.notify_all();
  }
  UDPPacketPtr NextUDP() {
    std::unique_lock lk(mu_);
    // The predicate is tested before sleeping, so a datagram that came before this call is
    // returned at once. After 5 s with an empty queue the caller gets nullptr.
    if (!cv_.wait_for(lk, 5s, [&] { return !udp_.empty(); })) return nullptr;
    auto p = udp_.front();
    udp_.pop_front();
    return p;
  }
  std::vector<TransportEndpointID> IDs() {
    std::lock_guard lk(mu_);
    return ids_;
  }
  size_t Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  void Wait() { tasks_.Wait(); }

 private:
  std::function<void(TCPConnPtr)> serve_;
  const bool keep_ids_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TransportEndpointID> ids_;
  size_t accepted_ = 0;
  std::deque<UDPPacketPtr> udp_;
  base::TaskGroup tasks_;
};

// A namespace with "utun335" (10.255.0.1, peer 10.255.0.2, fd00::1) and
// 10.255.0.0/16, 198.51.100.0/24 and 2001:db8::/64 routed into it, and the
// stack on it.
class TunLab {
 public:
  TunLab(const std::string& name, Handler* h, std::vector<Option> opts) : ns_(name) {
    // On Linux a thread's namespace decides where a device appears, so this one is opened on the
    // namespace's own thread.
    auto t = ns_.Thread().Run([] { return device::tun::TUN::Open("utun335", 0); });
    if (!t) throw std::runtime_error(t.error().Text());
    tun_ = std::move(*t);
    ns_.Ip({"addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun335"});
    // Without nodad the address would stay tentative during duplicate address detection, and IPv6
    // clients could not use it as their source yet.
    ns_.Ip({"addr", "add", "fd00::1/128", "dev", "utun335", "nodad"});
    // The link comes up before the routes, as the kernel refuses routes through a device that is
    // down.
    ns_.Ip({"link", "set", "utun335", "up"});
    ns_.Ip({"route", "add", "10.255.0.0/16", "dev", "utun335"});
    ns_.Ip({"route", "add", "198.51.100.0/24", "dev", "utun335"});
    ns_.Ip({"-6", "route", "add", "2001:db8::/64", "dev", "utun335"});
    auto s = New(tun_.get(), h, std::move(opts));
    if (!s) throw std::runtime_error(s.error().Text());
    stack_ = std::move(*s);
  }
  ~TunLab() {
    // The stack goes first because it works on the device that the next line closes.
    stack_->Close();
    tun_->Close();
  }
  // Runs `f` on the namespace's thread. A socket belongs to the namespace of the thread that
  // creates it, so clients opened elsewhere would miss the routes above; threads started within
  // `f` inherit the namespace.
  template <typename F>
  auto Run(F&& f) {
    return ns_.Thread().Run(std::forward<F>(f));
  }
  Stack& stack() { return *stack_; }

 private:
  parvane::testing::Netns ns_;
  std::unique_ptr<device::tun::TUN> tun_;
  std::unique_ptr<Stack> stack_;
};

// Returns the 32 raw digest bytes, not hex, which is why the client cuts the reply at offset 32.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step modulo 2^32; the top byte is taken since the low bits repeat
    // after short periods. Seed 3 gives x = 1018897798 and a first byte of 60, seed 7 gives
    // 1025555898 and 61, so the two directions carry different data.
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads until end of stream within 120 s.
base::Result<std::string> ReadToEnd(base::Conn& c) {
  // One absolute deadline for the whole stream; it is not renewed here as data arrives.
  c.SetReadDeadline(base::RealClock().Now() + 120s);
  return base::ReadAll(c);
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers replace malloc, so glibc's own counters would not show these allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

size_t RSS() {
  long pages = 0, rss = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return static_cast<size_t>(rss) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Serves: reads everything, answers with the SHA-256 of it followed by
// `reply_len` bytes of the pattern, closes.
void HashAndReply(TCPConnPtr c, size_t reply_len) {
  // Succeeds only once the client has half-closed, so the digest covers the whole upload.
  auto in = ReadToEnd(*c);
  if (in) {
    c->SetWriteDeadline(base::RealClock().Now() + 120s);
    c->Write(Sha256(*in));
    c->Write(Pattern(reply_len, 7));
  }
  c->Close();
}

TEST(StackTun, DestinationsAndBulkBothWays) {
  PARVANE_SKIP_WITHOUT_ROOT();
  const size_t kBulk = 64 << 20;
  Server srv([&](TCPConnPtr c) { HashAndReply(c, c->ID().LocalPort == 22 ? 0 : kBulk); });
  TunLab lab("bulk", &srv, {WithDefault()});
  struct Case {
    const char* addr;
    size_t up, down;
  } cases[] = {
      {"10.255.7.9:443", kBulk, kBulk},
      {"198.51.100.3:22", 1000, 0},
      {"[2001:db8::5]:80", kBulk, kBulk},
  };
  for (const auto& k : cases) {
    lab.Run([&] {
      auto c = base::Dial("tcp", k.addr, 5s);
      ASSERT_TRUE(c) << k.addr << ": " << c.error().Text();
      std::string up = Pattern(k.up, 3);
      std::thread writer([&] {
        ASSERT_TRUE((*c)->Write(up)) << k.addr;
        ASSERT_TRUE((*c)->CloseWrite());
      });
      auto back = ReadToEnd(**c);
      writer.join();
      ASSERT_TRUE(back) << k.addr << ": " << back.error().Text();
      ASSERT_EQ(back->size(), 32 + k.down) << k.addr;
      EXPECT_EQ(back->substr(0, 32), Sha256(up)) << k.addr << ": bytes towards the stack";
      // With `down` = 0 the reply is exactly 32 bytes, and substr(32) is then an empty string, not
      // an out-of-range error.
      EXPECT_EQ(Sha256(back->substr(32)), Sha256(Pattern(k.down, 7))) << k.addr << ": bytes from the stack";
      (*c)->Close();
    });
  }
  srv.Wait();
  auto ids = srv.IDs();
  ASSERT_EQ(ids.size(), 3u);
  // Each case reads to end of stream before the next one dials, so the IDs stand in the order of
  // `cases`. Local is the address the client dialled, remote is the client's own.
  EXPECT_EQ(AddrString(ids[0].LocalAddress, ids[0].LocalPort), "10.255.7.9:443");
  EXPECT_EQ(IPString(ids[0].RemoteAddress), "10.255.0.1");
  EXPECT_EQ(AddrString(ids[1].LocalAddress, ids[1].LocalPort), "198.51.100.3:22");
  EXPECT_EQ(AddrString(ids[2].LocalAddress, ids[2].LocalPort), "[2001:db8::5]:80");
  EXPECT_EQ(IPString(ids[2].RemoteAddress), "fd00::1");
}

// A socket bound to a fixed local port, connected to `dst`.
base::Result<int> DialFromPort(const char* dst_ip, uint16_t dport, uint16_t sport) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sport);
  inet_pton(AF_INET, "10.255.0.1", &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return base::Fail(base::ErrnoError("bind", errno));
  }
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(dport);
  inet_pton(AF_INET, dst_ip, &d.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    close(fd);
    return base::Fail(base::ErrnoError("connect", errno));
  }
  return fd;
}

TEST(StackTun, ThousandConcurrentFlowsAndHalfClose) {
  PARVANE_SKIP_WITHOUT_ROOT();
  // Echo each flow's bytes after the client half-closed, then close.
  Server srv([](TCPConnPtr c) {
    auto in = ReadToEnd(*c);
    if (in) c->Write("echo:" + *in);
    c->Close();
  });
  TunLab lab("many", &srv, {WithDefault()});
  lab.Run([&] {
    std::vector<base::ConnPtr> conns;
    for (int i = 0; i < 998; ++i) {
      std::string addr = "10.255." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200) + ":7";
      auto c = base::Dial("tcp", addr, 5s);
      ASSERT_TRUE(c) << addr << ": " << c.error().Text();
      conns.push_back(*c);
    }
    // Two flows from one source port to two destinations.
    std::vector<int> same_port;
    for (const char* dst : {"10.255.99.1", "10.255.99.2"}) {
      auto fd = DialFromPort(dst, 7, 47001);
      ASSERT_TRUE(fd) << fd.error().Text();
      same_port.push_back(*fd);
    }
    ASSERT_TRUE(lab.stack().Sync());
    // The count can be exact because no client has half-closed yet, so the server tasks are still
    // reading and have closed nothing.
    EXPECT_EQ(lab.stack().GetStats().flows, 1000u);
    for (size_t i = 0; i < conns.size(); ++i) {
      ASSERT_TRUE(conns[i]->Write("flow" + std::to_string(i)));
      ASSERT_TRUE(conns[i]->CloseWrite());  // half-close: the answer still comes
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      auto back = ReadToEnd(*conns[i]);
      ASSERT_TRUE(back) << i;
      EXPECT_EQ(*back, "echo:flow" + std::to_string(i));
      conns[i]->Close();
    }
    for (int k = 0; k < 2; ++k) {
      std::string msg = "port-" + std::to_string(k);
      ASSERT_EQ(write(same_port[k], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
      shutdown(same_port[k], SHUT_WR);
      char buf[64];
      std::string got;
      ssize_t n;
      while ((n = read(same_port[k], buf, sizeof buf)) > 0) got.append(buf, n);
      EXPECT_EQ(got, "echo:" + msg);
      close(same_port[k]);
    }
  });
  srv.Wait();
  auto ids = srv.IDs();
  int from_47001 = 0;
  // Adds 1 for each match; two entries mean the stack kept the flows apart although they share a
  // source address and port.
  for (const auto& id : ids) from_47001 += id.RemotePort == 47001;
  EXPECT_EQ(from_47001, 2);
}

TEST(StackTun, ResetsPastTheFlowCap) {
  PARVANE_SKIP_WITHOUT_ROOT();
  std::atomic<bool> release{false};
  Server srv([&](TCPConnPtr c) {
    while (!release) std::this_thread::sleep_for(5ms);
    c->Close();
  });
  // Four flows reach `max_flows` while 16 handshakes leave room, so the fifth dial meets the flow
  // cap and not the handshake limit.
  TunLab lab("cap", &srv, {WithDefault(), WithLimits({.max_handshakes = 16, .max_flows = 4, .max_closing = 8})});
  lab.Run([&] {
    std::vector<base::ConnPtr> held;
    for (int i = 0; i < 4; ++i) {
      auto c = base::Dial("tcp", "10.255.20." + std::to_string(i + 1) + ":80", 5s);
      ASSERT_TRUE(c) << c.error().Text();
      held.push_back(*c);
    }
    auto refused = base::Dial("tcp", "10.255.20.9:80", 5s);
    ASSERT_FALSE(refused);
    // The kernel reports a refused connection when a reset answers its SYN; a SYN dropped in
    // silence would end in a timeout instead.
    EXPECT_NE(refused.error().Text().find("refused"), std::string::npos) << refused.error().Text();
    // The server tasks poll this flag, and srv.Wait() below would not return if it stayed false.
    release = true;
    for (auto& c : held) c->Close();
  });
  srv.Wait();
  EXPECT_GE(lab.stack().GetStats().syns_refused, 1u);
}

TEST(StackTun, UDPAnswersAcceptedByTheKernel) {
  PARVANE_SKIP_WITHOUT_ROOT();
  Server srv([](TCPConnPtr c) { c->Close(); });
  TunLab lab("udp", &srv, {WithDefault()});
  lab.Run([&] {
    for (const char* net : {"udp4", "udp6"}) {
      bool v6 = std::string(net) == "udp6";
      // Bound to the wildcard address and left unconnected, so the kernel also delivers the answer
      // from a host the client never wrote to.
      auto pc = base::ListenPacket(net, v6 ? "[::]:0" : "0.0.0.0:0");
      ASSERT_TRUE(pc);
      std::string dst = v6 ? "[2001:db8::53]:53" : "10.255.0.2:53";
      ASSERT_TRUE((*pc)->WriteTo("query", base::Addr{"udp", dst}));
      auto pkt = srv.NextUDP();
      ASSERT_TRUE(pkt) << net;
      EXPECT_EQ(pkt->Data(), "query");
      EXPECT_EQ(pkt->LocalAddr().address, dst);
      // From the datagram's destination, then from another host.
      std::string other = v6 ? "[2001:db8::99]:5300" : "10.255.9.9:5300";
      ASSERT_TRUE(pkt->WriteBack("answer", std::nullopt));
      ASSERT_TRUE(pkt->WriteBack("other", base::Addr{"udp", other}));
      char buf[64];
      (*pc)->SetReadDeadline(base::RealClock().Now() + 5s);
      // The kernel drops datagrams with a bad checksum, so arrival here tests the headers too. The
      // two reads expect the answers in the order they were written.
      auto r1 = (*pc)->ReadFrom(buf);
      ASSERT_TRUE(r1) << net << ": the kernel refused the answer";
      EXPECT_EQ(std::string(buf, r1->size), "answer");
      EXPECT_EQ(r1->from.address, dst);
      auto r2 = (*pc)->ReadFrom(buf);
      ASSERT_TRUE(r2) << net;
      EXPECT_EQ(std::string(buf, r2->size), "other");
      EXPECT_EQ(r2->from.address, other);
      (*pc)->Close();
    }
  });
}

TEST(StackTun, ShortConnectionsLeaveTableAndHeapWhereTheyStarted) {
  PARVANE_SKIP_WITHOUT_ROOT();
  // 100,000 with QUILLORA_LONG=1 (scripts/test --long); 3,000 otherwise.
  const char* long_env = std::getenv("QUILLORA_LONG");
  const int kTotal = long_env && std::string(long_env) == "1" ? 100000 : 3000;
  // 300 of 3,000, or 10,000 of 100,000. This first tenth lets buffers and allocator caches grow
  // before the heap baseline is taken.
  const int kWarm = kTotal / 10;
  const int kClients = 4;
  Server srv([](TCPConnPtr c) {
    auto in = ReadToEnd(*c);
    if (in) c->Write(*in);
    c->Close();
  }, false);
  TunLab lab("short", &srv, {WithDefault()});
  std::atomic<int> failures{0};
  auto run = [&](int from, int to) {
    lab.Run([&] {
      std::vector<std::thread> ts;
      for (int t = 0; t < kClients; ++t) {
        ts.emplace_back([&, t] {
          // Each client takes every fourth number (t = 1 from 0: 1, 5, 9), so no connection is
          // made twice. The addresses repeat after 150 * 250 = 37,500 numbers; i = 2999 gives
          // 10.255.111.250.
          for (int i = from + t; i < to; i += kClients) {
            // Many destinations, so that the clients' TIME_WAIT never runs
            // out of ports.
            std::string addr = "10.255." + std::to_string(100 + (i / 250) % 150) + "." + std::to_string(1 + i % 250) + ":9";
            auto c = base::Dial("tcp", addr, 5s);
            if (!c) {
              failures++;
              continue;
            }
            bool ok = (*c)->Write("x") && (*c)->CloseWrite();
            // A failed write becomes an empty answer, which differs from "x" and is counted as a
            // failure below.
            auto back = ok ? ReadToEnd(**c) : base::Result<std::string>(std::string());
            if (!back || *back != "x") failures++;
            (*c)->Close();
          }
        });
      }
      for (auto& th : ts) th.join();
    });
  };
  auto settled = [&] {
    // Finished flows leave with the next sweeps; a bounded wait for them.
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(lab.stack().Sync());
      auto s = lab.stack().GetStats();
      if (s.flows == 0 && s.closing == 0 && s.engine_pcbs == 0) return s;
      std::this_thread::sleep_for(50ms);
    }
    // Reached after 200 rounds of 50 ms, about 10 s; the caller's checks then report what is left.
    return lab.stack().GetStats();
  };
  run(0, kWarm);
  srv.Wait();
  auto s0 = settled();
  size_t heap0 = HeapInUse(), rss0 = RSS();
  run(kWarm, kTotal);
  srv.Wait();
  auto s1 = settled();
  size_t heap1 = HeapInUse(), rss1 = RSS();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(srv.Accepted(), static_cast<size_t>(kTotal));
  EXPECT_EQ(s1.flows, 0u);
  EXPECT_EQ(s1.closing, 0u);
  EXPECT_EQ(s1.engine_pcbs, 0u);
  EXPECT_EQ(s0.engine_pcbs, 0u);
  // Nothing per flow stays behind: what the heap holds hardly moves.
  EXPECT_LT(heap1, heap0 + (4u << 20)) << "heap " << heap0 << " -> " << heap1;
  // RSS is printed but not checked, since the allocator may keep freed pages.
  std::cout << kTotal << " connections; heap " << heap0 << " -> " << heap1 << ", RSS " << rss0 << " -> " << rss1
            << "\n";
}

}  // namespace
}  // namespace parvane::link::stack
