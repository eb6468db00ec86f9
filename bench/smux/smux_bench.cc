// Multiplexer throughput over loopback TCP, each measured beside its anchor
// in the same iterations (so that a machine's changing load falls on both):
// - one stream against one raw TCP connection, 64 KiB writes and reads
//   (target ratio 0.8);
// - one stream of a session over an enciphered connection against the
//   enciphered connection alone (target 0.8);
// - 100 streams against one raw TCP connection carrying the same bytes
//   (target 0.7);
// and the memory a session and an idle stream take.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <thread>
#include <vector>

#include "conn/salsa20_conn.h"
#include "lib/base/conn.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace {

using namespace quillora;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTotal = 64 << 20;

using Pairs = std::vector<std::pair<base::ConnPtr, base::ConnPtr>>;

std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  static base::ListenerPtr l = *base::Listen("tcp", "127.0.0.1:0");
  base::ConnPtr server;
  std::thread t([&] { server = *l->Accept(); });
  auto c = base::Dial("tcp", l->ListenAddr().address);
  t.join();
  return {*c, server};
}

std::pair<base::ConnPtr, base::ConnPtr> Salsa20Pair() {
  static const std::string key(32, 'k'), nonce(8, 'n'), seed(16, 's');
  auto [a, b] = TcpPair();
  return {conn::NewSalsa20Conn(a, key, nonce, seed), conn::NewSalsa20Conn(b, key, nonce, seed)};
}

// A session pair over the given connections and n streams of it, each
// already seen by its acceptor.
struct Mux {
  std::shared_ptr<smux::Session> client, server;
  Pairs streams;
  Mux(std::pair<base::ConnPtr, base::ConnPtr> link, int n) {
    client = *smux::Session::Client(link.first);
    server = *smux::Session::Server(link.second);
    for (int i = 0; i < n; ++i) {
      auto w = *client->Open();
      if (!w->Write("h")) std::abort();
      auto r = *server->Accept();
      char b;
      if (!r->Read(std::span<char>(&b, 1))) std::abort();
      streams.emplace_back(w, r);
    }
  }
  ~Mux() {
    client->Close();
    server->Close();
  }
};

// Moves `total` bytes, split evenly, through every writer/reader pair at
// once; the seconds it took.
double Transfer(const Pairs& pairs, size_t total) {
  static const std::string chunk(kChunk, 'q');
  const size_t each = total / pairs.size();
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (auto& [w, r] : pairs) {
    ts.emplace_back([&w = w, each] {
      for (size_t off = 0; off < each; off += kChunk) {
        if (!w->Write(std::string_view(chunk).substr(0, std::min(kChunk, each - off)))) std::abort();
      }
    });
    ts.emplace_back([&r = r, each] {
      std::vector<char> buf(kChunk);
      size_t got = 0;
      while (got < each) {
        auto n = r->Read(buf);
        if (!n || *n == 0) std::abort();
        got += *n;
      }
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the anchor and the multiplexer alternately; reports the
// multiplexer's time and throughput, the anchor's throughput and the ratio.
void Compare(benchmark::State& state, const Pairs& anchor, const Pairs& mux, double target) {
  double anchor_s = 0, mux_s = 0;
  for (auto _ : state) {
    anchor_s += Transfer(anchor, kTotal);
    double m = Transfer(mux, kTotal);
    mux_s += m;
    state.SetIterationTime(m);
  }
  double bytes = static_cast<double>(state.iterations()) * kTotal;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["anchor_MiBps"] = bytes / anchor_s / (1 << 20);
  state.counters["mux_MiBps"] = bytes / mux_s / (1 << 20);
  state.counters["ratio"] = anchor_s / mux_s;
  state.counters["target"] = target;
}

void BM_OneStreamVsTCP(benchmark::State& state) {
  auto raw = TcpPair();
  Mux m(TcpPair(), 1);
  Compare(state, {raw}, m.streams, 0.8);
  raw.first->Close();
  raw.second->Close();
}
BENCHMARK(BM_OneStreamVsTCP)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_OneStreamVsSalsa20(benchmark::State& state) {
  auto raw = Salsa20Pair();
  Mux m(Salsa20Pair(), 1);
  Compare(state, {raw}, m.streams, 0.8);
  raw.first->Close();
  raw.second->Close();
}
BENCHMARK(BM_OneStreamVsSalsa20)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_HundredStreamsVsTCP(benchmark::State& state) {
  auto raw = TcpPair();
  Mux m(TcpPair(), 100);
  Compare(state, {raw}, m.streams, 0.7);
  raw.first->Close();
  raw.second->Close();
}
BENCHMARK(BM_HundredStreamsVsTCP)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap bytes per session pair member (client and server each count once),
// over in-process pipes; thread stacks are not heap and not counted.
void BM_MemoryPerSession(benchmark::State& state) {
  const int n = 50;
  for (auto _ : state) {
    size_t before = HeapInUse();
    std::vector<std::shared_ptr<smux::Session>> ss;
    for (int i = 0; i < n; ++i) {
      auto [a, b] = base::ConnPair(4096);
      ss.push_back(*smux::Session::Client(a));
      ss.push_back(*smux::Session::Server(b));
    }
    size_t after = HeapInUse();
    state.counters["heap_bytes_per_session"] = static_cast<double>(after - before) / (2 * n);
    state.counters["tasks_per_session"] = 3;
    for (auto& s : ss) s->Close();
  }
}
BENCHMARK(BM_MemoryPerSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap bytes per idle open stream, both ends counted together.
void BM_MemoryPerIdleStream(benchmark::State& state) {
  const int n = 1000;
  for (auto _ : state) {
    auto [a, b] = base::ConnPair(1 << 20);
    auto client = *smux::Session::Client(a);
    auto server = *smux::Session::Server(b);
    size_t before = HeapInUse();
    std::vector<smux::StreamPtr> opened, accepted;
    for (int i = 0; i < n; ++i) {
      opened.push_back(*client->OpenStream());
      accepted.push_back(*server->AcceptStream());
    }
    size_t after = HeapInUse();
    state.counters["heap_bytes_per_stream_pair"] = static_cast<double>(after - before) / n;
    client->Close();
    server->Close();
  }
}
BENCHMARK(BM_MemoryPerIdleStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
