// KCP sessions over an in-process lossy, delayed datagram path:
// - throughput at 0, 1 and 10% loss with 10 and 50 ms of added one-way delay,
//   as a ratio of the window limit (send window x mss / RTT, target >= 0.8);
//   the limit is given both for the path's RTT and for the smoothed RTT the
//   sender measured (which includes the receiver's acknowledgement delay of up
//   to one 40 ms flush interval);
// - CPU time per MB moved (both ends and the path);
// - idle cost of 1000 sessions: CPU used per second by their updates.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <random>
#include <thread>

#include "kcp/listener.h"
#include "kcp/lossynet.h"
#include "kcp/sess.h"

namespace {

using namespace quillora;
using namespace quillora::kcp;
using namespace std::chrono_literals;

constexpr int kSndWnd = 256;
constexpr int kMss = 1300 - 24;

void ApplySystemSettings(UDPSession& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(0, 40, 3, 1);
  s.SetMtu(1300);
  s.SetWindowSize(kSndWnd, 512);
  s.SetACKNoDelay(false);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct TransferResult {
  double seconds = 0;
  double cpu = 0;
  int32_t srtt_ms = 0;
  bool ok = false;
};

TransferResult Transfer(double loss, base::Duration delay, size_t bytes, uint64_t seed) {
  auto net = LossyNet::New({.loss = loss, .delay = delay, .seed = seed});
  auto a = net->Listen("127.0.0.1:1");
  auto b = net->Listen("127.0.0.1:2");
  auto l = *ServeConn(b);
  auto dialer = NewConn3(1, {"udp", "127.0.0.1:2"}, a);
  ApplySystemSettings(*dialer);
  std::string chunk(32 << 10, '\0');
  std::mt19937 rng(1);
  for (auto& c : chunk) c = static_cast<char>(rng());

  TransferResult res;
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t off = 0; off < bytes; off += chunk.size()) {
      if (!dialer->Write(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - off)))) return;
    }
  });
  auto acc = l->AcceptKCP();
  if (acc) {
    auto answer = *acc;
    ApplySystemSettings(*answer);
    std::vector<char> buf(64 << 10);
    size_t got = 0;
    answer->SetReadDeadline(base::RealClock().Now() + 600s);
    while (got < bytes) {
      auto n = answer->Read(buf);
      if (!n) break;
      got += *n;
    }
    res.ok = got == bytes;
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.cpu = CpuSeconds() - cpu0;
    res.srtt_ms = dialer->GetSRTT();
    answer->Close();
  }
  writer.join();
  dialer->Close();
  l->Close();
  a->Close();
  b->Close();
  return res;
}

void BM_Throughput(benchmark::State& state) {
  double loss = double(state.range(0)) / 100;
  auto delay = std::chrono::milliseconds(state.range(1));
  size_t bytes = size_t(state.range(2)) << 20;
  TransferResult r;
  for (auto _ : state) {
    r = Transfer(loss, delay, bytes, 7);
    if (!r.ok) state.SkipWithError("transfer incomplete");
    state.SetIterationTime(r.seconds);
  }
  double mbps = double(bytes) / r.seconds / 1e6;
  double path_rtt = 2 * double(state.range(1)) / 1000;
  double limit_path = kSndWnd * double(kMss) / path_rtt / 1e6;
  double srtt = std::max(r.srtt_ms, 1) / 1000.0;
  double limit_srtt = kSndWnd * double(kMss) / srtt / 1e6;
  state.counters["MB/s"] = mbps;
  state.counters["srtt_ms"] = r.srtt_ms;
  state.counters["limit_path_MB/s"] = limit_path;
  state.counters["ratio_path"] = mbps / limit_path;
  state.counters["ratio_srtt"] = mbps / limit_srtt;
  state.counters["cpu_ms/MB"] = r.cpu * 1000 / (double(bytes) / 1e6);
}
// Arguments: loss %, one-way delay ms, MB.
BENCHMARK(BM_Throughput)
    ->Args({0, 10, 50})
    ->Args({1, 10, 50})
    ->Args({10, 10, 50})
    ->Args({0, 50, 50})
    ->Args({1, 50, 50})
    ->Args({10, 50, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU per MB with no delay and no loss: the cost of the protocol itself.
void BM_CpuPerMB(benchmark::State& state) {
  size_t bytes = 50 << 20;
  TransferResult r;
  for (auto _ : state) {
    r = Transfer(0, {}, bytes, 1);
    if (!r.ok) state.SkipWithError("transfer incomplete");
    state.SetIterationTime(r.seconds);
  }
  state.counters["MB/s"] = double(bytes) / r.seconds / 1e6;
  state.counters["cpu_ms/MB"] = r.cpu * 1000 / (double(bytes) / 1e6);
}
BENCHMARK(BM_CpuPerMB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1000 established, idle sessions on one listener: CPU they cost per second.
void BM_Idle1000Sessions(benchmark::State& state) {
  auto net = LossyNet::New({});
  auto ep = net->Listen("127.0.0.1:2");
  auto l = *ServeConn(ep);
  std::vector<UDPSessionPtr> sessions;
  for (int i = 0; i < 1000; i++) {
    std::string d(24, '\0');
    Segment s;
    s.conv = static_cast<uint32_t>(i);
    s.cmd = kCmdWins;
    s.wnd = 256;
    s.Encode(d.data());
    ep->Inject(d, "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":9");
    auto acc = l->AcceptKCP();
    if (!acc) {
      state.SkipWithError("accept failed");
      return;
    }
    ApplySystemSettings(**acc);
    sessions.push_back(*acc);
  }
  std::this_thread::sleep_for(200ms);  // let every session reach its steady interval
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = CpuSeconds() - c0;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_ms_per_s"] = cpu * 1000 / wall;
  state.counters["cpu_us_per_session_s"] = cpu * 1e6 / wall / 1000;
  for (auto& s : sessions) s->Close();
  l->Close();
  ep->Close();
}
BENCHMARK(BM_Idle1000Sessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
