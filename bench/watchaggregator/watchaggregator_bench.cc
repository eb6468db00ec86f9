// Aggregation of a flood of creations: 100 000 new files spread over
// directories go through one aggregation task. Memory stays bounded because
// floods collapse into their directory or the whole root; the peak resident
// size of the process is reported.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "lib/watchaggregator/watchaggregator.h"

namespace quillora::watchaggregator {
namespace {

void BM_AggregateCreations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto bus = events::NewLogger();
  std::thread busTask([&] { bus->Serve(); });
  int tracked = 0;
  for (auto _ : state) {
    base::ManualClock clock;  // no firing during the flood
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto in = std::make_shared<EventQueue>(512);
    auto out = std::make_shared<BatchQueue>(0);
    auto agg = Aggregate(ctx, in, out, config::FolderConfiguration{"/bench", fs::FilesystemTypeBasic, 10}, *bus, clock);
    for (int i = 0; i < n; ++i) {
      in->Send(fs::Event{"d" + std::to_string(i % 300) + "/sub" + std::to_string(i % 7) + "/f" + std::to_string(i),
                         fs::EventType::NonRemove});
    }
    agg->Sync();
    tracked = static_cast<int>(agg->Tracked().size());
    cancel();
    agg->Done().Wait();
  }
  bus->Stop();
  busTask.join();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["tracked_paths"] = tracked;
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AggregateCreations)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quillora::watchaggregator

BENCHMARK_MAIN();
