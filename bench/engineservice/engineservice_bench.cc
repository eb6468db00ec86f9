// The engine's connection service against its anchors, in one run:
// - 500 quil2 set-ups between two service instances (the dial to the
//   model's AddConnection on both ends, over the test host's loopback TCP
//   links) against 500 raw loopback TCP connects that exchange the same
//   hello bytes (target: at most 3x the time). Both sides time each set-up
//   alone and tear it down untimed, waiting until the far end is done with
//   it before the next one;
// - 128 KiB block requests, 16 in flight, through the service (the model's
//   connection of two connected instances) against a bare block exchange
//   connection over the same quil2 transport (target >= 0.95x), with raw
//   TCP request/response traffic of the same shape beside;
// - the same requests under a 20 MiB/s device limit for 10 s (target: the
//   rate within 3% of the limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/reporter.h"
#include "lib/base/conn.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/hello.h"
#include "tests/enginenode/tcpmanager.h"
#include "tests/fakemodel/fakemodel.h"

namespace {

namespace base = quillora::base;
namespace tc = talvorine::connections;
namespace p = talvorine::protocol;
namespace appext = talvorine::appext;
using quillora::tests::enginenode::TcpManager;
using quillora::tests::fakemodel::FakeModel;
using namespace std::chrono_literals;

constexpr int kSetups = 500;
constexpr int64_t kBlock = 128 << 10;
constexpr int kBlocks = 64;  // the served file: 8 MiB
constexpr int kInFlight = 16;
constexpr int kPerRound = 512;  // requests per measured round: 64 MiB

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "engineservice_bench: %s\n", what.c_str());
  std::abort();
}

// Several engine instances in one process, each behind a host stand-in of
// its own on loopback: dials and deliveries go to the instance whose URL
// they name.
class Hosts final : public appext::Manager {
 public:
  void Add(const std::string& url, const p::DeviceID& id) {
    auto m = TcpManager::Start(url, id, "127.0.0.1:0");
    if (!m) Die("host stand-in: " + m.error().Text());
    for (auto& [u, other] : hosts_) {
      other->SetPeer(url, (*m)->Addr());
      (*m)->SetPeer(u, other->Addr());
    }
    hosts_[url] = *m;
  }
  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const p::DeviceID& target,
                                   const talvorine::util::URL& uri) override {
    auto it = hosts_.find(from);
    if (it == hosts_.end()) return base::Fail(base::Error("invalid app"));
    return it->second->Dial(ctx, from, target, uri);
  }
  base::Result<p::DeviceID> GetDeviceID(const appext::TLSConnectionState& state) override {
    return p::DeviceIDFromString(state.ServerName);
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(appext::ErrNext());
  }
  void OnLocalFolderMissing(const p::DeviceID&, const p::DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override {
    auto it = hosts_.find(uri);
    if (it == hosts_.end()) Die("no host for " + uri);
    return it->second->ServerConns(uri);
  }
  void SetGuiHandler(const std::string&, std::shared_ptr<appext::GuiHandler>) override {}

 private:
  // Filled before any instance starts; read-only afterwards.
  std::map<std::string, std::shared_ptr<TcpManager>> hosts_;
};

const std::string kURLA = "quil2://share.SVCA.0", kURLB = "quil2://endpoint.SVCB.0";
const std::string kBareA = "quil2://share.BAREA.0", kBareB = "quil2://endpoint.BAREB.0";

const p::DeviceID& IDA() {
  static const p::DeviceID id = p::NewDeviceID("service bench a");
  return id;
}
const p::DeviceID& IDB() {
  static const p::DeviceID id = p::NewDeviceID("service bench b");
  return id;
}

Hosts& TheHosts() {
  static auto* h = [] {
    auto m = std::make_shared<Hosts>();
    m->Add(kURLA, IDA());
    m->Add(kURLB, IDB());
    m->Add(kBareA, IDA());
    m->Add(kBareB, IDB());
    appext::SetMgr(m);
    return new std::shared_ptr<Hosts>(m);
  }();
  return **h;
}

