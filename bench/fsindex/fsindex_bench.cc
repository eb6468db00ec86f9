// The file index's snapshot on a tree on disk (10^5 entries in 10^3
// folders; 10^6 in 10^4 with QUILLORA_LONG=1), against the standard tools
// over the same tree:
//   - build: the sorted walk and Make, against updatedb.plocate writing its
//     own database of the tree with its prune lists emptied (peak RSS of
//     both printed);
//   - the first page of prefix and suffix searches over 1,000 texts (p50
//     and p99, warm and with the files evicted from the page cache), against
//     `plocate -l 21 -i TEXT` per text;
//   - a substring scan that matches nothing, against
//     `find TREE -iname '*TEXT*'`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "easyrsync/localfs.h"
#include "fsindex/maker.h"
#include "fsindex/names.h"
#include "fsindex/reader.h"
#include "lib/netfs/netfs.h"

// Times index builds, first-page searches and no-match scans over one generated tree, for the
// index and for the standard tools. main makes the tree through TheTree before the benchmarks
// start, and the snapshot and plocate's database are written beside it. The build benchmarks leave
// those files behind; the search and scan benchmarks reuse them, or build what they need when run
// alone through a filter. Figures reach main by two ways: Reporter keeps wall times by benchmark
// name, and `results` holds the percentiles and peak memory. main joins them into ratio lines,
// where a figure of 0 means that the benchmark gave none.
extern char** environ;

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;

// Only the exact value "1" picks the large tree; unset, empty or "true" gives the small one.
bool Long() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string(v) == "1";
}

// The accented and Japanese words put multi-byte UTF-8 into the names, which is why Texts has to
// cut with care. Seeded draws index this list, so adding or moving a word changes the whole tree
// and the search texts.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> w = {
      "report", "photo",  "holiday", "invoice", "summer", "beach",  "music",  "track",   "draft",  "notes",
      "budget", "family", "video",   "scan",    "letter", "sunset", "garden", "project", "backup", "data",
      "Mädchen", "straße", "café",   "résumé",  "日記",   "写真",   "meeting", "travel", "recipe", "score"};
  return w;
}
// The empty entry leaves about one file in ten without an extension, so that its name ends with
// its stem.
const std::vector<std::string>& Exts() {
  static const std::vector<std::string> e = {".jpg", ".png", ".mp4", ".mp3", ".txt", ".pdf", ".docx", ".zip", ".dat", ""};
  return e;
}

