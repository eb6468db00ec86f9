// Pulls between two engine nodes (syncnode processes) on loopback, the
// trees on one disk, beside the tools a user would pick instead:
//
//   BM_PullTree:       a seeded 10,000-file 1 GiB tree from A (scanned) to an
//                      empty B, until B's tree matches A's; beside `rsync -a`
//                      into an rsync daemon on loopback (BM_RsyncTree) and
//                      `cp -r` (BM_CpTree). Want <= 1.0x rsync, <= 3x cp.
//   BM_PullOneChange:  one 1 MiB file of that tree rewritten on A, from the
//                      write (with the scan of its folder asked for) until B
//                      holds the new content; beside `rsync -a` of the whole
//                      tree again (BM_RsyncOneChange). Want <= 0.5x.
//   BM_PullOneChangeWatched: the same with A's folder watched (changes
//                      gathered for 1 s) instead of the scan asked for.
//   BM_PullDelta:      a 1 GiB file with 1% changed (100 overwritten runs of
//                      size/10,000 bytes and a 4 KiB insertion, seeded) onto
//                      its old version on B; its time beside `rsync -a
//                      --no-whole-file` (BM_RsyncDelta). Want <= 1.0x time.
//                      Both report the bytes on the wire both ways
//                      ("wire_MiB": B's connections; rsync's sent and
//                      received). Ours also reports the bytes of the
//                      file's blocks that hold a change ("changed_blocks_MiB":
//                      the least a block-wise pull fetches) and how B got
//                      the blocks ("pulled_MiB" from A, "old_in_place_MiB"
//                      and "old_shifted_MiB" from its old version).
//
// The node start-up, scans before the clock runs and the making of trees are
// not timed. TVMODEL_BENCH_DIR picks the directory of the trees (default
// /tmp); TVMODEL_PULL_SCALE=N divides every size and count by N (for a
// quick run). One iteration each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "bench/common/reporter.h"
#include "tests/netlab/process.h"
#include "tests/syncnode/client.h"
#include "tests/syncnode/rsyncd.h"

