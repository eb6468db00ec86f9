// NetPipe throughput with 1 MiB writes.
#include <benchmark/benchmark.h>

#include <thread>

#include "lib/nio/pipe.h"

namespace {

using namespace quillora;

void BM_NetPipe1MiBWrites(benchmark::State& state) {
  auto [a, b] = nio::NetPipe();
  const std::string chunk(1 << 20, 'x');
  // The init capture gives the thread its own copy of this end of the pipe.
  std::thread reader([b = b] {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // With a 64 KiB buffer, one 1 MiB write takes at least 16 reads.
      auto n = b->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  for (auto _ : state) {
    if (!a->Write(chunk)) state.SkipWithError("write failed");
  }
  (void)a->Close();
  // Closing the writing end first lets the reader's loop end, so this join can return.
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_NetPipe1MiBWrites)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
