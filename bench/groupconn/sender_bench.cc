// The sending half of a group stream, side by side with raw TCP:
// - one member over loopback TCP: 256 MiB written through a sender and read
//   through a receiver, against the same bytes over one TCP connection
//   (target >= 0.8x);
// - in the network lab (root), two members on links shaped to 200 and 50
//   Mbit/s, against two raw TCP streams on the same links at once (their
//   sum; target >= 0.85x).
// Besides throughput: process CPU seconds per GB moved, the most pool
// buffers the sending side held and, over loopback, the context switches
// per 64 KiB moved.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "bench/groupconn/ratio.h"
#include "groupconn/labtesting.h"
#include "groupconn/receiver.h"
#include "groupconn/sender.h"
#include "groupconn/stats.h"
#include "lib/base/conn.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
using groupconn::bench::TcpPair;

// The loopback benchmarks push a fixed number of bytes from a writer thread and drain them on the
// benchmark thread, so the time taken gives the rate. The lab benchmarks instead run for a fixed
// time: writers loop until a stop flag is set, readers add to a shared progress counter, and
// Measure samples that counter after a warm-up. In both kinds the reader finishes when the stream
// ends, so the sending end must be closed before the reader can be joined.
constexpr size_t kTotal = 256 << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr int64_t kBucket = 2 << 20;  // the option sets' write bucket and the window it gives the receiver
constexpr int kWindow = 320;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads r to its end; the byte count.
size_t Drain(base::Conn& r, std::atomic<size_t>* progress = nullptr) {
  std::vector<char> buf(kChunk);
  size_t got = 0;
  while (true) {
    auto n = r.Read(buf);
    // An error and the end of the stream both stop the drain, so the loopback callers compare the
    // count with kTotal to notice a short stream.
    if (!n || *n == 0) return got;
    got += *n;
    // Relaxed order is enough: the counter stands alone and no other data is published through it.
    if (progress) progress->fetch_add(*n, std::memory_order_relaxed);
  }
}

void WriteTotal(base::Conn& w, size_t total) {
  const std::string chunk(kChunk, 'q');
  // Whole chunks only: kTotal is 4096 chunks of 64 KiB, while a total that is not a multiple would
  // be rounded up.
  for (size_t off = 0; off < total; off += kChunk) {
    if (!w.Write(chunk)) std::abort();
  }
}

void BM_RawTcp(benchmark::State& state) {
  double cpu = 0;
  const int64_t cs0 = groupconn::bench::ContextSwitches();
  for (auto _ : state) {
    auto [w, r] = TcpPair();
    // Taken after the connection is made, so its set-up is not charged; the clock covers the
    // threads of the whole process, writer and reader alike.
    double c0 = CpuSeconds();
    std::thread writer([w = w] {
      WriteTotal(*w, kTotal);
      (void)w->Close();
    });
    // Drain returns at end of stream, which is why the writer thread closes its end itself before
    // it is joined.
    if (Drain(*r) != kTotal) std::abort();
    writer.join();
    cpu += CpuSeconds() - c0;
    (void)r->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // GB is 1e9 bytes: one iteration moves 268435456 bytes, or 0.268 GB, so 0.1 s of CPU shows as
  // about 0.37.
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations() * kTotal) / 1e9);
  state.counters["ctx_switches_per_64KiB"] =
      groupconn::bench::SwitchesPer64K(cs0, static_cast<double>(state.iterations() * kTotal));
}

void BM_GroupSenderOneMember(benchmark::State& state) {
  double cpu = 0;
  int64_t peak = 0;
  const int64_t cs0 = groupconn::bench::ContextSwitches();
  for (auto _ : state) {
    auto [w, r] = TcpPair();
    // Buffers already held before this iteration are subtracted from the peak: with 3 held and a
    // peak of 40, 37 are counted. The reset has to come before the sender is created.
    const int64_t held = groupconn::SenderBuffers().held;
    groupconn::ResetBufferPeaks();
    auto recv = *groupconn::NewGroupReceiver(1, 1, kWindow, 32, {}, r, 0, {});
    auto send = *groupconn::NewGroupSender(1, 1, kBucket, 64, 1500, {}, w, 0, {});
    double c0 = CpuSeconds();
    std::thread writer([send = send] {
      WriteTotal(*send, kTotal);
      // A failed Close aborts too, so a run whose stream did not finish properly yields no figure.
      if (!send->Close()) std::abort();
    });
    if (Drain(*recv) != kTotal) std::abort();
    writer.join();
    cpu += CpuSeconds() - c0;
    // The counter reports the worst iteration, not an average.
    peak = std::max(peak, groupconn::SenderBuffers().peak - held);
    (void)recv->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations() * kTotal) / 1e9);
  state.counters["peak_sender_buffers"] = static_cast<double>(peak);
  state.counters["ctx_switches_per_64KiB"] =
      groupconn::bench::SwitchesPer64K(cs0, static_cast<double>(state.iterations() * kTotal));
}

// Wall time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would not show.
BENCHMARK(BM_RawTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GroupSenderOneMember)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- The lab ----

constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 5s;

