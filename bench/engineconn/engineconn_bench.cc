// The engine's connection pieces against their anchors, in one run:
// - TLS 1.3 full handshakes per second through DowngradingListener with a
//   NewCertificate certificate, driven by `openssl s_time -new`, against
//   `openssl s_server` with the same certificate (target >= 0.9x);
// - bytes through an unlimited limiter over loopback TCP against the same
//   bytes over raw TCP (target >= 0.97x);
// - a 50 MiB/s send limit (target within 3%), and 8 connections sharing a
//   10 MiB/s limit together (target within 3%).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <vector>
#include <thread>

#include "bench/common/reporter.h"
#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/connections/limiter.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/tlsutil/downgrading.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace {

namespace base = quillora::base;
namespace tc = talvorine::connections;
namespace tt = quillora::tlsconn::testing;
using namespace std::chrono_literals;

// Connections per second that `openssl s_time -new` reports for addr.
double STime(const std::string& addr) {
  std::string out;
  tt::Run({"openssl", "s_time", "-connect", addr, "-new", "-time", "4"}, &out);
  std::smatch m;
  static const std::regex re(R"((\d+) connections in ([0-9.]+) real seconds)");
  if (!std::regex_search(out, m, re)) return 0;
  double secs = std::stod(m[2]);
  return secs > 0 ? std::stod(m[1]) / secs : 0;
}

struct Cert {
  std::string dir;
  quillora::tlsconn::CertificatePtr cert;
  Cert() {
    char tmpl[] = "/tmp/tvbench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto c = talvorine::tlsutil::NewCertificate(dir + "/cert.pem", dir + "/key.pem", "talvorine", 1);
    if (c) cert = *c;
  }
  ~Cert() { std::filesystem::remove_all(dir); }
};

Cert& TheCert() {
  static Cert* c = new Cert();
  return *c;
}

// Serves TLS handshakes on l until it closes; the rate s_time reaches.
double ServeHandshakes(const base::ListenerPtr& l) {
  std::thread server([&] {
    while (true) {
      auto c = l->Accept();
      if (!c) return;
      auto* t = dynamic_cast<quillora::tlsconn::Conn*>(c->get());
      if (t) (void)t->Handshake();
      (void)(*c)->Close();
    }
  });
  double rate = STime(l->ListenAddr().address);
  (void)l->Close();
  server.join();
  return rate;
}

// The same without the first-byte look: our TLS listener alone.
void BM_HandshakesTLSListener(benchmark::State& state) {
  quillora::tlsconn::Config cfg;
  cfg.certificate = TheCert().cert;
  cfg.min_version = quillora::tlsconn::kVersionTLS13;
  auto ctx = quillora::tlsconn::NewServerContext(cfg);
  auto inner = base::Listen("tcp", "127.0.0.1:0");
  if (!ctx || !inner) return state.SkipWithError("setup failed");
  double rate = 0;
  for (auto _ : state) rate = ServeHandshakes(quillora::tlsconn::NewListener(*inner, *ctx));
  state.counters["rate"] = rate;
}

void BM_HandshakesDowngradingListener(benchmark::State& state) {
  quillora::tlsconn::Config cfg;
  cfg.certificate = TheCert().cert;
  cfg.min_version = quillora::tlsconn::kVersionTLS13;
  auto ctx = quillora::tlsconn::NewServerContext(cfg);
  auto inner = base::Listen("tcp", "127.0.0.1:0");
  if (!ctx || !inner) return state.SkipWithError("setup failed");
  auto l = std::make_shared<talvorine::tlsutil::DowngradingListener>(*inner, *ctx);
  std::thread server([&] {
    while (true) {
      auto c = l->Accept();
      if (!c) return;
      auto* t = dynamic_cast<quillora::tlsconn::Conn*>(c->get());
      if (t) (void)t->Handshake();
      (void)(*c)->Close();
    }
  });
  double rate = 0;
  for (auto _ : state) rate = STime(l->ListenAddr().address);
  (void)l->Close();
  server.join();
  state.counters["rate"] = rate;
}

void BM_HandshakesOpensslServer(benchmark::State& state) {
  int port = tt::FreePort();
  // Its output goes nowhere: a full pipe would stop it mid-run. Its input
  // stays open, or it would end.
  tt::Process server({"sh", "-c",
                      "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + TheCert().dir +
                          "/cert.pem -key " + TheCert().dir + "/key.pem -tls1_3 -quiet >/dev/null 2>&1"});
  for (int i = 0; i < 100; i++) {  // until it listens
    auto c = base::Dial("tcp", "127.0.0.1:" + std::to_string(port), 1s);
    if (c) {
      (void)(*c)->Close();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  double rate = 0;
  for (auto _ : state) rate = STime("127.0.0.1:" + std::to_string(port));
  state.counters["rate"] = rate;
}

struct TcpPair {
  base::ConnPtr a, b;
};

TcpPair Pair() {
  TcpPair p;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return p;
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (c) p.b = *c;
  });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address, 10s);
  t.join();
  (void)(*l)->Close();
  if (c) p.a = *c;
  return p;
}

