// Prefix lookups of the trie against the same questions asked of a
// std::map: stored prefixes of a path (which watched roots hold it) and
// stored paths below a directory.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cedar/cedar.h"

namespace {

// Both containers hold the same 101,000 keys: 20 users times 50 folders, each folder followed by
// its 100 files. A key's value is its index in keys, so folder d of user u maps to (u * 50 + d) *
// 101.
struct Data {
  std::vector<std::string> keys;
  std::vector<std::string> queries;  // paths below stored folders
  std::vector<std::string> dirs;     // stored folders
  quillora::cedar::Cedar trie;
  std::map<std::string, int64_t> map;
  Data() {
    std::mt19937 rng(1);
    for (int u = 0; u < 20; ++u) {
      for (int d = 0; d < 50; ++d) {
        std::string dir = "/Users/user" + std::to_string(u) + "/Documents/project-" + std::to_string(d);
        dirs.push_back(dir);
        keys.push_back(dir);
        for (int f = 0; f < 100; ++f) keys.push_back(dir + "/src/file" + std::to_string(f) + ".cc");
      }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      (void)trie.Insert(keys[i], static_cast<int64_t>(i));
      map[keys[i]] = static_cast<int64_t>(i);
    }
    for (int i = 0; i < 4096; ++i) queries.push_back(keys[rng() % keys.size()] + "/deeper/x.txt");
  }
};

Data& D() {
  // Built on the first call, which each benchmark makes ahead of its timed loop, so filling the
  // containers is not measured.
  static Data d;
  return d;
}

// Stored keys that are prefixes of a path.
void BM_CedarPrefixMatch(benchmark::State& state) {
  Data& d = D();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // The mask wraps the index at the 4096 queries and works only for a power of two.
    found += d.trie.PrefixMatch(d.queries[i++ & 4095], 0).size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CedarPrefixMatch);

void BM_MapPrefixMatch(benchmark::State& state) {
  Data& d = D();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& q = d.queries[i++ & 4095];
    // One lookup for each prefix length, so the cost grows with the path; the empty prefix is left
    // out.
    for (size_t n = 1; n <= q.size(); ++n) {
      if (d.map.find(q.substr(0, n)) != d.map.end()) ++found;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapPrefixMatch);

// Stored keys below a folder, in key order.
void BM_CedarPrefixPredict(benchmark::State& state) {
  Data& d = D();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // project-7 yields its own 101 keys, but project-1 also takes in project-10 to project-19: 11
    // * 101 = 1111.
    found += d.trie.PrefixPredict(d.dirs[i++ % d.dirs.size()], 0).size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CedarPrefixPredict);

void BM_MapPrefixScan(benchmark::State& state) {
  Data& d = D();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& p = d.dirs[i++ % d.dirs.size()];
    std::vector<int64_t> out;
    // Keys sharing a prefix are adjacent in the sorted map, so the scan can stop at the first key
    // without it.
    for (auto it = d.map.lower_bound(p); it != d.map.end() && it->first.starts_with(p); ++it) out.push_back(it->second);
    found += out.size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapPrefixScan);

void BM_CedarGet(benchmark::State& state) {
  Data& d = D();
  size_t i = 0;
  int64_t sum = 0;
  // 7919 shares no factor with 101,000, so the stride jumps around the list yet visits each key
  // once before repeating.
  for (auto _ : state) sum += *d.trie.Get(d.keys[(i++ * 7919) % d.keys.size()]);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CedarGet);

void BM_MapFind(benchmark::State& state) {
  Data& d = D();
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) sum += d.map.find(d.keys[(i++ * 7919) % d.keys.size()])->second;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapFind);

void BM_CedarInsert(benchmark::State& state) {
  Data& d = D();
  for (auto _ : state) {
    // A fresh trie for each iteration, so its destruction is timed along with the inserts.
    quillora::cedar::Cedar c;
    for (size_t i = 0; i < d.keys.size(); ++i) (void)c.Insert(d.keys[i], static_cast<int64_t>(i));
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.keys.size()));
}
BENCHMARK(BM_CedarInsert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
