// Peer transport over loopback, each measured beside raw loopback TCP in the
// same iterations (so that a machine's changing load falls on both). Two
// test devices with transports; the LAN link is the one this device dials.
// - Opening a stream on a LAN link and a one-byte echo on it, against a TCP
//   connect and a one-byte echo (ratio ours/anchor, target at most 2).
// - One stream's throughput, fully enciphered, against one raw TCP
//   connection (ratio ours/anchor, target at least 0.5).
// - One big-transfer stream's throughput past its first 16 MiB, where it is
//   plain, against one raw TCP connection (target at least 0.9).
// - A cold race to the first stream (handshake through the in-process cloud,
//   ping, session, echo, first stream) against a TCP connect and a one-byte
//   echo (target at most 15).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/transport/common.h"
#include "conn/pack.h"
#include "lib/base/conn.h"
#include "sdkbase/message/request.h"
#include "tests/testdevice/testdevice.h"
#include "transport/transport.h"

namespace {

using namespace quillora;
using namespace quillora::transportbench;
using namespace std::chrono_literals;
namespace msg = sdkbase::message;
namespace api = app::api;
using tests::testdevice::TestDevice;

void EchoOne(base::Conn& c) {
  char b;
  if (base::ReadFull(c, std::span<char>(&b, 1))) (void)c.Write(std::string_view(&b, 1));
}

// The anchor: a loopback TCP server, one task per connection, like a
// device's shared port.
class RawServer {
 public:
  RawServer() {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    loop_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        tasks_.emplace_back([c = *c] {
          char mode;
          if (!base::ReadFull(*c, std::span<char>(&mode, 1))) return;
          if (mode == 'e') EchoOne(*c);
          if (mode == 's') SinkRounds(*c);
          (void)c->Close();
        });
      }
    });
  }
  ~RawServer() {
    (void)l_->Close();
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : tasks_) t.join();
  }
  std::string Addr() const { return l_->ListenAddr().String(); }

 private:
  base::ListenerPtr l_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<base::ConnPtr> conns_;
  std::vector<std::thread> tasks_;
};

double RawConnectEcho(const std::string& addr) {
  auto t0 = std::chrono::steady_clock::now();
  auto c = base::Dial("tcp", addr, 5s);
  Must(c.has_value(), "raw dial");
  Must((*c)->Write("ex").has_value(), "raw echo write");
  char b;
  Must(base::ReadFull(**c, std::span<char>(&b, 1)).has_value(), "raw echo read");
  (void)(*c)->Close();
  return Seconds(t0);
}

// Two devices on loopback with transports; B answers the bench routes.
struct Pair {
  std::unique_ptr<TestDevice> a, b;
  std::shared_ptr<transport::Transport> ta, tb;
  std::string b_version = std::string(api::kVersion);
  std::atomic<int> users{0};

  Pair() {
    for (auto* d : {&a, &b}) {
      tests::testdevice::Options o;
      o.device_id = d == &a ? "AAAA0001" : std::string(kB);
      *d = std::move(*TestDevice::New(o));
      (*d)->SetServerKey(kServerKey);
      TestDevice* dev = d->get();
      bool is_b = d == &b;
      dev->hooks.GetLocalNetInfo = [this, dev, is_b](msg::NetInfo& n) {
        auto hp = base::SplitHostPort(dev->PortAddr().String());
        n.LocalIpv4 = "127.0.0.1";
        n.LocalPort = std::atoi(hp->second.c_str());
        n.Version = is_b ? b_version : std::string(api::kVersion);
        return base::Ok();
      };
    }
    b->GetP2PRouter().Handle("POST", "/bench/echo",
                             [](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s,
                                const msgrouter::Params&) -> base::Status {
                               EchoOne(*s);
                               return s->Close();
                             });
    AddBenchSink(b->GetP2PRouter());
    TestDevice::Join(*a, *b);
    ta = transport::NewTransport(*a);
    tb = transport::NewTransport(*b);
  }
  ~Pair() {
    (void)ta->Close();
    (void)tb->Close();
    ta.reset();
    tb.reset();
    (void)a->Close();
    (void)b->Close();
  }

  // A user known to both devices, new for each call when fresh.
  std::string User(bool fresh) {
    std::string u = "bench-user-" + std::to_string(fresh ? ++users : 0);
    a->SetUserKey(u, kTransKey);
    b->SetUserKey(u, kTransKey);
    return u;
  }

