// Folder sync between two instances linked directly on loopback (a client
// in this process, a storage in an `appnode` process, one sync cluster of
// the fake cloud), beside `rsync -a` of the same tree to an rsync daemon
// the benchmark starts, all on one file system:
// - a fresh tree of 1,000 files, 256 MiB, made on the client: from the
//   rescan request on the client engine's REST API to its report of 100%
//   completion for the storage with every file there at its size (target:
//   at most 3x rsync's time);
// - then 1% of the files changed in place: the same again (target: at
//   most 2x).
// QUILLORA_LONG: 10,000 files, 1.4 GiB. The link between the engines is
// made before the clock starts (a small file synced first), and the trees
// are compared byte for byte after each row, outside the time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/api/transport.h"
#include "lib/base/context.h"
#include "tests/appnode/cluster.h"
#include "tests/syncnode/rsyncd.h"
#include "utils/randstring.h"

namespace {

using namespace quillora;
using namespace quillora::tests;
using nlohmann::json;
namespace stdfs = std::filesystem;

struct Shape {
  int files;
  int64_t bytes;
};

Shape TreeShape() {
  if (std::getenv("QUILLORA_LONG")) return {10000, int64_t{1400} << 20};
  return {1000, int64_t{256} << 20};
}

std::string Name(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "d%02d/f%05d.bin", i % 50, i);
  return b;
}

