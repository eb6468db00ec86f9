// A mirror's listing of a 100,000-file folder synced again after 1% of the
// files changed, against an rsync daemon on loopback that updates the
// previous listing file in place of it: bytes on the wire and time of each,
// over TCP on loopback, the two taken in turn (FILESYNC_BENCH_ROUNDS rounds,
// medians compared; targets: at most 1.5x of rsync's time and bytes). The
// first sync (no base) is measured apart.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "auto_close_db/db.h"
#include "bench/common/reporter.h"
#include "easyrsync/syncpath.h"
#include "filesync/mirrorpath.h"
#include "lib/base/conn.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/objstream.h"
#include "tests/syncnode/rsyncd.h"

namespace {

using namespace quillora;
using namespace quillora::filesync;
namespace msg = sdkbase::message;
namespace stdfs = std::filesystem;

constexpr int kFiles = 100000;

// Counts the bytes both ways.
class Counting final : public base::ConnWrapper {
 public:
  using base::ConnWrapper::ConnWrapper;
  base::Result<size_t> Read(std::span<char> b) override {
    auto r = base::ConnWrapper::Read(b);
    if (r) bytes += *r;
    return r;
  }
  base::Result<size_t> Write(std::string_view d) override {
    auto r = base::ConnWrapper::Write(d);
    if (r) bytes += *r;
    return r;
  }
  std::atomic<int64_t> bytes{0};
};

class Cacher final : public MirrorCacher {
 public:
  explicit Cacher(std::string d) : dir_(std::move(d)) {}
  void AddCache(std::string_view, std::string_view) override {}
  void RemoveCache(std::string_view) override {}
  std::string SetForPath(std::string_view p) override {
    stdfs::path f = stdfs::path(dir_) / std::string(p);
    stdfs::create_directories(f.parent_path());
    return f.string();
  }

 private:
  std::string dir_;
};

// 1000 folders of 100 files each, in the sorted walk's order; changed
// makes every 100th file newer and larger.
std::string Listing(bool changed) {
  std::string out;
  for (int d = 0; d < kFiles / 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      msg::MirrorTransferFile r;
      char path[64];
      std::snprintf(path, sizeof path, "d%04d/IMG_%06d.jpg", d, d * 100 + f);
      r.Path = path;
      r.Mode = 0644;
      r.FileSize = 1000000 + static_cast<uint64_t>(d * 100 + f) * 37;
      r.ModTime = 1700000000000 + static_cast<uint64_t>(d * 100 + f) * 61000;
      if (changed && f == 42) {
        r.FileSize += 4096;
        r.ModTime += 86400000;
      }
      out += r.Marshal();
      out += msg::kObjectDelimiter;
    }
  }
  return out;
}

struct Peer {
  base::ListenerPtr l;
  std::string listing;
  std::thread t;
  explicit Peer(std::string data) : listing(std::move(data)) {
    auto ln = base::Listen("tcp", "127.0.0.1:0");
    if (!ln) std::abort();
    l = *ln;
    t = std::thread([this] {
      auto c = l->Accept();
      if (!c) return;
      base::StringReader rd(listing);
      (void)easyrsync::CdcSyncPathResponse(base::Background(), rd, *c);
      (void)(*c)->Close();
    });
  }
  ~Peer() {
    (void)l->Close();
    t.join();
  }
};

// One sync of mp against a peer serving listing; the bytes on the wire.
int64_t SyncOnce(MirrorPathProcess& mp, const std::string& listing) {
  Peer p(listing);
  auto c = base::Dial("tcp", p.l->ListenAddr().address);
  if (!c) std::abort();
  auto counted = std::make_shared<Counting>(*c);
  auto r = mp.doSync(base::Background(), counted, 1700000000000, nullptr);
  if (!r) std::abort();
  (void)counted->Close();
  return counted->bytes.load();
}

struct Scratch {
  std::string dir;
  DbPtr db;
  Scratch() {
    char t[] = "/tmp/filesyncbenchXXXXXX";
    if (!::mkdtemp(t)) std::abort();
    dir = t;
    auto d = auto_close_db::OpenDb(dir + "/db");
    if (!d) std::abort();
    db = std::move(*d);
  }
  ~Scratch() {
    (void)db->Close();
    stdfs::remove_all(dir);
  }
};

