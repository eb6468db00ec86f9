// Folder scans through the runner into a real engine database, beside the
// standard tools doing the same reading: ratios at the end are our time /
// the anchor's time (medians), with the wanted bound beside each. Peak
// resident memory of the process is reported with the rescan.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench/common/reporter.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/ignore/ignore.h"
#include "talvorine/lib/model/folder.h"

namespace {

namespace base = quillora::base;
namespace stdfs = std::filesystem;
using namespace talvorine;

// Makes a new directory under TVMODEL_BENCH_DIR, or /tmp when it is unset. mkdtemp overwrites the
// six X's in place, so the template has to be a writable string of its own.
std::string BenchDir(const char* what) {
  const char* b = std::getenv("TVMODEL_BENCH_DIR");
  std::string t = std::string(b ? b : "/tmp") + "/tvmodel-" + what + "-XXXXXX";
  return ::mkdtemp(t.data());
}

// Xorshift output, so the same seed gives the same bytes. Only whole 8-byte words are written: of
// the 107,374 bytes of a hash file the last 6 keep what the buffer held, here zeros.
void Fill(char* p, size_t n, uint64_t seed) {
  // The + 1 gives seed 0 a non-zero start; xorshift never leaves a state of zero.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
}

// One fixed ID, so that the model, the new configuration and its wrapper all speak of the same
// device.
protocol::DeviceID Me() {
  std::array<uint8_t, 32> b{};
  b.fill(7);
  return protocol::DeviceID(b);
}

// Answers what the runner asks of its model from members set once in the constructor. locDirs()
// and foldersRunning() hand out references into this object, so it has to outlive the runner using
// them.
class benchModel final : public model::folderModel {
 public:
  benchModel(config::WrapperPtr cfg, std::shared_ptr<db::Lowlevel> d, locations::LocationDirs loc)
      : cfg_(std::move(cfg)), db_(std::move(d)), loc_(std::move(loc)) {}
  config::WrapperPtr cfg() const override { return cfg_; }
  std::shared_ptr<db::Lowlevel> db() const override { return db_; }
  protocol::ShortID shortID() const override { return Me().Short(); }
  const locations::LocationDirs& locDirs() const override { return loc_; }
  int numHashers(const std::string& folder) const override { return model::numHashers(*cfg_, folder); }
  std::atomic<int64_t>& foldersRunning() override { return running_; }
  base::Clock& clock() const override { return base::RealClock(); }

 private:
  config::WrapperPtr cfg_;
  std::shared_ptr<db::Lowlevel> db_;
  locations::LocationDirs loc_;
  std::atomic<int64_t> running_{0};
};

class benchRunner final : public model::folder {
 public:
  using folder::folder;
};

// A folder with its marker, and a fresh database for each Open.
struct Tree {
  // The scanned folder is a child of top; the database, config and home paths are its siblings, so
  // the engine's own files never show up in the scan.
  std::string top, root;
  Tree(const char* what) : top(BenchDir(what)), root(top + "/folder") {
    stdfs::create_directories(root + "/.zidov_data");
  }
  ~Tree() { stdfs::remove_all(top); }

  struct Open {
    std::shared_ptr<db::Lowlevel> ll;
    std::unique_ptr<benchModel> m;
    std::shared_ptr<db::FileSet> fset;
    std::unique_ptr<benchRunner> runner;
    // The runner goes first, as it was given the file set and a bare pointer to m; the database is
    // closed once both are released here. ll is still null when OpenFresh gave up before the
    // database was ready.
    ~Open() {
      runner.reset();
      fset.reset();
      if (ll) (void)ll->Close();
    }
  };
  // Returns null when the backend, the database or the file set can't be opened. The data
  // directory is wiped first, so an earlier Open of the same tree has to be gone by then.
  std::unique_ptr<Open> OpenFresh(int hashers) {
    stdfs::remove_all(top + "/data");
    stdfs::create_directories(top + "/data");
    auto o = std::make_unique<Open>();
    auto be = db::backend::OpenLevelDB(top + "/data/index-v0.14.0.db", config::TuningSmall);
    if (!be) return nullptr;
    auto ll = db::NewLowlevel(*be, nullptr);
    if (!ll) return nullptr;
    // Stored at once, so that a later early return still closes the database through ~Open.
    o->ll = *ll;
    auto [loc, err] = locations::CreateLocations(top + "/home", top + "/config", top + "/data");
    config::FolderConfiguration f;
    f.ID = "bench";
    f.Path = root;
    f.Hashers = hashers;
    f.ScanProgressIntervalS = -1;
    auto cfg = config::New(Me());
    // numHashers() looks the folder up in the wrapped configuration, so f has to be complete
    // before it is put in here.
    cfg.Folders = {f};
    auto w = config::Wrap(top + "/config/config.xml", cfg, Me(), nullptr);
    o->m = std::make_unique<benchModel>(w, o->ll, *loc);
    auto s = db::NewFileSet(f.ID, f.Filesystem(), o->ll);
    if (!s) return nullptr;
    o->fset = *s;
    o->runner = std::make_unique<benchRunner>(o->m.get(), o->fset, ignore::New(f.Filesystem()), f, nullptr,
                                              model::newByteSemaphore(0), nullptr);
    return o;
  }
};

// ---- Initial scan: 10 000 files, 1 GiB ----

constexpr int kHashFiles = 10000;
// 1,073,741,824 / 10,000 rounds down to 107,374 bytes, so the tree is 1,824 bytes short of 1 GiB.
constexpr size_t kHashSize = (size_t(1) << 30) / kHashFiles;

Tree& HashTree() {
  static Tree t = [] {
    Tree t("hash");
    std::string buf(kHashSize, '\0');
    for (int i = 0; i < kHashFiles; i++) {
      // A hundred files to a directory: file 1234 becomes d12/f1234. mkdir runs for each file and
      // simply fails once the directory exists.
      std::string dir = t.root + "/d" + std::to_string(i / 100);
      ::mkdir(dir.c_str(), 0755);
      // Seeded by file number, so that the files differ from each other.
      Fill(buf.data(), buf.size(), uint64_t(i) + 1);
      int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) std::abort();
      ::close(fd);
    }
    return t;
  }();
  return t;
}