void WriteFile(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool SameTree(const std::string& a, const std::string& b, int files) {
  for (int i = 0; i < files; ++i)
    if (ReadFile(a + "/" + Name(i)) != ReadFile(b + "/" + Name(i))) return false;
  return true;
}

// Every file of the tree on the receiver at the sender's size.
bool SizesThere(const std::string& from, const std::string& to, int files) {
  for (int i = 0; i < files; ++i) {
    std::error_code e1, e2;
    auto s1 = stdfs::file_size(from + "/" + Name(i), e1), s2 = stdfs::file_size(to + "/" + Name(i), e2);
    if (e1 || e2 || s1 != s2) return false;
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

struct Setup {
  appnode::ClusterPair c;
  appnode::Http rest;
  std::string restUrl, peerID, error;
  std::unique_ptr<syncnode::RsyncDaemon> rsyncd;
  std::string anchorTop, anchorDest;

  // Always an object, so that a missing field reads as its default.
  json Get(const std::string& path) {
    json j = rest.Do("GET", restUrl + path);
    return j.is_object() ? j : json{{"raw", j.dump()}};
  }

  bool Complete() {
    json j = Get(std::string("/rest/db/completion?folder=") + appnode::kClusterFolder + "&device=" + peerID);
    return j.is_object() && j.value("completion", 0.0) == 100 && j.value("needItems", int64_t{-1}) == 0 &&
           j.value("needDeletes", int64_t{-1}) == 0;
  }

  // From the rescan request to completion with every file on the storage;
  // a negative time when it did not end within the bound.
  double Sync(int files, base::Duration bound) {
    auto t0 = std::chrono::steady_clock::now();
    if (!Scan()) return -1;
    // The scan request returns once the scan has run, so the completion
    // that follows counts the new files.
    if (!appnode::Eventually([&] { return Complete() && SizesThere(c.aDir, c.bDir, files); }, bound)) return -1;
    return Seconds(t0);
  }

  // A scan of the client's folder; an error answers a text.
  bool Scan() {
    json scan = rest.Do("POST", restUrl + "/rest/db/scan?folder=" + appnode::kClusterFolder);
    return scan.is_object() && !scan.contains("transport") && scan.value("raw", "").empty();
  }

  double Rsync() {
    auto t0 = std::chrono::steady_clock::now();
    const std::string cmd =
        "rsync -a --exclude='/.*' " + c.aDir + "/ " + rsyncd->URL() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return -1;
    return Seconds(t0);
  }
};

bool Begin(Setup& s) {
  const std::string key = utils::RandStringRunes(32);
  ::setenv("TVGUIAPIKEY", key.c_str(), 1);
  const int port = syncnode::FreeLoopbackPort();
  s.restUrl = "http://127.0.0.1:" + std::to_string(port);
  auto st = s.c.Start({.client_rest = "127.0.0.1:" + std::to_string(port)});
  if (!st) {
    s.error = st.error().Text();
    return false;
  }
  s.rest.api_key = key;
  // The storage's engine ID, from the client engine's connection list.
  json own;
  if (!appnode::Eventually([&] {
        own = s.Get("/rest/system/status");
        return own.contains("myID");
      })) {
    s.error = "the client's REST API did not answer: " + own.dump();
    return false;
  }
  // The link is made before the clock starts: one small file goes over.
  WriteFile(s.c.aDir + "/warm", "warm");
  (void)s.c.Rescan("");
  if (!appnode::Eventually([&] { return ReadFile(s.c.bDir + "/warm") == "warm"; }, std::chrono::seconds(300))) {
    s.error = "the first file did not reach the storage: " + s.c.Diag();
    return false;
  }
  json conns = s.Get("/rest/system/connections");
  if (conns.contains("connections") && conns["connections"].is_object()) {
    for (const auto& [id, info] : conns["connections"].items())
      if (id != own.value("myID", "") && info.is_object() && info.value("connected", false)) s.peerID = id;
  }
  if (s.peerID.empty()) {
    s.error = "no engine connection: " + conns.dump();
    return false;
  }
  s.anchorTop = s.c.aDir + "/../rsync-anchor";
  s.anchorDest = s.anchorTop + "/dest";
  stdfs::create_directories(s.anchorDest);
  s.rsyncd = std::make_unique<syncnode::RsyncDaemon>(s.anchorTop, s.anchorDest);
  if (s.rsyncd->port < 0) {
    s.error = "the rsync daemon did not start";
    return false;
  }
  return true;
}

void BM_FolderSync(benchmark::State& state) {
  const Shape shape = TreeShape();
  const base::Duration bound = std::chrono::seconds(std::getenv("QUILLORA_LONG") ? 7200 : 1800);
  Setup s;
  if (!Begin(s)) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::mt19937_64 rng(11);
  const size_t each = static_cast<size_t>(shape.bytes / shape.files);
  for (int i = 0; i < shape.files; ++i) {
    std::string content(each, '\0');
    for (size_t j = 0; j + 8 <= content.size(); j += 8) {
      const uint64_t r = rng();
      std::memcpy(content.data() + j, &r, 8);
    }
    WriteFile(s.c.aDir + "/" + Name(i), content);
  }
  double first = 0, firstRsync = 0, again = 0, againRsync = 0;
  for (auto _ : state) {
    first = s.Sync(shape.files, bound);
    if (first < 0 || !SameTree(s.c.aDir, s.c.bDir, shape.files)) {
      state.SkipWithError(("the first sync did not complete: " + s.c.Diag()).c_str());
      return;
    }
    firstRsync = s.Rsync();
    // 1% of the files: 64 KiB rewritten in the middle of each.
    for (int i = 0; i < shape.files; i += 100) {
      const std::string path = s.c.aDir + "/" + Name(i);
      std::string content = ReadFile(path);
      for (size_t j = content.size() / 2; j < content.size() / 2 + (64 << 10) && j < content.size(); ++j)
        content[j] = static_cast<char>(rng());
      WriteFile(path, content);
    }
    auto changedThere = [&] {
      for (int i = 0; i < shape.files; i += 100)
        if (ReadFile(s.c.aDir + "/" + Name(i)) != ReadFile(s.c.bDir + "/" + Name(i))) return false;
      return true;
    };
    // The sizes stay, so the changed files are compared too.
    auto t0 = std::chrono::steady_clock::now();
    const bool ok = s.Scan() && appnode::Eventually([&] { return s.Complete() && changedThere(); }, bound);
    again = Seconds(t0);
    if (!ok || !SameTree(s.c.aDir, s.c.bDir, shape.files)) {
      state.SkipWithError(("the second sync did not complete: " + s.c.Diag()).c_str());
      return;
    }
    againRsync = s.Rsync();
    state.SetIterationTime(first);
  }
  if (firstRsync < 0 || againRsync < 0) {
    state.SkipWithError("rsync failed");
    return;
  }
  state.counters["files"] = shape.files;
  state.counters["MiB"] = static_cast<double>(shape.bytes >> 20);
  state.counters["first_s"] = first;
  state.counters["first_rsync_s"] = firstRsync;
  state.counters["first_ratio"] = firstRsync > 0 ? first / firstRsync : 0;
  state.counters["changed_s"] = again;
  state.counters["changed_rsync_s"] = againRsync;
  state.counters["changed_ratio"] = againRsync > 0 ? again / againRsync : 0;
  // The link the engines' streams ride (0-3 direct, 4-5 a relay).
  std::string link = "link type unknown";
  auto carried = s.c.AApp().GetTransport()->OpenStream2(base::Background(), appnode::kPairUser, appnode::kPairStorage,
                                                       app::api::DeviceType::DeviceTypeShare, app::api::kAllPaths, 0);
  if (carried) {
    link = "link type " + std::to_string(carried->peer_type);
    (void)carried->conn->Close();
  }
  state.SetLabel(link + "; targets: first_ratio <= 3, changed_ratio <= 2");
}
BENCHMARK(BM_FolderSync)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
