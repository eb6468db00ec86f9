// Forwarding and proxying of the application core on loopback, each
// measured beside its direct form in the same iterations (so a machine's
// changing load falls on both):
// - A reply of 256 MiB (1 GiB with QUILLORA_LONG) of a test route fetched
//   through device A's forwarding to device B, beside the same route fetched
//   from B directly (ratio forwarded/direct throughput, target at least 0.7).
//   The devices' streams are loopback TCP connections to the other's port.
// - 256 MiB (1 GiB with QUILLORA_LONG) written through a loopback listener
//   that relays each connection over a "/proxy/request" stream served by B
//   to a sink, beside the same bytes written to the sink directly (ratio,
//   target at least 0.8).
// - The same two measures between two instances in two processes with the
//   real peer transport (tests/appnode: the storage B in its own process,
//   the client A here, on the fake cloud): the forwarded reply beside B's
//   own answer to a device token (target 0.7), and iperf3 through a
//   loopback listener that relays each connection with A's DialProxy via B
//   beside iperf3 direct (target 0.8; 3-second runs, 10 s with
//   QUILLORA_LONG). Each prints, beside its ratio, socat_ratio: the same
//   bytes through as many hops of socat (SocatChain). B proxies to no address of its own host, so the iperf3
//   server runs in a network namespace of the benchmark (root only; else
//   the run is skipped with the reason).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/api/user.h"
#include "app/proxy.h"
#include "app/wrappers.h"
#include "conn/pack.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "tests/appnode/pair.h"
#include "tests/netlab/netlab.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace api = app::api;
namespace msg = sdkbase::message;
namespace appnode = tests::appnode;
using tests::testdevice::TestDevice;

size_t Total() { return std::getenv("QUILLORA_LONG") ? (size_t{1} << 30) : (size_t{256} << 20); }

class PortTransport final : public tests::testdevice::TransportDouble {
 public:
  std::string addr;
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view, std::string_view,
                                         api::DeviceType, api::AccessType) override {
    return base::Dial("tcp", addr, 5s);
  }
};

// Voluntary context switches so far: each is a task that blocked (a
// hand-off, a wait for the socket), the hops of a data path. Preemptions by
// other load are not counted. This process's count includes its ended
// threads; another process's is the sum over its live threads.
int64_t Switches(pid_t pid) {
  if (pid == getpid()) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
  }
  int64_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::atoll(line.c_str() + line.find(':') + 1);
    }
  }
  return n;
}

int PortOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }
int PortOf(const base::Addr& a) { return PortOf(a.address); }

