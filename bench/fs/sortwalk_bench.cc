// The sorted walk over a tree of about 100 000 entries on disk, against
// `find | sort` over the same tree. The tree is made once in a temporary
// folder and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/fs/basicfs.h"
#include "lib/fs/sortwalkfs.h"
#include "lib/fs/walkfs.h"

namespace {

using quillora::fs::FileInfoPtr;

struct Tree {
  std::string root;
  int64_t entries = 0;
  Tree() {
    char tmpl[] = "/tmp/quillora-bench-walk-XXXXXX";
    root = mkdtemp(tmpl);
    // 50 folders of 20 folders of 99 files: 100 050 entries.
    for (int a = 0; a < 50; ++a) {
      std::string da = root + "/dir" + std::to_string(a);
      std::filesystem::create_directory(da);
      ++entries;
      for (int b = 0; b < 20; ++b) {
        std::string db = da + "/sub-" + std::to_string(b);
        std::filesystem::create_directory(db);
        ++entries;
        for (int c = 0; c < 99; ++c) {
          std::ofstream(db + "/file_" + std::to_string(c * 7919 % 1000) + ".txt");
          ++entries;
        }
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

Tree& TheTree() {
  static Tree t;
  return t;
}

void BM_SortWalk(benchmark::State& state) {
  Tree& t = TheTree();
  quillora::fs::sortWalkFilesystem fs(std::make_shared<quillora::fs::BasicFilesystem>(t.root));
  for (auto _ : state) {
    int64_t n = 0;
    auto s = fs.Walk(".", [&](const std::string&, const FileInfoPtr&, const std::optional<quillora::base::Error>&) {
      ++n;
      return quillora::base::Ok();
    });
    if (!s || n != t.entries + 1) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * (t.entries + 1));
}
BENCHMARK(BM_SortWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWalk(benchmark::State& state) {
  Tree& t = TheTree();
  auto fs = quillora::fs::NewWalkFilesystem(std::make_shared<quillora::fs::BasicFilesystem>(t.root));
  for (auto _ : state) {
    int64_t n = 0;
    auto s = fs->Walk(".", [&](const std::string&, const FileInfoPtr&, const std::optional<quillora::base::Error>&) {
      ++n;
      return quillora::base::Ok();
    });
    if (!s || n != t.entries + 1) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * (t.entries + 1));
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shell's way: list the tree, then sort the whole list by bytes.
void BM_FindSort(benchmark::State& state) {
  Tree& t = TheTree();
  const std::string cmd = "cd '" + t.root + "' && find . | LC_ALL=C sort > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find | sort failed");
  }
  state.SetItemsProcessed(state.iterations() * (t.entries + 1));
}
BENCHMARK(BM_FindSort)->Unit(benchmark::kMillisecond)->UseRealTime();

// find with lstat of every entry (what the walks do), then sort.
void BM_FindLsSort(benchmark::State& state) {
  Tree& t = TheTree();
  const std::string cmd = "cd '" + t.root + "' && find . -printf '%y %s %p\\n' | LC_ALL=C sort -k3 > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find | sort failed");
  }
  state.SetItemsProcessed(state.iterations() * (t.entries + 1));
}
BENCHMARK(BM_FindLsSort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
