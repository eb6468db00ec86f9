// The same seeded tree pulled from one engine node (a syncnode process, A)
// by a trusted node B in plain and by an untrusted node U that holds it
// receive-encrypted, in the same run, on loopback with the trees on one
// disk:
//
//   BM_PullPlain:     a fresh B (send-receive folder) gets the 10,000-file
//                     1 GiB tree from A.
//   BM_PullEncrypted: a fresh U (receive-encrypted folder, A sharing it under
//                     a password) gets the same tree; A encrypts every name,
//                     record and block for it.
//
// Each row runs from the share until A's completion of the new node's copy
// is 100 % (the same signal for both: U's disk holds no plain names to
// compare). Want BM_PullEncrypted >= 0.5x the speed of BM_PullPlain (at
// most twice its time). Node start-up, A's scan and the making of the tree
// are not timed; B's tree is compared with A's afterwards.
// TVMODEL_BENCH_DIR picks the directory of the trees (default /tmp);
// TVMODEL_RECVENC_SCALE=N divides the file count and the bytes by N (for a
// quick run). One iteration each.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench/common/reporter.h"
#include "tests/netlab/process.h"
#include "tests/syncnode/client.h"

namespace {

namespace stdfs = std::filesystem;
using quillora::tests::syncnode::SyncNode;
using nlohmann::json;
using namespace std::chrono_literals;

int64_t Scale() {
  const char* s = std::getenv("TVMODEL_RECVENC_SCALE");
  int64_t n = s ? std::atoll(s) : 1;
  return n > 0 ? n : 1;
}
const int kFiles = int(std::max<int64_t>(10000 / Scale(), 1));
const int64_t kTreeBytes = (int64_t(1) << 30) / Scale();
constexpr const char* kPassword = "a folder password for the benchmark";

std::string Random(std::mt19937_64& g, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

void Put(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Regular files below root with their sizes and modification times, the
// marker folder and temporaries left out.
std::map<std::string, std::pair<int64_t, int64_t>> Listing(const std::string& root) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".zidov_data") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (stdfs::path(rel).filename().string().starts_with(".zidov.")) continue;
    out[rel] = {st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Bytes of the regular files below root outside the marker folder.
int64_t DiskBytes(const std::string& root) {
  int64_t n = 0;
  for (const auto& [name, st] : Listing(root)) n += st.first;
  return n;
}

// Node A serving the tree as folder "t", scanned.
struct Setup {
  std::string top, tree;
  std::unique_ptr<SyncNode> a;
  int runs = 0;
  bool ok = false;

  Setup() {
    const char* b = std::getenv("TVMODEL_BENCH_DIR");
    std::string t = std::string(b ? b : "/tmp") + "/tvmodel-recvenc-XXXXXX";
    top = ::mkdtemp(t.data());
    tree = top + "/tree";
    std::mt19937_64 g(81);
    const int64_t mean = kTreeBytes / kFiles;
    for (int i = 0; i < kFiles; i++) {
      Put(tree + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
          Random(g, size_t(g() % uint64_t(2 * mean))));
    }
    a = quillora::tests::syncnode::LinkedNode(top, "A");
    if (!a->Ready(120s)) return;
    a->Command({{"cmd", "folder"}, {"id", "t"}, {"path", tree}});
    if (!a->Ask({{"cmd", "scan"}, {"id", "t"}}, "scanned", 600s)) return;
    ok = true;
  }
  ~Setup() {
    if (a) (void)a->Stop();
    stdfs::remove_all(top);
  }

  // A's completion of the device's copy of "t"; -1 without an answer.
  double CompletionOf(const std::string& device) {
    auto c = a->Ask({{"cmd", "completion"}, {"id", "t"}, {"device", device}}, "completion");
    if (!c || !(*c)["completion"].is_object()) return -1;
    return (*c)["completion"].value("completion", -1.0);
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

// One pull of the tree into a fresh node: "sendreceive" in plain or
// "receiveencrypted" under the password. The time from the share until A
// sees the node holding all of it.
void Pull(benchmark::State& state, const std::string& type) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  const bool encrypted = type == "receiveencrypted";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = (encrypted ? "U" : "B") + std::to_string(++s.runs);
    const std::string dest = s.top + "/" + name + "-tree";
    auto n = quillora::tests::syncnode::LinkedNode(s.top, name);
    if (!n->Ready(120s)) return state.SkipWithError("the node did not start");
    n->Command({{"cmd", "folder"}, {"id", "t"}, {"path", dest}, {"type", type}});
    if (!n->Ask({{"cmd", "scan"}, {"id", "t"}}, "scanned", 60s)) return state.SkipWithError("the node did not scan");
    const json asSeenByA = encrypted ? json{{"untrusted", true}} : json::object();
    if (!quillora::tests::syncnode::Introduce(*s.a, "A", *n, name, json::object(), asSeenByA)) {
      return state.SkipWithError("the nodes could not be introduced");
    }
    state.ResumeTiming();
    json share{{"cmd", "share"}, {"id", "t"}, {"device", n->ID()}};
    if (encrypted) share["password"] = kPassword;
    s.a->Command(share);
    n->Command({{"cmd", "share"}, {"id", "t"}, {"device", s.a->ID()}});
    const auto end = std::chrono::steady_clock::now() + 1800s;
    while (s.CompletionOf(n->ID()) != 100.0) {
      if (std::chrono::steady_clock::now() > end) return state.SkipWithError("the tree did not arrive in 30 minutes");
      // Each answer is read from A's whole output: asked every 100 ms.
      std::this_thread::sleep_for(100ms);
    }
    state.PauseTiming();
    if (!encrypted && Listing(dest) != Listing(s.tree)) return state.SkipWithError("B's tree differs from A's");
    // Encrypted data is a little larger than the plain data it holds.
    if (encrypted && DiskBytes(dest) < kTreeBytes * 9 / 10) return state.SkipWithError("U holds too few bytes");
    (void)n->Stop();
    stdfs::remove_all(dest);
    stdfs::remove_all(s.top + "/" + name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTreeBytes);
}

void BM_PullPlain(benchmark::State& state) { Pull(state, "sendreceive"); }
void BM_PullEncrypted(benchmark::State& state) { Pull(state, "receiveencrypted"); }

BENCHMARK(BM_PullPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  quillora::bench::common::TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (const double plain = rep.Time("BM_PullPlain"), enc = rep.Time("BM_PullEncrypted"); plain > 0 && enc > 0) {
    std::printf("%-24s %.2fx the speed of BM_PullPlain (want >= 0.5x)\n", "BM_PullEncrypted", plain / enc);
  }
  benchmark::Shutdown();
  return 0;
}