// The anchor of every relayed path: the same bytes through as many hops of
// a standard relay (socat, one process per connection, 256 KiB buffers) on
// the same loopback. Its ratio is what the kernel's copies leave to a relay
// that moves bytes in user space, our code not involved.
class SocatChain {
 public:
  // hops relays in a row in front of target ("host:port"); empty Entry()
  // when socat is missing or did not start.
  SocatChain(const std::string& target, int hops) {
    if (tests::netlab::FindTool("socat").empty()) return;
    std::string next = target;
    for (int i = 0; i < hops; ++i) {
      auto l = base::Listen("tcp", "127.0.0.1:0");
      if (!l) return;
      int port = PortOf((*l)->ListenAddr());
      (void)(*l)->Close();
      std::string log = (std::filesystem::temp_directory_path() /
                         ("appcore-socat-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".log"))
                            .string();
      logs_.push_back(log);
      relays_.push_back(std::make_unique<tests::netlab::Program>(
          std::vector<std::string>{"socat", "-d", "-d", "-b", "262144",
                                   "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
                                   "TCP:" + next},
          log));
      if (!relays_.back()->WaitOutput("listening on", 5s)) return;
      next = "127.0.0.1:" + std::to_string(port);
    }
    entry_ = next;
  }
  ~SocatChain() {
    for (auto& r : relays_) r->Stop();
    for (auto& l : logs_) std::filesystem::remove(l);
  }
  const std::string& Entry() const { return entry_; }

 private:
  std::vector<std::unique_ptr<tests::netlab::Program>> relays_;
  std::vector<std::string> logs_;
  std::string entry_;
};

// Sends a GET and counts the reply's bytes (head and body) until the end.
size_t Fetch(const std::string& addr, const std::string& target, const std::string& auth) {
  auto c = base::Dial("tcp", addr, 5s);
  if (!c) return 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nConnection: close\r\n\r\n";
  if (!base::WriteAll(**c, req)) return 0;
  std::vector<char> buf(256 * 1024);
  size_t n = 0;
  for (;;) {
    auto got = (*c)->Read(buf);
    if (!got || *got == 0) break;
    n += *got;
  }
  (void)(*c)->Close();
  return n;
}

void BM_ForwardedReply(benchmark::State& state) {
  auto a = TestDevice::New({"AAAA0001"});
  auto b = TestDevice::New({"BBBB0002"});
  if (!a || !b) {
    state.SkipWithError("devices");
    return;
  }
  tests::testdevice::UserServiceDouble users;
  tests::testdevice::DeviceServiceDouble devs;
  users.sessions["s"] = "u";
  users.OnGetDeviceToken = [](std::string_view, std::string_view) -> base::Result<std::string> { return "dt"; };
  devs.OnVerifyDeviceToken = [](std::string_view) -> base::Result<std::string> { return std::string("u"); };
  PortTransport tr;
  tr.addr = (*b)->ApiAddr();
  (*a)->SetUserService(&users);
  (*a)->SetTransport(&tr);
  (*b)->SetUserService(&users);
  (*b)->SetDeviceService(&devs);
  const size_t total = Total();
  auto big = [total](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                     const httpserver::Params&, api::App&) -> base::Status {
    w.Header().Set("Content-Length", std::to_string(total));
    std::string chunk(256 * 1024, 'x');
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!w.Write(chunk)) break;
    }
    return {};
  };
  for (auto& d : {a->get(), b->get()}) app::RouteGet(d->GetHttpRouter(), "/api/test/big/", app::WrapSession(*d, big));
  SocatChain socat((*b)->ApiAddr(), 1);
  double fwd_s = 0, direct_s = 0, socat_s = 0;
  int64_t fwd_sw = 0, direct_sw = 0;
  for (auto _ : state) {
    int64_t s0 = Switches(getpid());
    auto t0 = std::chrono::steady_clock::now();
    size_t n1 = Fetch((*a)->ApiAddr(), "/api/test/big/?deviceId=BBBB0002", "SESSIONID: s");
    auto t1 = std::chrono::steady_clock::now();
    int64_t s1 = Switches(getpid());
    size_t n2 = Fetch((*b)->ApiAddr(), "/api/test/big/", "SESSIONID: s");
    auto t2 = std::chrono::steady_clock::now();
    int64_t s2 = Switches(getpid());
    if (!socat.Entry().empty()) {
      if (Fetch(socat.Entry(), "/api/test/big/", "SESSIONID: s") < total) state.SkipWithError("short reply via socat");
      socat_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    }
    if (n1 < total || n2 < total) state.SkipWithError("short reply");
    fwd_s += std::chrono::duration<double>(t1 - t0).count();
    direct_s += std::chrono::duration<double>(t2 - t1).count();
    fwd_sw += s1 - s0;
    direct_sw += s2 - s1;
  }
  double mib = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["forwarded_MiBps"] = mib / fwd_s;
  state.counters["direct_MiBps"] = mib / direct_s;
  state.counters["ratio"] = direct_s / fwd_s;
  state.counters["fwd_csw_per_MiB"] = static_cast<double>(fwd_sw) / mib;
  state.counters["direct_csw_per_MiB"] = static_cast<double>(direct_sw) / mib;
  if (socat_s > 0) state.counters["socat_ratio"] = direct_s / socat_s;
  (void)(*a)->Close();
  (void)(*b)->Close();
}
BENCHMARK(BM_ForwardedReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Counts what each connection sends until its end.
class Sink {
 public:
  Sink() {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    task_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::thread([c = *c] {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
          }
          (void)c->Write("k");
          (void)c->Close();
        }).detach();
      }
    });
  }
  ~Sink() {
    (void)l_->Close();
    task_.join();
  }
  std::string Addr() const { return l_->ListenAddr().String(); }

 private:
  base::ListenerPtr l_;
  std::thread task_;
};

// Writes total bytes, half-closes, waits for the sink's "k".
bool Push(base::ConnPtr c, size_t total) {
  std::string chunk(256 * 1024, 'y');
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!base::WriteAll(*c, chunk)) return false;
  }
  (void)c->CloseWrite();
  char k;
  auto n = c->Read(std::span<char>(&k, 1));
  (void)c->Close();
  return n && *n == 1;
}