// Each iteration starts from an empty index. Opening and closing the database are kept off the
// clock, leaving the scan alone.
void BM_InitialScan(benchmark::State& state) {
  auto& t = HashTree();
  for (auto _ : state) {
    state.PauseTiming();
    // Four hashers, to match the four processes xargs runs below.
    auto o = t.OpenFresh(4);
    if (!o) {
      state.SkipWithError("open failed");
      return;
    }
    state.ResumeTiming();
    if (!o->runner->scanSubdirs({})) state.SkipWithError("scan failed");
    state.PauseTiming();
    o.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kHashFiles * int64_t(kHashSize));
}

void BM_FindXargsSha256sum(benchmark::State& state) {
  auto& t = HashTree();
  std::string cmd = "cd '" + t.root + "' && find . -type f -print0 | xargs -0 -P4 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find | xargs sha256sum failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kHashFiles * int64_t(kHashSize));
}
BENCHMARK(BM_InitialScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindXargsSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- No-change rescan: 100 000 files ----

constexpr int kWalkDirs = 100, kWalkPerDir = 1000;

struct WalkSetup {
  Tree t{"walk"};
  // Declared after t so that it is destroyed before it: the database is closed before the tree's
  // directory is removed.
  std::unique_ptr<Tree::Open> o;
  WalkSetup() {
    for (int d = 0; d < kWalkDirs; ++d) {
      std::string sub = t.root + "/d" + std::to_string(d);
      ::mkdir(sub.c_str(), 0755);
      for (int f = 0; f < kWalkPerDir; ++f) {
        int fd = ::open((sub + "/file-" + std::to_string(f) + ".txt").c_str(), O_CREAT | O_WRONLY, 0644);
        // Sizes run from 0 to 6 bytes: file-8 gets 1, file-7 none. A write of nothing returns 0,
        // hence the test for below zero only.
        if (fd < 0 || ::write(fd, "xxxxxxx", size_t(f % 7)) < 0) std::abort();
        ::close(fd);
      }
    }
    o = t.OpenFresh(4);
    // This untimed scan fills the index, so that the timed ones find every file already known.
    if (!o || !o->runner->scanSubdirs({})) std::abort();
  }
};

WalkSetup& Walk() {
  static WalkSetup w;
  return w;
}

void BM_Rescan(benchmark::State& state) {
  auto& w = Walk();
  for (auto _ : state) {
    if (!w.o->runner->scanSubdirs({})) state.SkipWithError("rescan failed");
  }
  // Read after the loop, so not timed. ru_maxrss is the peak of the process's whole life, in KiB
  // on Linux, so it also covers the first scan in WalkSetup and any benchmark run earlier; child
  // processes don't count.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024;
  state.SetItemsProcessed(int64_t(state.iterations()) * kWalkDirs * kWalkPerDir);
}

void BM_FindPrintf(benchmark::State& state) {
  auto& w = Walk();
  // Size and modification time make find stat each file, as a rescan must. The doubled backslash
  // leaves \n for find itself to expand.
  std::string cmd = "find '" + w.t.root + "' -printf '%p %s %T@\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWalkDirs * kWalkPerDir);
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the median real time of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Mean, deviation and other aggregates are dropped. Single runs do get stored, but with
      // repetitions the median is reported after them and overwrites them; without repetitions the
      // single run stands.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // The bare function name, without suffixes such as /real_time, is what main looks up.
      times[r.run_name.function_name] = r.GetAdjustedRealTime();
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
  auto ratio = [&](const char* ours, const char* anchor, const char* want) {
    auto o = rep.times.find(ours), a = rep.times.find(anchor);
    // A benchmark left out by a filter has no entry, and then its ratio is not printed.
    if (o == rep.times.end() || a == rep.times.end() || a->second <= 0) return;
    // 600 ms beside 500 ms prints 1.20x. The bound is only shown, not checked: the exit status
    // stays 0 whatever the ratio.
    std::printf("%-22s %.2fx the time of %s (want %s)\n", ours, o->second / a->second, anchor, want);
  };
  ratio("BM_InitialScan", "BM_FindXargsSha256sum", "<= 1.2x");
  ratio("BM_Rescan", "BM_FindPrintf", "<= 2x");
  benchmark::Shutdown();
  return 0;
}
