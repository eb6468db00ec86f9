// The index of a root as it runs, on a tree on disk (10^5 entries in 10^3
// folders; 10^6 in 10^4 with QUILLORA_LONG=1), against the standard tools
// over the same tree:
//   - 1% of the files changed and IndexPaths of their paths, against a new
//     run of updatedb.plocate over its existing database;
//   - a rebuild from the file system (walk, make, swap) and one from the old
//     layers, against `find TREE -printf '%p %s %T@\n' | sort`;
//   - the p99 of first pages of name searches while a build runs, against
//     the same searches with no build running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auto_close_db/db.h"
#include "easyrsync/localfs.h"
#include "fsindex/runner.h"

// Times a running index of a generated tree: updates of changed paths, full rebuilds, and searches
// with and without a build under way. TheIndex opens the runner on first use and builds a first
// snapshot, and the benchmarks of our index then share that one runner and its state.
// ChangeOnePercent rewrites files of the shared tree for both sides, moving its time stamps on
// with each call. Wall times go through Reporter and search percentiles through `results`, and
// main sets them against each other after the run.
extern char** environ;

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;

bool Long() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string(v) == "1";
}

// Plain ASCII throughout, so Searches may cut a word at any byte.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> w = {"report", "photo",  "holiday", "invoice", "summer", "beach",
                                             "music",  "track",  "draft",   "notes",   "budget", "family",
                                             "video",  "scan",   "letter",  "sunset",  "garden", "project"};
  return w;
}

// Creates or overwrites the file with one byte and gives it the time `ms`, in milliseconds since
// the epoch. A file that can't be opened is passed over.
void WriteFile(const std::string& p, int64_t ms) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!write(fd, "x", 1);
  struct timespec ts[2];
  // Both access and modification time are set: 1700000001500 ms becomes 1700000001 s and 500000000
  // ns. This has to follow the write, which would itself set the modification time to now.
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  futimens(fd, ts);
  close(fd);
}