  base::ConnPtr Open(const std::string& user, api::AccessType mask, api::TransportControl control = 0) {
    auto s = ta->OpenStream2(base::Background(), user, kB, api::DeviceType::DeviceTypeUser, mask, control);
    Must(s.has_value(), "open stream");
    Must(s->peer_type == api::kPeerInnerTcp, "a LAN stream");
    return s->conn;
  }

  double StreamEcho(const std::string& user, api::AccessType mask) {
    auto t0 = std::chrono::steady_clock::now();
    base::ConnPtr s = Open(user, mask);
    Must(conn::PackConnMessage(*s, BenchMsg("/bench/echo", user)).has_value(), "echo request");
    Must(s->Write("x").has_value(), "echo write");
    char b;
    Must(base::ReadFull(*s, std::span<char>(&b, 1)).has_value(), "echo read");
    (void)s->Close();
    return Seconds(t0);
  }
};

// ops rounds per iteration of a raw connect and echo, then ours; reports
// the mean time of each and their ratio.
void CompareOps(benchmark::State& state, int ops, const std::function<double()>& ours_op, double target) {
  RawServer raw;
  double anchor = 0, ours = 0;
  for (auto _ : state) {
    double o = 0;
    for (int i = 0; i < ops; ++i) {
      anchor += RawConnectEcho(raw.Addr());
      o += ours_op();
    }
    ours += o;
    state.SetIterationTime(o / ops);
  }
  double n = static_cast<double>(state.iterations()) * ops;
  Report(state, anchor / n * 1e6, ours / n * 1e6, ours / anchor, target, "us");
}

void BM_LanStreamOpenVsConnect(benchmark::State& state) {
  Pair p;
  std::string user = p.User(false);
  (void)p.StreamEcho(user, 0x1);  // the link
  CompareOps(state, 200, [&] { return p.StreamEcho(user, 0x401); }, 2.0);
}
BENCHMARK(BM_LanStreamOpenVsConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// One round of `bytes` through a raw connection and through a stream.
void CompareThroughput(benchmark::State& state, Pair& p, const std::string& user, api::TransportControl control,
                       uint64_t untimed, double target) {
  RawServer raw;
  constexpr uint64_t kBytes = 64 << 20;
  double anchor = 0, ours = 0;
  for (auto _ : state) {
    auto c = base::Dial("tcp", raw.Addr(), 5s);
    Must(c.has_value() && (*c)->Write("s").has_value(), "raw sink");
    auto t0 = std::chrono::steady_clock::now();
    SendRound(**c, kBytes);
    anchor += Seconds(t0);
    (void)(*c)->Close();

    base::ConnPtr s = p.Open(user, 0x401, control);
    Must(conn::PackConnMessage(*s, BenchMsg("/bench/sink", user)).has_value(), "sink request");
    if (untimed > 0) SendRound(*s, untimed);  // the enciphered window
    t0 = std::chrono::steady_clock::now();
    SendRound(*s, kBytes);
    double o = Seconds(t0);
    ours += o;
    (void)s->Close();
    state.SetIterationTime(o);
  }
  double bytes = static_cast<double>(state.iterations()) * kBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  double anchor_mibps = bytes / anchor / (1 << 20), ours_mibps = bytes / ours / (1 << 20);
  Report(state, anchor_mibps, ours_mibps, ours_mibps / anchor_mibps, target, "MiBps");
}

void BM_EncipheredStreamVsTCP(benchmark::State& state) {
  Pair p;
  std::string user = p.User(false);
  (void)p.StreamEcho(user, 0x1);
  CompareThroughput(state, p, user, api::kTransportNormal, 0, 0.5);
}
BENCHMARK(BM_EncipheredStreamVsTCP)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_PlainWindowStreamVsTCP(benchmark::State& state) {
  Pair p;
  p.b_version = "1.3.3";
  std::string user = p.User(false);
  (void)p.StreamEcho(user, 0x1);
  CompareThroughput(state, p, user, api::kTransportBig, transport::kEncOffsetWindow, 0.9);
}
BENCHMARK(BM_PlainWindowStreamVsTCP)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_ColdLanRaceVsConnect(benchmark::State& state) {
  Pair p;
  // Each time a new user: a new client without handshake or link.
  CompareOps(state, 20, [&] { return p.StreamEcho(p.User(true), 0x1); }, 15.0);
}
BENCHMARK(BM_ColdLanRaceVsConnect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