void BM_ProxiedStream(benchmark::State& state) {
  Sink sink;
  msgrouter::MuxRouter router;
  // The sink listens on this computer, which the product's dialer refuses.
  app::RegisterProxyRequest(router, app::DialAnyTarget);
  // B's end of the streams: a loopback listener serving "/proxy/request".
  auto peer = *base::Listen("tcp", "127.0.0.1:0");
  std::thread peer_task([&] {
    for (;;) {
      auto c = peer->Accept();
      if (!c) return;
      std::thread([&router, c = *c] {
        msg::Message m;
        if (!conn::UnpackConnMessage(*c, m)) return;
        (void)router.ServeMux(api::WithLinkUser(base::Background(), "u"), m, c);
      }).detach();
    }
  });
  // A's relay: each connection goes over a stream to B.
  auto relay = *base::Listen("tcp", "127.0.0.1:0");
  std::string peer_addr = peer->ListenAddr().String(), sink_addr = sink.Addr();
  std::thread relay_task([&] {
    for (;;) {
      auto c = relay->Accept();
      if (!c) return;
      std::thread([c = *c, peer_addr, sink_addr] {
        auto s = base::Dial("tcp", peer_addr, 5s);
        if (!s || !app::WriteProxyRequest(*s, api::kVersion, "u", "tcp", sink_addr)) return;
        std::thread back([&] {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            auto n = (*s)->Read(buf);
            if (!n || *n == 0 || !base::WriteAll(*c, std::string_view(buf.data(), *n))) break;
          }
          (void)c->CloseWrite();
        });
        std::vector<char> buf(256 * 1024);
        for (;;) {
          auto n = c->Read(buf);
          if (!n || *n == 0 || !base::WriteAll(**s, std::string_view(buf.data(), *n))) break;
        }
        (void)(*s)->CloseWrite();
        back.join();
        (void)(*s)->Close();
        (void)c->Close();
      }).detach();
    }
  });
  const size_t total = Total();
  SocatChain socat(sink_addr, 2);
  double prox_s = 0, direct_s = 0, socat_s = 0;
  int64_t prox_sw = 0, direct_sw = 0;
  for (auto _ : state) {
    int64_t s0 = Switches(getpid());
    auto t0 = std::chrono::steady_clock::now();
    bool ok1 = Push(*base::Dial("tcp", relay->ListenAddr().String(), 5s), total);
    auto t1 = std::chrono::steady_clock::now();
    int64_t s1 = Switches(getpid());
    bool ok2 = Push(*base::Dial("tcp", sink_addr, 5s), total);
    auto t2 = std::chrono::steady_clock::now();
    int64_t s2 = Switches(getpid());
    if (!socat.Entry().empty()) {
      if (!Push(*base::Dial("tcp", socat.Entry(), 5s), total)) state.SkipWithError("push via socat failed");
      socat_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    }
    if (!ok1 || !ok2) state.SkipWithError("push failed");
    prox_s += std::chrono::duration<double>(t1 - t0).count();
    direct_s += std::chrono::duration<double>(t2 - t1).count();
    prox_sw += s1 - s0;
    direct_sw += s2 - s1;
  }
  double mib = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["proxied_MiBps"] = mib / prox_s;
  state.counters["direct_MiBps"] = mib / direct_s;
  state.counters["ratio"] = direct_s / prox_s;
  state.counters["prox_csw_per_MiB"] = static_cast<double>(prox_sw) / mib;
  state.counters["direct_csw_per_MiB"] = static_cast<double>(direct_sw) / mib;
  if (socat_s > 0) state.counters["socat_ratio"] = direct_s / socat_s;
  (void)relay->Close();
  (void)peer->Close();
  relay_task.join();
  peer_task.join();
  std::this_thread::sleep_for(100ms);  // the detached relays end with their connections
}
BENCHMARK(BM_ProxiedStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One pair for the two-process benchmarks, made on first use on the main
// thread (which outlives every benchmark) and closed before main returns.
std::unique_ptr<appnode::Pair> pair;

appnode::Pair* ThePair(benchmark::State& state) {
  static std::string error;
  if (!pair && error.empty()) {
    auto p = appnode::StartPair();
    if (p) {
      pair = std::move(*p);
    } else {
      error = p.error().Text();
    }
  }
  if (!pair) state.SkipWithError(error.c_str());
  return pair.get();
}

void BM_ForwardedReplyTwoProcesses(benchmark::State& state) {
  appnode::Pair* p = ThePair(state);
  if (!p) return;
  auto token = p->a->app->GetUserService()->GetDeviceToken(appnode::kPairSession, appnode::kPairStorage);
  if (!token) {
    state.SkipWithError(token.error().Text().c_str());
    return;
  }
  const size_t total = Total();
  std::string a_addr = p->a->app->PortAddr().String();
  std::string target = "/api/appnode/big/?size=" + std::to_string(total);
  const pid_t b_pid = p->b->program->Pid();
  auto both = [b_pid] { return Switches(getpid()) + Switches(b_pid); };
  SocatChain socat(p->b->port, 1);
  double fwd_s = 0, direct_s = 0, socat_s = 0;
  int64_t fwd_sw = 0, direct_sw = 0;
  for (auto _ : state) {
    int64_t s0 = both();
    auto t0 = std::chrono::steady_clock::now();
    size_t n1 = Fetch(a_addr, target + "&deviceId=" + appnode::kPairStorage, "SESSIONID: " + appnode::kPairSession);
    auto t1 = std::chrono::steady_clock::now();
    int64_t s1 = both();
    size_t n2 = Fetch(p->b->port, target, "DEVICETOKEN: " + *token);
    auto t2 = std::chrono::steady_clock::now();
    int64_t s2 = both();
    if (!socat.Entry().empty()) {
      if (Fetch(socat.Entry(), target, "DEVICETOKEN: " + *token) < total) state.SkipWithError("short reply via socat");
      socat_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    }
    if (n1 < total || n2 < total) state.SkipWithError("short reply");
    fwd_s += std::chrono::duration<double>(t1 - t0).count();
    direct_s += std::chrono::duration<double>(t2 - t1).count();
    fwd_sw += s1 - s0;
    direct_sw += s2 - s1;
  }
  double mib = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["forwarded_MiBps"] = mib / fwd_s;
  state.counters["direct_MiBps"] = mib / direct_s;
  state.counters["ratio"] = direct_s / fwd_s;
  // Both processes: the client here, A and B.
  state.counters["fwd_csw_per_MiB"] = static_cast<double>(fwd_sw) / mib;
  state.counters["direct_csw_per_MiB"] = static_cast<double>(direct_sw) / mib;
  if (socat_s > 0) state.counters["socat_ratio"] = direct_s / socat_s;
  auto link = p->a->app->GetTransport()->OpenStream2(base::Background(), appnode::kPairUser, appnode::kPairStorage,
                                                     api::DeviceType::DeviceTypeShare, api::kAllPaths, 0);
  if (link) {
    state.SetLabel("link peer type " + std::to_string(link->peer_type));
    (void)link->conn->Close();
  }
}
BENCHMARK(BM_ForwardedReplyTwoProcesses)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Copies both ways between a and b until either side ends, then closes
// both (a peer stream carries no half-close).
void Splice(const base::ConnPtr& a, const base::ConnPtr& b) {
  auto pump = [](const base::ConnPtr& dst, const base::ConnPtr& src) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = src->Read(buf);
      if (!n || *n == 0 || !base::WriteAll(*dst, std::string_view(buf.data(), *n))) break;
    }
    (void)src->Close();
    (void)dst->Close();
  };
  std::thread back([&] { pump(a, b); });
  pump(b, a);
  back.join();
}

