// The engine's TCP dialer against its anchors, in one run:
// - TCP dial and TLS 1.3 handshake with client certificates per second
//   into `openssl s_server`, against `openssl s_time -new` with the same
//   certificates (target >= 0.9x);
// - 1 GiB written over a TCP-dialer connection into `openssl s_server`,
//   against `openssl s_client` piping the same bytes (target >= 1.0x), raw
//   TCP through socat beside;
// - block requests between two engine instances' connections (128 KiB
//   blocks, 16 in flight): over TCP and TLS (the TCP dialer into a TLS
//   server of the engine's settings) against loopback quil2 (the test
//   host's links; target >= 0.8x), and through the relay stand-in against
//   TCP and TLS (target >= 0.7x).
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/reporter.h"
#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/connections/relay.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/relay/client/client.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/enginenode/tcpmanager.h"
#include "tests/fakecloud/enginerelay.h"
#include "tests/fakemodel/fakemodel.h"

namespace {

namespace base = quillora::base;
namespace tc = talvorine::connections;
namespace tt = quillora::tlsconn::testing;
using namespace std::chrono_literals;

// Exactly 16384 chunks of 64 KiB, so the write loop in BM_GiBOurs sends the same number of bytes
// that `head -c` feeds the other two transfers.
constexpr int64_t kGiB = int64_t{1} << 30;

// One folder holds every key pair of the run. The openssl commands read the pairs as files, while
// the engine's dialer uses the device pair from memory, so both clients present the same
// certificate. Device adds its own pairs to this folder later.
struct Certs {
  std::string dir;
  quillora::tlsconn::CertificatePtr device;
  Certs() {
    char tmpl[] = "/tmp/tvdial-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    dir = mkdtemp(tmpl);
    (void)talvorine::tlsutil::NewCertificate(dir + "/server.pem", dir + "/server.key", "server", 1);
    auto c = talvorine::tlsutil::NewCertificate(dir + "/device.pem", dir + "/device.key", "device", 1);
    if (c) device = *c;
  }
  ~Certs() { std::filesystem::remove_all(dir); }
};

// Destroyed at exit, which removes its folder.
Certs& TheCerts() {
  static Certs c;
  return c;
}

// Tries up to 200 times with 50 ms between tries, so about 10 s when connections are refused at
// once. A successful probe is a real connection that is closed straight away, so the server must
// survive one client that sends nothing.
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
  // With exec, openssl replaces the shell, so the Process object holds the server itself. The
  // single cipher suite makes both clients negotiate the same one. The lower-case -verify asks for
  // a client certificate without insisting on one.
  auto p = std::make_unique<tt::Process>(std::vector<std::string>{
      "sh", "-c",
      "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + c.dir + "/server.pem -key " +
          c.dir + "/server.key -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -verify 1 -quiet >/dev/null 2>&1"});
  // Returning null also destroys the Process, so callers have only the null case to handle.
  if (!WaitListening(port)) return nullptr;
  return p;
}

