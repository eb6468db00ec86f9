// One TCP flow each way between a kernel client and a discarding (or
// sending) peer: through the TUN device and the user-space stack, against
// the same client and peer over a veth pair between two namespaces. Needs
// root (namespaces, TUN); without it every case is skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "bench/common/reporter.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "parvane/common/netns_testing.h"
#include "parvane/link/device/tun/tun.h"
#include "parvane/link/stack/stack.h"

namespace {

namespace base = quillora::base;
namespace stack = parvane::link::stack;
using namespace std::chrono_literals;

// Has to stay a multiple of kChunk: the senders write whole chunks (1,024 of them now), and Flow()
// expects exactly this many bytes back.
constexpr size_t kBulk = 256 << 20;
constexpr size_t kChunk = 256 << 10;

// The peer's side of a flow: port 9 discards what it reads, port 19 sends
// kBulk bytes; both close at the end.
void Serve(base::Conn& c, uint16_t port) {
  // Doubles as the data to send on port 19 and as the read buffer for the other port.
  std::string buf(kChunk, 'x');
  if (port == 19) {
    for (size_t sent = 0; sent < kBulk; sent += kChunk) {
      if (!c.Write(buf)) break;
    }
  } else {
    while (true) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
    }
  }
  c.Close();
}

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// The far end of the flows that come out of the user-space stack. A flow is served on its own task
// so that AddTcpConn() returns to the stack at once instead of staying for the whole transfer.
class Discard final : public parvane::link::Handler {
 public:
  ~Discard() override { tasks_.Wait(); }
  void AddTcpConn(parvane::link::TCPConnPtr c) override {
    // The task holds its own copy of the connection pointer. LocalPort is the port the client
    // dialled, and it selects discarding or sending in Serve().
    tasks_.Go([c] { Serve(*c, c->ID().LocalPort); });
  }
  void AddUdpPacket(parvane::link::UDPPacketPtr) override {}
  base::TaskGroup tasks_;
};

struct TunSide {
  parvane::testing::Netns ns{"bench-tun"};
  // Declared ahead of tun and st, and so destroyed after them: the stack is given plain pointers
  // to both the handler and the device, which must outlive it.
  Discard handler;
  std::unique_ptr<parvane::link::device::tun::TUN> tun;
  std::unique_ptr<stack::Stack> st;
  TunSide() {
    // Opened on the namespace's thread, because the TUN device appears in the namespace of the
    // thread that creates it.
    auto t = ns.Thread().Run([] { return parvane::link::device::tun::TUN::Open("utun335", 0); });
    if (!t) throw std::runtime_error(t.error().Text());
    tun = std::move(*t);
    ns.Ip({"addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun335"});
    ns.Ip({"link", "set", "utun335", "up"});
    ns.Ip({"route", "add", "10.255.0.0/16", "dev", "utun335"});
    auto s = stack::New(tun.get(), &handler, {stack::WithDefault()});
    if (!s) throw std::runtime_error(s.error().Text());
    st = std::move(*s);
  }
  ~TunSide() {
    // The stack is closed before the device it reads from and writes to.
    st->Close();
    tun->Close();
  }
};

struct VethSide {
  parvane::testing::Netns client{"bench-va"}, server{"bench-vb"};
  base::ListenerPtr l9, l19;
  base::TaskGroup tasks;
  VethSide() {
    client.Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", server.Name()});
    client.Ip({"addr", "add", "10.99.0.1/24", "dev", "va"});
    server.Ip({"addr", "add", "10.99.0.2/24", "dev", "vb"});
    client.Ip({"link", "set", "va", "up"});
    server.Ip({"link", "set", "vb", "up"});
    server.Thread().Run([&] {
      l9 = *base::Listen("tcp", "10.99.0.2:9");
      l19 = *base::Listen("tcp", "10.99.0.2:19");
    });
    // One task per listener, serving its connections in turn: a second one waits until Serve()
    // returns. That is enough here, as Flow() opens one connection at a time.
    for (auto l : {l9, l19}) {
      tasks.Go([l] {
        while (auto c = l->Accept()) Serve(**c, PortOf((*c)->LocalAddr().address));
      });
    }
  }
  ~VethSide() {
    // Both must be closed before Wait(), since the tasks leave their loops when Accept() fails.
    l9->Close();
    l19->Close();
    tasks.Wait();
  }
};

