// Copy-range methods on a 1 GiB file against `cp --reflink=never` on the
// same file system (target: each method within 1.1 times cp's time).
// TVFS_BENCH_DIR picks the directory (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/copyrange.h"

namespace {

namespace fs = talvorine::fs;
constexpr int64_t kSize = int64_t(1) << 30;

struct Fixture {
  std::string dir;
  std::shared_ptr<fs::BasicFilesystem> bfs;
  Fixture() {
    const char* base = std::getenv("TVFS_BENCH_DIR");
    std::string t = std::string(base ? base : "/tmp") + "/tvfs-bench-XXXXXX";
    dir = ::mkdtemp(t.data());
    bfs = fs::NewBasicFilesystem(dir);
    auto f = bfs->Create("src");
    std::string block(4 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int64_t off = 0; off < kSize; off += int64_t(block.size())) {
      // A xorshift generator fills the file with data that has no zero runs to speak of and
      // doesn't compress. Its state must not start at 0, because it would stay 0. x carries over
      // from block to block, so the 256 blocks of 4 MiB differ.
      for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      (void)(*f)->WriteAt(block, off);
    }
    (void)(*f)->Close();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// The source file is written once, by the first benchmark to get here and before its timing loop.
// As a static object the fixture removes its directory at exit.
Fixture& Fix() {
  static Fixture f;
  return f;
}

void BM_CopyRange(benchmark::State& state) {
  auto m = fs::CopyRangeMethod(state.range(0));
  auto& fx = Fix();
  state.SetLabel(fs::CopyRangeMethodString(m));
  for (auto _ : state) {
    auto src = *fx.bfs->Open("src");
    auto dst = *fx.bfs->Create("dst");
    auto r = fs::CopyRange(m, *src, *dst, 0, 0, kSize);
    // A method that fails, for example because the file system doesn't support it, is reported as
    // skipped, and the other methods still run.
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    (void)dst->Close();
    // Removed off the clock, so each copy creates its target anew.
    state.PauseTiming();
    (void)fx.bfs->Remove("dst");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CpReflinkNever(benchmark::State& state) {
  auto& fx = Fix();
  // The quotes let the directory contain spaces. The measured time includes starting a shell and
  // cp.
  std::string cmd = "cp --reflink=never '" + fx.dir + "/src' '" + fx.dir + "/dst'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    (void)fx.bfs->Remove("dst");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_CpReflinkNever)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyRange)
    ->Arg(fs::CopyRangeMethodStandard)
    ->Arg(fs::CopyRangeMethodCopyFileRange)
    ->Arg(fs::CopyRangeMethodSendFile)
    ->Arg(fs::CopyRangeMethodIoctl)
    ->Arg(fs::CopyRangeMethodAllWithFallback)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
