// The engine's TCP dialer against its anchors, in one run:
// - TCP dial and TLS 1.3 handshake with client certificates per second
//   into `openssl s_server`, against `openssl s_time -new` with the same
//   certificates (target >= 0.9x);
// - 1 GiB written over a TCP-dialer connection into `openssl s_server`,
//   against `openssl s_client` piping the same bytes (target >= 1.0x), raw
//   TCP through socat beside.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "bench/common/reporter.h"
#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace {

namespace base = quillora::base;
namespace tc = talvorine::connections;
namespace tt = quillora::tlsconn::testing;
using namespace std::chrono_literals;

constexpr int64_t kGiB = int64_t{1} << 30;

struct Certs {
  std::string dir;
  quillora::tlsconn::CertificatePtr device;
  Certs() {
    char tmpl[] = "/tmp/tvdial-XXXXXX";
    dir = mkdtemp(tmpl);
    (void)talvorine::tlsutil::NewCertificate(dir + "/server.pem", dir + "/server.key", "server", 1);
    auto c = talvorine::tlsutil::NewCertificate(dir + "/device.pem", dir + "/device.key", "device", 1);
    if (c) device = *c;
  }
  ~Certs() { std::filesystem::remove_all(dir); }
};

Certs& TheCerts() {
  static Certs* c = new Certs();
  return *c;
}

bool WaitListening(int port) {
  for (int i = 0; i < 200; i++) {
    if (auto c = base::Dial("tcp", "127.0.0.1:" + std::to_string(port), 1s)) {
      (void)(*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// openssl s_server asking for client certificates, output discarded.
std::unique_ptr<tt::Process> SServer(int port) {
  const Certs& c = TheCerts();
  auto p = std::make_unique<tt::Process>(std::vector<std::string>{
      "sh", "-c",
      "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + c.dir + "/server.pem -key " +
          c.dir + "/server.key -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -verify 1 -quiet >/dev/null 2>&1"});
  if (!WaitListening(port)) return nullptr;
  return p;
}

tc::genericDialerPtr Dialer() {
  auto cfg = std::make_shared<quillora::tlsconn::Config>(talvorine::tlsutil::SecureDefaultWithTLS12());
  cfg->certificate = TheCerts().device;
  cfg->insecure_skip_verify = true;
  talvorine::config::OptionsConfiguration opts;
  return tc::tcpDialerFactory().New(opts, cfg);
}

void BM_DialTLSOurs(benchmark::State& state) {
  int port = tt::FreePort();
  auto server = SServer(port);
  if (!server) return state.SkipWithError("openssl s_server did not start");
  auto d = Dialer();
  auto uri = talvorine::util::ParseURL("tcp://127.0.0.1:" + std::to_string(port));
  double rate = 0;
  for (auto _ : state) {
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 4s) {
      auto c = d->Dial(base::Background(), {}, *uri);
      if (!c) return state.SkipWithError(c.error().Text().c_str());
      (void)c->Close();
      ++n;
    }
    rate = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rate"] = rate;
}

void BM_DialTLSOpensslSTime(benchmark::State& state) {
  int port = tt::FreePort();
  auto server = SServer(port);
  if (!server) return state.SkipWithError("openssl s_server did not start");
  const Certs& c = TheCerts();
  double rate = 0;
  for (auto _ : state) {
    std::string out;
    tt::Run({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time", "4", "-cert",
             c.dir + "/device.pem", "-key", c.dir + "/device.key"},
            &out);
    std::smatch m;
    static const std::regex re(R"((\d+) connections in ([0-9.]+) real seconds)");
    if (std::regex_search(out, m, re) && std::stod(m[2]) > 0) rate = std::stod(m[1]) / std::stod(m[2]);
  }
  state.counters["rate"] = rate;
}

void BM_GiBOurs(benchmark::State& state) {
  int port = tt::FreePort();
  auto server = SServer(port);
  if (!server) return state.SkipWithError("openssl s_server did not start");
  auto d = Dialer();
  auto uri = talvorine::util::ParseURL("tcp://127.0.0.1:" + std::to_string(port));
  std::string chunk(64 * 1024, 'z');
  for (auto _ : state) {
    auto c = d->Dial(base::Background(), {}, *uri);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    for (int64_t sent = 0; sent < kGiB; sent += static_cast<int64_t>(chunk.size())) {
      if (!c->Write(chunk)) return state.SkipWithError("write failed");
    }
    (void)c->Close();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// A shell pipeline's wall time.
double Seconds(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  tt::Run({"sh", "-c", cmd});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GiBOpensslSClient(benchmark::State& state) {
  int port = tt::FreePort();
  auto server = SServer(port);
  if (!server) return state.SkipWithError("openssl s_server did not start");
  const Certs& c = TheCerts();
  for (auto _ : state) {
    double s = Seconds("head -c " + std::to_string(kGiB) + " /dev/zero | openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                       std::to_string(port) + " -cert " + c.dir + "/device.pem -key " + c.dir +
                       "/device.key >/dev/null 2>&1");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_GiBRawSocat(benchmark::State& state) {
  int port = tt::FreePort();
  tt::Process sink({"sh", "-c", "exec socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork OPEN:/dev/null"});
  if (!WaitListening(port)) return state.SkipWithError("socat did not start");
  for (auto _ : state) {
    double s = Seconds("head -c " + std::to_string(kGiB) + " /dev/zero | socat -u - TCP:127.0.0.1:" + std::to_string(port));
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

BENCHMARK(BM_DialTLSOurs)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DialTLSOpensslSTime)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GiBOurs)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GiBOpensslSClient)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GiBRawSocat)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  (void)quillora::bench::common::InitializeWithRepetitions(argc, argv);
  quillora::bench::common::CounterReporter rep({"rate", "bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& name) { return rep.Rate(name); };
  double ours = get("BM_DialTLSOurs"), anchor = get("BM_DialTLSOpensslSTime");
  if (anchor > 0) {
    std::printf("ratio %-44s %.2fx of openssl s_time -new (target >= 0.90x)\n",
                "TCP dial + TLS 1.3 with client certificates", ours / anchor);
  }
  double gib = get("BM_GiBOurs"), sclient = get("BM_GiBOpensslSClient"), raw = get("BM_GiBRawSocat");
  if (sclient > 0) {
    std::printf("ratio %-44s %.2fx of openssl s_client (target >= 1.00x); raw TCP (socat) %.0f MB/s\n",
                "1 GiB over a TCP-dialer connection", gib / sclient, raw / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
