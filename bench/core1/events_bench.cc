// Events per second through a bus with 1 and 8 subscribers that keep up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/events/events.h"

namespace {

using namespace quillora;

void BM_BusEvents(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto bus = events::NewLogger();
  std::thread serve([&] { bus->Serve(); });
  std::vector<events::SubscriptionPtr> subs;
  std::vector<std::thread> readers;
  std::atomic<int64_t> received{0};
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(bus->Subscribe(events::ItemStarted));
    readers.emplace_back([&, s = subs.back()] {
      while (s->C().Receive()) ++received;
    });
  }
  int64_t logged = 0;
  for (auto _ : state) {
    bus->Log(events::ItemStarted, logged++);
  }
  // Every event is in a subscriber queue once a later one has come through;
  // readers drain their queues before they see the end.
  auto barrier = bus->Subscribe(events::ConfigSaved);
  bus->Log(events::ConfigSaved);
  (void)barrier->Poll(std::chrono::seconds(10));
  bus->Stop();
  serve.join();
  for (auto& r : readers) r.join();
  state.SetItemsProcessed(logged);
  state.counters["delivered"] = static_cast<double>(received.load());
}
BENCHMARK(BM_BusEvents)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
