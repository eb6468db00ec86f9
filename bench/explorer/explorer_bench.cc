// The first page (601 entries by name) of a folder of 100,000 files through
// the device explorer, against `ls -l` of the same folder (C locale, output
// to /dev/null) as the anchor. The ratio ours/ls is printed (target <= 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/reporter.h"
#include "device/explorer.h"
#include "lib/logger/logger.h"
#include "tests/testdevice/testdevice.h"

// Times two ways of listing one generated folder and divides the results. main builds the folder
// before the run, and both benchmarks reach it through the same function-local static, so they
// list the same files. One calls the explorer inside this process, the other spawns a process per
// iteration and waits for it to end. The reporter prints the ratio after the library's own output.
extern char** environ;

namespace {

using namespace quillora;
namespace api = app::api;

// Also the modulus for the file numbers and the total the listing must report. The int product i *
// 7919 below overflows once i passes 271,181, so a much larger folder needs a wider type there.
constexpr int kEntries = 100000;

// The folder, made once: 100,000 small files with names of mixed lengths
// and numbers, below root "home" of a scratch folder.
struct Tree {
  std::string top;
  std::string dir;
  Tree() {
    char tmpl[] = "/tmp/explorer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    top = tmpl;
    dir = top + "/home";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kEntries; ++i) {
      // 7919 shares no factor with 100,000, so each number comes up exactly once and no name
      // repeats, while creation order differs from name order. For i = 13, 102,947 % 100,000 gives
      // "file 2947.txt".
      const std::string p = dir + "/file " + std::to_string((i * 7919) % kEntries) + (i % 3 ? ".txt" : ".jpg");
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      if (i % 5 == 0 && ::write(fd, "x", 1) != 1) std::abort();
      ::close(fd);
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};

Tree& TheTree() {
  static Tree t;
  return t;
}

void BM_ExplorerFirstPage(benchmark::State& state) {
  Tree& t = TheTree();
  // The storage role: every caller reaches every root.
  auto app = tests::testdevice::TestDevice::New({.device_type = api::DeviceType::DeviceTypeShare});
  if (!app) {
    state.SkipWithError(app.error().Text().c_str());
    return;
  }
  api::RootMap roots;
  roots["home"].Name = "home";
  roots["home"].AbsPath = t.dir;
  auto ex = device::newDeviceExplorer("bench-user", roots, false, **app);
  sdkbase::models::FileBasicListRequest req;
  req.Path = "/" + (*app)->DeviceId() + "/home";
  req.Order = "filename";
  req.PageSize = 601;
  for (auto _ : state) {
    auto page = ex->ListDir(base::Background(), req);
    if (!page) {
      state.SkipWithError(("listing failed: " + page.error().Text()).c_str());
      break;
    }
    // A short page would be quicker to make and flatter the ratio, so a wrong count fails the
    // benchmark instead of being timed.
    if (page->entries.size() != 601 || page->total != kEntries) {
      state.SkipWithError(("short listing: " + std::to_string(page->entries.size()) + " of " +
                           std::to_string(page->total)).c_str());
      break;
    }
    benchmark::DoNotOptimize(page->entries.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  // The explorer was built on the device, so it goes before the device is closed.
  ex.reset();
  (void)(*app)->Close();
}

void BM_LsLong(benchmark::State& state) {
  Tree& t = TheTree();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // This is the child's whole environment. posix_spawnp still finds ls, as it searches the PATH of
  // the calling process.
  std::string env_lc = "LC_ALL=C";
  char* envp[] = {env_lc.data(), nullptr};
  std::string ls = "ls", l = "-l";
  for (auto _ : state) {
    char* argv[] = {ls.data(), l.data(), t.dir.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ls", &fa, nullptr, argv, envp) != 0) {
      state.SkipWithError("cannot run ls");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ls failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Both read the folder warm: the tree is made before either runs.
BENCHMARK(BM_LsLong)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
// Wall time is needed on both sides: the work of ls happens in a child, whose CPU time is not
// charged to this process.
BENCHMARK(BM_ExplorerFirstPage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double m = time_["BM_ExplorerFirstPage"], a = time_["BM_LsLong"];
    if (m > 0 && a > 0) {
      std::printf("ratio first page of 601 by name in 100,000 entries: %.1f ms against ls -l %.1f ms: %.2fx "
                  "(target <= 1.50x)\n",
                  m, a, m / a);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  (void)logger::SwitchDefault(logger::Discard());
  benchmark::Initialize(&argc, argv);
  TheTree();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
