// Creating and extracting a tar.zst and a zip of mixed files, next to
// bsdtar on the same input. The input is 256 MiB by default
// (ARCHIVER_BENCH_MIB changes it): text-like files, random bytes and
// already-compressed names, in a few folders.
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

const std::string& Root() {
  static const std::string root = [] {
    char t[] = "/tmp/arcbenchXXXXXX";
    std::string r = mkdtemp(t);
    const char* env = std::getenv("ARCHIVER_BENCH_MIB");
    int64_t total = (env ? std::atoll(env) : 256) << 20;
    std::mt19937_64 rng(1);
    std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
    int64_t made = 0;
    for (int i = 0; made < total; i++) {
      std::string dir = r + "/src/d" + std::to_string(i % 16);
      fs::create_directories(dir);
      int64_t size = (i % 10 == 0) ? (8 << 20) : (i % 3 == 0 ? (256 << 10) : (16 << 10));
      std::string data;
      data.reserve(size);
      bool random = i % 2 == 1;
      while (static_cast<int64_t>(data.size()) < size) {
        if (random) {
          uint64_t v = rng();
          data.append(reinterpret_cast<const char*>(&v), 8);
        } else {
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

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_Create(benchmark::State& state, std::string ext) {
  std::string src = Root() + "/src";
  for (auto _ : state) {
    std::string out = Root() + "/ours" + ext;
    fs::remove(out);
    if (!Archive({src}, out)) state.SkipWithError("archive failed");
  }
}

void BM_Extract(benchmark::State& state, std::string ext) {
  std::string archive = Root() + "/in" + ext;
  if (!fs::exists(archive) && !Archive({Root() + "/src"}, archive)) state.SkipWithError("archive failed");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root() + "/x");
    state.ResumeTiming();
    auto f = ByExtension(archive);
    if (!dynamic_cast<Unarchiver*>(f->get())->Unarchive(archive, Root() + "/x")) state.SkipWithError("unarchive failed");
  }
}

void BM_BsdtarCreate(benchmark::State& state, std::string ext) {
  std::string flags = ext == ".zip" ? "--format zip --options zip:compression=deflate" : "--zstd";
  for (auto _ : state) Sh("cd " + Root() + " && bsdtar " + flags + " -cf theirs" + ext + " src");
}

void BM_BsdtarExtract(benchmark::State& state, std::string ext) {
  std::string archive = Root() + "/in" + ext;
  if (!fs::exists(archive) && !Archive({Root() + "/src"}, archive)) state.SkipWithError("archive failed");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Root() + "/y");
    fs::create_directories(Root() + "/y");
    state.ResumeTiming();
    Sh("cd " + Root() + "/y && bsdtar -xf " + archive);
  }
}

BENCHMARK_CAPTURE(BM_Create, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarCreate, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarExtract, tar_zst, std::string(".tar.zst"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Create, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarCreate, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Extract, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BsdtarExtract, zip, std::string(".zip"))->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
