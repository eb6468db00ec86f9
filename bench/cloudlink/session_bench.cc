// The first byte of a request relayed on a live user session against the
// same request relayed by socat: a connection to the session's port on the
// fake cloud becomes a stream of the device's user session, which the
// device pipes to a TCP echo server; socat forwards its connection to the
// same echo server. Each round connects, writes one byte and waits for it
// to come back.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/cloudlink.h"
#include "bench/common/reporter.h"
#include "device/service.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "sdkbase/sanssl/sanssl.h"
#include "tests/fakecloud/client.h"
#include "tests/testdevice/testdevice.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace api = app::api;
namespace fc = tests::fakecloud;

// One task accepts and each connection gets a task of its own, so an open connection does not hold
// up the next. The session and socat both end here, so the echo's own cost falls on both sides of
// the ratio.
class Echo {
 public:
  Echo() {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    tasks_.Go([this] {
      while (auto c = l_->Accept()) {
        tasks_.Go([c = *c] {
          char b[4096];
          while (true) {
            auto n = c->Read(b);
            // A failed read, an empty read (the peer has closed) or a failed write ends the echo
            // of this connection.
            if (!n || *n == 0 || !c->Write(std::string_view(b, *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~Echo() {
    (void)l_->Close();
    // Closing the listener comes first because the accept loop ends only when Accept fails.
    tasks_.Wait();
  }
  std::string Addr() const { return l_->ListenAddr().address; }

 private:
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
};

// Made and ended by main, while everything it uses still stands.
Echo* g_echo = nullptr;
// Valid only between main's assignment and its reset of the server; the pointer is not checked.
Echo& EchoServer() { return *g_echo; }

// Connects, sends one byte and waits for it to come back.
bool Round(const std::string& addr) {
  // A fresh connection each round puts the connection setup into the measured time. The dial may
  // take 10 s, and the deadline set next gives the exchange another 10 s.
  auto c = base::Dial("tcp", addr, 10s);
  if (!c) return false;
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  char b = 'x';
  // The read runs only if the write succeeded. Only the byte's arrival counts; its value is not
  // compared.
  bool ok = (*c)->Write(std::string_view(&b, 1)) && base::ReadFull(**c, std::span<char>(&b, 1));
  (void)(*c)->Close();
  return ok;
}

// A storage device on the fake cloud with a live user session to the echo
// server.
struct Setup {
  std::string dir;
  std::unique_ptr<fc::FakeCloud> cloud;
  std::unique_ptr<tests::testdevice::TestDevice> app;
  std::shared_ptr<api::DeviceService> svc;
  std::unique_ptr<app::CloudLink> link;
  std::string port;

  // Stops at the first failure and leaves the later members null, which the destructor allows for.
  bool Start() {
    char t[] = "/tmp/cloudlink-bench-XXXXXX";
    dir = mkdtemp(t);
    auto id = fc::MakeIdentity(dir + "/id");
    if (!id) return Fail(id.error().Text());
    std::string d = dir + "/device";
    std::filesystem::create_directories(d);
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the directory is handed to SetIdentityDir.
    std::ofstream(d + "/server.crt") << id->client_cert;
    std::ofstream(d + "/base.key.pem") << id->client_key;
    std::ofstream(d + "/cacert.pem") << id->ca_pem;
    (void)sdkbase::sanssl::SetIdentityDir(d);
    // The ids must agree with those used below: NAS1 and SN1 for the test device, NAS1 and u-1 for
    // the session.
    fc::json seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"sessions", {"s-1"}}}}},
                     {"devices", {{{"deviceId", "NAS1"}, {"deviceType", 0}, {"serial", "SN1"}, {"users", {1}}}}}};
    auto c = fc::FakeCloud::Start({.identity = *id, .seed = seed});
    if (!c) return Fail(c.error().Text());
    cloud = std::move(*c);
    auto a = tests::testdevice::TestDevice::New({.device_id = "NAS1", .device_type = api::DeviceType::DeviceTypeShare});
    if (!a) return Fail(a.error().Text());
    app = std::move(*a);
    app->serial = "SN1";
    svc = device::NewService(*app);
    app->SetDeviceService(svc.get());
    link = std::make_unique<app::CloudLink>(*app, app::CloudLinkOptions{.server = cloud->Addrs().ApiUrl()});
    // The hooks capture this plain pointer while link keeps ownership, so they must not be called
    // once link is gone.
    app::CloudLink* l = link.get();
    app->SetKeyCache(l->KeyCache());
    app->hooks.GetServerPeer = [l](int t) { return l->GetServerPeer(t); };
    app->hooks.PeerAddr = [l] { return l->PeerAddr(); };
    app->hooks.DialPeer = [l] { return l->DialPeer(); };
    app->hooks.TlsRequest = [l](const auto& m, const auto& b, auto* r) { return l->TlsRequest(m, b, r); };
    if (auto p = l->GetServerPeer(10); !p) return Fail(p.error().Text());
    auto us = cloud->OpenUserSession("NAS1", "u-1", "tcp://" + EchoServer().Addr());
    if (!us) return Fail(us.error().Text());
    port = us->port;
    return true;
  }
  bool Fail(const std::string& why) {
    std::fprintf(stderr, "setup: %s\n", why.c_str());
    return false;
  }
  // Closes in the reverse order of making, also after a failed Start. The directory goes last,
  // when its users are closed.
  ~Setup() {
    if (link) link->Close();
    if (svc) (void)svc->Close();
    if (app) (void)app->Close();
    if (cloud) cloud->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void BM_UserSessionFirstByte(benchmark::State& state) {
  Setup s;
  if (!s.Start()) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (!Round(s.port)) return state.SkipWithError("round failed");
  }
}
// The iteration count and UseRealTime become part of the reported name, so main's suffix must
// change with them. Both benchmarks need the same unit for the ratio to hold.
BENCHMARK(BM_UserSessionFirstByte)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

struct Socat {
  std::string addr;
  pid_t pid = -1;
  Socat() {
    auto probe = *base::Listen("tcp", "127.0.0.1:0");
    addr = probe->ListenAddr().address;
    (void)probe->Close();
    std::string port = addr.substr(addr.rfind(':') + 1);
    // With fork, socat serves each connection in a child and keeps listening; without it, the
    // first probe round would use it up.
    std::string from = "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork";
    std::string to = "TCP:" + EchoServer().Addr();
    pid = fork();
    if (pid == 0) {
      // The setting survives the exec, so socat does not outlive a benchmark that dies before the
      // destructor runs.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("socat", "socat", from.c_str(), to.c_str(), nullptr);
      // Reached only if the exec fails; _exit keeps the child from running the parent's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
  }
  ~Socat() {
    // After a failed fork pid is -1, and kill(-1) would signal every process the user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_SocatFirstByte(benchmark::State& state) {
  Socat s;
  bool up = false;
  // socat listens a moment after it starts.
  for (int i = 0; i < 500 && !up; ++i) {
    // A whole round proves that socat also reaches the echo server. With refused connections, 500
    // tries 10 ms apart give it about 5 s.
    up = Round(s.addr);
    if (!up) usleep(10000);
  }
  if (!up) return state.SkipWithError("socat is not listening (is it installed?)");
  for (auto _ : state) {
    if (!Round(s.addr)) return state.SkipWithError("round failed");
  }
}
BENCHMARK(BM_SocatFirstByte)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as the median arrive here as runs with their own names; a repeated name
    // keeps its last time.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratio compares medians.
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv);
  auto echo = std::make_unique<Echo>();
  g_echo = echo.get();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  echo.reset();
  // A full key is, for example, "BM_SocatFirstByte/iterations:300/real_time_median".
  std::string suffix = std::string("/iterations:300/real_time") + (median ? "_median" : "");
  auto a = rep.times.find("BM_UserSessionFirstByte" + suffix), b = rep.times.find("BM_SocatFirstByte" + suffix);
  // A filter may leave out either benchmark; then no ratio is printed. With 90 us against 40 us it
  // prints 2.25x, and lower is better.
  if (a != rep.times.end() && b != rep.times.end() && b->second > 0) {
    std::printf("ratio %-30s %.2fx the time of %s (target <= 3x)\n", "BM_UserSessionFirstByte", a->second / b->second,
                "BM_SocatFirstByte");
  }
  benchmark::Shutdown();
  return 0;
}