// Holds the tree, the index folder beside it and the paths of all files written. The paths are
// relative to `root`, the form in which they are later handed to IndexPaths; folders are counted
// in `entries` but not listed.
struct Tree {
  std::string work, root, idx;
  int64_t entries = 0;
  std::vector<std::string> files;  // relative
  Tree() {
    const int folders = Long() ? 10000 : 1000;
    work = std::filesystem::temp_directory_path() / ("quillora-bench-fsrunner-" + std::to_string(getpid()));
    root = work + "/tree";
    idx = work + "/idx";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(idx);
    std::mt19937 rng(7);
    const auto& w = Words();
    for (int a = 0; a < folders / 100; ++a) {
      std::string da = w[a % w.size()] + "-" + std::to_string(a);
      std::filesystem::create_directory(root + "/" + da);
      ++entries;
      for (int b = 0; b < 100; ++b) {
        std::string db = da + "/" + w[rng() % w.size()] + " " + std::to_string(b);
        std::filesystem::create_directory(root + "/" + db);
        ++entries;
        for (int c = 0; c < 99; ++c) {
          std::string p = db + "/" + w[rng() % w.size()] + "_" + std::to_string(rng() % 100000) + ".txt";
          // The times are whole seconds from 1600000000 to 1600999999, all below the 1700000000
          // from which ChangeOnePercent starts, so a first change always makes a file newer.
          WriteFile(root + "/" + p, 1600000000000 + static_cast<int64_t>(rng() % 1000000) * 1000);
          files.push_back(p);
          ++entries;
        }
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(work); }
};

Tree& TheTree() {
  static Tree t;
  return t;
}

// Waits for the program to end and gives its exit status, or -1 if it could not be started or was
// ended by a signal. Standard output is discarded; error output is kept.
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The runner of the tree, opened once, with a first snapshot built.
struct Index {
  // `db` is declared before `r`, so the runner, which was given *db, is destroyed first.
  std::unique_ptr<auto_close_db::DbWrapper> db;
  std::unique_ptr<fsindex::FsIndexRunner> r;
  Index() {
    auto d = auto_close_db::OpenDb(TheTree().idx);
    if (!d) std::abort();
    db = std::move(*d);
    fsindex::RunnerOptions o;
    o.snapshotThreshold = 1 << 30;  // builds only when asked here
    r = fsindex::NewFsIndexerRunner(easyrsync::NewLocalNetFileSystem(TheTree().root, ""), *db, "rn",
                                    TheTree().idx, nullptr, o);
    // Build returns an error if there was one, so a value here means failure. The benchmarks have
    // no use for an index without its first snapshot.
    if (Build(true)) std::abort();
  }
  // A build to its end; its error.
  std::optional<base::Error> Build(bool fromFs) {
    app::api::IndexProgress p{std::make_shared<base::Queue<int64_t>>(1),
                              std::make_shared<base::Queue<base::Error>>(1)};
    r->DoSnapshot(base::Background(), fromFs, p);
    // Receiving until the queue yields nothing more is what makes Build wait for the end of the
    // build. If several errors arrive, the last one is returned.
    std::optional<base::Error> err;
    while (auto e = p.ErrorCh->Receive()) err = *e;
    return err;
  }
};

// The constructor calls TheTree, so the tree is finished first and, as statics go in reverse
// order, destroyed last. The database and the runner are thus gone before their folder is removed.
Index& TheIndex() {
  static Index i;
  return i;
}

std::string PlocateDb() { return TheTree().work + "/plocate.db"; }
int Updatedb() {
  return Run({"updatedb.plocate", "-U", TheTree().root, "-o", PlocateDb(), "--prunefs", "", "--prunenames", "",
              "--prunepaths", "", "--prune-bind-mounts", "no", "-l", "no"});
}

std::map<std::string, double> results;
// Shared by all callers of ChangeOnePercent, so that no two rounds use the same seed or the same
// time.
int changeRound = 0;

// 1% of the files get a new time; their paths.
std::vector<std::string> ChangeOnePercent() {
  std::mt19937 rng(static_cast<uint32_t>(100 + changeRound));
  const auto& f = TheTree().files;
  std::vector<std::string> out;
  // Each round is one second later than the one before: round 0 writes 1700000000000 and round 3
  // writes 1700000003000. A file picked again in a later round therefore still changes.
  const int64_t ms = 1700000000000 + changeRound * 1000;
  ++changeRound;
  // The small tree has 99,000 files, so 990 are picked. Picks are independent, and a path can come
  // up twice in one round.
  for (size_t i = 0; i < f.size() / 100; ++i) {
    const auto& p = f[rng() % f.size()];
    WriteFile(TheTree().root + "/" + p, ms);
    out.push_back(p);
  }
  return out;
}

void BM_IndexPaths_ours(benchmark::State& state) {
  auto& idx = TheIndex();
  for (auto _ : state) {
    // Rewriting the files is kept out of the measured time; only the call of IndexPaths is on the
    // clock.
    state.PauseTiming();
    auto paths = ChangeOnePercent();
    state.ResumeTiming();
    if (auto st = idx.r->IndexPaths(base::Background(), paths); !st) {
      return state.SkipWithError(st.error().Text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(TheTree().files.size() / 100));
}

void BM_IndexPaths_updatedb(benchmark::State& state) {
  TheTree();
  // The database is made before the loop, so that the timed runs start from an existing one.
  if (!std::filesystem::exists(PlocateDb()) && Updatedb() != 0) return state.SkipWithError("updatedb.plocate failed");
  for (auto _ : state) {
    state.PauseTiming();
    (void)ChangeOnePercent();
    state.ResumeTiming();
    if (Updatedb() != 0) return state.SkipWithError("updatedb.plocate failed");
  }
}

void BM_Rebuild_fs(benchmark::State& state) {
  auto& idx = TheIndex();
  for (auto _ : state) {
    if (auto err = idx.Build(true)) return state.SkipWithError(err->Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

void BM_Rebuild_layers(benchmark::State& state) {
  auto& idx = TheIndex();
  for (auto _ : state) {
    state.PauseTiming();
    // The old layers hold what changed since the last build.
    auto paths = ChangeOnePercent();
    // Without this step there would be nothing new to merge. It runs while the timer is paused, so
    // only the build from the layers is measured.
    if (!idx.r->IndexPaths(base::Background(), paths)) return state.SkipWithError("IndexPaths failed");
    state.ResumeTiming();
    if (auto err = idx.Build(false)) return state.SkipWithError(err->Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

void BM_FindSort(benchmark::State& state) {
  TheTree();
  for (auto _ : state) {
    // The doubled backslash leaves \n for find's own -printf to turn into a line end. LC_ALL=C
    // makes sort compare bytes instead of using the rules of a locale.
    if (Run({"sh", "-c", "find '" + TheTree().root + "' -printf '%p %s %T@\\n' | LC_ALL=C sort >/dev/null"}) != 0) {
      return state.SkipWithError("find | sort failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

// An empty list gives 0, which main takes as no figure; this happens when the build ends before a
// search could be counted. Of 1,000 values it picks the element at 990, of 50 the one at 49.
double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// First pages of name searches; the ms of each. While `during`, only those
// that run while a build runs count.
std::vector<double> Searches(bool during) {
  auto& idx = TheIndex();
  std::mt19937 rng(9);
  std::vector<double> ms;
  const auto& w = Words();
  // Stops at 1,000 counted searches. The limit of 20,000 tries bounds the loop however few of them
  // count.
  for (int i = 0; i < 20000 && ms.size() < 1000; ++i) {
    fsindex::FsQueryInfo q;
    // Takes 2 to 4 letters of a word and, half of the time, an underscore: "photo" may give "ph",
    // "phot" or "pho_".
    q.AscText = w[rng() % w.size()].substr(0, 2 + rng() % 3) + (rng() % 2 ? "_" : "");
    q.QueryType = 1;
    fsindex::FsFrom from;
    from.PageSize = 20;
    fsindex::FsQueryResult res;
    auto t0 = Clock::now();
    (void)idx.r->QueryByName(base::Background(), q, from, res);
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The status is read after the search, so one during which the build ended is left out and, by
    // the next line, ends the loop. With `during` false, each search counts.
    if (!during || idx.r->Status().Indexing) ms.push_back(d);
    if (during && !idx.r->Status().Indexing) break;
  }
  return ms;
}

void BM_Search_idle(benchmark::State& state) {
  TheIndex();
  std::vector<double> ms;
  for (auto _ : state) ms = Searches(false);
  results["search_idle_p99"] = P99(ms);
  state.counters["p99_ms"] = P99(ms);
}

void BM_Search_building(benchmark::State& state) {
  auto& idx = TheIndex();
  std::vector<double> ms;
  for (auto _ : state) {
    app::api::IndexProgress p{std::make_shared<base::Queue<int64_t>>(1),
                              std::make_shared<base::Queue<base::Error>>(1)};
    // This relies on DoSnapshot returning while the build goes on: if Indexing is not set by the
    // end of the first search, Searches(true) stops with no values.
    idx.r->DoSnapshot(base::Background(), true, p);
    ms = Searches(true);
    // Waits for the build to end, so that it does not run on into the next round or another
    // benchmark. The benchmark's own time is therefore that of the build, and the p99 counter is
    // the figure of interest.
    while (p.ErrorCh->Receive()) {
    }
  }
  results["search_building_p99"] = P99(ms);
  results["search_building_n"] = static_cast<double>(ms.size());
  state.counters["p99_ms"] = P99(ms);
  state.counters["searches"] = static_cast<double>(ms.size());
}

// The order matters for the shared state: the updates run on the index as first built, and the
// searches come after the rebuilds. The rebuilds and searches run once, as a single round covers
// the whole tree or up to 1,000 searches.
BENCHMARK(BM_IndexPaths_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IndexPaths_updatedb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Rebuild_fs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Rebuild_layers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FindSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Search_idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Search_building)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Keeps the wall time of each run besides printing it, since main needs the times after the run.
// Names are looked up by their start because the library adds parts such as
// "/iterations:1/real_time"; an unknown name gives 0.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) time_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  double Time(const std::string& prefix) const {
    for (const auto& [n, v] : time_) {
      if (n.starts_with(prefix)) return v;
    }
    return 0;
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* tool : {"updatedb.plocate", "find", "sort"}) {
    if (Run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
      std::fprintf(stderr, "%s is not installed (scripts/setup)\n", tool);
      return 1;
    }
  }
  // Makes the tree here, outside any benchmark. The index is opened only by the first benchmark
  // that asks for it, ahead of its timed loop.
  std::printf("tree: %lld entries\n", static_cast<long long>(TheTree().entries));
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double a = rep.Time("BM_IndexPaths_ours"), b = rep.Time("BM_IndexPaths_updatedb");
  if (a > 0 && b > 0) std::printf("ratio BM_IndexPaths %.3fx of updatedb.plocate's time (target <= 0.20x)\n", a / b);
  // One time of find | sort is the base for both rebuild ratios; if a filter leaves it out,
  // neither line is printed.
  const double f = rep.Time("BM_FindSort");
  a = rep.Time("BM_Rebuild_fs");
  if (a > 0 && f > 0) std::printf("ratio BM_Rebuild_fs %.2fx of find | sort's time (target <= 1.50x)\n", a / f);
  a = rep.Time("BM_Rebuild_layers");
  if (a > 0 && f > 0) std::printf("ratio BM_Rebuild_layers %.2fx of find | sort's time (target <= 0.70x)\n", a / f);
  a = results["search_building_p99"];
  b = results["search_idle_p99"];
  if (a > 0 && b > 0) {
    std::printf("ratio BM_Search p99 while building %.3f ms %.2fx of idle %.3f ms (target <= 2.00x; %.0f searches)\n",
                a, a / b, b, results["search_building_n"]);
  }
  benchmark::Shutdown();
  return 0;
}
