// The storage B (an `appnode` process on loopback) as a file system of the
// client A in this process: a sequential read through the remote file system
// against curl fetching the same file from B's own "/fileserve" route (and
// beside it the whole file as one ranged read on one peer stream, the
// ceiling the link sets), the file cache's first and second pass against `cat` of its chunk files, a
// file written through `OpenWebDavFile` against curl posting it to B's
// upload route, and 20,000 stats in a 1,000-entry folder with and without
// the directory cache (time and requests).
// 256 MiB files by default, 1 GiB with QUILLORA_LONG=1.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/api/user.h"
#include "app/netdircache.h"
#include "app/netfilecache.h"
#include "app/remotefs.h"
#include "lib/httpserver/request.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/netlab/process.h"

namespace {

using namespace quillora;
namespace appnode = tests::appnode;
namespace fsys = std::filesystem;

std::unique_ptr<appnode::Pair> pair;

appnode::Pair* ThePair(benchmark::State& state) {
  static std::string error;
  if (!pair && error.empty()) {
    auto p = appnode::StartPair();
    if (p) {
      pair = std::move(*p);
    } else {
      error = p.error().Text();
    }
  }
  if (!pair) state.SkipWithError(error.c_str());
  return pair.get();
}

int64_t FileSize() { return std::getenv("QUILLORA_LONG") ? (int64_t{1} << 30) : (int64_t{256} << 20); }

std::string BRoot() { return pair->b->dir + "/" + appnode::kPairUser + "/private"; }

// A file of size bytes of pseudo-random contents at path (written once).
void WriteFile(const std::string& p, int64_t size) {
  if (fsys::exists(p) && static_cast<int64_t>(fsys::file_size(p)) == size) return;
  fsys::create_directories(fsys::path(p).parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// A file of size bytes on B's disk (written once).
std::string BFile(const std::string& name, int64_t size) {
  WriteFile(BRoot() + "/" + name, size);
  return name;
}

// A file system of B for the pair's user, with the given caches.
std::shared_ptr<app::RemoteNetFileSystem> NewFs() {
  auto d = pair->a->app->GetUserService()->GetDevice(appnode::kPairSession, appnode::kPairStorage);
  sdkbase::message::UserDevice dev;
  if (d) dev = *d;
  dev.DeviceId = appnode::kPairStorage;
  return std::make_shared<app::RemoteNetFileSystem>(*pair->a->app, appnode::kPairSession, appnode::kPairUser, "1", dev);
}

int64_t ReadThrough(netfs::NetFileSystem& fs, const std::string& path) {
  auto f = fs.OpenNetFile(base::Background(), path);
  if (!f) return -1;
  std::vector<char> buf(1 << 20);
  int64_t n = 0;
  for (;;) {
    auto got = (*f)->Read(std::span<char>(buf.data(), buf.size()));
    if (!got || *got == 0) break;
    n += static_cast<int64_t>(*got);
  }
  (void)(*f)->Close();
  return n;
}


// CPU seconds spent so far by this process (A) and by B's process, from
// the kernel's accounting: unlike the times, not inflated by a busy
// machine.
double CpuSelf() {
  struct rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // utime and stime are the 12th and 13th fields after the name.
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int k = 0; k < 13 && fields >> f; ++k) {
    if (k >= 11) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The smallest and the median of per-repetition ratios: a busy machine
// swings single passes, so the row prints both beside the ratio of the sums.
std::pair<double, double> MinMedian(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  const double median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return {v.front(), median};
}

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SequentialRead(benchmark::State& state) {
  if (!ThePair(state)) return;
  const int64_t size = FileSize();
  const std::string name = BFile("seq.bin", size);
  auto token = pair->a->app->GetUserService()->GetDeviceToken(appnode::kPairSession, appnode::kPairStorage);
  if (!token) {
    state.SkipWithError(token.error().Text().c_str());
    return;
  }
  auto fs = NewFs();
  const std::string curl = "curl -sS -o /dev/null -H 'DEVICETOKEN: " + *token + "' 'http://" + pair->b->port +
                           "/fileserve/" + appnode::kPairStorage + "/private/" + name + "'";
  double ours = 0, anchor = 0, link = 0;
  for (auto _ : state) {
    int64_t n = 0;
    ours += Seconds([&] { n = ReadThrough(*fs, "private/" + name); });
    if (n != size) state.SkipWithError("short read");
    anchor += Seconds([&] {
      if (std::system(curl.c_str()) != 0) state.SkipWithError("curl failed");
    });
    // The ceiling of the peer link: the whole file as one ranged read on
    // one stream (the file system asks 2 MiB per request).
    link += Seconds([&] {
      auto r = fs->openRangeFile(base::Background(), "private/" + name, 0, size, size);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      std::vector<char> buf(1 << 20);
      int64_t got = 0;
      for (;;) {
        auto k = (*r)->Read(std::span<char>(buf.data(), buf.size()));
        if (!k || *k == 0) break;
        got += static_cast<int64_t>(*k);
      }
      (void)(*r)->Close();
      if (got != size) state.SkipWithError("short read over one stream");
    });
  }
  const double mib = static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["remotefs_MiBps"] = mib / ours;
  state.counters["curl_MiBps"] = mib / anchor;
  state.counters["one_stream_MiBps"] = mib / link;
  state.counters["ratio"] = anchor / ours;
  state.counters["one_stream_ratio"] = anchor / link;
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FileCachePasses(benchmark::State& state) {
  if (!ThePair(state)) return;
  const int64_t size = int64_t{256} << 20;
  const std::string name = BFile("cached.bin", size);
  const std::string cacheDir = pair->dir + "/filecache";
  const pid_t b = pair->b->program->Pid();
  // One read before the timed ones, so that the first timed pass does not
  // pay alone for B's page cache and the first streams.
  (void)ReadThrough(*NewFs(), "private/" + name);
  double first = 0, second = 0, uncached = 0, cat = 0, drain = 0;
  double cpuUncachedA = 0, cpuUncachedB = 0, cpuFirstA = 0, cpuFirstB = 0;
  std::vector<double> firstRatios;
  int rep = 0;
  for (auto _ : state) {
    fsys::remove_all(cacheDir);
    auto fc = app::NetFileCache::New(cacheDir, "webdav-%x", appnode::kPairStorage, 604800);
    if (!fc) {
      state.SkipWithError(fc.error().Text().c_str());
      return;
    }
    auto fs = NewFs();
    fs->SetCache(nullptr, *fc);
    auto plain = NewFs();
    int64_t n1 = 0, n2 = 0;
    double u = 0, f = 0;
    auto uncachedPass = [&] {
      const double a0 = CpuSelf(), b0 = CpuOf(b);
      u = Seconds([&] { (void)ReadThrough(*plain, "private/" + name); });
      cpuUncachedA += CpuSelf() - a0;
      cpuUncachedB += CpuOf(b) - b0;
    };
    auto firstPass = [&] {
      const double a0 = CpuSelf(), b0 = CpuOf(b);
      f = Seconds([&] { n1 = ReadThrough(*fs, "private/" + name); });
      // Chunks are checked against B on the cache's task; what is left of
      // that after the pass is timed apart (its CPU counts with the pass).
      drain += Seconds([&] {
        if (!(*fc)->WaitVerified(std::chrono::minutes(5))) state.SkipWithError("chunks never verified");
      });
      cpuFirstA += CpuSelf() - a0;
      cpuFirstB += CpuOf(b) - b0;
    };
    // Taken in turns, so that neither pass always runs on what the other
    // left behind.
    if (rep++ % 2 == 0) {
      uncachedPass();
      firstPass();
    } else {
      firstPass();
      uncachedPass();
    }
    uncached += u;
    first += f;
    if (u > 0) firstRatios.push_back(f / u);
    second += Seconds([&] { n2 = ReadThrough(*fs, "private/" + name); });
    if (n1 != size || n2 != size) state.SkipWithError("short read");
    const std::string dir = (*fc)->getFilePath(base::RealClock().Now(), "private/" + name, -1, 0);
    const std::string cmd = "cat '" + dir + "'/*.syn > /dev/null";
    cat += Seconds([&] {
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
    });
    state.counters["cached_MiB"] = static_cast<double>((*fc)->GetCacheSize()) / (1 << 20);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["second_vs_cat"] = cat / second;
  state.counters["first_vs_uncached"] = first / uncached;
  const auto [firstMin, firstMedian] = MinMedian(firstRatios);
  state.counters["first_vs_uncached_min"] = firstMin;
  state.counters["first_vs_uncached_median"] = firstMedian;
  state.counters["verify_after_first_s"] = drain / it;
  state.counters["second_MiBps"] = 256.0 * it / second;
  // CPU seconds per pass of A (this process) and of B.
  state.counters["uncached_cpuA_s"] = cpuUncachedA / it;
  state.counters["uncached_cpuB_s"] = cpuUncachedB / it;
  state.counters["first_cpuA_s"] = cpuFirstA / it;
  state.counters["first_cpuB_s"] = cpuFirstB / it;
}
BENCHMARK(BM_FileCachePasses)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A file written through the file system's WebDAV file (1 MiB writes, then
// Close, which waits for the upload), against curl posting the same local
// file to B's upload route as a form. Both go to fresh names on B, so
// neither finds an older copy to build on.
void BM_WebDavWrite(benchmark::State& state) {
  if (!ThePair(state)) return;
  const int64_t size = FileSize();
  const std::string src = pair->dir + "/upload-src.bin";
  WriteFile(src, size);
  auto token = pair->a->app->GetUserService()->GetDeviceToken(appnode::kPairSession, appnode::kPairStorage);
  if (!token) {
    state.SkipWithError(token.error().Text().c_str());
    return;
  }
  auto fs = NewFs();
  const std::string curl = "curl -sS -o /dev/null -H 'DEVICETOKEN: " + *token + "' -F 'destination=/" +
                           appnode::kPairStorage + "/private' -F force=true -F 'file_0=@" + src +
                           ";filename=up-curl.bin' 'http://" + pair->b->port +
                           "/api/file/basic/upload/?deviceId=" + appnode::kPairStorage + "'";
  const std::string ours = BRoot() + "/up-ours.bin", theirs = BRoot() + "/up-curl.bin";
  const pid_t b = pair->b->program->Pid();
  double write = 0, anchor = 0, cpuOursA = 0, cpuOursB = 0, cpuCurlB = 0;
  std::vector<double> ratios;
  int rep = 0;
  for (auto _ : state) {
    fsys::remove(ours);
    fsys::remove(theirs);
    double w = 0, c = 0;
    auto curlPost = [&] {
      const double b0 = CpuOf(b);
      c = Seconds([&] {
        if (std::system(curl.c_str()) != 0) state.SkipWithError("curl failed");
      });
      cpuCurlB += CpuOf(b) - b0;
    };
    // In turns, as in the cache's row.
    const bool curlFirst = rep++ % 2 == 1;
    if (curlFirst) curlPost();
    const double a0 = CpuSelf(), b0 = CpuOf(b);
    w = Seconds([&] {
      auto f = fs->OpenWebDavFile(base::Background(), "private/up-ours.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!f) {
        state.SkipWithError(f.error().Text().c_str());
        return;
      }
      std::ifstream in(src, std::ios::binary);
      std::vector<char> buf(1 << 20);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        if (auto n = (*f)->Write(std::string_view(buf.data(), got)); !n || *n != got) {
          state.SkipWithError("write failed");
          break;
        }
      }
      if (auto s = (*f)->Close(); !s) state.SkipWithError(s.error().Text().c_str());
    });
    cpuOursA += CpuSelf() - a0;
    cpuOursB += CpuOf(b) - b0;
    if (!curlFirst) curlPost();
    write += w;
    anchor += c;
    if (w > 0) ratios.push_back(c / w);
    std::error_code e1, e2;
    if (static_cast<int64_t>(fsys::file_size(ours, e1)) != size ||
        static_cast<int64_t>(fsys::file_size(theirs, e2)) != size) {
      state.SkipWithError("an upload did not arrive whole");
    }
  }
  const double mib = static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["webdav_MiBps"] = mib / write;
  state.counters["curl_MiBps"] = mib / anchor;
  state.counters["ratio"] = anchor / write;
  const auto [ratioMin, ratioMedian] = MinMedian(ratios);
  state.counters["ratio_min"] = ratioMin;
  state.counters["ratio_median"] = ratioMedian;
  // CPU seconds per file: A (this process) and B for ours, B for curl's.
  const double it = static_cast<double>(state.iterations());
  state.counters["webdav_cpuA_s"] = cpuOursA / it;
  state.counters["webdav_cpuB_s"] = cpuOursB / it;
  state.counters["curl_cpuB_s"] = cpuCurlB / it;
}
BENCHMARK(BM_WebDavWrite)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// 20,000 stats of the entries of a 1,000-entry folder; range(0) 1 through
// the directory cache, 0 asking the device each time. Prints the requests
// that reached B beside the time.
void BM_Stats(benchmark::State& state) {
  if (!ThePair(state)) return;
  const bool cached = state.range(0) == 1;
  const std::string dir = BRoot() + "/thousand";
  if (!fsys::exists(dir + "/f999")) {
    fsys::create_directories(dir);
    for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << i;
  }
  auto fs = NewFs();
  auto requests = std::make_shared<std::atomic<int64_t>>(0);
  fs->SetRequestHook([requests](const httpserver::Request&) { ++*requests; });
  std::weak_ptr<app::RemoteNetFileSystem> w = fs;
  if (cached) {
    fs->SetCache(std::make_shared<app::NetDirCache>(
                     [w]() -> base::Result<std::shared_ptr<app::NetCacheSystem>> {
                       auto f = w.lock();
                       if (!f) return base::Fail("gone");
                       return std::shared_ptr<app::NetCacheSystem>(f);
                     },
                     10),
                 nullptr);
  }
  constexpr int kStats = 20000;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kStats; ++i) {
      if (!fs->StatNetFile(base::Background(), "private/thousand/f" + std::to_string(i % 1000))) ++failed;
    }
  }
  if (failed) state.SkipWithError("stat failed");
  state.counters["stats_per_s"] = benchmark::Counter(static_cast<double>(kStats) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["requests"] = static_cast<double>(requests->load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Stats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pair.reset();
  return 0;
}
