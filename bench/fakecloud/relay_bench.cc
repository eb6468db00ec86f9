// The fake cloud's relay against socat on the same loopback path: a sender
// and a receiver in this process, one relaying process between them, the
// same bytes through the same connection interface. Benchmarks that run
// through the relay should measure the devices, not the relay.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "bench/common/reporter.h"
#include "conn/header.h"
#include "lib/base/conn.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "tests/fakecloud/client.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace fc = quillora::tests::fakecloud;

// Measures how fast one relaying process passes bytes between two connections held by this
// process. Each benchmark sets up a fresh pair of connections per iteration, hands them to the
// same transfer routine and closes them, so setup counts in the time on both sides. The relays
// themselves are function-local statics, started on first use and kept for later iterations. main
// then divides the two byte rates the reporter collected.
constexpr size_t kBulk = 64 << 20;
// Must divide kBulk, since the sender writes whole chunks: 64 MiB / 256 KiB is 256 writes.
// Otherwise it would send more than the receiver waits for.
constexpr size_t kChunk = 256 << 10;

// Sends kBulk bytes from `from` and reads them all at `to`.
void Transfer(base::Conn& from, base::Conn& to, benchmark::State& state) {
  // The sender needs its own thread: with nobody reading, its writes would block once the buffers
  // on the path are full.
  std::thread w([&] {
    std::string buf(kChunk, 'x');
    for (size_t sent = 0; sent < kBulk; sent += kChunk) {
      if (!from.Write(buf)) return;
    }
  });
  std::string buf(kChunk, '\0');
  size_t got = 0;
  while (got < kBulk) {
    auto n = to.Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  // The thread holds references to this call's arguments, so it must end before the return.
  w.join();
  if (got != kBulk) state.SkipWithError("short transfer");
}

fc::FakeCloud* Cloud() {
  static std::unique_ptr<fc::FakeCloud> c = [] {
    auto r = fc::FakeCloud::Start();
    if (!r) {
      std::fprintf(stderr, "fakecloud: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return c.get();
}

// Dials the first relay and sends one registration message through a header writer, then returns
// the bare connection, on which the caller moves plain bytes. Returns null when dialling or
// writing fails. No reply is awaited here.
base::ConnPtr Register(const std::string& key, bool regist, const std::string& id) {
  auto c = base::Dial("tcp", Cloud()->Addrs().relays[0], 10s);
  if (!c) return nullptr;
  // Cuts the key at offsets 0, 32 and 40 into pieces of 32, 8 and 16 characters. substr throws if
  // the key is shorter than 40.
  auto w = conn::NewMessageHeaderWriter(key.substr(0, 32), key.substr(32, 8), key.substr(40, 16), *c);
  sdkbase::message::Message m;
  m.Path = "/forwarder/regist";
  m.Action = "PUT";
  sdkbase::message::ForwarderRegistRequest r;
  r.Id = id;
  r.FromDevice = "A";
  r.ToDevice = "B";
  r.Regist = regist;
  r.NameUnique = 2;
  if (!w || !(*w)->WriteMessageData(m, r)) return nullptr;
  return *c;
}

void BM_FakeCloudRelay(benchmark::State& state) {
  auto st = Cloud()->State();
  std::string key = (*st)["relayKeys"][0];
  int n = 0;
  for (auto _ : state) {
    // Both ends register under the same id, with opposite regist flags; a new id per iteration
    // keeps each pair apart from earlier ones.
    std::string id = "bench-" + std::to_string(n++);
    auto a = Register(key, true, id);
    auto b = Register(key, false, id);
    if (!a || !b) return state.SkipWithError("registration failed");
    Transfer(*a, *b, state);
    (void)a->Close();
    (void)b->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_FakeCloudRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

// socat between the sender and a sink this process listens on.
struct Socat {
  base::ListenerPtr sink;
  std::string addr;
  pid_t pid = -1;
  Socat() {
    sink = *base::Listen("tcp", "127.0.0.1:0");
    auto probe = *base::Listen("tcp", "127.0.0.1:0");
    addr = probe->ListenAddr().address;
    (void)probe->Close();
    std::string port = addr.substr(addr.rfind(':') + 1);
    // With fork, socat handles each connection in a child and keeps listening; without it, it
    // would exit after the first iteration.
    std::string from = "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork";
    std::string to = "TCP:" + sink->ListenAddr().address;
    pid = fork();
    if (pid == 0) {
      // Has the kernel kill socat if this process dies without running the destructor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("socat", "socat", from.c_str(), to.c_str(), nullptr);
      // Reached only if exec failed. _exit skips the exit handlers and static destructors copied
      // from the parent.
      _exit(127);
    }
  }
  ~Socat() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_Socat(benchmark::State& state) {
  static Socat s;
  for (auto _ : state) {
    // Starts as a failure so that the loop runs at least once. 500 tries with 10 ms pauses allow
    // about 5 s when connections are refused at once.
    base::Result<base::ConnPtr> a = base::Fail("not yet");
    // socat listens a moment after it starts.
    for (int i = 0; i < 500 && !a; ++i) {
      a = base::Dial("tcp", s.addr, 10s);
      if (!a) usleep(10000);
    }
    if (!a) return state.SkipWithError("socat is not listening (is it installed?)");
    auto b = s.sink->Accept();
    if (!b) return state.SkipWithError("no connection from socat");
    Transfer(**a, **b, state);
    (void)(*a)->Close();
    (void)(*b)->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_Socat)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions by default: the ratio compares medians.
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv, 5);
  quillora::bench::common::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // The library adds "/real_time" to names under UseRealTime and "_median" to the median of
  // repetitions, so the lookup must use the full name.
  std::string suffix = std::string("/real_time") + (median ? "_median" : "");
  auto a = rep.rates.find("BM_FakeCloudRelay" + suffix), b = rep.rates.find("BM_Socat" + suffix);
  if (a != rep.rates.end() && b != rep.rates.end() && b->second > 0) {
    // These are rates, so higher is better: 1,600 MiB/s against 2,000 MiB/s prints 0.80x.
    std::printf("ratio %-30s %.2fx of %s (target >= 0.80x)\n", "BM_FakeCloudRelay", a->second / b->second,
                "BM_Socat");
  }
  benchmark::Shutdown();
  return 0;
}
