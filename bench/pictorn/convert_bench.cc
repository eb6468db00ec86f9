// Whole conversions by Pictorn on the same files: a 12-megapixel single
// image written by heif-enc and a 2000 by 1500 grid of 512-pixel tiles coded
// by x265, each converted to a full-size JPEG. Each run starts both
// configurations one after the other, in turns; the counters are medians
// over the runs of wall time, their ratio, the peak resident memory of each
// and the load average when the benchmark began. Needs heif-enc and x265
// (scripts/packages/pictorn.txt).
//
// BM_BesideOneThread compares Pictorn with itself on the same files: its
// default threads against PICTORN_THREADS=1 (tiles one after the other, no
// decoder threads), which shows what the pool and the decoder's threads
// give and what they cost in memory. It needs only heif-enc and x265.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pictorn/testing/fixture.h"

namespace t = pictorn::testing;

namespace {

constexpr int kRuns = 7;

// A picture with what photographs have: smooth light, texture at several
// scales, hard edges, and colour that follows it.
double Light(int x, int y) {
  double v = 120 + 55 * std::sin(x / 310.0) * std::cos(y / 270.0) + 22 * std::sin((x + 2 * y) / 41.0);
  uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
  h ^= h >> 13;
  v += static_cast<double>(h % 17) - 8;                 // grain
  if (((x / 180) * 7 + (y / 140) * 3) % 5 == 0) v -= 45;  // objects with edges
  return std::clamp(v, 0.0, 255.0);
}

t::Raw PhotoTile(int w, int h, int x0, int y0) {
  t::Raw r;
  r.w = w;
  r.h = h;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) r.y += static_cast<char>(Light(x0 + x, y0 + y));
  for (int y = 0; y < r.ch(); y++) {
    for (int x = 0; x < r.cw(); x++) {
      int lx = x0 + 2 * x, ly = y0 + 2 * y;
      r.u += static_cast<char>(128 + 30 * std::sin(lx / 500.0) + (Light(lx, ly) - 128) / 8);
      r.v += static_cast<char>(128 + 25 * std::cos(ly / 400.0) - (Light(lx, ly) - 128) / 10);
    }
  }
  return r;
}

std::vector<uint16_t> PhotoRGB(int w, int h) {
  std::vector<uint16_t> out;
  out.reserve(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      double l = Light(x, y);
      out.push_back(static_cast<uint16_t>(std::clamp(l + 30 * std::sin(x / 500.0), 0.0, 255.0)));
      out.push_back(static_cast<uint16_t>(l));
      out.push_back(static_cast<uint16_t>(std::clamp(l + 25 * std::cos(y / 400.0), 0.0, 255.0)));
    }
  }
  return out;
}

struct Files {
  std::string dir, single, grid, error;
  Files() {
    for (const char* tool : {"heif-enc", "x265"}) {
      if (!t::HaveTool(tool)) {
        error = std::string("missing ") + tool + " (scripts/packages/pictorn.txt)";
        return;
      }
    }
    dir = t::TempDir();
    single = dir + "/photo-12mp.heic";
    grid = dir + "/grid-2000x1500.heic";
    // Made in a child process: a program started from here inherits this
    // process's peak memory as its own starting peak, so it must stay small.
    pid_t pid = fork();
    if (pid == 0) _exit(Make() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "making the files failed (heif-enc or x265)";
    }
  }
  ~Files() {
    if (!dir.empty()) t::RemoveDir(dir);
  }
  bool Make() const {
    std::string png = dir + "/photo.png";
    t::WriteFile(png, t::Png(4032, 3024, 8, PhotoRGB(4032, 3024)));
    if (std::system(("heif-enc -q 80 -o " + single + " " + png + " >/dev/null 2>&1").c_str()) != 0) return false;
    std::filesystem::remove(png);
    // 4 by 3 tiles cover 2048 by 1536; the grid shows 2000 by 1500 of it.
    std::vector<t::Coded> tiles;
    for (int r = 0; r < 3; r++) {
      for (int c = 0; c < 4; c++) {
        auto coded = t::X265(PhotoTile(512, 512, c * 512, r * 512), dir, 26, 8, "--preset medium");
        if (!coded) return false;
        tiles.push_back(*coded);
      }
    }
    t::WriteFile(grid, t::GridHeif(tiles, 3, 4, 2000, 1500));
    return true;
  }
};

Files& TheFiles() {
  static Files f;
  return f;
}

std::string Pictorn() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin/Pictorn").string();
}

struct Run {
  double seconds = -1;
  long peakKiB = 0;
  bool ok = false;
};

// Runs a program with its output thrown away; wall time and peak memory.
// `env`, when not empty, is added to this process's environment.
Run Spawn(const std::vector<std::string>& args, const std::string& env = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `env` replaces a variable of the same name.
  std::string name = env.substr(0, env.find('=') + 1);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) {
    if (name.empty() || std::string_view(*e).substr(0, name.size()) != name) envp.push_back(*e);
  }
  if (!env.empty()) envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// range(0): 0 the single image, 1 the grid; full size. The ratio is the
// default threads' median over one thread's.
void BM_BesideOneThread(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string& in = state.range(0) == 0 ? f.single : f.grid;
  std::vector<std::string> args = {Pictorn(), "-in", in, "-out", f.dir + "/ours.jpg", "-width", "0"};
  double load[1] = {0};
  getloadavg(load, 1);
  std::vector<double> poolT, oneT;
  long poolPeak = 0, onePeak = 0;
  int i = 0;
  for (auto _ : state) {
    Run a, b;
    if (i++ % 2 == 0) {
      a = Spawn(args);
      b = Spawn(args, "PICTORN_THREADS=1");
    } else {
      b = Spawn(args, "PICTORN_THREADS=1");
      a = Spawn(args);
    }
    if (!a.ok || !b.ok) {
      state.SkipWithError("Pictorn failed");
      return;
    }
    state.SetIterationTime(a.seconds);
    poolT.push_back(a.seconds);
    oneT.push_back(b.seconds);
    poolPeak = std::max(poolPeak, a.peakKiB);
    onePeak = std::max(onePeak, b.peakKiB);
  }
  double pm = Median(poolT), om = Median(oneT);
  state.counters["threads_ms"] = pm * 1000;
  state.counters["one_thread_ms"] = om * 1000;
  state.counters["ratio"] = pm / om;
  state.counters["threads_MiB"] = static_cast<double>(poolPeak) / 1024;
  state.counters["one_thread_MiB"] = static_cast<double>(onePeak) / 1024;
  state.counters["load1"] = load[0];
  state.SetLabel(state.range(0) == 0 ? "12 MP single, full size" : "2000x1500 grid, full size");
}
BENCHMARK(BM_BesideOneThread)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

BENCHMARK_MAIN();