// iperf3's client against host:port: received bits per second, 0 on
// failure.
double Iperf3(const std::string& host, int port, int seconds) {
  std::string cmd = "iperf3 -c " + host + " -p " + std::to_string(port) + " -t " + std::to_string(seconds) +
                    " -J 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  auto j = nlohmann::json::parse(out, nullptr, false);
  // A failed run (the relay refused, say) still has "end", without a sum.
  if (!j.is_object() || !j.contains("end") || !j["end"].is_object()) return 0;
  const auto& sum = j["end"]["sum_received"];
  return sum.is_object() ? sum.value("bits_per_second", 0.0) : 0;
}

// A network namespace of this benchmark joined to this host's by one veth
// pair: B refuses to proxy to its own addresses, so the iperf3 server sits
// at the far end of the link, and the direct run crosses the same link.
// A namespace left by a crashed run is removed first.
class ServerHost {
 public:
  static constexpr const char* kName = "qlbench-iperf";
  static constexpr const char* kHostIf = "qlbiperf0";
  // From the benchmarking block (198.18.0.0/15), which nothing routes.
  static constexpr const char* kHostAddr = "198.19.254.1";
  static constexpr const char* kAddr = "198.19.254.2";

  // Empty when the namespace is up; else why it cannot be made.
  std::string Start() {
    if (geteuid() != 0) return "needs root for its network namespace";
    ip_ = tests::netlab::FindTool("ip");
    if (ip_.empty()) return "the ip tool is missing";
    Remove();
    try {
      Must({"netns", "add", kName});
      made_ = true;
      Must({"link", "add", kHostIf, "type", "veth", "peer", "name", "eth0", "netns", kName});
      Must({"addr", "add", std::string(kHostAddr) + "/30", "dev", kHostIf});
      Must({"link", "set", kHostIf, "up"});
      Must({"netns", "exec", kName, ip_, "addr", "add", std::string(kAddr) + "/30", "dev", "eth0"});
      Must({"netns", "exec", kName, ip_, "link", "set", "eth0", "up"});
      Must({"netns", "exec", kName, ip_, "link", "set", "lo", "up"});
    } catch (const tests::netlab::Error& e) {
      return e.what();
    }
    return "";
  }
  ~ServerHost() {
    if (made_) Remove();
  }
  // argv run inside the namespace.
  std::vector<std::string> In(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", kName});
    return argv;
  }

