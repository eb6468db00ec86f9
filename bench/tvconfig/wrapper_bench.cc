// The live configuration with 1 000 folders and 1 000 devices, beside one
// plain copy of the record (Copy) in the same run: Modify with two
// committers (the change, its preparation, verification and commits, until
// the waiter returns), the Folder and Device lookups, and RawCopy. The
// ratios to the copy are printed at the end; the targets are Modify at most
// 6 copies, Folder and Device at most 1/100 of a copy, RawCopy at most 1.2.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench/tvconfig/bench_data.h"
#include "talvorine/lib/config/wrapper.h"

namespace c = talvorine::config;

namespace {

using tvconfig_bench::D;
using tvconfig_bench::Id;
using tvconfig_bench::Me;

// Takes every change.
class Taker final : public c::Committer {
 public:
  bool CommitConfiguration(const c::Configuration&, const c::Configuration&) override { return true; }
  std::string String() const override { return "taker"; }
  quillora::base::Status VerifyConfiguration(const c::Configuration&, const c::Configuration&) override {
    return quillora::base::Ok();
  }
};

// One serving wrapper for the whole run; its save never falls due on the
// manual clock, and the final save goes to a temporary folder.
struct Live {
  Live() {
    dir = std::filesystem::temp_directory_path() / ("tvconfig_wrapper_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    w = c::Wrap((dir / "config.xml").string(), D().cfg, Me(), nullptr, clock);
    w->Subscribe(&a);
    w->Subscribe(&b);
    auto [c, cancel] = quillora::base::WithCancel(quillora::base::Background());
    ctx = c;
    stop = cancel;
    task = std::thread([this] { (void)w->Serve(ctx); });
  }
  ~Live() {
    stop();
    task.join();
    w->Unsubscribe(&a);
    w->Unsubscribe(&b);
    std::filesystem::remove_all(dir);
  }

  quillora::base::ManualClock clock;
  std::filesystem::path dir;
  Taker a, b;
  c::WrapperPtr w;
  quillora::base::ContextPtr ctx;
  quillora::base::CancelFunc stop;
  std::thread task;
};

Live& L() {
  static Live l;
  return l;
}

void BM_Copy(benchmark::State& st) {
  const c::Configuration& cfg = D().cfg;
  for (auto _ : st) {
    c::Configuration copy = cfg.Copy();
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Modify(benchmark::State& st) {
  Live& l = L();
  int64_t v = 0;
  for (auto _ : st) {
    auto r = l.w->Modify([n = ++v](c::Configuration& cfg) { cfg.Options.MaxSendKbps = n; });
    if (!r) {
      st.SkipWithError(r.error().Text().c_str());
      break;
    }
    (*r)->Wait();
  }
}

void BM_Folder(benchmark::State& st) {
  Live& l = L();
  int i = 0;
  for (auto _ : st) {
    auto f = l.w->Folder("folder-" + std::to_string(i++ % tvconfig_bench::kFolders));
    benchmark::DoNotOptimize(f);
  }
}

void BM_Device(benchmark::State& st) {
  Live& l = L();
  int i = 0;
  for (auto _ : st) {
    auto d = l.w->Device(Id(i++ % tvconfig_bench::kDevices));
    benchmark::DoNotOptimize(d);
  }
}

void BM_RawCopy(benchmark::State& st) {
  Live& l = L();
  for (auto _ : st) {
    c::Configuration copy = l.w->RawCopy();
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Modify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Folder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Device)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("configuration: %d folders, %d devices, two committers\n", tvconfig_bench::kFolders,
              tvconfig_bench::kDevices);
  tvconfig_bench::Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, double target) {
    auto a = rep.times.find(ours), b = rep.times.find("BM_Copy");
    if (a == rep.times.end() || b == rep.times.end() || b->second <= 0) return;
    std::printf("%s / BM_Copy = %.4f (target <= %g)\n", ours, a->second / b->second, target);
  };
  ratio("BM_Modify", 6);
  ratio("BM_Folder", 0.01);
  ratio("BM_Device", 0.01);
  ratio("BM_RawCopy", 1.2);
  benchmark::Shutdown();
  return 0;
}
