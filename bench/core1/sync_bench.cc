// A plain lock of the factory against a bare std::mutex, uncontended.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "lib/sync/sync.h"

namespace {

using namespace quillora;

// The baseline for BM_PlainMutex: both loops do the same three steps, so the gap between the rows
// is what the wrapper adds.
void BM_BareStdMutex(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    // A compiler barrier, so that memory writes are not moved across or merged over the empty
    // critical section.
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_BareStdMutex);

void BM_PlainMutex(benchmark::State& state) {
  sync::Mutex mu(nullptr);
  for (auto _ : state) {
    mu.Lock();
    benchmark::ClobberMemory();
    mu.Unlock();
  }
}
BENCHMARK(BM_PlainMutex);

void BM_BareStdSharedMutexRead(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    benchmark::ClobberMemory();
    mu.unlock_shared();
  }
}
BENCHMARK(BM_BareStdSharedMutexRead);

// Takes the lock in shared mode from a single thread, so it shows the cost of the call and not how
// readers scale.
void BM_PlainRWMutexRead(benchmark::State& state) {
  sync::RWMutex mu(nullptr);
  for (auto _ : state) {
    mu.RLock();
    benchmark::ClobberMemory();
    mu.RUnlock();
  }
}
BENCHMARK(BM_PlainRWMutexRead);

}  // namespace

BENCHMARK_MAIN();