MirrorPath Target() {
  MirrorPath m;
  m.DeviceId = "B";
  m.Root = "main";
  m.TargetPath = "pics";
  m.IconVal = 2;
  return m;
}

void BM_FirstSync(benchmark::State& state) {
  const std::string l0 = Listing(false);
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scratch>();
    auto mp = std::make_unique<MirrorPathProcess>(s->db, "tok", Target(), std::make_shared<Cacher>(s->dir + "/cache"));
    state.ResumeTiming();
    bytes = SyncOnce(*mp, l0);
    state.PauseTiming();
    mp.reset();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["listing_bytes"] = static_cast<double>(l0.size());
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->Iterations(2);

// The rsync anchor: updates the previous listing file from the daemon; its
// wire bytes ("Total bytes sent" and "received"), -1 when it failed.
double RsyncOnce(const tests::syncnode::RsyncDaemon& d, const std::string& dir, const std::string& l0) {
  const std::string local = dir + "/listing";
  const std::string stats = dir + "/stats";
  std::ofstream(local, std::ios::binary | std::ios::trunc) << l0;
  // An older time, so that rsync looks at the contents.
  stdfs::last_write_time(local, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string cmd = "rsync --stats --no-whole-file " + d.URL() + "listing " + local + " >" + stats + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::ifstream in(stats);
  double wire = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char* k : {"Total bytes sent: ", "Total bytes received: "}) {
      if (line.starts_with(k)) {
        std::string n;
        for (char ch : line.substr(std::string_view(k).size())) {
          if (ch >= '0' && ch <= '9') n += ch;
        }
        if (!n.empty()) wire += std::stod(n);
      }
    }
  }
  return wire;
}

double Ms(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// Our re-sync and rsync's update of the same listing, taken in turn for
// FILESYNC_BENCH_ROUNDS (5) rounds, so that both see the same load; the
// row's time is our median, rsync_ms rsync's, time_ratio and bytes_ratio
// ours over rsync's.
void BM_Resync1Percent(benchmark::State& state) {
  const std::string l0 = Listing(false), l1 = Listing(true);
  Scratch anchor;
  stdfs::create_directories(anchor.dir + "/served");
  std::ofstream(anchor.dir + "/served/listing", std::ios::binary) << l1;
  tests::syncnode::RsyncDaemon d(anchor.dir, anchor.dir + "/served");
  if (d.port < 0) {
    state.SkipWithError("the rsync daemon did not start");
    return;
  }
  const int rounds = bench::common::RoundsFromEnv("FILESYNC_BENCH_ROUNDS");
  std::vector<double> ours, theirs;
  int64_t bytes = 0;
  double rsync_bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto s = std::make_unique<Scratch>();
      auto mp =
          std::make_unique<MirrorPathProcess>(s->db, "tok", Target(), std::make_shared<Cacher>(s->dir + "/cache"));
      (void)SyncOnce(*mp, l0);
      auto t0 = std::chrono::steady_clock::now();
      bytes = SyncOnce(*mp, l1);
      ours.push_back(Ms(t0));
      mp.reset();
      s.reset();
      t0 = std::chrono::steady_clock::now();
      rsync_bytes = RsyncOnce(d, anchor.dir, l0);
      theirs.push_back(Ms(t0));
      if (rsync_bytes < 0) {
        state.SkipWithError("rsync failed");
        return;
      }
    }
    state.SetIterationTime(bench::common::Median(ours) / 1e3);
  }
  const double us = bench::common::Median(ours), them = bench::common::Median(theirs);
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["rsync_wire_bytes"] = rsync_bytes;
  state.counters["rsync_ms"] = them;
  state.counters["time_ratio"] = them > 0 ? us / them : 0;
  state.counters["bytes_ratio"] = rsync_bytes > 0 ? static_cast<double>(bytes) / rsync_bytes : 0;
}
BENCHMARK(BM_Resync1Percent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
