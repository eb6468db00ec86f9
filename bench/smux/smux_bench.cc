// Multiplexer throughput against raw TCP over loopback, side by side: one
// stream against one connection, 100 streams against 100 connections; and
// the memory a session and an idle stream take.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <thread>
#include <vector>

#include "lib/base/conn.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace {

using namespace quillora;

constexpr size_t kChunk = 64 * 1024;

std::pair<base::ConnPtr, base::ConnPtr> TcpPair(const base::ListenerPtr& l) {
  base::ConnPtr server;
  std::thread t([&] { server = *l->Accept(); });
  auto c = base::Dial("tcp", l->ListenAddr().address);
  t.join();
  return {*c, server};
}

base::ListenerPtr Listen() { return *base::Listen("tcp", "127.0.0.1:0"); }

// Moves `bytes` through each writer/reader pair at once.
void Transfer(const std::vector<std::pair<base::ConnPtr, base::ConnPtr>>& pairs, size_t bytes) {
  static const std::string chunk(kChunk, 'q');
  std::vector<std::thread> ts;
  for (auto& [w, r] : pairs) {
    ts.emplace_back([&w = w, bytes] {
      for (size_t off = 0; off < bytes; off += kChunk) {
        if (!w->Write(std::string_view(chunk).substr(0, std::min(kChunk, bytes - off)))) std::abort();
      }
    });
    ts.emplace_back([&r = r, bytes] {
      std::vector<char> buf(kChunk);
      size_t got = 0;
      while (got < bytes) {
        auto n = r->Read(buf);
        if (!n || *n == 0) std::abort();
        got += *n;
      }
    });
  }
  for (auto& t : ts) t.join();
}

void Run(benchmark::State& state, const std::vector<std::pair<base::ConnPtr, base::ConnPtr>>& pairs) {
  const size_t total = 64 << 20;
  const size_t each = total / pairs.size();
  for (auto _ : state) Transfer(pairs, each);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(each * pairs.size()));
}

void BM_RawTCP(benchmark::State& state) {
  auto l = Listen();
  std::vector<std::pair<base::ConnPtr, base::ConnPtr>> pairs;
  for (int i = 0; i < state.range(0); ++i) pairs.push_back(TcpPair(l));
  Run(state, pairs);
  for (auto& [a, b] : pairs) {
    a->Close();
    b->Close();
  }
}

void BM_Smux(benchmark::State& state) {
  auto l = Listen();
  auto [c, s] = TcpPair(l);
  auto client = *smux::Session::Client(c);
  auto server = *smux::Session::Server(s);
  std::vector<std::pair<base::ConnPtr, base::ConnPtr>> pairs;
  for (int i = 0; i < state.range(0); ++i) {
    auto w = *client->Open();
    if (!w->Write("h")) std::abort();  // so the acceptor sees it now
    auto r = *server->Accept();
    char b;
    if (!r->Read(std::span<char>(&b, 1))) std::abort();
    pairs.emplace_back(w, r);
  }
  Run(state, pairs);
  client->Close();
  server->Close();
}

BENCHMARK(BM_RawTCP)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Smux)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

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