namespace {

namespace stdfs = std::filesystem;
using quillora::tests::syncnode::RsyncDaemon;
using quillora::tests::syncnode::SyncNode;
using nlohmann::json;
using namespace std::chrono_literals;

int64_t Scale() {
  const char* s = std::getenv("TVMODEL_PULL_SCALE");
  int64_t n = s ? std::atoll(s) : 1;
  return n > 0 ? n : 1;
}
const int kFiles = int(10000 / Scale());
const int64_t kTreeBytes = (int64_t(1) << 30) / Scale();
const int64_t kBigBytes = (int64_t(1) << 30) / Scale();
constexpr int64_t kChangedBytes = 1 << 20;

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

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

// Names with sizes and modification times below root: what must match.
std::map<std::string, std::pair<int64_t, int64_t>> Listing(const std::string& root) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".zidov_data" || rel == ".tvversions") {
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

bool SameFile(const std::string& a, const std::string& b) {
  return Run("cmp -s '" + a + "' '" + b + "'") == 0;
}

std::unique_ptr<SyncNode> Node(const std::string& dir, const std::string& name) {
  return quillora::tests::syncnode::LinkedNode(dir, name);
}

// Node A serving the tree (folder "t") and the big file (folder "g").
struct Setup {
  std::string top, tree, big;
  std::unique_ptr<SyncNode> a;
  int runs = 0;
  bool ok = false;

  Setup() {
    const char* b = std::getenv("TVMODEL_BENCH_DIR");
    std::string t = std::string(b ? b : "/tmp") + "/tvmodel-pull-XXXXXX";
    top = ::mkdtemp(t.data());
    tree = top + "/tree";
    big = top + "/big";
    std::mt19937_64 g(80);
    const int64_t mean = kTreeBytes / kFiles;
    for (int i = 0; i < kFiles; i++) {
      Put(tree + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
          Random(g, size_t(g() % uint64_t(2 * mean))));
    }
    Put(big + "/big.bin", Random(g, size_t(kBigBytes)));
    a = Node(top, "A");
    if (!a->Ready(120s)) return;
    a->Command({{"cmd", "folder"}, {"id", "t"}, {"path", tree}});
    a->Command({{"cmd", "folder"}, {"id", "g"}, {"path", big}});
    if (!a->Ask({{"cmd", "scan"}, {"id", "t"}}, "scanned", 600s)) return;
    if (!a->Ask({{"cmd", "scan"}, {"id", "g"}}, "scanned", 600s)) return;
    ok = true;
  }
  ~Setup() {
    if (a) (void)a->Stop();
    stdfs::remove_all(top);
  }

  // A fresh node B sharing `folder` with A at `path`; connected.
  std::unique_ptr<SyncNode> NewB(const std::string& folder, const std::string& path) {
    const std::string name = "B" + std::to_string(++runs);
    auto b = Node(top, name);
    if (!b->Ready(120s)) return nullptr;
    b->Command({{"cmd", "folder"}, {"id", folder}, {"path", path}});
    Share(*b, name, folder);
    return b;
  }
  void Share(SyncNode& b, const std::string& name, const std::string& folder) {
    if (!quillora::tests::syncnode::Introduce(*a, "A", b, name)) return;
    a->Command({{"cmd", "share"}, {"id", folder}, {"device", b.ID()}});
    b.Command({{"cmd", "share"}, {"id", folder}, {"device", a->ID()}});
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

// Waits until `to` lists what `from` lists (names, sizes, times). A large
// tree is looked at every 100 ms: each look stats every file, on the CPUs
// the nodes use.
bool WaitListing(const std::string& from, const std::string& to, std::chrono::seconds bound = 1800s) {
  const auto want = Listing(from);
  const auto poll = want.size() > 100 ? 100ms : 20ms;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Listing(to) != want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

void BM_PullTree(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = s.top + "/pulled" + std::to_string(s.runs + 1);
    const std::string name = "B" + std::to_string(s.runs + 1);
    s.runs++;
    auto b = Node(s.top, name);
    if (!b->Ready(120s)) return state.SkipWithError("B did not start");
    b->Command({{"cmd", "folder"}, {"id", "t"}, {"path", dest}});
    if (!b->Ask({{"cmd", "scan"}, {"id", "t"}}, "scanned", 60s)) return state.SkipWithError("B did not scan");
    state.ResumeTiming();
    s.Share(*b, name, "t");
    if (!WaitListing(s.tree, dest)) return state.SkipWithError("B did not get the tree in 30 minutes");
    state.PauseTiming();
    (void)b->Stop();
    stdfs::remove_all(dest);
    stdfs::remove_all(s.top + "/" + name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTreeBytes);
}

void BM_RsyncTree(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  const std::string dest = s.top + "/rsynced";
  stdfs::create_directories(dest);
  RsyncDaemon d(s.top, dest);
  if (d.port < 0) return state.SkipWithError("the rsync daemon did not answer");
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : stdfs::directory_iterator(dest)) stdfs::remove_all(e.path());
    state.ResumeTiming();
    if (Run("rsync -a '" + s.tree + "/' " + d.URL() + " >/dev/null") != 0) state.SkipWithError("rsync failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTreeBytes);
}

void BM_CpTree(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  const std::string dest = s.top + "/copied";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dest);
    state.ResumeTiming();
    if (Run("cp -r '" + s.tree + "' '" + dest + "'") != 0) state.SkipWithError("cp failed");
  }
  stdfs::remove_all(dest);
  state.SetBytesProcessed(int64_t(state.iterations()) * kTreeBytes);
}

// B holding the tree and the big file, kept for the change rows.
struct Synced {
  std::unique_ptr<SyncNode> b;
  std::string tree, big;
};
Synced* TheSynced() {
  static Synced* y = [] {
    auto& s = TheSetup();
    auto* y = new Synced;
    y->tree = s.top + "/btree";
    y->big = s.top + "/bbig";
    y->b = s.NewB("t", y->tree);
    if (!y->b) return y;
    y->b->Command({{"cmd", "folder"}, {"id", "g"}, {"path", y->big}});
    s.a->Command({{"cmd", "share"}, {"id", "g"}, {"device", y->b->ID()}});
    y->b->Command({{"cmd", "share"}, {"id", "g"}, {"device", s.a->ID()}});
    if (!WaitListing(s.tree, y->tree) || !WaitListing(s.big, y->big)) y->b.reset();
    return y;
  }();
  return y;
}

void BM_PullOneChange(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  Synced* y = TheSynced();
  if (!y->b) return state.SkipWithError("B did not get the tree");
  std::mt19937_64 g(81);
  const std::string rel = "d7/f7";
  for (auto _ : state) {
    const std::string data = Random(g, size_t(kChangedBytes));
    Put(s.tree + "/" + rel, data);
    s.a->Ask({{"cmd", "scan"}, {"id", "t"}, {"subdirs", {"d7"}}}, "scanned", 600s);
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (!SameFile(s.tree + "/" + rel, y->tree + "/" + rel)) {
      if (std::chrono::steady_clock::now() > end) return state.SkipWithError("the change did not arrive");
      std::this_thread::sleep_for(5ms);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChangedBytes);
}

// The change found by the watcher of A's folder (1 s of gathering), from
// the write until B holds it. A first change, untimed, shows the watcher
// running.
void BM_PullOneChangeWatched(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  Synced* y = TheSynced();
  if (!y->b) return state.SkipWithError("B did not get the tree");
  std::mt19937_64 g(84);
  const std::string rel = "d8/f8";
  auto arrived = [&] {
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (!SameFile(s.tree + "/" + rel, y->tree + "/" + rel)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  s.a->Command({{"cmd", "folder"}, {"id", "t"}, {"watch", 1}});
  Put(s.tree + "/" + rel, Random(g, size_t(kChangedBytes)));
  if (!arrived()) return state.SkipWithError("the watcher did not pass the first change on");
  for (auto _ : state) {
    Put(s.tree + "/" + rel, Random(g, size_t(kChangedBytes)));
    if (!arrived()) return state.SkipWithError("the change did not arrive");
  }
  // Past the loop: not timed.
  s.a->Command({{"cmd", "folder"}, {"id", "t"}, {"watch", 0}});
  state.SetBytesProcessed(int64_t(state.iterations()) * kChangedBytes);
}

void BM_RsyncOneChange(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  const std::string dest = s.top + "/rsynced";
  stdfs::create_directories(dest);
  RsyncDaemon d(s.top, dest);
  if (d.port < 0) return state.SkipWithError("the rsync daemon did not answer");
  const std::string cmd = "rsync -a '" + s.tree + "/' " + d.URL() + " >/dev/null";
  if (Run(cmd) != 0) return state.SkipWithError("rsync failed");
  std::mt19937_64 g(82);
  for (auto _ : state) {
    Put(s.tree + "/d7/f7", Random(g, size_t(kChangedBytes)));
    if (Run(cmd) != 0) state.SkipWithError("rsync failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChangedBytes);
}

// 1% of the file changed: 100 overwritten runs of size/10,000 bytes and a
// 4 KiB insertion, seeded. Places are drawn as shares of the size, so that
// one seed changes the same places of the file in our row and in rsync's
// (whether the blocks behind the insertion are looked for shifted depends
// on how far in it is). The changed ranges of the new file, [from, to).
std::vector<std::pair<int64_t, int64_t>> ChangeOnePercent(const std::string& path, uint64_t seed) {
  std::mt19937_64 g(seed);
  auto below = [&](size_t n) { return size_t(double(g() >> 11) / double(uint64_t(1) << 53) * double(n)); };
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t run = std::max<size_t>(data.size() / 10000, 1);
  std::vector<std::pair<int64_t, int64_t>> changed;
  for (int i = 0; i < 100; i++) {
    const size_t at = below(data.size() - run);
    const std::string r = Random(g, run);
    data.replace(at, run, r);
    changed.emplace_back(int64_t(at), int64_t(at + run));
  }
  const int64_t ins = int64_t(below(data.size()));
  data.insert(size_t(ins), Random(g, 4096));
  for (auto& [from, to] : changed) {
    if (from >= ins) from += 4096;
    if (to > ins) to += 4096;
  }
  changed.emplace_back(ins, ins + 4096);
  Put(path, data);
  return changed;
}

// The bytes of the blocks of A's announced file that hold a changed byte:
// what a puller that finds every other block in the old version (also
// shifted) has to fetch. -1 when A does not answer.
double ChangedBlockBytes(SyncNode& a, const std::vector<std::pair<int64_t, int64_t>>& changed) {
  auto gl = a.Ask({{"cmd", "global"}, {"id", "g"}, {"name", "big.bin"}}, "global");
  if (!gl || !(*gl)["global"].is_object()) return -1;
  const int64_t size = (*gl)["global"].value("size", int64_t(0));
  const int64_t n = int64_t((*gl)["global"]["blocks"].size());
  if (n == 0) return -1;
  int64_t bs = 128 << 10;
  while (bs * n < size) bs *= 2;
  std::set<int64_t> touched;
  for (const auto& [from, to] : changed) {
    for (int64_t b = from / bs; b <= (to - 1) / bs; b++) touched.insert(b);
  }
  double bytes = 0;
  for (int64_t b : touched) bytes += double(std::min(bs, size - b * bs));
  return bytes;
}

// The node's traffic answer: bytes on its connections both ways (-1 when it
// did not answer) and its puller's block counters in bytes.
struct Counters {
  double wire = -1;
  std::map<std::string, double> blocks;
};
Counters CountersOf(SyncNode& n) {
  Counters c;
  auto t = n.Ask({{"cmd", "traffic"}}, "traffic");
  if (!t) return c;
  const auto& tr = (*t)["traffic"];
  c.wire = tr["in"].get<double>() + tr["out"].get<double>();
  if (tr.contains("blocks")) {
    for (const auto& e : tr["blocks"].items()) c.blocks[e.key()] = e.value().get<double>() * double(128 << 10);
  }
  return c;
}

void BM_PullDelta(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  Synced* y = TheSynced();
  if (!y->b) return state.SkipWithError("B did not get the big file");
  uint64_t seed = 83;
  double wire = 0, need = 0;
  std::map<std::string, double> blocks;
  for (auto _ : state) {
    state.PauseTiming();
    const auto changed = ChangeOnePercent(s.big + "/big.bin", seed++);
    Counters before = CountersOf(*y->b);
    before.blocks.try_emplace("total", 0);
    state.ResumeTiming();
    s.a->Ask({{"cmd", "scan"}, {"id", "g"}}, "scanned", 600s);
    if (!WaitListing(s.big, y->big)) return state.SkipWithError("the change did not arrive");
    state.PauseTiming();
    // The counters move just after the file is in place.
    Counters after = CountersOf(*y->b);
    for (int i = 0; i < 250 && after.blocks["total"] == before.blocks.at("total"); i++) {
      std::this_thread::sleep_for(20ms);
      after = CountersOf(*y->b);
    }
    if (before.wire < 0 || after.wire < 0) return state.SkipWithError("B did not tell its traffic");
    wire += after.wire - before.wire;
    for (const auto& [k, v] : after.blocks) {
      auto it = before.blocks.find(k);
      blocks[k] += v - (it == before.blocks.end() ? 0 : it->second);
    }
    const double n = ChangedBlockBytes(*s.a, changed);
    if (n < 0) return state.SkipWithError("A did not tell the file's blocks");
    need += n;
    state.ResumeTiming();
  }
  const double iters = double(state.iterations()), mib = double(1 << 20);
  state.counters["wire_MiB"] = wire / iters / mib;
  // What had to come from A at the file's block size, and how B's puller
  // got the blocks: from A, from the old version in place or shifted.
  state.counters["changed_blocks_MiB"] = need / iters / mib;
  state.counters["pulled_MiB"] = blocks["pulled"] / iters / mib;
  state.counters["old_in_place_MiB"] = blocks["copyOrigin"] / iters / mib;
  state.counters["old_shifted_MiB"] = blocks["copyOriginShifted"] / iters / mib;
  state.SetBytesProcessed(int64_t(state.iterations()) * kBigBytes);
}

void BM_RsyncDelta(benchmark::State& state) {
  auto& s = TheSetup();
  if (!s.ok) return state.SkipWithError("setup failed");
  const std::string dest = s.top + "/rsyncbig";
  stdfs::create_directories(dest);
  RsyncDaemon d(s.top, dest);
  if (d.port < 0) return state.SkipWithError("the rsync daemon did not answer");
  const std::string base = "rsync -a --no-whole-file '" + s.big + "/big.bin' " + d.URL();
  if (Run(base + " >/dev/null") != 0) return state.SkipWithError("rsync failed");
  double sent = 0, wire = 0;
  uint64_t seed = 83;  // the same changes as BM_PullDelta
  for (auto _ : state) {
    state.PauseTiming();
    ChangeOnePercent(s.big + "/big.bin", seed++);
    state.ResumeTiming();
    FILE* p = ::popen((base + " --stats").c_str(), "r");
    if (p == nullptr) return state.SkipWithError("rsync failed");
    char line[512];
    // Newer versions group the digits with commas.
    auto number = [](const char* at) {
      std::string digits;
      for (const char* c = at; *c; c++) {
        if (std::isdigit(static_cast<unsigned char>(*c))) digits += *c;
      }
      return digits.empty() ? 0.0 : std::stod(digits);
    };
    while (std::fgets(line, sizeof line, p)) {
      if (std::strncmp(line, "Total bytes sent: ", 18) == 0) {
        const double n = number(line + 18);
        sent += n;
        wire += n;
      } else if (std::strncmp(line, "Total bytes received: ", 22) == 0) {
        wire += number(line + 22);
      }
    }
    if (::pclose(p) != 0) state.SkipWithError("rsync failed");
  }
  state.counters["sent_MiB"] = sent / double(state.iterations()) / (1 << 20);
  state.counters["wire_MiB"] = wire / double(state.iterations()) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBigBytes);
}

BENCHMARK(BM_PullTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RsyncTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CpTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullOneChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullOneChangeWatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RsyncOneChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PullDelta)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RsyncDelta)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    TimeReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("wire_MiB");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      wire_[name.substr(0, name.find('/'))] = it->second.value;
    }
  }
  double Wire(const std::string& name) const {
    auto it = wire_.find(name);
    return it == wire_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> wire_;
};

}  // namespace

int main(int argc, char** argv) {
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const struct {
    const char *ours, *anchor, *want;
  } rows[] = {{"BM_PullTree", "BM_RsyncTree", "<= 1.0x"},
              {"BM_PullTree", "BM_CpTree", "<= 3x"},
              {"BM_PullOneChange", "BM_RsyncOneChange", "<= 0.5x"},
              {"BM_PullOneChangeWatched", "BM_RsyncOneChange", nullptr},
              {"BM_PullDelta", "BM_RsyncDelta", "<= 1.0x"}};
  for (const auto& r : rows) {
    const double ours = rep.Time(r.ours), anchor = rep.Time(r.anchor);
    if (ours > 0 && anchor > 0) {
      std::printf("%-24s %.2fx the time of %s", r.ours, ours / anchor, r.anchor);
      std::printf(r.want ? " (want %s)\n" : "%s\n", r.want ? r.want : "");
    }
  }
  if (const double ours = rep.Wire("BM_PullDelta"), anchor = rep.Wire("BM_RsyncDelta"); ours > 0 && anchor > 0) {
    std::printf("%-24s %.1f MiB on the wire beside %.1f MiB of BM_RsyncDelta (%.2fx)\n", "BM_PullDelta", ours,
                anchor, ours / anchor);
  }
  benchmark::Shutdown();
  return 0;
}