 private:
  void Must(std::vector<std::string> args) {
    args.insert(args.begin(), ip_);
    tests::netlab::MustRun(args, 10s);
  }
  // Deleting the namespace takes its end of the veth pair, and so both.
  void Remove() { (void)tests::netlab::RunCommand({ip_, "netns", "del", kName}, 10s); }

  std::string ip_;
  bool made_ = false;
};

void BM_Iperf3ThroughDialProxy(benchmark::State& state) {
  if (std::system("command -v iperf3 >/dev/null 2>&1") != 0) {
    state.SkipWithError("iperf3 is not installed (scripts/setup installs it)");
    return;
  }
  ServerHost host;
  if (std::string why = host.Start(); !why.empty()) {
    state.SkipWithError(("iperf3 server host: " + why).c_str());
    return;
  }
  appnode::Pair* p = ThePair(state);
  if (!p) return;
  const int server_port = 5201;  // the namespace's own port space
  std::string server_log = p->dir + "/iperf3.log";
  tests::netlab::Program server(
      host.In({"iperf3", "-s", "--forceflush", "-B", ServerHost::kAddr, "-p", std::to_string(server_port)}),
      server_log);
  if (!server.WaitOutput("Server listening", std::chrono::seconds(10))) {
    state.SkipWithError("iperf3 server did not start");
    return;
  }
  std::string target = std::string(ServerHost::kAddr) + ":" + std::to_string(server_port);
  auto relay = *base::Listen("tcp", "127.0.0.1:0");
  base::TaskGroup relays;
  relays.Go([&] {
    base::TaskGroup conns;
    for (;;) {
      auto c = relay->Accept();
      if (!c) break;
      conns.Go([&p, &target, c = *c] {
        auto s = p->a->app->DialProxy(base::Background(), api::DeviceType::DeviceTypeShare, appnode::kPairStorage,
                                      appnode::kPairUser, "tcp", target);
        if (!s) {
          (void)c->Close();
          return;
        }
        Splice(c, *s);
      });
    }
    conns.Wait();
  });
  const int seconds = std::getenv("QUILLORA_LONG") ? 10 : 3;
  const pid_t b_pid = p->b->program->Pid();
  SocatChain socat(target, 2);
  double proxied = 0, direct = 0, via_socat = 0;
  int64_t prox_sw = 0;
  for (auto _ : state) {
    int64_t s0 = Switches(getpid()) + Switches(b_pid);
    double a = Iperf3("127.0.0.1", PortOf(relay->ListenAddr()), seconds);
    prox_sw += Switches(getpid()) + Switches(b_pid) - s0;
    double b = Iperf3(ServerHost::kAddr, server_port, seconds);
    if (!socat.Entry().empty()) via_socat += Iperf3("127.0.0.1", PortOf(socat.Entry()), seconds);
    if (a == 0 || b == 0) state.SkipWithError("iperf3 run failed");
    proxied += a;
    direct += b;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["proxied_Mbps"] = proxied / n / 1e6;
  state.counters["direct_Mbps"] = direct / n / 1e6;
  state.counters["ratio"] = direct > 0 ? proxied / direct : 0;
  if (via_socat > 0) state.counters["socat_ratio"] = via_socat / direct;
  // The relay here and B (iperf3's own processes not counted), per MiB
  // carried.
  double prox_mib = proxied * seconds / 8 / (1 << 20);
  state.counters["prox_csw_per_MiB"] = prox_mib > 0 ? static_cast<double>(prox_sw) / prox_mib : 0;
  (void)relay->Close();
  relays.Wait();
  server.Stop();
}
BENCHMARK(BM_Iperf3ThroughDialProxy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  pair.reset();
  benchmark::Shutdown();
  return 0;
}
