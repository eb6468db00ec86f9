// A debug call of a facility whose debug output is off: one locked lookup,
// no formatting.
#include <benchmark/benchmark.h>

#include "lib/logger/logger.h"

namespace {

using namespace quillora;

void BM_DisabledDebugf(benchmark::State& state) {
  auto log = logger::NewLogger(logger::Discard());
  logger::Logger& fac = log->NewFacility("bench", "benchmark");
  int i = 0;
  // The arguments are still evaluated for a disabled facility, so ++i is part of the measured
  // cost.
  for (auto _ : state) fac.Debugf("value {} of {}", ++i, "something long enough to format");
}
BENCHMARK(BM_DisabledDebugf);

// The same disabled path through the variant that takes a list of mixed values instead of a format
// string.
void BM_DisabledDebugln(benchmark::State& state) {
  auto log = logger::NewLogger(logger::Discard());
  logger::Logger& fac = log->NewFacility("bench", "benchmark");
  int i = 0;
  for (auto _ : state) fac.Debugln("value", ++i, "of", 3.5);
}
BENCHMARK(BM_DisabledDebugln);

// Calls the root logger at info level, with no facility involved, for comparison with the disabled
// debug rows.
void BM_InfofToDiscard(benchmark::State& state) {
  auto log = logger::NewLogger(logger::Discard());
  int i = 0;
  for (auto _ : state) log->Infof("value {} of {}", ++i, "something");
}
BENCHMARK(BM_InfofToDiscard);

}  // namespace

BENCHMARK_MAIN();
