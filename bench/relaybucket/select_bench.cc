// The edge-address selection over mostly silent candidates, in a network
// lab (root): a selecting host whose candidate ranges lead to a host that
// drops everything, except five blocks that answer with the bucket
// stand-in (probes and the download test reach it). Every silent
// candidate costs its probes' full timeouts (4 x 1 s), so the selection
// cannot end before candidates x 4 x 1 s / workers; the target is 1.1x of
// that, with never more than workers + 8 sockets open in the process.
//
//   EDGESELECT_CANDIDATES  the candidate count (5,955 by default; fewer
//                          for a shorter run, the formula follows it).
// Counters: candidates, workers, ideal_s (the formula), ratio (time over
// ideal; target <= 1.1), peak_sockets (the most TCP sockets open at once
// in the selecting host's namespace; target <= workers + 8).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "chunkrelay/r2/r2.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/findcfips/findcfips.h"
#include "lib/tlsconn/testing_util.h"
#include "speedtest/task/task.h"
#include "speedtest/utils/utils.h"
#include "tests/netlab/netlab.h"
#include "utils/randstring.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace netlab = tests::netlab;
namespace r2 = chunkrelay::r2;
using Clock = std::chrono::steady_clock;

constexpr char kBucket[] = "relay";
constexpr char kAccount[] = "acct";
constexpr char kDomain[] = "r2.test";
constexpr int kAnswering = 5;

int Candidates() {
  const char* v = std::getenv("EDGESELECT_CANDIDATES");
  int n = v ? std::atoi(v) : 0;
  return n > kAnswering ? n : 5955;
}

// TCP sockets of the calling thread's network namespace that some process
// holds: entries with an inode (closed ones lingering in FIN_WAIT or
// TIME_WAIT have none).
int OpenSockets() {
  int n = 0;
  for (const char* f : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inode.empty() && inode != "0") ++n;
    }
  }
  return n;
}

// The ranges: the answering blocks 198.18.<k>.0/24, then silent
// candidates in 10.0.0.0/8, a /16 for each 256 and single /24s for the
// rest.
std::string Ranges(int silent) {
  std::string out;
  for (int k = 1; k <= kAnswering; ++k) out += "198.18." + std::to_string(k) + ".0/24\r\n";
  int b = 0;
  for (; silent >= 256; silent -= 256, ++b) out += "10." + std::to_string(b) + ".0.0/16\r\n";
  for (int c = 0; c < silent; ++c) out += "10." + std::to_string(b) + "." + std::to_string(c) + ".0/24\r\n";
  out.resize(out.size() - 2);
  return out;
}

void BM_SelectMostlySilent(benchmark::State& st) {
  if (auto why = netlab::SkipReason(); !why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  const int candidates = Candidates();
  netlab::Lab lab("EdgeSelectBench.MostlySilent");
  auto& sel = lab.AddPublicHost("sel");
  auto& sink = lab.AddPublicHost("sink");
  auto& edge = lab.AddPublicHost("edge");
  sink.Sysctl("net.ipv4.ip_forward", "0");
  sel.Exec({"ip", "route", "add", "10.0.0.0/8", "via", sink.Address()});
  for (int k = 1; k <= kAnswering; ++k) {
    std::string block = "198.18." + std::to_string(k) + ".0/24";
    edge.Exec({"ip", "route", "add", "local", block, "dev", "lo"});
    sel.Exec({"ip", "route", "add", block, "via", edge.Address()});
  }
  tlsconn::testing::Pki pki;
  const std::string host = std::string(kBucket) + "." + kAccount + "." + kDomain;
  if (!pki.MakeCa("ca") || !pki.MakeCert("bucket", "ca", host, "DNS:" + host)) {
    st.SkipWithError("openssl could not make the certificates");
    return;
  }
  const r2::Credentials creds{utils::RandStringRunes(32), utils::RandStringRunes(64)};
  auto stand = edge.Thread().Run([&] {
    return std::make_unique<r2::testing::S3Stand>(pki.Pem("bucket"), pki.Key("bucket"), host, creds, "0.0.0.0:443");
  });
  stand->Put("test/1.bin", std::string(2 << 20, 't'));
  r2::Options o;
  o.endpointDomain = kDomain;
  o.port = 443;
  o.roots = tlsconn::CertPool::New();
  (void)o.roots->AppendPEM(pki.Pem("ca"));
  r2::Downloader tester(kBucket, kAccount, creds.accessKeyId, creds.secretAccessKey, o);

  findcfips::SetRangeList(Ranges(candidates - kAnswering));
  findcfips::Init();
  const std::string dir = lab.Folder() + "/cache";
  std::filesystem::create_directories(dir);

  // Only the selection uses the selecting host's namespace.
  const int base = sel.Thread().Run([] { return OpenSockets(); });
  double seconds = 0;
  int peak = 0;
  size_t chosen = 0;
  for (auto _ : st) {
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    // Started from the selecting host's task, so that it sees that
    // namespace's sockets.
    std::thread watch = sel.Thread().Run([&] {
      return std::thread([&] {
        while (!done.load()) {
          int n = OpenSockets();
          if (n > most.load()) most = n;
          std::this_thread::sleep_for(5ms);
        }
      });
    });
    auto t0 = Clock::now();
    auto got = sel.Thread().Run([&] { return findcfips::FindIPs(dir, true, &tester); });
    auto d = Clock::now() - t0;
    done = true;
    watch.join();
    if (!got) {
      st.SkipWithError(got.error().Text().c_str());
      break;
    }
    chosen = got->size();
    seconds = std::chrono::duration<double>(d).count();
    peak = most.load() - base;
    st.SetIterationTime(seconds);
  }
  edge.Thread().Run([&] { stand.reset(); });
  // FindIPs sets the worker count from the machine's memory.
  const int workers = speedtest::task::ProbeWorkers;
  const double ideal = static_cast<double>(candidates) * speedtest::task::ProbesPerAddress * 1.0 / workers;
  st.counters["candidates"] = candidates;
  st.counters["workers"] = workers;
  st.counters["ideal_s"] = ideal;
  st.counters["ratio"] = seconds / ideal;
  st.counters["peak_sockets"] = peak;
  st.counters["chosen"] = static_cast<double>(chosen);
  std::printf(
      "selection over %d candidates (%d answering): %.1f s; candidates x %d x 1 s / %d workers = %.1f s; "
      "ratio %.3fx (target <= 1.1x); peak sockets %d (%d before; target <= workers + 8 = %d); "
      "%zu chosen\n",
      candidates, kAnswering, seconds, speedtest::task::ProbesPerAddress, workers, ideal, seconds / ideal, peak, base,
      workers + 8, chosen);
}

BENCHMARK(BM_SelectMostlySilent)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
