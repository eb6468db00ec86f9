// The scanner's speed beside its anchors, measured on the same bytes, the
// same tree and the same patterns. Ratios at the end are anchor time / our
// time (medians of three repetitions); the wanted figure stands beside each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/reporter.h"
#include "lib/base/io.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/ignore/ignore.h"
#include "talvorine/lib/scanner/blocks.h"
#include "talvorine/lib/scanner/walk.h"
#include "talvorine/lib/weakhash/adler32.h"
#include "talvorine/lib/weakhash/weakhash.h"

namespace {

namespace base = quillora::base;
namespace fs = talvorine::fs;
namespace ignore = talvorine::ignore;
namespace scanner = talvorine::scanner;
namespace weakhash = talvorine::weakhash;
namespace protocol = talvorine::protocol;
namespace stdfs = std::filesystem;

// Fills whole 8-byte steps from a xorshift generator, so the same size and seed give the same
// bytes in each run. A tail of n % 8 bytes would stay zero; the sizes used here are all multiples
// of 8.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // A xorshift state of zero would stay zero for good. Adding 1 keeps seed 0 from starting there,
  // and the multiplier spreads small neighbouring seeds far apart.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

std::string BenchDir(const char* what) {
  const char* base = std::getenv("TVSCAN_BENCH_DIR");
  // mkdtemp writes the unique suffix over the six X's in place, so the template has to be a
  // writable string rather than a literal.
  std::string t = std::string(base ? base : "/tmp") + "/tvscan-" + what + "-XXXXXX";
  return ::mkdtemp(t.data());
}

// A reader over bytes held elsewhere, read in the caller's buffer sizes.
class ViewReader final : public base::Reader {
 public:
  // The bytes are only viewed, so their owner must outlive the reader. With repeat above 1 the
  // same bytes are served that many times over, which gives a long stream without the memory for
  // it.
  explicit ViewReader(std::string_view d, int64_t repeat = 1) : d_(d), left_(repeat) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The end of a pass is noticed on the call after its last byte. With repeat 2 the first such
    // call rewinds and reads on, the second returns 0, and later calls keep returning 0.
    if (pos_ == d_.size()) {
      if (--left_ <= 0) return size_t(0);
      pos_ = 0;
    }
    // A read stops at the end of the current pass even if buf has room left, so callers get a
    // short read there and must not take it for the end of the stream; only 0 means that.
    size_t n = std::min(buf.size(), d_.size() - pos_);
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view d_;
  int64_t left_;
  size_t pos_ = 0;
};

// ---- Block hashing, one core ----

void BM_Blocks(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const bool weak = state.range(1) != 0;
  // The benchmark function is entered more than once per size, so the input is kept between calls.
  // It is built before the timed loop and stays out of the figures.
  static std::map<size_t, std::string> data;
  auto& d = data.try_emplace(size, RandomBytes(size, size)).first->second;
  for (auto _ : state) {
    // Hashing uses the reader up, so each iteration needs a new one; making it copies no data.
    ViewReader r(d);
    auto b = scanner::Blocks(nullptr, r, 128 << 10, int64_t(size), nullptr, weak);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// The anchor hashes the buffer as one message, while BM_Blocks cuts it into 128 KiB blocks: 1
// block for the small size, 128 for 16 MiB. Seeding with the size gives both the same bytes.
void BM_OpenSSLSHA256(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  std::string d = RandomBytes(size, size);
  unsigned char md[32];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// The arguments are the size and the weak-hash switch. They become part of the names that main
// looks up, such as BM_Blocks/131072/1, so a change here needs the same change there.
BENCHMARK(BM_Blocks)->Args({128 << 10, 0})->Args({128 << 10, 1})->Args({16 << 20, 0})->Args({16 << 20, 1});
BENCHMARK(BM_OpenSSLSHA256)->Arg(128 << 10)->Arg(16 << 20);

// ---- The parallel hasher, 1 and 4 workers ----

struct HashTree {
  static constexpr int kFiles = 64;
  static constexpr size_t kSize = 4 << 20;
  std::string dir = BenchDir("hash");
  fs::FilesystemPtr fsys;
  HashTree() {
    for (int i = 0; i < kFiles; ++i) {
      // A different seed per file keeps the 64 files from having equal contents.
      std::string d = RandomBytes(kSize, uint64_t(i) + 7);
      FILE* f = std::fopen((dir + "/f" + std::to_string(i)).c_str(), "wb");
      std::fwrite(d.data(), 1, d.size(), f);
      std::fclose(f);
    }
    fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, dir);
  }
  ~HashTree() { stdfs::remove_all(dir); }
};

void BM_Hasher(benchmark::State& state) {
  // Built on the first call and shared by both worker counts, so 1 and 4 workers hash the same 256
  // MiB. The directory is removed when the static is destroyed at exit.
  static HashTree tree;
  const int workers = int(state.range(0));
  for (auto _ : state) {
    auto out = std::make_shared<scanner::ResultQueue>(0);
    auto in = std::make_shared<base::Queue<protocol::FileInfo>>(0);
    base::TaskGroup tasks;
    scanner::StartParallelHasher(base::Background(), tree.fsys, workers, out, in, nullptr, nullptr, tasks);
    // The names are fed from a task of their own so that this thread is free to drain the results
    // meanwhile. The lambda borrows the queue by reference, which holds because tasks.Wait() comes
    // before the end of the iteration.
    tasks.Go([&] {
      for (int i = 0; i < HashTree::kFiles; ++i) {
        protocol::FileInfo f;
        f.Name = "f" + std::to_string(i);
        in->Send(std::move(f));
      }
      // Closing the input marks the end of the file list; without it the hashers could not know
      // that no more names will come.
      in->Close();
    });
    // Results are received and dropped until the queue ends. This has to come before the wait,
    // since workers may still have results to hand over.
    while (out->Receive()) {
    }
    tasks.Wait();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * HashTree::kFiles * int64_t(HashTree::kSize));
}
// The hashing happens on other threads, so the CPU time of the calling thread would say little;
// wall time is what shows the gain from more workers.
BENCHMARK(BM_Hasher)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A walk of 100 000 unchanged files ----

struct WalkTree {
  static constexpr int kDirs = 100, kPerDir = 1000;
  std::string dir = BenchDir("walk");
  fs::FilesystemPtr fsys;
  std::shared_ptr<scanner::MapCurrentFiler> filer = std::make_shared<scanner::MapCurrentFiler>();
  WalkTree() {
    for (int d = 0; d < kDirs; ++d) {
      std::string sub = dir + "/d" + std::to_string(d);
      ::mkdir(sub.c_str(), 0755);
      for (int f = 0; f < kPerDir; ++f) {
        int fd = ::open((sub + "/file-" + std::to_string(f) + ".txt").c_str(), O_CREAT | O_WRONLY, 0644);
        (void)::write(fd, "x", size_t(f % 7));
        ::close(fd);
      }
    }
    fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, dir);
    // What the database would hold after the first scan.
    auto w = scanner::WalkWithoutHashing(base::Background(), Cfg());
    while (auto r = w->Receive()) filer->Set(std::move(r->File));
  }
  ~WalkTree() { stdfs::remove_all(dir); }
  // Each config shares the one filer by pointer. The constructor's walk starts with it empty and
  // fills it; configs made later see the full record, which is what makes the files count as
  // unchanged. fsys must be set before the first call.
  scanner::Config Cfg() const {
    scanner::Config c;
    c.Folder = "bench";
    c.Filesystem = fsys;
    c.CurrentFiler = filer;
    c.ShortID = 1;
    c.ProgressTickIntervalS = -1;
    return c;
  }
};

// Both walk benchmarks use this one tree, so find visits the same files as the scanner. Whichever
// runs first builds it, before its timed loop.
WalkTree& Tree() {
  static WalkTree t;
  return t;
}

void BM_WalkUnchanged(benchmark::State& state) {
  auto& t = Tree();
  int64_t reported = 0;
  for (auto _ : state) {
    auto w = scanner::Walk(base::Background(), t.Cfg());
    while (w->Receive()) ++reported;
  }
  // A reported file would mean the walk did more than compare metadata, and its time would no
  // longer be that of an unchanged tree.
  if (reported != 0) state.SkipWithError("unchanged files were reported");
  state.SetItemsProcessed(int64_t(state.iterations()) * WalkTree::kDirs * WalkTree::kPerDir);
}

void BM_FindPrintf(benchmark::State& state) {
  auto& t = Tree();
  // Printing size, modification time and mode makes find stat each entry, the work a scanner needs
  // to spot changes. The doubled backslash leaves the newline escape for find itself to expand.
  // The time includes starting the shell and find.
  std::string cmd = "find '" + t.dir + "' -printf '%s %T@ %m\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * WalkTree::kDirs * WalkTree::kPerDir);
}
BENCHMARK(BM_WalkUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak memory of a hashing walk (with progress, so every record is held
// until the walk ends) over 1 000 000 new empty files of an in-memory
// folder.
void BM_WalkChangedMemory(benchmark::State& state) {
  // The file count here must agree with the 1e6 that bytes_per_file is divided by.
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeFake, "/tvscan-bench-mem?files=1000000&sizeavg=1&seed=1");
  rusage before{}, after{};
  int64_t results = 0;
  for (auto _ : state) {
    ::getrusage(RUSAGE_SELF, &before);
    // No CurrentFiler is set, so there is no earlier record to compare with and the files count as
    // new.
    scanner::Config c;
    c.Folder = "mem";
    c.Filesystem = fsys;
    c.Hashers = 4;
    c.ProgressTickIntervalS = 0;
    auto w = scanner::Walk(base::Background(), c);
    while (w->Receive()) ++results;
    ::getrusage(RUSAGE_SELF, &after);
  }
  // Linux gives ru_maxrss in KiB, as a high-water mark that never falls, so this is growth over
  // the earlier peak. A rise of 500,000 KiB is 512,000,000 bytes: about 488 MiB, or 512 bytes per
  // file.
  double peak = double(after.ru_maxrss - before.ru_maxrss) * 1024;
  state.counters["results"] = double(results);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["bytes_per_file"] = peak / 1e6;
}
// One run only: a second one in the same process would start from the mark the first had already
// raised.
BENCHMARK(BM_WalkChangedMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Ignore matches beside fnmatch ----

const char* kIgnoreFile =
    "// build output and tools\n"
    "*.o\n*.a\n*.tmp\n*~\n.DS_Store\nThumbs.db\n/build\nnode_modules\n"
    "**/cache/*.bin\n(?d)desktop.ini\n*.{log,bak}\n/dist/\nlogs/*.gz\n!/keep\n";

struct MatchSet {
  std::shared_ptr<ignore::Matcher> plain = ignore::New(nullptr);
  std::shared_ptr<ignore::Matcher> cached = ignore::New(nullptr, {ignore::WithCache(true)});
  std::vector<std::string> globs;  // the expanded patterns, as fnmatch reads them
  std::vector<std::string> paths;
  MatchSet() {
    for (auto* m : {plain.get(), cached.get()}) {
      // Parsing consumes the reader, so each matcher gets its own over the same text.
      base::StringReader r(kIgnoreFile);
      (void)m->Parse(r, ".tvignore");
    }
    for (auto p : plain->Patterns()) {
      // fnmatch knows none of these prefixes. Each is tried once, in this order: (?d)desktop.ini
      // becomes desktop.ini and !/keep becomes /keep. Without the negation the globs measure
      // matching work, not the same verdicts.
      for (std::string pre : {"(?d)", "(?i)", "!"}) {
        if (p.starts_with(pre)) p = p.substr(pre.size());
      }
      // The paths below are relative, so a leading slash could never match: /build becomes build.
      if (p.starts_with('/')) p = p.substr(1);
      globs.push_back(p);
    }
    std::mt19937 g(5);
    const char* exts[] = {".cc", ".h", ".o", ".txt", ".log", ".md", ".png", ".tmp"};
    const char* tops[] = {"src", "docs", "build", "node_modules", "app", "lib", "cache", "keep"};
    for (int i = 0; i < 10000; ++i) {
      std::string p = tops[g() % 8];
      // Between 0 and 3 directories go below the top one, giving paths like
      // src/dir12/dir3/file407.cc.
      int depth = int(g() % 4);
      for (int k = 0; k < depth; ++k) p += "/dir" + std::to_string(g() % 50);
      p += "/file" + std::to_string(g() % 1000) + exts[g() % 8];
      paths.push_back(std::move(p));
    }
    // Warms the cache, so BM_MatchCached times repeated lookups rather than first matches.
    for (const auto& p : paths) (void)cached->Match(p);
  }
};

MatchSet& Matches() {
  static MatchSet m;
  return m;
}

void BM_MatchUncached(benchmark::State& state) {
  auto& m = Matches();
  int64_t ignored = 0;
  for (auto _ : state) {
    for (const auto& p : m.paths) ignored += m.plain->Match(p).IsIgnored();
  }
  // Using the sum keeps the compiler from dropping the matches as dead code.
  benchmark::DoNotOptimize(ignored);
  state.SetItemsProcessed(int64_t(state.iterations() * m.paths.size()));
}

void BM_MatchCached(benchmark::State& state) {
  auto& m = Matches();
  int64_t ignored = 0;
  for (auto _ : state) {
    for (const auto& p : m.paths) ignored += m.cached->Match(p).IsIgnored();
  }
  benchmark::DoNotOptimize(ignored);
  state.SetItemsProcessed(int64_t(state.iterations() * m.paths.size()));
}

void BM_Fnmatch(benchmark::State& state) {
  auto& m = Matches();
  int64_t hits = 0;
  for (auto _ : state) {
    for (const auto& p : m.paths) {
      for (const auto& g : m.globs) {
        // FNM_PATHNAME stops * from crossing a slash. The search ends at the first glob that
        // matches, so a path that matches none pays for the whole list.
        if (::fnmatch(g.c_str(), p.c_str(), FNM_PATHNAME) == 0) {
          ++hits;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(int64_t(state.iterations() * m.paths.size()));
}
BENCHMARK(BM_MatchUncached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fnmatch)->Unit(benchmark::kMicrosecond);

// Heap taken by the cache per path after 1 000 000 distinct paths.
void BM_CacheBytesPerPath(benchmark::State& state) {
  size_t before = 0, after = 0;
  for (auto _ : state) {
    auto m = ignore::New(nullptr, {ignore::WithCache(true)});
    base::StringReader r(kIgnoreFile);
    (void)m->Parse(r, ".tvignore");
    // Read after parsing, so the patterns' own memory is left out of the difference.
    before = mallinfo2().uordblks;
    for (int i = 0; i < 1000000; ++i) {
      (void)m->Match("src/module" + std::to_string(i % 1000) + "/file" + std::to_string(i) + ".cc");
    }
    after = mallinfo2().uordblks;
    // Read inside the loop because the matcher dies with the iteration. It shows how many paths
    // the cache really holds, while bytes_per_path divides by the million offered.
    state.counters["paths"] = double(m->CacheSize());
  }
  state.counters["bytes_per_path"] = double(after - before) / 1e6;
}
BENCHMARK(BM_CacheBytesPerPath)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// ---- The weak-hash finder over 1 GiB ----

constexpr int64_t kFindTotal = int64_t(1) << 30;
// 64 MiB kept for the whole process; the finder and the zlib anchor both go over it 16 times to
// reach 1 GiB.
const std::string& FindData() {
  static const std::string d = RandomBytes(64 << 20, 99);
  return d;
}

void BM_Find(benchmark::State& state) {
  const auto& d = FindData();
  std::vector<uint32_t> wanted;
  std::mt19937 g(1);
  // The argument must be at least 10, since the first ten entries are overwritten with real
  // hashes. Those come from offsets 0, 4097, 8194 and so on, mostly off block boundaries, so a
  // rolling search is needed to find them.
  for (int64_t i = 0; i < state.range(0); ++i) wanted.push_back(g());
  // A few real ones so the table is used.
  for (int i = 0; i < 10; ++i) wanted[size_t(i)] = weakhash::Adler32(std::string_view(d).substr(size_t(i) * 4097, 128 << 10));
  for (auto _ : state) {
    // 1 GiB / 64 MiB = 16 passes. The division must be exact for the bytes reported below to be
    // right.
    ViewReader r(d, kFindTotal / int64_t(d.size()));
    auto t = weakhash::Find(nullptr, &r, wanted, 128 << 10);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFindTotal);
}

void BM_ZlibAdler32(benchmark::State& state) {
  const auto& d = FindData();
  // Adler-32 starts at 1. The sum is carried from call to call, so each one depends on the last
  // and none can be dropped.
  uLong a = 1;
  for (auto _ : state) {
    for (int64_t done = 0; done < kFindTotal; done += int64_t(d.size())) {
      a = adler32(a, reinterpret_cast<const Bytef*>(d.data()), uInt(d.size()));
    }
  }
  benchmark::DoNotOptimize(a);
  state.SetBytesProcessed(int64_t(state.iterations()) * kFindTotal);
}
BENCHMARK(BM_Find)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibAdler32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the median real time of each benchmark (with its arguments).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Single repetitions are stored too, each replacing the last; the median arrives after them
      // and takes the same key. A benchmark with one repetition keeps its only time.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      // The name is built from function and arguments alone, without suffixes such as real_time,
      // so main can ask for BM_Hasher/4.
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      // The time is per iteration in the benchmark's own unit, so two benchmarks compared in main
      // must use the same unit.
      times[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const std::string& ours, const std::string& anchor, const char* want, bool inverse = false) {
    auto o = rep.times.find(ours), a = rep.times.find(anchor);
    // A benchmark left out by a filter has no entry, and its ratio is skipped without a message; a
    // misspelt name does the same.
    if (o == rep.times.end() || a == rep.times.end() || o->second <= 0 || a->second <= 0) return;
    // Anchor time over our time, so above 1 means we are faster: 4 ms against an anchor of 2 ms
    // gives 0.50x.
    double r = inverse ? o->second / a->second : a->second / o->second;
    std::printf("%-34s %.2fx of %s (want %s)\n", ours.c_str(), r, anchor.c_str(), want);
  };
  ratio("BM_Blocks/131072/0", "BM_OpenSSLSHA256/131072", ">= 0.9x");
  ratio("BM_Blocks/131072/1", "BM_OpenSSLSHA256/131072", ">= 0.6x");
  ratio("BM_Blocks/16777216/0", "BM_OpenSSLSHA256/16777216", ">= 0.9x");
  ratio("BM_Blocks/16777216/1", "BM_OpenSSLSHA256/16777216", ">= 0.6x");
  // Here the anchor is the same hasher with one worker, so the ratio is the speed-up; 3.2x from 4
  // workers is 80 % of ideal scaling.
  ratio("BM_Hasher/4", "BM_Hasher/1", ">= 3.2x");
  ratio("BM_WalkUnchanged", "BM_FindPrintf", ">= 0.5x, at most 2x find's time");
  ratio("BM_MatchUncached", "BM_Fnmatch", ">= 1x");
  ratio("BM_MatchCached", "BM_Fnmatch", ">= 5x");
  ratio("BM_Find/1000", "BM_ZlibAdler32", ">= 0.25x");
  ratio("BM_Find/100000", "BM_ZlibAdler32", ">= 0.25x");
  benchmark::Shutdown();
  return 0;
}
