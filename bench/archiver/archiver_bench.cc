// Creating and extracting a tar.zst and a zip of mixed files, next to
// bsdtar on the same input. The input is 256 MiB by default
// (ARCHIVER_BENCH_MIB changes it): text-like files, random bytes and
// already-compressed names, in a few folders. Everything the benchmark
// writes lives in one temporary folder ($TMPDIR, else /tmp), removed when
// the run ends; a failing step skips its benchmark instead of aborting.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archiver/byextension.h"
#include "archiver/tar.h"
#include "archiver/zip.h"

namespace {

namespace fs = std::filesystem;
using namespace quillora::archiver;

// The temporary folder, once made; removed by Cleanup.
std::string made_root;

// Run by main after the last benchmark. It reads made_root rather than calling Root(), which would
// build the whole input just to delete it. An empty made_root means no benchmark asked for the
// folder, and the error_code overload keeps a failed removal from throwing.
void Cleanup() {
  if (made_root.empty()) return;
  std::error_code ec;
  fs::remove_all(made_root, ec);
  made_root.clear();
}

// The static initializer runs on the first call only, so all benchmarks share one input tree.
const std::string& Root() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/arcbenchXXXXXX";
    std::string r = mkdtemp(t.data());
    made_root = r;
    const char* env = std::getenv("ARCHIVER_BENCH_MIB");
    int64_t total = (env ? std::atoll(env) : 256) << 20;
    // The fixed seed gives the same file contents on each run of one build, so timings can be
    // compared between runs.
    std::mt19937_64 rng(1);
    std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
    int64_t made = 0;
    for (int i = 0; made < total; i++) {
      std::string dir = r + "/src/d" + std::to_string(i % 16);
      fs::create_directories(dir);
      // Every 10th file is 8 MiB, other multiples of 3 are 256 KiB, the rest 16 KiB. Files 0, 10
      // and 20 are even and so are text; random files, the odd ones, stay at 256 KiB or less. In
      // 30 files that is about 1.4 MiB random out of 26.5 MiB.
      int64_t size = (i % 10 == 0) ? (8 << 20) : (i % 3 == 0 ? (256 << 10) : (16 << 10));
      std::string data;
      data.reserve(size);
      bool random = i % 2 == 1;
      while (static_cast<int64_t>(data.size()) < size) {
        if (random) {
          uint64_t v = rng();
          data.append(reinterpret_cast<const char*>(&v), 8);
        } else {
          // The start is at most 39 in a 77-character string, so substr stays in range. Pieces are
          // 20 to 59 bytes long, so a text file can end up to 58 bytes past size.
          data += words.substr(rng() % 40, 20 + rng() % 40);
        }
      }
      std::ofstream(dir + "/f" + std::to_string(i) + (random ? ".jpg" : ".txt"), std::ios::binary) << data;
      made += size;
    }
    return r;
  }();
  return root;
}

// True only if the whole command line exits with 0; a failed cd before the && counts as failure
// too.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void BM_Create(benchmark::State& state, std::string ext) {
  std::string src = Root() + "/src";
  for (auto _ : state) {
    std::string out = Root() + "/ours" + ext;
    fs::remove(out);
    if (!Archive({src}, out)) state.SkipWithError("archive failed");
  }
  fs::remove(Root() + "/ours" + ext);
}

void BM_Extract(benchmark::State& state, std::string ext) {
  std::string archive = Root() + "/in" + ext;
  // The archive is built before the timed loop and kept, so BM_BsdtarExtract with the same ext
  // unpacks the very same file.
  if (!fs::exists(archive) && !Archive({Root() + "/src"}, archive)) state.SkipWithError("archive failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Deleting the previous tree is untimed, and each pass extracts into a folder that does not
    // exist yet.
    fs::remove_all(Root() + "/x");
    state.ResumeTiming();
    auto f = ByExtension(archive);
    if (!dynamic_cast<Unarchiver*>(f->get())->Unarchive(archive, Root() + "/x")) state.SkipWithError("unarchive failed");
  }
  fs::remove_all(Root() + "/x");
}

void BM_BsdtarCreate(benchmark::State& state, std::string ext) {
  std::string flags = ext == ".zip" ? "--format zip --options zip:compression=deflate" : "--zstd";
  for (auto _ : state) {
    if (!Sh("cd " + Root() + " && bsdtar " + flags + " -cf theirs" + ext + " src")) state.SkipWithError("bsdtar failed");
  }
  fs::remove(Root() + "/theirs" + ext);
}

void BM_BsdtarExtract(benchmark::State& state, std::string ext) {
  std::string archive = Root() + "/in" + ext;
  if (!fs::exists(archive) && !Archive({Root() + "/src"}, archive)) state.SkipWithError("archive failed");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root() + "/y");
    // bsdtar unpacks into its current folder, so the cd in the command needs this to exist.
    fs::create_directories(Root() + "/y");
    state.ResumeTiming();
    if (!Sh("cd " + Root() + "/y && bsdtar -xf " + archive)) state.SkipWithError("bsdtar failed");
  }
  fs::remove_all(Root() + "/y");
}

// Compare wall times: bsdtar works in a child process, whose CPU time is not in the benchmark's
// CPU column.
BENCHMARK_CAPTURE(BM_Create, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarCreate, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarExtract, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Create, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarCreate, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarExtract, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returning here skips Cleanup, but Root() has not run yet, so there is nothing to remove.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Cleanup();
  return 0;
}
