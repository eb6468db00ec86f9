// Copies between file systems against the system's own copy tools, on the
// same bytes, from the disk to a tmpfs (/dev/shm), page cache warm for both:
// - a seeded tree of 10,000 files and 1 GiB copied by NetDirJob, against
//   `cp -a` (target <= 1.2x its time);
// - one 1 GiB file copied by NetFileJob, against `cp` (target <= 1.1x).
// NETCOPY_BENCH_MIB scales both totals down (default 1024).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench/common/reporter.h"
#include "easyrsync/localfs.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "easyrsync/task_manager.h"

namespace {

using namespace quillora;
namespace sfs = std::filesystem;

// Without the variable this gives 1024 << 20 = 1,073,741,824 bytes. The tree and the big file each
// get this total.
int64_t totalBytes() {
  const char* e = std::getenv("NETCOPY_BENCH_MIB");
  return (e ? std::atoll(e) : 1024) << 20;
}

struct Fixture {
  std::string src, dst;
  Fixture() {
    // mkdtemp writes the final name into its argument, so this has to be an array and not a
    // pointer to a literal.
    char a[] = "/var/tmp/netcopy-bench-XXXXXX";
    src = ::mkdtemp(a);
    char b[] = "/dev/shm/netcopy-bench-XXXXXX";
    dst = ::mkdtemp(b);
    // The tree: 10,000 files whose sizes vary around the mean, in 100
    // folders of 10 subfolders.
    std::mt19937_64 rng(42);
    const int64_t total = totalBytes();
    const int files = 10000;
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    int64_t left = total;
    for (int i = 0; i < files; i++) {
      // The mean is taken over what is left, so the sizes correct themselves as files are made. In
      // a full run the first mean is 107,374, which gives a size between 53,687 and 161,061 bytes.
      // The last file takes the whole remainder, so the tree adds up to the total exactly. The + 1
      // in the modulus also keeps it from being zero when the mean is zero.
      int64_t mean = left / (files - i);
      int64_t size = i == files - 1 ? left : std::min<int64_t>(left, mean / 2 + static_cast<int64_t>(rng() % (mean + 1)));
      left -= size;
      // File 1234 goes to d34/s2: 1234 % 100 = 34, and 1234 / 100 % 10 = 2. Each of the 1000
      // subfolders ends up with 10 files.
      std::string dir = src + "/tree/d" + std::to_string(i % 100) + "/s" + std::to_string(i / 100 % 10);
      sfs::create_directories(dir);
      std::ofstream f(dir + "/f" + std::to_string(i), std::ios::binary);
      for (int64_t w = 0; w < size;) {
        // Each file starts reading the block at its own offset, so neighbouring files differ in
        // content. The chunk is shortened by the same offset to stay inside the block: for file 5
        // it is at most 1,048,571 bytes.
        int64_t n = std::min<int64_t>(size - w, static_cast<int64_t>(block.size()) - (i % 4096));
        f.write(block.data() + (i % 4096), n);
        w += n;
      }
    }
    std::ofstream big(src + "/big.bin", std::ios::binary);
    for (int64_t w = 0; w < total; w += static_cast<int64_t>(block.size())) {
      block[w % 4096] ^= 1;
      big.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), total - w)));
    }
  }
  ~Fixture() {
    sfs::remove_all(src);
    sfs::remove_all(dst);
  }
  // Empties the target folder but keeps the folder itself. This must happen before every copy: if
  // dst/tree were still there, cp -a would put the new tree inside it as dst/tree/tree.
  void clean() {
    for (auto& e : sfs::directory_iterator(dst)) sfs::remove_all(e.path());
  }
};

// Built on first use and removed at exit. The benchmarks call it before their timed loop, so
// creating the files isn't measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& st, const std::function<void()>& fn) {
  auto& f = fixture();
  for (auto _ : st) {
    // Deleting the previous copy takes long enough to distort the result, so it is kept off the
    // clock.
    st.PauseTiming();
    f.clean();
    st.ResumeTiming();
    fn();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * totalBytes());
}

// The command goes through a shell, so the measured time includes starting the shell and the tool.
void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// One manager serves every job. The lambda makes creating and starting it a single step of the
// static's initialisation, so Start is called exactly once.
easyrsync::RsyncTaskManager& manager() {
  static auto m = [] {
    auto m = easyrsync::NewRsyncTaskManager(nullptr, nullptr, nullptr);
    m->Start(base::Background());
    return m;
  }();
  return *m;
}

void runJob(const easyrsync::RsyncJobPtr& job) {
  // The order matters: the job is added, then waited for, and its error is read as the verdict
  // only after it has closed. Waiting also makes the whole copy fall inside the timed region.
  if (!manager().AddJob(job) || !job->Closed().WaitFor(std::chrono::minutes(10)) || job->Err()) {
    std::fprintf(stderr, "copy failed: %s\n", job->Err() ? job->Err()->Text().c_str() : "timeout");
  }
}

// Shared by both job benchmarks, so no two jobs in the process get the same Key.
int seq = 0;

void BM_TreeCpA(benchmark::State& st) {
  auto& f = fixture();
  run(st, [&] { shell("cp -a " + f.src + "/tree " + f.dst + "/tree"); });
}

void BM_TreeNetDirJob(benchmark::State& st) {
  auto& f = fixture();
  // The same file system object is used as source and target; only the absolute paths tell the two
  // sides apart.
  auto fs = easyrsync::NewLocalNetFileSystem("/", "");
  run(st, [&] {
    easyrsync::JobInfo info;
    info.Key = "bench-tree-" + std::to_string(seq++);
    runJob(easyrsync::JobOf(easyrsync::NewNetDirJob(fs, fs, f.src + "/tree", f.dst + "/tree", "copy", info)));
  });
}

void BM_FileCp(benchmark::State& st) {
  auto& f = fixture();
  run(st, [&] { shell("cp " + f.src + "/big.bin " + f.dst + "/big.bin"); });
}

void BM_FileNetFileJob(benchmark::State& st) {
  auto& f = fixture();
  auto fs = easyrsync::NewLocalNetFileSystem("/", "");
  run(st, [&] {
    easyrsync::JobInfo info;
    info.Key = "bench-file-" + std::to_string(seq++);
    runJob(easyrsync::JobOf(
        easyrsync::NewNetFileJob(fs, fs, nullptr, f.src + "/big.bin", f.dst + "/big.bin", "copy", info)));
  });
}

// Real time is needed because cp runs in a child process, whose work this process's own CPU time
// would not show.
BENCHMARK(BM_TreeCpA)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TreeNetDirJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileCp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileNetFileJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* mine, const char* anchor, const char* what, double target) {
      // A benchmark left out by a filter has no entry and reads as 0, so its comparison is
      // skipped, which also avoids a division by zero. A job taking 1200 ms against 1000 ms prints
      // 1.20x.
      double m = time_[mine], a = time_[anchor];
      if (m > 0 && a > 0) std::printf("%s: %.0f ms against %.0f ms: %.2fx its time (target <= %.1fx)\n", what, m, a, m / a, target);
    };
    ratio("BM_TreeNetDirJob", "BM_TreeCpA", "tree, NetDirJob against cp -a", 1.2);
    ratio("BM_FileNetFileJob", "BM_FileCp", "one file, NetFileJob against cp", 1.1);
  }
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the reporter with the ratios can be passed
// in.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