template <typename T>
std::unique_ptr<T>& Holder() {
  static std::unique_ptr<T> side;
  return side;
}

template <typename T>
T* Side(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (namespaces, TUN)");
    return nullptr;
  }
  static bool tried = false;
  // Set before the attempt, so a failed set-up is reported once and not repeated by the second
  // case of the same side.
  if (!tried) {
    tried = true;
    try {
      Holder<T>() = std::make_unique<T>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "set-up: %s\n", e.what());
    }
  }
  if (!Holder<T>()) state.SkipWithError("set-up failed");
  return Holder<T>().get();
}

// One flow: towards the peer (the client writes kBulk bytes and waits for
// the peer's close) or from it (the client reads until the end).
void Flow(parvane::testing::Netns& ns, const std::string& addr, bool towards, benchmark::State& state) {
  // Runs on the client namespace's thread, where the dialled socket has to be created. The connect
  // is part of the timed work, as callers invoke this inside their loop.
  bool ok = ns.Thread().Run([&] {
    auto c = base::Dial("tcp", addr, 10s);
    if (!c) return false;
    std::string buf(kChunk, 'y');
    size_t got = 0;
    if (towards) {
      for (size_t sent = 0; sent < kBulk; sent += kChunk) {
        if (!(*c)->Write(buf)) return false;
      }
      (*c)->CloseWrite();
      // CloseWrite() above lets Serve() see the end of the data and close in turn. Without this
      // read the timing would stop once the last bytes were buffered locally. End of stream counts
      // as success, a read error doesn't.
      auto n = (*c)->Read(buf);  // the peer's close: everything arrived
      (*c)->Close();
      return n.has_value();
    }
    while (true) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    (*c)->Close();
    // An early close looks like a normal end to the loop, so the byte count decides whether the
    // transfer was complete.
    return got == kBulk;
  });
  if (!ok) state.SkipWithError("transfer failed");
}

void BM_StackTowards(benchmark::State& state) {
  auto* s = Side<TunSide>(state);
  if (!s) return;
  for (auto _ : state) Flow(s->ns, "10.255.7.9:9", true, state);
  // Ten iterations count as 2,684,354,560 bytes, from which the library works out the bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
void BM_VethTowards(benchmark::State& state) {
  auto* s = Side<VethSide>(state);
  if (!s) return;
  for (auto _ : state) Flow(s->client, "10.99.0.2:9", true, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
void BM_StackFrom(benchmark::State& state) {
  auto* s = Side<TunSide>(state);
  if (!s) return;
  for (auto _ : state) Flow(s->ns, "10.255.7.9:19", false, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
void BM_VethFrom(benchmark::State& state) {
  auto* s = Side<VethSide>(state);
  if (!s) return;
  for (auto _ : state) Flow(s->client, "10.99.0.2:19", false, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
// The iteration count is left to the library. Real time is needed because the transfer runs on
// other threads while the benchmark thread waits.
BENCHMARK(BM_StackTowards)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VethTowards)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackFrom)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VethFrom)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv);
  quillora::bench::common::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Completes the names as the library reports them, for example
  // "BM_StackTowards/real_time_median" when medians are in use.
  std::string suffix = std::string("/real_time") + (median ? "_median" : "");
  struct Pair {
    const char *ours, *anchor;
    double target;
  } pairs[] = {{"BM_StackTowards", "BM_VethTowards", 0.35}, {"BM_StackFrom", "BM_VethFrom", 0.25}};
  for (const auto& p : pairs) {
    auto a = rep.rates.find(p.ours + suffix), b = rep.rates.find(p.anchor + suffix);
    // A skipped or filtered case has no usable rate, and its pair is passed over.
    if (a != rep.rates.end() && b != rep.rates.end() && b->second > 0) {
      // Rates are in bytes per second: 1.25e9 is printed as 10.00 Gbit/s.
      std::printf("ratio %-16s %.2fx of %s (%.2f vs %.2f Gbit/s; target >= %.2fx)\n", p.ours, a->second / b->second,
                  p.anchor, a->second * 8 / 1e9, b->second * 8 / 1e9, p.target);
    }
  }
  std::fflush(stdout);
  // The namespaces, the stack and their tasks go before the process ends.
  Holder<TunSide>().reset();
  // Resetting a side that was not built does nothing, so this holds for skipped runs too.
  Holder<VethSide>().reset();
  benchmark::Shutdown();
  return 0;
}