// One engine instance's connection service with the fake model, listening
// on its quil2 URL; the other instance is known and never dialled by the
// connect loop (no addresses).
class Instance {
 public:
  Instance(const p::DeviceID& id, const std::string& url, const p::DeviceID& peer,
           const std::function<void(talvorine::config::Configuration&)>& tweak = {})
      : id(id), ev(talvorine::events::NewLogger()) {
    talvorine::config::Configuration c;
    c.Options.RawListenAddresses.assign({url});
    c.Options.RawListenAddresses.SetPresent();
    for (const auto& d : {id, peer}) {
      talvorine::config::DeviceConfiguration dc;
      dc.DeviceID = d;
      c.Devices.push_back(dc);
    }
    c.Version = talvorine::config::CurrentVersion;
    if (tweak) tweak(c);
    cfg = talvorine::config::Wrap("/nonexistent/config.xml", c, id, ev);
    model.SetConfig(cfg);
    svc = tc::NewService(cfg, id, model, nullptr, nullptr, "bep/1.0", "talvorine", ev, {});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx = ctx] { (void)ev->Serve(ctx); });
    tasks_.Go([this, ctx = ctx] { (void)cfg->Serve(ctx); });
    tasks_.Go([this, ctx = ctx] { (void)svc->Serve(ctx); });
  }
  ~Instance() {
    cancel_();
    tasks_.Wait();
    model.CloseAll();
  }
  tc::service& S() { return dynamic_cast<tc::service&>(*svc); }

  p::DeviceID id;
  talvorine::events::LoggerPtr ev;
  talvorine::config::WrapperPtr cfg;
  FakeModel model;
  std::unique_ptr<tc::Service> svc;

 private:
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

tc::genericDialerPtr Quil2Dialer(const std::string& from) {
  talvorine::config::OptionsConfiguration opts;
  opts.RawListenAddresses = {from};
  return tc::quilloraDialerFactory().New(opts, nullptr);
}

// A dials B and hands the connection to its service, as its connect loop
// does; done when both models have it.
void SetUp(Instance& a, Instance& b, const tc::genericDialerPtr& d, const talvorine::util::URL& uri) {
  auto c = d->Dial(base::Background(), b.id, uri);
  if (!c) Die("quil2 dial: " + c.error().Text());
  if (!a.S().conns().SendFor(*c, 10s)) Die("the accept loop took nothing");
  if (!a.model.WaitConnected(b.id, true) || !b.model.WaitConnected(a.id, true)) Die("no connection on both ends");
}

void TearDown(Instance& a, Instance& b) {
  a.model.CloseAll();
  if (!a.model.WaitConnected(b.id, false) || !b.model.WaitConnected(a.id, false)) Die("a connection stayed");
  // The fake model keeps each closed connection until it is told to let
  // go (CloseAll, which A's side had); a model drops it, so B's goes too
  // instead of 500 of them piling up and growing the heap under the
  // set-ups that follow.
  b.model.CloseAll();
}