// No minimum version is set here; it is the server's -tls1_3 that makes these connections TLS 1.3.
// The certificate is the one that s_time and s_client read from device.pem.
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
    // The clock is checked before each dial, so the last one may end after the 4 s that s_time is
    // also given. The rate therefore divides by the time really elapsed: 2000 dials ending at 4.1
    // s count as about 488 per second, not 500.
    while (std::chrono::steady_clock::now() - start < 4s) {
      auto c = d->Dial(base::Background(), {}, *uri);
      // SkipWithError does not leave a range-based benchmark loop by itself, so the return is
      // needed.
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
    // s_time prints one count against CPU time and one against wall time; "real seconds" picks the
    // second. For example, 2000 connections in 5 real seconds give 400. Without a match the rate
    // stays 0, and main then prints no ratio.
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
  // The dial, the handshake and the close are inside the timed part, as they are for s_client,
  // whose whole run is timed.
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
  // The time covers starting the shell and the programs in the pipeline as well as the transfer, a
  // cost that a 1 GiB transfer spreads thin.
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
    // -quiet also turns on -ign_eof, which would keep s_client running after its input ends.
    // -no_ign_eof has to follow it, so that the client closes once head has delivered everything
    // and the measured time ends there.
    double s = Seconds("head -c " + std::to_string(kGiB) + " /dev/zero | openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                       std::to_string(port) + " -cert " + c.dir + "/device.pem -key " + c.dir +
                       "/device.key >/dev/null 2>&1");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_GiBRawSocat(benchmark::State& state) {
  int port = tt::FreePort();
  // fork is needed because WaitListening's probe is the first connection: without it socat would
  // serve that one and exit before the measured transfer connects.
  tt::Process sink({"sh", "-c", "exec socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork OPEN:/dev/null"});
  if (!WaitListening(port)) return state.SkipWithError("socat did not start");
  for (auto _ : state) {
    double s = Seconds("head -c " + std::to_string(kGiB) + " /dev/zero | socat -u - TCP:127.0.0.1:" + std::to_string(port));
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// Block requests between two engine instances.
namespace p = talvorine::protocol;
namespace rc = talvorine::relay::client;
using quillora::tests::fakemodel::FakeModel;

constexpr int64_t kBlock = 128 << 10;
constexpr int kBlocks = 64;  // the served file: 8 MiB
constexpr int kInFlight = 16;
// With 64 blocks in the file, each block is requested eight times a round.
constexpr int kPerRound = 512;  // requests per measured round: 64 MiB

// An engine instance's identity: its certificate and TLS settings.
struct Device {
  explicit Device(const std::string& name) {
    auto c = talvorine::tlsutil::NewCertificate(TheCerts().dir + "/" + name + ".pem",
                                                TheCerts().dir + "/" + name + ".key", name, 1);
    if (!c) std::abort();
    // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
    // with OPENSSL_free. The ID is computed from the leaf certificate's DER bytes, which ties it
    // to the certificate that this device presents.
    unsigned char* der = nullptr;
    int n = i2d_X509((*c)->leaf(), &der);
    id = p::NewDeviceID(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    auto t = std::make_shared<quillora::tlsconn::Config>(talvorine::tlsutil::SecureDefaultWithTLS12());
    // One configuration serves both roles: TCPLink gives a.tls to the dialer and b.tls to the TLS
    // server. client_auth matters only in the server role, where the dialling side has to present
    // a certificate.
    t->min_version = quillora::tlsconn::kVersionTLS13;
    t->certificate = *c;
    t->insecure_skip_verify = true;
    t->client_auth = quillora::tlsconn::ClientAuth::kRequireAnyClientCert;
    tls = t;
  }
  p::DeviceID id;
  tc::TLSConfig tls;
};

// The dialling side's connection and the accepting side's.
struct Link {
  // The links are built with positional braces, so the order counts: the dialling side comes first
  // and becomes A's connection in Bep.
  tc::internalConn dialled, accepted;
};

// quil2 over the test host's links: A's host stand-in (installed for the
// process) dials B's, whose queue delivers the stream.
Link Quil2Link(const Device& a, const Device& b) {
  // These statics are set up by the first call and reused by later repetitions, so each call must
  // pass the same two devices. DevA and DevB provide that.
  static auto ma = quillora::tests::enginenode::TcpManager::Start("quil2://share.A.0", a.id, "127.0.0.1:0");
  static auto mb = quillora::tests::enginenode::TcpManager::Start("quil2://endpoint.B.0", b.id, "127.0.0.1:0");
  if (!ma || !mb) std::abort();
  static bool installed = [&] {
    talvorine::appext::SetMgr(*ma);
    (*ma)->SetPeer("quil2://endpoint.B.0", (*mb)->Addr());
    return true;
  }();
  (void)installed;
  talvorine::config::OptionsConfiguration opts;
  opts.RawListenAddresses = {"quil2://share.A.0"};
  auto uri = talvorine::util::ParseURL("quil2://endpoint.B.0");
  auto d = tc::quilloraDialerFactory().New(opts, a.tls)->Dial(base::Background(), b.id, *uri);
  if (!d) std::abort();
  // Each call dials once and takes one stream, so the queue stays in step and this stream is the
  // far end of the dial just made. Links must therefore be made one at a time.
  auto in = (*mb)->ServerConns("quil2://endpoint.B.0")->Receive(*base::Background());
  if (!in) std::abort();
  return {*d, tc::newInternalConn(*in, tc::connTypeQuilloraServer, 10)};
}

// TCP and TLS: the TCP dialer into a TLS server of the same settings.
Link TCPLink(const Device& a, const Device& b) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  // The TLS handshake needs both ends at work, and Dial below does not return until its own end is
  // through. Accepting on the same thread would leave the two waiting for each other.
  auto acc = std::async(std::launch::async, [&]() -> std::optional<tc::internalConn> {
    auto c = (*l)->Accept();
    if (!c) return std::nullopt;
    auto t = quillora::tlsconn::Server(*c, *b.tls);
    if (!t || !tc::tlsTimedHandshake(**t)) return std::nullopt;
    return tc::newInternalConn(tc::NewTLSConn(*t), tc::connTypeTCPServer, 10);
  });
  talvorine::config::OptionsConfiguration opts;
  auto uri = talvorine::util::ParseURL("tcp://" + (*l)->ListenAddr().address);
  auto d = tc::tcpDialerFactory().New(opts, a.tls)->Dial(base::Background(), b.id, *uri);
  // The task uses l and b by reference, so its result is collected before the listener is closed
  // and before the function returns.
  auto in = acc.get();
  (void)(*l)->Close();
  if (!d || !in) std::abort();
  return {*d, *in};
}

// Through the relay stand-in: B joined to it, A's relay dialer asks for a
// session, both run TLS over the spliced streams.
struct RelayLink {
  RelayLink(const Device& a, const Device& b) {
    relay = std::move(*quillora::tests::fakecloud::enginerelay::Relay::Start(TheCerts().dir));
    auto uri = talvorine::util::ParseURL(relay->URL());
    auto client = rc::NewClient(*uri, b.tls->certificate, 10s);
    if (!client) std::abort();
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    stop = cancel;
    // Serve runs in the background until stop is called. The lambda copies the client pointer,
    // which keeps the client alive beyond this constructor.
    tasks.Go([cl = *client, c] { (void)cl->Serve(c); });
    // The relay can only pass A's request on to a client that has joined, so the dial must not
    // start earlier.
    if (!relay->WaitJoined(1)) std::abort();
    // B's half runs beside A's dial: the dial brings about the invitation, B joins the session it
    // names, and both ends then shake hands over it.
    auto acc = std::async(std::launch::async, [&, cl = *client]() -> std::optional<tc::internalConn> {
      auto inv = cl->Invitations().Receive(*ctx);
      if (!inv) return std::nullopt;
      auto s = rc::JoinSession(ctx, *inv);
      if (!s) return std::nullopt;
      tc::clientTLSContext ct;
      tc::serverTLSContext st;
      auto t = tc::relaySessionTLS(*s, inv->ServerSocket, ct, st, b.tls);
      if (!t) return std::nullopt;
      return tc::newInternalConn(tc::NewTLSConn(*t), tc::connTypeRelayServer, 200);
    });
    talvorine::config::OptionsConfiguration opts;
    auto d = tc::relayDialerFactory().New(opts, a.tls)->Dial(base::Background(), b.id, *uri);
    auto in = acc.get();
    if (!d || !in) std::abort();
    link = {*d, *in};
  }
  // Serve ends only on cancellation, so stop has to come before Wait. Both run before any member
  // is destroyed, so the relay still exists while the client winds down.
  ~RelayLink() {
    stop();
    tasks.Wait();
  }
  std::unique_ptr<quillora::tests::fakecloud::enginerelay::Relay> relay;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  base::TaskGroup tasks;
  Link link;
};

// Block exchange connections over a link: A asks, B serves a file of
// kBlocks blocks in folder f.
struct Bep {
  Bep(const Device& da, const Device& db, const Link& l) {
    std::string data(static_cast<size_t>(kBlock * kBlocks), '\0');
    // The bytes repeat every 256 positions and wrap, so i = 20 gives 260, stored as 4. Blocks are
    // a multiple of 256 long and thus all alike, which is why Round checks sizes and not contents.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13);
    if (!mb.Store("f", "file", 0, data)) std::abort();
    auto ca = std::make_shared<tc::internalConn>(l.dialled), cb = std::make_shared<tc::internalConn>(l.accepted);
    // Each connection is given the ID of the other device, not its own, together with the model of
    // its own side.
    a = p::NewConnection(db.id, ca, ma, ca, p::CompressionNever, {});
    b = p::NewConnection(da.id, cb, mb, cb, p::CompressionNever, {});
    a->Start();
    b->Start();
    // The block exchange protocol expects a cluster config as each side's first message, so both
    // are sent before Round makes any request.
    a->ClusterConfig(p::ClusterConfig());
    b->ClusterConfig(p::ClusterConfig());
  }
  // The connections were handed the models, so they are let go first. The explicit resets release
  // a before b; plain member destruction would take b first.
  ~Bep() {
    a.reset();
    b.reset();
  }
  // Each thread waits for its answer before it takes another number, so at most kInFlight requests
  // are open at a time.
  double Round() {
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kInFlight; t++) {
      ts.emplace_back([&] {
        // fetch_add returns the old value, so 0 to 511 are each handed out once. Every thread then
        // draws one number past the end and stops, leaving the counter at 528.
        for (int i; (i = next.fetch_add(1)) < kPerRound;) {
          // Request 70 wraps to block 6, at offset 6 * 131072 = 786432.
          int64_t off = (i % kBlocks) * kBlock;
          auto r = a->Request(base::Background(), "f", "file", i % kBlocks, off, kBlock, "", 0, false);
          // A failed or short answer ends the program, since skipping it would make the round look
          // faster than it was.
          if (!r || static_cast<int64_t>(r->size()) != kBlock) std::abort();
        }
      });
    }
    for (auto& t : ts) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  FakeModel ma, mb;
  p::ConnectionPtr a, b;
};

// Connection set-up happens in Bep's constructor, outside the loop, so only the rounds are timed.
// The times are set by hand, so benchmarks using this must be registered with UseManualTime.
void Requests(benchmark::State& state, const Link& l, const Device& a, const Device& b) {
  Bep bep(a, b, l);
  for (auto _ : state) state.SetIterationTime(bep.Round());
  // One round moves 512 * 131072 = 67108864 bytes.
  state.SetBytesProcessed(state.iterations() * kPerRound * kBlock);
}

// Made on first use and never destroyed, so the reference holds for the whole run and each
// repetition sees the same identity.
const Device& DevA() {
  static Device* d = new Device("node-a");
  return *d;
}
const Device& DevB() {
  static Device* d = new Device("node-b");
  return *d;
}

void BM_RequestsQuil2(benchmark::State& state) { Requests(state, Quil2Link(DevA(), DevB()), DevA(), DevB()); }
void BM_RequestsTCPTLS(benchmark::State& state) { Requests(state, TCPLink(DevA(), DevB()), DevA(), DevB()); }
void BM_RequestsRelay(benchmark::State& state) {
  // Declared here so that the relay and its client outlive the requests: Bep is gone when Requests
  // returns, and only then does r shut the relay client down.
  RelayLink r(DevA(), DevB());
  Requests(state, r.link, DevA(), DevB());
}

// One iteration is enough, as its loop already fills a 4 s window.
BENCHMARK(BM_DialTLSOurs)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DialTLSOpensslSTime)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GiBOurs)->Iterations(1)->UseRealTime();
// Manual time makes the figure rest on what Seconds returned, not on the benchmark's own clock.
BENCHMARK(BM_GiBOpensslSClient)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GiBRawSocat)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RequestsQuil2)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsTCPTLS)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsRelay)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  (void)quillora::bench::common::InitializeInterleaved(argc, argv);
  // bytes_per_second is the counter that the library derives from SetBytesProcessed; "rate" is set
  // by the dial benchmarks themselves.
  quillora::bench::common::CounterReporter rep({"rate", "bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& name) { return rep.Rate(name); };
  double ours = get("BM_DialTLSOurs"), anchor = get("BM_DialTLSOpensslSTime");
  // An anchor without a rate, for instance after a skipped benchmark, gets no ratio line instead
  // of a division by zero.
  if (anchor > 0) {
    std::printf("ratio %-44s %.2fx of openssl s_time -new (target >= 0.90x)\n",
                "TCP dial + TLS 1.3 with client certificates", ours / anchor);
  }
  // All three are bytes per second. The raw figure is printed in decimal megabytes, so 2.5e9 shows
  // as 2500 MB/s.
  double gib = get("BM_GiBOurs"), sclient = get("BM_GiBOpensslSClient"), raw = get("BM_GiBRawSocat");
  if (sclient > 0) {
    std::printf("ratio %-44s %.2fx of openssl s_client (target >= 1.00x); raw TCP (socat) %.0f MB/s\n",
                "1 GiB over a TCP-dialer connection", gib / sclient, raw / 1e6);
  }
  // The TCP figure is measured against quil2 and is then the base for the relay. With 1000, 900
  // and 720 MB/s for quil2, TCP and relay, the lines show 0.90x and 0.80x.
  double quil2 = get("BM_RequestsQuil2"), tcp = get("BM_RequestsTCPTLS"), relay = get("BM_RequestsRelay");
  if (quil2 > 0) {
    std::printf("ratio %-44s %.2fx of loopback quil2 (target >= 0.80x)\n", "128 KiB requests over TCP and TLS",
                tcp / quil2);
  }
  if (tcp > 0) {
    std::printf("ratio %-44s %.2fx of TCP and TLS (target >= 0.70x)\n", "128 KiB requests through the relay",
                relay / tcp);
  }
  benchmark::Shutdown();
  return 0;
}