// Reads until end of stream; the byte count.
size_t Drain(base::Conn& c) {
  std::string buf(256 * 1024, '\0');
  size_t n = 0;
  while (true) {
    auto r = c.Read(buf);
    if (!r || *r == 0) return n;
    n += *r;
  }
}

const talvorine::protocol::DeviceID kMe = talvorine::protocol::NewDeviceID("me");
const talvorine::protocol::DeviceID kPeer = talvorine::protocol::NewDeviceID("peer");

talvorine::config::WrapperPtr Wrapper(int64_t sendKbps) {
  talvorine::config::Configuration c;
  c.Options.MaxSendKbps = sendKbps;
  return talvorine::config::Wrap("/nonexistent/config.xml", c, kMe, talvorine::events::NewLogger());
}

// Writes total bytes through w in 128 KiB writes, then half-closes pair.a.
void Send(base::Writer& w, base::Conn& raw, size_t total) {
  std::string chunk(128 * 1024, 'x');
  for (size_t done = 0; done < total; done += chunk.size()) {
    if (!w.Write(chunk)) return;
  }
  (void)raw.CloseWrite();
}

constexpr size_t kMiB = 1 << 20;

void Through(benchmark::State& state, bool limited) {
  tc::limiter lim(kMe, Wrapper(0));
  const size_t total = 256 * kMiB;
  for (auto _ : state) {
    TcpPair p = Pair();
    base::ConnPtr w = limited ? lim.newLimitedConn(kPeer, p.a, false) : p.a;
    std::thread rd([&] { Drain(*p.b); });
    Send(*w, *p.a, total);
    rd.join();
    (void)p.a->Close();
    (void)p.b->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
void BM_TCPUnlimitedLimiter(benchmark::State& state) { Through(state, true); }
void BM_TCPRaw(benchmark::State& state) { Through(state, false); }

// Sends through conns connections sharing a limit of limitMiB MiB/s; the
// rate reached as a share of the limit.
double Shared(int conns, int64_t limitMiB, size_t perConn) {
  tc::limiter lim(kMe, Wrapper(limitMiB * 1024));
  std::vector<TcpPair> pairs(static_cast<size_t>(conns));
  for (auto& p : pairs) p = Pair();
  // Empty the bucket's burst first, so the figure is the rate alone.
  {
    TcpPair p = Pair();
    auto w = lim.newLimitedConn(kPeer, p.a, false);
    std::thread rd([&] { Drain(*p.b); });
    Send(*w, *p.a, static_cast<size_t>(tc::kLimiterBurstSize));
    rd.join();
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (auto& p : pairs) {
    ts.emplace_back([&lim, &p, perConn] {
      auto w = lim.newLimitedConn(kPeer, p.a, false);
      std::thread rd([&] { Drain(*p.b); });
      Send(*w, *p.a, perConn);
      rd.join();
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(perConn) * conns / secs;
  return rate / (static_cast<double>(limitMiB) * kMiB);
}

void BM_Limit50MiBps(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) share = Shared(1, 50, 150 * kMiB);
  state.counters["share"] = share;
}

void BM_Eight10MiBps(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) share = Shared(8, 10, 5 * kMiB);
  state.counters["share"] = share;
}

BENCHMARK(BM_HandshakesDowngradingListener)->Iterations(1)->UseRealTime();
BENCHMARK(BM_HandshakesTLSListener)->Iterations(1)->UseRealTime();
BENCHMARK(BM_HandshakesOpensslServer)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TCPUnlimitedLimiter)->UseRealTime();
BENCHMARK(BM_TCPRaw)->UseRealTime();
BENCHMARK(BM_Limit50MiBps)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Eight10MiBps)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  (void)quillora::bench::common::InitializeWithRepetitions(argc, argv);
  quillora::bench::common::CounterReporter rep({"rate", "bytes_per_second", "share"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& name) { return rep.Rate(name); };
  double ours = get("BM_HandshakesDowngradingListener"), anchor = get("BM_HandshakesOpensslServer");
  if (anchor > 0) {
    std::printf("ratio %-40s %.2fx of openssl s_server (target >= 0.90x)\n", "TLS 1.3 handshakes", ours / anchor);
  }
  double lim = get("BM_TCPUnlimitedLimiter"), raw = get("BM_TCPRaw");
  if (raw > 0) std::printf("ratio %-40s %.2fx of raw TCP (target >= 0.97x)\n", "unlimited limiter", lim / raw);
  std::printf("ratio %-40s %.3fx of the limit (target 0.97x to 1.03x)\n", "one connection at 50 MiB/s",
              get("BM_Limit50MiBps"));
  std::printf("ratio %-40s %.3fx of the limit (target 0.97x to 1.03x)\n", "8 connections sharing 10 MiB/s",
              get("BM_Eight10MiBps"));
  benchmark::Shutdown();
  return 0;
}