void BM_Quil2SetupsService(benchmark::State& state) {
  TheHosts();
  Instance a(IDA(), kURLA, IDB()), b(IDB(), kURLB, IDA());
  auto d = Quil2Dialer(kURLA);
  auto uri = *talvorine::util::ParseURL(kURLB);
  double total = 0;
  for (auto _ : state) {
    double secs = 0;
    for (int i = 0; i < kSetups; i++) {
      auto t0 = std::chrono::steady_clock::now();
      SetUp(a, b, d, uri);
      secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      TearDown(a, b);
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  state.counters["rate"] = double(kSetups) * double(state.iterations()) / total;
}

// Raw loopback TCP: connect, both ends write the same hello and read the
// other's; then the server closes, and the client closes once it sees that.
void BM_RawTCPHelloConnects(benchmark::State& state) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return state.SkipWithError(l.error().Text().c_str());
  const std::string addr = (*l)->ListenAddr().address;
  const p::Hello hello = [] {
    p::Hello h;
    h.DeviceName = "bench";
    h.ClientName = "zidov";
    h.ClientVersion = "bench";
    return h;
  }();
  std::thread server([&] {
    while (true) {
      auto c = (*l)->Accept();
      if (!c) return;
      (void)p::ExchangeHello(**c, p::HelloMessage(hello));
      (void)(*c)->Close();
    }
  });
  double total = 0;
  for (auto _ : state) {
    double secs = 0;
    for (int i = 0; i < kSetups; i++) {
      auto t0 = std::chrono::steady_clock::now();
      auto c = base::Dial("tcp", addr, 10s);
      if (!c) Die("raw dial: " + c.error().Text());
      if (!p::ExchangeHello(**c, p::HelloMessage(hello))) Die("raw hello");
      secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Torn down untimed, as the set-ups are: the server's close is the
      // end of what it does with this connection.
      char b;
      if (auto n = (*c)->Read(std::span<char>(&b, 1)); n && *n > 0) Die("raw: bytes after the hello");
      (void)(*c)->Close();
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  (void)(*l)->Close();
  server.join();
  state.counters["rate"] = double(kSetups) * double(state.iterations()) / total;
}

std::string BlockFile() {
  std::string data(static_cast<size_t>(kBlock * kBlocks), '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13);
  return data;
}

// kPerRound block requests, kInFlight at a time, on `c`.
double Round(const p::ConnectionPtr& c) {
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kInFlight; t++) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kPerRound;) {
        int64_t off = (i % kBlocks) * kBlock;
        auto r = c->Request(base::Background(), "f", "file", i % kBlocks, off, kBlock, "", 0, false);
        if (!r || static_cast<int64_t>(r->size()) != kBlock) Die("request failed");
      }
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RequestsService(benchmark::State& state) {
  TheHosts();
  Instance a(IDA(), kURLA, IDB()), b(IDB(), kURLB, IDA());
  if (!b.model.Store("f", "file", 0, BlockFile())) Die("store");
  SetUp(a, b, Quil2Dialer(kURLA), *talvorine::util::ParseURL(kURLB));
  auto [conn, ok] = a.model.Connection(b.id);
  if (!ok) Die("no connection");
  for (auto _ : state) state.SetIterationTime(Round(conn));
  state.SetBytesProcessed(state.iterations() * kPerRound * kBlock);
  conn.reset();
}

// The same requests on bare block exchange connections over a quil2 link
// made by the same dialer and host stand-ins, no service on either end.
void BM_RequestsBare(benchmark::State& state) {
  TheHosts();
  auto d = Quil2Dialer(kBareA)->Dial(base::Background(), IDB(), *talvorine::util::ParseURL(kBareB));
  if (!d) Die("quil2 dial: " + d.error().Text());
  auto in = appext::ServerConns(kBareB)->Receive(*base::Background());
  if (!in) Die("no delivery");
  auto ca = std::make_shared<tc::internalConn>(*d);
  auto cb = std::make_shared<tc::internalConn>(tc::newInternalConn(*in, tc::connTypeQuilloraServer, 10));
  FakeModel ma, mb;
  if (!mb.Store("f", "file", 0, BlockFile())) Die("store");
  auto a = p::NewConnection(IDB(), ca, ma, ca, p::CompressionNever, {});
  auto b = p::NewConnection(IDA(), cb, mb, cb, p::CompressionNever, {});
  a->Start();
  b->Start();
  a->ClusterConfig(p::ClusterConfig());
  b->ClusterConfig(p::ClusterConfig());
  for (auto _ : state) state.SetIterationTime(Round(a));
  state.SetBytesProcessed(state.iterations() * kPerRound * kBlock);
  a->Close(base::Error("done"));
  b->Close(base::Error("done"));
}

// Raw TCP of the same shape: 16 requests of a few bytes in flight, each
// answered by 128 KiB.
void BM_RequestsRawTCP(benchmark::State& state) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return state.SkipWithError(l.error().Text().c_str());
  auto client = base::Dial("tcp", (*l)->ListenAddr().address, 10s);
  auto server = (*l)->Accept();
  if (!client || !server) return state.SkipWithError("no raw connection");
  const std::string block = BlockFile().substr(0, kBlock);
  std::thread answer([&] {
    char req[16];
    while (base::ReadFull(**server, req)) {
      if (!base::WriteAll(**server, block)) return;
    }
  });
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::thread ask([&] {
      const char req[16] = {};
      for (int i = 0; i < kPerRound; i++) {
        if (!base::WriteAll(**client, std::string_view(req, sizeof req))) Die("raw write");
      }
    });
    // The answers in order; the asker runs ahead by at most the socket
    // buffers, which hold more than 16 requests.
    std::string buf(static_cast<size_t>(kBlock), '\0');
    for (int i = 0; i < kPerRound; i++) {
      if (!base::ReadFull(**client, buf)) Die("raw read");
    }
    ask.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  (void)(*client)->Close();
  answer.join();
  (void)(*server)->Close();
  state.SetBytesProcessed(state.iterations() * kPerRound * kBlock);
}

// A device limit of 20 MiB/s on what B sends A (applied on loopback too),
// held against 16 requests in flight for 10 s: the rate A receives.
constexpr int64_t kLimitKiBps = 20 * 1024;
constexpr auto kLimitFor = std::chrono::seconds(10);

void BM_DeviceLimit20MiBps(benchmark::State& state) {
  TheHosts();
  Instance a(IDA(), kURLA, IDB());
  Instance b(IDB(), kURLB, IDA(), [](talvorine::config::Configuration& c) {
    c.Options.LimitBandwidthInLan = true;
    for (auto& d : c.Devices) {
      if (d.DeviceID == IDA()) d.MaxSendKbps = kLimitKiBps;
    }
  });
  if (!b.model.Store("f", "file", 0, BlockFile())) Die("store");
  SetUp(a, b, Quil2Dialer(kURLA), *talvorine::util::ParseURL(kURLB));
  auto [conn, ok] = a.model.Connection(b.id);
  if (!ok) Die("no connection");
  double rate = 0;
  for (auto _ : state) {
    std::atomic<int64_t> got{0};
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + kLimitFor;
    std::vector<std::thread> ts;
    for (int t = 0; t < kInFlight; t++) {
      ts.emplace_back([&, t] {
        for (int i = t; std::chrono::steady_clock::now() < end; i += kInFlight) {
          auto r = conn->Request(base::Background(), "f", "file", i % kBlocks, (i % kBlocks) * kBlock, kBlock, "", 0,
                                 false);
          if (!r || static_cast<int64_t>(r->size()) != kBlock) Die("request failed");
          got += kBlock;
        }
      });
    }
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    rate = static_cast<double>(got.load()) / secs;
  }
  state.counters["rate"] = rate;
  conn.reset();
}

BENCHMARK(BM_Quil2SetupsService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTCPHelloConnects)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsService)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsBare)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsRawTCP)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceLimit20MiBps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  (void)quillora::bench::common::InitializeInterleaved(argc, argv);
  quillora::bench::common::CounterReporter rep({"rate", "bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& name) { return rep.Rate(name); };
  double setups = get("BM_Quil2SetupsService"), raw = get("BM_RawTCPHelloConnects");
  if (setups > 0) {
    std::printf("ratio %-44s %.2fx the time of raw TCP connects with hellos (target <= 3.00x); %.0f/s vs %.0f/s\n",
                "500 quil2 set-ups through the service", raw / setups, setups, raw);
  }
  double svc = get("BM_RequestsService"), bare = get("BM_RequestsBare"), tcp = get("BM_RequestsRawTCP");
  if (bare > 0) {
    std::printf("ratio %-44s %.2fx of a bare connection on quil2 (target >= 0.95x); raw TCP %.0f MB/s\n",
                "128 KiB requests through the service", svc / bare, tcp / 1e6);
  }
  if (double limited = get("BM_DeviceLimit20MiBps"); limited > 0) {
    const double want = kLimitKiBps * 1024.0;
    std::printf("ratio %-44s %.3fx of the limit, %+.1f%% (target within +-3%%); %.2f MiB/s\n",
                "a 20 MiB/s device limit over 10 s", limited / want, (limited / want - 1) * 100, limited / (1 << 20));
  }
  benchmark::Shutdown();
  return 0;
}
