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
#include <sys/socket.h>
#include <netinet/in.h>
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

namespace {

namespace stdfs = std::filesystem;
using quillora::tests::syncnode::SyncNode;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDirs = 100, kPerDir = 1000;
// Records in each index: the files and their folders.
constexpr int64_t kRecords = int64_t(kDirs) * kPerDir + kDirs;

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string URLOf(const std::string& name) { return "quil2://share.NODE" + name + ".0"; }

std::unique_ptr<SyncNode> Node(const std::string& dir, const std::string& name) {
  return std::make_unique<SyncNode>(dir + "/" + name,
                                    std::vector<std::string>{"RemoteIndexUpdated", "DeviceConnected"},
                                    std::vector<std::string>{},
                                    json{{"url", URLOf(name)}, {"listen", "127.0.0.1:0"}});
}

bool ConnectedTo(const SyncNode& n, const std::string& peer) {
  for (const auto& j : n.Lines("event")) {
    if (j["event"] == "DeviceConnected" && j["data"].value("id", "") == peer) return true;
  }
  return false;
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
    a->Command({{"cmd", "peer"}, {"url", URLOf("B")}, {"addr", b->Addr()}});
    b->Command({{"cmd", "peer"}, {"url", URLOf("A")}, {"addr", a->Addr()}});
    a->Command({{"cmd", "device"}, {"id", b->ID()}, {"addresses", {URLOf("B")}}, {"name", "B"}});
    b->Command({{"cmd", "device"}, {"id", a->ID()}, {"addresses", {URLOf("A")}}, {"name", "A"}});
    a->Command({{"cmd", "share"}, {"id", "f"}, {"device", b->ID()}});
    b->Command({{"cmd", "share"}, {"id", "f"}, {"device", a->ID()}});
    const auto start = std::chrono::steady_clock::now(), end = start + 600s;
    std::optional<std::chrono::steady_clock::duration> connected;
    while (Stored(*a, b->ID()) < kRecords || Stored(*b, a->ID()) < kRecords) {
      if (std::chrono::steady_clock::now() > end) {
        state.SkipWithError("the indexes were not stored in 10 minutes");
        return;
      }
      if (!connected && ConnectedTo(*a, b->ID()) && ConnectedTo(*b, a->ID())) {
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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// An rsync daemon on loopback serving tree B as module "copy".
struct RsyncDaemon {
  std::unique_ptr<quillora::tests::netlab::Program> prog;
  int port = -1;
  explicit RsyncDaemon(const Setup& s) {
    const std::string conf = s.top + "/rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = " << ::geteuid() << "\ngid = " << ::getegid()
                        << "\n[copy]\npath = " << s.treeB << "\nread only = no\n";
    port = FreePort();
    prog = std::make_unique<quillora::tests::netlab::Program>(
        std::vector<std::string>{"rsync", "--daemon", "--no-detach", "--config=" + conf, "--address=127.0.0.1",
                                 "--port=" + std::to_string(port)},
        s.top + "/rsyncd.log");
    // Up once a listing answers.
    for (int i = 0; i < 200; i++) {
      if (Run("rsync rsync://127.0.0.1:" + std::to_string(port) + "/ >/dev/null 2>&1") == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    port = -1;
  }
};

void BM_RsyncDryRun(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  RsyncDaemon d(s);
  if (d.port < 0) {
    state.SkipWithError("the rsync daemon did not answer");
    return;
  }
  const std::string cmd =
      "rsync -an '" + s.treeA + "/' rsync://127.0.0.1:" + std::to_string(d.port) + "/copy/ >/dev/null";
  for (auto _ : state) {
    if (Run(cmd) != 0) state.SkipWithError("rsync failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

BENCHMARK(BM_FirstIndexExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RsyncDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  double Time(const std::string& name) const {
    auto it = time_.find(name);
    return it == time_.end() ? 0 : it->second;
  }
};

}  // namespace

int main(int argc, char** argv) {
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double ours = rep.Time("BM_FirstIndexExchange"), anchor = rep.Time("BM_RsyncDryRun");
  if (ours > 0 && anchor > 0) {
    std::printf("%-22s %.2fx the time of %s (want <= 2x)\n", "BM_FirstIndexExchange", ours / anchor,
                "BM_RsyncDryRun");
  }
  benchmark::Shutdown();
  return 0;
}
