// The chunk relay against a plain TCP copy, in one run, in the relay's
// network lab (root; skipped otherwise): a 256 MiB file read by the reader
// from the sender where the direct path is shaped to 200 Mbit/s and the
// bucket's paths to the same rate, against socat copying the file over the
// same shaped path; then the relay again with the bucket refusing every
// connection. Marks: relay >= 1.5x socat, bucket unreachable >= 0.9x.
#include <benchmark/benchmark.h>

#include "tests/netlab/netlab.h"
#include "tests/relaynode/lab.h"

namespace quillora::tests::relaynode {
namespace {

constexpr int kRateMbit = 200;
constexpr int64_t kSize = int64_t{256} << 20;

void BM_RelayAgainstSocat(benchmark::State& state) {
  if (auto why = netlab::SkipReason(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    RelayLab lab("RelayBench.Hop", RELAYNODE_PROGRAM, kRateMbit, kSize);
    double socat = lab.SocatCopy();
    auto relay = lab.RelayRead();
    lab.BucketUnreachable();
    auto alone = lab.RelayRead();
    if (socat <= 0 || !relay.ok || !alone.ok) {
      state.SkipWithError(("a run failed: " + relay.output.substr(0, 300) + alone.output.substr(0, 300)).c_str());
      return;
    }
    const double mib = kSize / double(1 << 20);
    state.counters["socat_MiBps"] = mib / socat;
    state.counters["relay_MiBps"] = mib / relay.seconds;
    state.counters["relay_x"] = socat / relay.seconds;
    state.counters["unreachable_x"] = socat / alone.seconds;
    state.counters["bucket_share_pct"] = 100.0 * relay.fetched / (kSize >> 22);
    state.counters["relay_cpu_s_per_GiB"] = relay.cpuSeconds / (kSize / double(1 << 30));
    state.counters["unreachable_cpu_s_per_GiB"] = alone.cpuSeconds / (kSize / double(1 << 30));
  }
}
BENCHMARK(BM_RelayAgainstSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillora::tests::relaynode

BENCHMARK_MAIN();
