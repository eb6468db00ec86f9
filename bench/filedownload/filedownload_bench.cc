// Big-file downloads from another device: a 256 MiB file of a storage (an
// `appnode` process) fetched with curl on the client's port (the client in
// this process, both with the relay bucket, an S3 stand-in of ours):
// - "/filedownload/" through the relay: ranges over the peer link and
//   chunks through the bucket side by side;
// - "/filedownload/" direct: a second client of the user without relay
//   settings, which redirects to the plain file route (curl follows);
// - the anchor: the plain file route "/fileserve/", over the peer link.
// Two rows: in the network lab, the peer link riding the fake cloud's
// relay shaped to 50 Mbit/s and the bucket not (target: the relay at least
// 1.5x the anchor's throughput); and everything on loopback, nothing
// shaped (target: at least 0.9x). Each figure is the median of
// QUILLORA_FILEDOWNLOAD_ROUNDS rounds (default 1), the three ways taken in
// turn within a round; curl's own time from its connect to the last byte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/reporter.h"
#include "tests/appnode/relaylab.h"
#include "tests/netlab/netlab.h"

namespace {

using namespace quillora;
using namespace quillora::tests;
using appnode::kPairStorage;

constexpr int64_t kSize = int64_t{256} << 20;

void WriteRandom(const std::string& path, int64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 g(42);
  std::string buf(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(buf.size())) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      uint64_t v = g();
      std::memcpy(buf.data() + i, &v, 8);
    }
    out.write(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(buf.size(), size - done)));
  }
}

int BucketGets(chunkrelay::r2::testing::S3Stand& s) {
  std::lock_guard lk(s.mu);
  int n = 0;
  for (const auto& r : s.requests) {
    if (r.starts_with("GET /") && !r.starts_with("GET /?")) n++;
  }
  return n;
}

void BM_FileDownload(benchmark::State& state, bool lab) {
  if (lab) {
    if (auto why = netlab::SkipReason(); !why.empty()) {
      state.SkipWithError(("network lab: " + why).c_str());
      return;
    }
  }
  const int rounds = quillora::bench::common::RoundsFromEnv("QUILLORA_FILEDOWNLOAD_ROUNDS", 1);
  const std::string file = "/" + kPairStorage + "/private/big.bin";
  // The device named in the query: the client forwards the plain route there.
  const std::string to = "deviceId=" + kPairStorage;
  const std::string big = "/filedownload" + file + "?size=" + std::to_string(kSize) + "&" + to;
  std::vector<double> plain, relay, direct;
  int chunks = 0;
  std::string failed, directWhy;
  // One pair per kind of client: with the relay (the plain route and the
  // relay), then without it (the redirect to the plain route).
  for (auto _ : state) {
    for (bool withRelay : {true, false}) {
      appnode::RelayPair p({.lab = lab,
                            .name = withRelay ? "FileDownloadBench.Relay" : "FileDownloadBench.Direct",
                            .peer_mbit = lab ? 50 : 0,
                            .client_relay = withRelay});
      auto st = p.Start();
      if (!st) {
        state.SkipWithError(("pair: " + st.error().Text()).c_str());
        return;
      }
      WriteRandom(p.StorageRoot() + "/big.bin", kSize);
      const std::string want = appnode::Sha256OfFile(p.StorageRoot() + "/big.bin");
      auto take = [&](const appnode::Fetched& f, std::vector<double>& into, const char* what) {
        if (f.status != 200 || f.bytes != kSize || f.sha256 != want) {
          return std::string(what) + ": status " + std::to_string(f.status) + ", " + std::to_string(f.bytes) +
                 " bytes " + f.why;
        }
        into.push_back(static_cast<double>(kSize) / (1 << 20) / f.seconds);
        return std::string();
      };
      for (int r = 0; r < rounds && failed.empty(); ++r) {
        if (withRelay) {
          failed = take(p.Get("/fileserve" + file + "?" + to), plain, "plain route");
          if (!failed.empty()) break;
          const int before = BucketGets(p.Bucket());
          failed = take(p.Get(big), relay, "through the relay");
          chunks += BucketGets(p.Bucket()) - before;
        } else {
          // A target that fails is named without ending the row.
          directWhy = take(p.Get(big, /*follow=*/true), direct, "direct");
        }
      }
      if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
      }
    }
  }
  const double a = quillora::bench::common::Median(plain), rl = quillora::bench::common::Median(relay),
               d = quillora::bench::common::Median(direct);
  state.counters["plain_MiBps"] = a;
  state.counters["relay_MiBps"] = rl;
  state.counters["direct_MiBps"] = d;
  state.counters["relay_ratio"] = rl / a;
  state.counters["direct_ratio"] = d / a;
  state.counters["bucket_chunks"] = static_cast<double>(chunks) / rounds;
  std::cout << (lab ? "shaped peer link 50 Mbit/s" : "loopback, unshaped") << ": plain route " << a
            << " MiB/s (anchor); /filedownload through the relay " << rl << " MiB/s = " << rl / a
            << "x (target >= " << (lab ? "1.5" : "0.9") << "x); /filedownload direct " << d << " MiB/s = " << d / a
            << "x; chunks through the bucket " << chunks / rounds << std::endl;
  if (!directWhy.empty()) std::cout << "/filedownload direct failed: " << directWhy << std::endl;
}

BENCHMARK_CAPTURE(BM_FileDownload, shaped_lab, true)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_FileDownload, loopback, false)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
