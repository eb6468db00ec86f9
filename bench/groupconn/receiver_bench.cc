// The receiving half of a group stream against raw TCP, side by side: one
// member over loopback TCP fed by a frame writer, read through the
// receiver, against the same payload bytes read straight from a TCP
// connection. Prints the ratio to the anchor and the most pool buffers the
// receiver held, and the context switches per 64 KiB moved.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "bench/groupconn/ratio.h"
#include "groupconn/frame.h"
#include "groupconn/receiver.h"
#include "groupconn/stats.h"
#include "lib/base/conn.h"

namespace {

using namespace quillora;
using groupconn::bench::TcpPair;

constexpr size_t kTotal = 256 << 20;
constexpr size_t kPayload = 8192;
constexpr size_t kReadBuf = 64 * 1024;

// Reads from r until `total` bytes have come.
void ReadAll(base::Conn& r) {
  std::vector<char> buf(kReadBuf);
  size_t got = 0;
  while (got < kTotal) {
    auto n = r.Read(buf);
    if (!n || *n == 0) std::abort();
    got += *n;
  }
}

void BM_RawTcpRead(benchmark::State& state) {
  const int64_t cs0 = groupconn::bench::ContextSwitches();
  for (auto _ : state) {
    auto [w, r] = TcpPair();
    std::thread writer([w = w] {
      const std::string payload(kPayload, 'q');
      for (size_t off = 0; off < kTotal; off += kPayload) {
        if (!w->Write(payload)) std::abort();
      }
    });
    ReadAll(*r);
    writer.join();
    (void)w->Close();
    (void)r->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ctx_switches_per_64KiB"] =
      groupconn::bench::SwitchesPer64K(cs0, static_cast<double>(state.iterations() * kTotal));
}

void BM_GroupReceiverRead(benchmark::State& state) {
  int64_t peak = 0;
  const int64_t cs0 = groupconn::bench::ContextSwitches();
  for (auto _ : state) {
    auto [w, r] = TcpPair();
    const int64_t held = groupconn::ReceiverBuffers().held;
    groupconn::ResetBufferPeaks();
    auto recv = *groupconn::NewGroupReceiver(1, 1, 640, 32, {}, r, 0, {});
    std::thread writer([w = w] {
      std::string frame(groupconn::kFrameHeaderSize + kPayload, 'q');
      uint32_t seq = 1;
      for (size_t off = 0; off < kTotal; off += kPayload) {
        groupconn::PutFrameHeader(frame.data(), groupconn::FrameHeader{kPayload, seq++, 0});
        if (!w->Write(frame)) std::abort();
      }
    });
    // The acknowledgements the receiver writes back are read and dropped.
    std::thread acks([w = w] {
      std::vector<char> buf(4096);
      while (true) {
        auto n = w->Read(buf);
        if (!n || *n == 0) return;
      }
    });
    ReadAll(*recv);
    writer.join();
    peak = std::max(peak, groupconn::ReceiverBuffers().peak - held);
    (void)recv->Close();
    (void)w->Close();
    acks.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["peak_pool_buffers"] = static_cast<double>(peak);
  state.counters["ctx_switches_per_64KiB"] =
      groupconn::bench::SwitchesPer64K(cs0, static_cast<double>(state.iterations() * kTotal));
}

BENCHMARK(BM_RawTcpRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GroupReceiverRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

[[maybe_unused]] const bool ratio = groupconn::bench::AddRatio(
    {"BM_GroupReceiverRead", "BM_RawTcpRead", "receiver Read", 0.9});

}  // namespace