// One lab for both lab benchmarks; nullptr where it cannot run.
groupconn::testing::GroupLab* Lab() {
  // Built on the first call and shared afterwards; a null result is kept as well, so both lab
  // benchmarks skip alike.
  static std::unique_ptr<groupconn::testing::GroupLab> lab = [] {
    if (!tests::netlab::SkipReason().empty()) return std::unique_ptr<groupconn::testing::GroupLab>();
    return std::make_unique<groupconn::testing::GroupLab>("GroupSenderBench.ShapedLinks", 200000, 50000);
  }();
  return lab.get();
}

// Bytes that `progress` counts over the measured time, after the warm-up.
double Measure(std::atomic<size_t>& progress) {
  std::this_thread::sleep_for(kWarmUp);
  size_t c0 = progress.load();
  // The elapsed time is measured, since a sleep can overrun. For example, 156250000 bytes in 5 s
  // give 31.25 MB/s, the 250 Mbit/s that both links carry together.
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  size_t c1 = progress.load();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(c1 - c0) / secs;
}

// Writes until stop, then closes.
void WriteUntil(base::Conn& w, const std::atomic<bool>& stop) {
  const std::string chunk(kChunk, 'q');
  // The flag is checked between writes, so a blocked write delays the stop. Closing w is left to
  // the caller.
  while (!stop.load()) {
    if (!w.Write(chunk)) return;
  }
}

void BM_LabTwoRawStreams(benchmark::State& state) {
  auto* lab = Lab();
  if (!lab) {
    state.SkipWithError(tests::netlab::SkipReason().c_str());
    return;
  }
  double bytes = 0;
  for (auto _ : state) {
    auto a = *lab->Connect(0);
    auto b = *lab->Connect(1);
    std::atomic<size_t> progress{0};
    std::atomic<bool> stop{false};
    // Both readers add to the same counter, so the measured rate is the sum of the two streams.
    std::thread wa([&] { WriteUntil(*a.first, stop); });
    std::thread wb([&] { WriteUntil(*b.first, stop); });
    std::thread ra([&] { Drain(*a.second, &progress); });
    std::thread rb([&] { Drain(*b.second, &progress); });
    double rate = Measure(progress);
    // Stop is set before the connections are closed, so the writers leave their loops, and the
    // closes let the readers reach the end. All four threads hold references to locals of this
    // iteration and must be joined before it ends.
    stop.store(true);
    (void)a.first->Close();
    (void)b.first->Close();
    wa.join();
    wb.join();
    ra.join();
    rb.join();
    (void)a.second->Close();
    (void)b.second->Close();
    // The manual time is the nominal 5 s and the bytes are the rate times the same 5 s, so the
    // reported throughput equals the measured rate and the warm-up stays out of it.
    state.SetIterationTime(std::chrono::duration<double>(kMeasure).count());
    bytes += rate * std::chrono::duration<double>(kMeasure).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_LabGroupTwoMembers(benchmark::State& state) {
  auto* lab = Lab();
  if (!lab) {
    state.SkipWithError(tests::netlab::SkipReason().c_str());
    return;
  }
  int64_t peak = 0;
  double bytes = 0;
  for (auto _ : state) {
    auto main = *lab->Connect(0);
    auto mgr = std::make_shared<groupconn::testing::LabDialer>(*lab);
    const int64_t held = groupconn::SenderBuffers().held;
    groupconn::ResetBufferPeaks();
    auto recv = *groupconn::NewGroupReceiver(3, 2, kWindow, 32, {}, main.second, 0, {});
    // The dialer gets the receiver before the sender is given the dialer, so it is complete when
    // InitStandby and the writes begin.
    mgr->SetReceiver(recv);
    auto send = *groupconn::NewGroupSender(3, 2, kBucket, 64, 1500, {}, main.first, 0, mgr);
    send->InitStandby();
    std::atomic<size_t> progress{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // The writer closes the sender after its last write; that ends the stream and lets the
      // reader's Drain return.
      WriteUntil(*send, stop);
      (void)send->Close();
    });
    std::thread reader([&] { Drain(*recv, &progress); });
    double rate = Measure(progress);
    stop.store(true);
    writer.join();
    reader.join();
    peak = std::max(peak, groupconn::SenderBuffers().peak - held);
    (void)recv->Close();
    state.SetIterationTime(std::chrono::duration<double>(kMeasure).count());
    bytes += rate * std::chrono::duration<double>(kMeasure).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peak_sender_buffers"] = static_cast<double>(peak);
}

// The iteration count is fixed, because each iteration measures a set span and more of them would
// just lengthen the run.
BENCHMARK(BM_LabTwoRawStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LabGroupTwoMembers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Runs during static initialisation, so the pairs are listed before main prints them. The names
// must match the benchmark functions exactly or the lookup finds no rate.
[[maybe_unused]] const bool ratios = [] {
  groupconn::bench::AddRatio({"BM_GroupSenderOneMember", "BM_RawTcp", "one member over loopback", 0.8});
  groupconn::bench::AddRatio(
      {"BM_LabGroupTwoMembers", "BM_LabTwoRawStreams", "two members on the shaped links", 0.85});
  return true;
}();

}  // namespace
