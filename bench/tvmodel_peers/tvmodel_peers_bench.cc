// Two engine nodes (syncnode processes) holding the same tree of 100,000
// files meet for the first time: the time from telling each about the other
// until each has stored the other's whole index, beside `rsync -an` of the
// tree onto its copy through an rsync daemon on loopback (both sides list
// the tree and compare; nothing is copied). The ratio is printed at the end
// (medians), with the wanted bound beside it.
//
// Both nodes are made once (folder scanned, certificate made) and copied
// for every run, so that every run is a first meeting; the copy, the
// start of the processes and their folder's start-up scan are not timed;
// the time until both are connected is reported apart ("connected_ms").
// TVMODEL_BENCH_DIR picks the directory of the trees (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "bench/common/reporter.h"
#include "tests/netlab/process.h"
#include "tests/syncnode/client.h"
#include "tests/syncnode/rsyncd.h"

namespace {

namespace stdfs = std::filesystem;
using quillora::tests::syncnode::Connected;
using quillora::tests::syncnode::RsyncDaemon;
using quillora::tests::syncnode::SyncNode;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDirs = 100, kPerDir = 1000;
// Records in each index: the files and their folders.
constexpr int64_t kRecords = int64_t(kDirs) * kPerDir + kDirs;

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::unique_ptr<SyncNode> Node(const std::string& dir, const std::string& name) {
  return quillora::tests::syncnode::LinkedNode(dir, name);
}

// The records of `folder` the node has stored from `from` so far.
int64_t Stored(const SyncNode& n, const std::string& from) {
  int64_t items = 0;
  for (const auto& j : n.Lines("event")) {
    const auto& d = j["data"];
    if (j["event"] == "RemoteIndexUpdated" && d.value("device", "") == from && d.value("folder", "") == "f") {
      items += d.value("items", int64_t(0));
    }
  }
  return items;
}

struct Setup {
  std::string top, treeA, treeB, nodes;
  std::string ids[2];
  bool ok = false;

  Setup() {
    const char* b = std::getenv("TVMODEL_BENCH_DIR");
    std::string t = std::string(b ? b : "/tmp") + "/tvmodel-peers-XXXXXX";
    top = ::mkdtemp(t.data());
    treeA = top + "/treeA";
    treeB = top + "/treeB";
    nodes = top + "/nodes";
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = treeA + "/d" + std::to_string(d);
      stdfs::create_directories(sub);
      for (int f = 0; f < kPerDir; ++f) {
        int fd = ::open((sub + "/file-" + std::to_string(f) + ".txt").c_str(), O_CREAT | O_WRONLY, 0644);
        const std::string data = "file " + std::to_string(d) + "/" + std::to_string(f);
        if (fd < 0 || ::write(fd, data.data(), data.size()) < 0) std::abort();
        ::close(fd);
      }
    }
    // The same tree, times included.
    if (Run("cp -a '" + treeA + "' '" + treeB + "'") != 0) return;
    // Each node with its folder scanned and nothing else.
    const char* names[] = {"A", "B"};
    for (int i = 0; i < 2; i++) {
      auto n = Node(nodes, names[i]);
      if (!n->Ready(120s)) return;
      ids[i] = n->ID();
      n->Command({{"cmd", "folder"}, {"id", "f"}, {"path", i == 0 ? treeA : treeB}});
      if (!n->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned", 600s)) return;
      if (n->Stop() != 0) return;
    }
    ok = true;
  }
  ~Setup() { stdfs::remove_all(top); }
};

// Made on first use, removed with its trees at exit.
Setup& TheSetup() {
  static Setup s;
  return s;
}

void BM_FirstIndexExchange(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string run = s.top + "/run";
  double connect_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(run);
    if (Run("cp -a '" + s.nodes + "' '" + run + "'") != 0) {
      state.SkipWithError("copy failed");
      return;
    }
    auto a = Node(run, "A"), b = Node(run, "B");
    if (!a->Ready(120s) || !b->Ready(120s)) {
      state.SkipWithError("nodes did not start");
      return;
    }
    // The start-up scan of each folder ends before the clock runs.
    if (!a->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned", 600s) ||
        !b->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned", 600s)) {
      state.SkipWithError("scan failed");
      return;
    }
    state.ResumeTiming();
    quillora::tests::syncnode::Introduce(*a, "A", *b, "B");
    a->Command({{"cmd", "share"}, {"id", "f"}, {"device", b->ID()}});
    b->Command({{"cmd", "share"}, {"id", "f"}, {"device", a->ID()}});
    const auto start = std::chrono::steady_clock::now(), end = start + 600s;
    std::optional<std::chrono::steady_clock::duration> connected;
    while (Stored(*a, b->ID()) < kRecords || Stored(*b, a->ID()) < kRecords) {
      if (std::chrono::steady_clock::now() > end) {
        state.SkipWithError("the indexes were not stored in 10 minutes");
        return;
      }
      if (!connected && Connected(*a, b->ID(), 0ms) && Connected(*b, a->ID(), 0ms)) {
        connected = std::chrono::steady_clock::now() - start;
      }
      // Each look reads both outputs again: not more often than this.
      std::this_thread::sleep_for(10ms);
    }
    state.PauseTiming();
    // How much of it went to dialling and the hellos, apart.
    if (connected) connect_ms += std::chrono::duration<double, std::milli>(*connected).count();
    (void)a->Stop();
    (void)b->Stop();
    stdfs::remove_all(run);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords * 2);
  state.counters["connected_ms"] = connect_ms / double(state.iterations());
}

void BM_RsyncDryRun(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  RsyncDaemon d(s.top, s.treeB);
  if (d.port < 0) {
    state.SkipWithError("the rsync daemon did not answer");
    return;
  }
  const std::string cmd = "rsync -an '" + s.treeA + "/' " + d.URL() + " >/dev/null";
  for (auto _ : state) {
    if (Run(cmd) != 0) state.SkipWithError("rsync failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

BENCHMARK(BM_FirstIndexExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RsyncDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  quillora::bench::common::TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double ours = rep.Time("BM_FirstIndexExchange"), anchor = rep.Time("BM_RsyncDryRun");
  if (ours > 0 && anchor > 0) {
    std::printf("%-22s %.2fx the time of %s (want <= 2x)\n", "BM_FirstIndexExchange", ours / anchor,
                "BM_RsyncDryRun");
  }
  benchmark::Shutdown();
  return 0;
}
