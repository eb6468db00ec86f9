// A staggered cleaning pass over 100 000 versions of 10 000 files (100
// directories of 100 files, ten versions a day apart, so that none is due)
// beside `find -type f` over the same tree, the least a pass that looks at
// every version can do. The anchor ratio is our time / find's (want <= 3x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "talvorine/lib/versioner/internal.h"

namespace tv = talvorine::versioner;
namespace base = quillora::base;

namespace {

constexpr int kDirs = 100, kFilesPerDir = 100, kVersions = 10;

// The tree, made once.
struct Tree {
  std::string tmp, root;
  base::ManualClock clock{base::TimePoint(std::chrono::seconds(1700000000))};
  Tree() {
    std::string t = "/tmp/tvversion-bench-XXXXXX";
    tmp = ::mkdtemp(t.data());
    root = tmp + "/folder";
    for (int d = 0; d < kDirs; ++d) {
      std::string dir = root + "/.tvversions/dir" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        for (int v = 1; v <= kVersions; ++v) {
          std::string name = tv::TagFilename("file" + std::to_string(f) + ".dat",
                                             tv::tagOf(clock.Now() - std::chrono::hours(24) * v));
          std::ofstream(dir + "/" + name) << "x";
        }
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(tmp); }
};

Tree& TheTree() {
  static Tree t;
  return t;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double FindTypeF(const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string d = dir;
  char* argv[] = {const_cast<char*>("find"), d.data(), const_cast<char*>("-type"), const_cast<char*>("f"), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status;
  ::waitpid(pid, &status, 0);
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Each iteration times one pass and one find over the same (warm) tree.
void BM_StaggeredCleanBesideFind(benchmark::State& state) {
  Tree& t = TheTree();
  talvorine::config::FolderConfiguration cfg;
  cfg.ID = "bench";
  cfg.Path = t.root;
  cfg.Versioning.Type = "staggered";
  auto v = tv::New(cfg, tv::Runtime{&t.clock, nullptr});
  if (!v) {
    state.SkipWithError(v.error().what());
    return;
  }
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto st = (*v)->Clean(base::Background());
    double s = Seconds(std::chrono::steady_clock::now() - start);
    if (!st) state.SkipWithError(st.error().what());
    state.SetIterationTime(s);
    ours += s;
    anchor += FindTypeF(t.root + "/.tvversions");
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir * kVersions);
  state.counters["find_ms"] = anchor * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio_to_find"] = ours / anchor;
}
BENCHMARK(BM_StaggeredCleanBesideFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