// The small tree has 1000 / 100 = 10 top folders, each with 100 folders of 99 files: 10 + 1,000 +
// 99,000 = 100,010 entries. The large one has 100 top folders and 1,000,100 entries. The root
// itself is not counted in `entries`.
struct Tree {
  std::string root, work;
  int64_t entries = 0;
  std::vector<std::string> stems;  // for the search texts
  Tree() {
    const int folders = Long() ? 10000 : 1000;
    const int perFolder = 100;
    // The process id keeps two runs at the same time from sharing, and at exit removing, one
    // folder.
    work = std::filesystem::temp_directory_path() / ("quillora-bench-fsindex-" + std::to_string(getpid()));
    // The tree is one level below `work` so that the snapshot and the database, written into
    // `work`, never become entries of the tree being measured.
    root = work + "/tree";
    std::filesystem::create_directories(root);
    std::mt19937 rng(11);
    const auto& w = Words();
    for (int a = 0; a < folders / 100; ++a) {
      // With 100 top folders the 30 words repeat, so the number is what keeps the names apart: a =
      // 0 and a = 30 both draw "report" but give "report-0" and "report-30".
      std::string da = root + "/" + w[a % w.size()] + "-" + std::to_string(a);
      std::filesystem::create_directory(da);
      ++entries;
      for (int b = 0; b < 100; ++b) {
        std::string db = da + "/" + w[rng() % w.size()] + " " + std::to_string(b);
        std::filesystem::create_directory(db);
        ++entries;
        for (int c = 0; c < perFolder - 1; ++c) {
          std::string stem = w[rng() % w.size()] + "_" + w[rng() % w.size()] + std::to_string(rng() % 10000);
          std::string p = db + "/" + stem + Exts()[rng() % Exts().size()];
          int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd >= 0) close(fd);
          ++entries;
          // The cap is reached inside the first top folder: 50 folders give 50 * 99 = 4,950 stems
          // and the next one fills the rest. The search texts are thus drawn from that part of the
          // tree, whatever its size.
          if (stems.size() < 5000) stems.push_back(stem);
        }
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(work); }
};

// The static is built by the first call and destroyed at normal exit, which is when the files are
// removed. Leaving by abort or a signal skips that and leaves the folder on disk.
Tree& TheTree() {
  static Tree t;
  return t;
}

// Reads the kernel's high-water mark of resident memory. The 6 skips "VmHWM:" and atoll passes
// over the blanks, so "VmHWM:   20480 kB" gives 20480. Without such a line the result is 0.
int64_t PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
// Writing 5 to clear_refs sets the high-water mark back to the present resident size, not to zero.
// Memory the process already holds, such as the stems, still counts in the next peak.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs a program to its end; its exit status and peak RSS (KiB).
int Run(const std::vector<std::string>& argv, int64_t* rssKiB = nullptr, bool quiet = true) {
  std::vector<char*> a;
  // The pointers refer to the strings in `argv`, which outlive the spawn; the null pushed after
  // the loop ends the list as exec requires.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 is redirected, so error messages of the tool still reach the terminal.
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru{};
  // wait4 is used because it hands back the resource usage of this child; on Linux its ru_maxrss
  // is in KiB, the same unit as PeakRssKiB.
  wait4(pid, &status, 0, &ru);
  if (rssKiB) *rssKiB = ru.ru_maxrss;
  // A child ended by a signal gives -1, as does a failed spawn, so neither can be taken for an
  // exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Evict(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  // Dirty pages are not dropped by POSIX_FADV_DONTNEED, so a file just written has to reach the
  // disk first. The length 0 in the next call means up to the end of the file.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

std::map<std::string, double> results;  // figures for the ratio lines

std::string SnapshotDir() { return TheTree().work + "/snap"; }
std::string PlocateDb() { return TheTree().work + "/plocate.db"; }

// updatedb.plocate writing its own database of the tree, every prune list
// emptied; its exit status.
int Updatedb(int64_t* rssKiB = nullptr) {
  return Run({"updatedb.plocate", "-U", TheTree().root, "-o", PlocateDb(), "--prunefs", "", "--prunenames", "",
              "--prunepaths", "", "--prune-bind-mounts", "no", "-l", "no"},
             rssKiB);
}

// Starts from an empty folder, then lets the maker take the entries from the queue of the sorted
// walk, so a timed call covers both walk and build. `walk` stays in a local because Make reads its
// queue until it returns.
base::Status BuildOurs(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto fs = easyrsync::NewLocalNetFileSystem(TheTree().root, "");
  auto walk = netfs::GetSortNetFiles(base::Background(), fs, "");
  fsindex::DiskSnapshotMaker m(walk->Queue());
  return m.Make(base::Background(), dir);
}

void BM_Build_ours(benchmark::State& state) {
  TheTree();
  int64_t peak = 0;
  for (auto _ : state) {
    // The mark is reset before each build and the largest peak of the rounds is kept, so an
    // earlier benchmark's memory use does not show up here.
    ResetPeakRss();
    if (auto st = BuildOurs(SnapshotDir()); !st) return state.SkipWithError(st.error().Text().c_str());
    peak = std::max(peak, PeakRssKiB());
  }
  results["build_ours_rss"] = static_cast<double>(peak);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

void BM_Build_updatedb(benchmark::State& state) {
  TheTree();
  int64_t peak = 0;
  for (auto _ : state) {
    std::filesystem::remove(PlocateDb());  // a full scan, as ours does
    int64_t rss = 0;
    if (Updatedb(&rss) != 0) return state.SkipWithError("updatedb.plocate failed");
    // This is the peak of the child process alone, while the figure for our build is that of this
    // whole process.
    peak = std::max(peak, rss);
  }
  results["build_updatedb_rss"] = static_cast<double>(peak);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

// The seeds are fixed, so both tools get the same 1,000 texts in the same order; prefix and suffix
// runs use different ones. Each text aims at 2 to 6 bytes of a lowered stem.
std::vector<std::string> Texts(bool suffix) {
  std::mt19937 rng(suffix ? 5 : 3);
  std::vector<std::string> out;
  const auto& stems = TheTree().stems;
  for (int i = 0; i < 1000; ++i) {
    std::string s = fsindex::toLower(stems[rng() % stems.size()]);
    size_t n = 2 + rng() % 5;
    // Keeps s.size() - n from wrapping round for a stem shorter than n.
    if (n > s.size()) n = s.size();
    // Whole code points only.
    auto cut = [&](size_t k) {
      while (k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
      return k;
    };
    // cut moves forward past continuation bytes, so a prefix can grow and a suffix can shrink. A
    // prefix of 2 bytes of "résumé" would split the é, so it becomes the 3 bytes of "ré"; a suffix
    // of 2 bytes of "日記7" starts inside 記 and becomes "7".
    out.push_back(suffix ? s.substr(cut(s.size() - n)) : s.substr(0, cut(n)));
  }
  return out;
}

// Sorts its own copy and leaves the caller's order alone. The input must not be empty; 1,000
// values give the elements at 500 and 990.
std::pair<double, double> P50P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// A snapshot file missing from this list would stay in the page cache and make the cold figures
// partly warm.
void EvictSnapshot() {
  for (const char* f : {"item.bin", "name.bin", "idx.ts", "idx.asc", "idx.desc"}) Evict(SnapshotDir() + "/" + f);
}

// The first page of 1,000 searches; the ms of each.
void BM_Search_ours(benchmark::State& state) {
  const bool suffix = state.range(0) != 0, cold = state.range(1) != 0;
  // idx.asc stands for a finished snapshot here, so one left by BM_Build_ours is reused.
  if (!std::filesystem::exists(SnapshotDir() + "/idx.asc") && !BuildOurs(SnapshotDir())) {
    return state.SkipWithError("build failed");
  }
  auto fs = easyrsync::NewLocalNetFileSystem(TheTree().root, "");
  auto d = fsindex::NewDiskIndexer(SnapshotDir(), fsindex::NetFsChecker(fs));
  if (!d) return state.SkipWithError(d.error().Text().c_str());
  auto texts = Texts(suffix);
  std::vector<double> ms;
  int64_t found = 0;
  for (auto _ : state) {
    // The percentiles describe the last round only, whereas `found` adds up over the rounds and is
    // divided by their number at the end.
    ms.clear();
    for (const auto& text : texts) {
      // Eviction comes before the clock is read, so it costs benchmark time but is not part of the
      // search's milliseconds.
      if (cold) EvictSnapshot();
      fsindex::FsQueryInfo q;
      if (suffix) {
        // A suffix is passed with its code points reversed, which turns it into the start of a
        // reversed name: "ch12" goes in as "21hc".
        q.DescText = fsindex::reverseRunes(text);
      } else {
        q.AscText = text;
      }
      fsindex::FsFrom from;
      from.PageSize = 20;
      fsindex::FsQueryResult res;
      auto t0 = Clock::now();
      if (auto st = (*d)->QueryByName(base::Background(), q, from, res); !st) {
        return state.SkipWithError(st.error().Text().c_str());
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      found += static_cast<int64_t>(res.Entries.size());
    }
  }
  auto [p50, p99] = P50P99(ms);
  // main builds the same keys, such as "suffix_cold_ours_p50"; a change on one side alone would
  // silently drop the ratio line.
  std::string key = std::string(suffix ? "suffix" : "prefix") + (cold ? "_cold" : "_warm");
  results[key + "_ours_p50"] = p50;
  results[key + "_ours_p99"] = p99;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_Search_plocate(benchmark::State& state) {
  const bool suffix = state.range(0) != 0, cold = state.range(1) != 0;
  if (!std::filesystem::exists(PlocateDb())) {
    Updatedb();
  }
  auto texts = Texts(suffix);
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (const auto& text : texts) {
      if (cold) Evict(PlocateDb());
      auto t0 = Clock::now();
      // The time of each text includes starting the plocate process and waiting for its exit, as a
      // user of the command would see it.
      int rc = Run({"plocate", "-d", PlocateDb(), "-l", "21", "-i", text});
      // plocate exits with 1 when nothing matches, which is a valid answer for a search.
      if (rc != 0 && rc != 1) return state.SkipWithError("plocate failed");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  auto [p50, p99] = P50P99(ms);
  std::string key = std::string(suffix ? "suffix" : "prefix") + (cold ? "_cold" : "_warm");
  results[key + "_plocate_p50"] = p50;
  results[key + "_plocate_p99"] = p99;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
}

// These letters occur together in no word, extension or folder name of the tree, in either
// direction of search.
constexpr const char* kNoMatch = "zqxj";

// The substring phase of a search that matches nothing: every entry is
// looked at.
void BM_Substring_ours(benchmark::State& state) {
  if (!std::filesystem::exists(SnapshotDir() + "/idx.asc") && !BuildOurs(SnapshotDir())) {
    return state.SkipWithError("build failed");
  }
  auto fs = easyrsync::NewLocalNetFileSystem(TheTree().root, "");
  auto d = fsindex::NewDiskIndexer(SnapshotDir(), fsindex::NetFsChecker(fs));
  if (!d) return state.SkipWithError(d.error().Text().c_str());
  for (auto _ : state) {
    fsindex::FsQueryInfo q;
    q.QueryType = 3;
    // The same text is given in three forms: as it is, reversed, and as a pattern that allows
    // anything around it.
    q.AscText = kNoMatch;
    q.DescText = fsindex::reverseRunes(kNoMatch);
    q.RegexStr = std::string(".*") + kNoMatch + ".*";
    fsindex::FsFrom from;
    from.PageSize = 20;
    fsindex::FsQueryResult res;
    if (auto st = (*d)->QueryByTime(base::Background(), q, from, res); !st || !res.Entries.empty()) {
      return state.SkipWithError("substring scan failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

// find exits with 0 even when no name matches, so another status is a real failure.
void BM_Substring_find(benchmark::State& state) {
  for (auto _ : state) {
    if (Run({"find", TheTree().root, "-iname", std::string("*") + kNoMatch + "*"}) != 0) {
      return state.SkipWithError("find failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * TheTree().entries);
}

// Benchmarks run by default in the order registered here, so the builds come first and leave the
// files that the later ones use. Real time is needed because the CPU time of child processes would
// not be counted for this process.
BENCHMARK(BM_Build_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Build_updatedb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The pairs are {suffix, cold}: {1, 0} is the warm suffix search. One iteration is enough, as it
// already holds 1,000 searches.
BENCHMARK(BM_Search_ours)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_plocate)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Substring_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Substring_find)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as the console reporter does and also keeps the wall time of each run, in the unit it was
// registered with. Time matches by prefix because the library appends parts such as
// "/iterations:3/real_time" to the name; it returns 0 when the benchmark did not run.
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
  for (const char* tool : {"updatedb.plocate", "plocate", "find"}) {
    // `command -v` is built into the shell, hence the sh. This check comes before the first use of
    // TheTree, so a missing tool ends the program without making any files.
    if (Run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
      std::fprintf(stderr, "%s is not installed (scripts/setup)\n", tool);
      return 1;
    }
  }
  std::printf("tree: %lld entries\n", static_cast<long long>(TheTree().entries));
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double a = rep.Time("BM_Build_ours"), b = rep.Time("BM_Build_updatedb");
  if (a > 0 && b > 0) {
    std::printf("ratio BM_Build %.2fx of updatedb.plocate's time (target <= 1.50x); peak RSS %.1f MiB against %.1f MiB\n",
                a / b, results["build_ours_rss"] / 1024, results["build_updatedb_rss"] / 1024);
  }
  for (const char* k : {"prefix_warm", "suffix_warm", "prefix_cold", "suffix_cold"}) {
    std::string key = k;
    // Reading an absent key through [] yields 0, so searches left out by a filter fail the test
    // below and no division by zero takes place.
    double o50 = results[key + "_ours_p50"], p50 = results[key + "_plocate_p50"];
    if (o50 > 0 && p50 > 0) {
      std::printf("ratio BM_Search %-12s p50 %.3f ms %.2fx of plocate's %.3f ms (target <= 1.00x); p99 %.3f ms against %.3f ms\n",
                  k, o50, o50 / p50, p50, results[key + "_ours_p99"], results[key + "_plocate_p99"]);
    }
  }
  a = rep.Time("BM_Substring_ours");
  b = rep.Time("BM_Substring_find");
  if (a > 0 && b > 0) std::printf("ratio BM_Substring %.2fx of find's time (target <= 1.00x)\n", a / b);
  benchmark::Shutdown();
  return 0;
}
