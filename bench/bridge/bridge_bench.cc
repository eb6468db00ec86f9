// The bridge to the link service, side by side in one run, on hosts of
// the network lab: on "a" the link runner on a TUN device with its name
// server and the client A (this process, signed in); the storage B
// (`appnode`) on "b", the fake cloud on a host of its own, and iperf3's
// server and an echo server on "srv", which B reaches (B dials no address
// of its own for a peer).
// - iperf3 to the private name of srv, its flows delivered by the runner
//   to our forwarder manager and carried by A's streams through B, beside
//   the same runner delivering to the stand-in listener (tests/linklistener)
//   that relays straight to the same server (target 0.8x; 1 and 8 flows);
// - connections per second the same two ways to the echo (target 0.7x);
// - iperf3 through a port forward of the manager (A, B, srv) beside
//   `ssh -L` through an sshd on b (target 1.5x).
// iperf3 runs 3 s (10 s with QUILLORA_LONG). Needs root and iperf3 (sshd
// and ssh for the last pair); a case whose tool is missing is skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "app/proxy.h"
#include "fproxy/fproxy.h"
#include "lib/base/conn.h"
#include "parvane/common/settings.h"
#include "parvane/dnsserver/dnsserver.h"
#include "parvane/runner/runner.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/fakecloud/client.h"
#include "tests/linklistener/linklistener.h"
#include "tests/netlab/netlab.h"

namespace {

namespace base = quillora::base;
namespace nl = quillora::tests::netlab;
namespace ll = quillora::tests::linklistener;
namespace an = quillora::tests::appnode;
namespace fc = quillora::tests::fakecloud;
namespace fp = quillora::fproxy;
using namespace std::chrono_literals;

// Seconds of each iperf3 run: 3, 10 with QUILLORA_LONG.
int IperfSeconds() { return std::getenv("QUILLORA_LONG") ? 10 : 3; }
constexpr int kConnections = 1000;
constexpr const char* kTunIp = "10.255.0.11";
constexpr int kIperfPort = 5201;
constexpr int kSshPort = 2222;
constexpr int kSshLocal = 5202;
constexpr int kForwardLocal = 5203;

std::string TempDir() {
  char d[] = "/tmp/bridgebenchXXXXXX";
  return mkdtemp(d) ? d : "";
}

std::string Name() { return "nas." + parvane::common::LookupDomain(); }

// Everything of the run; a failed step throws with what it printed.
struct Side {
  nl::Lab lab{"BridgeBench"};
  nl::Host& pub = lab.AddPublicHost("cloud");
  nl::Host& h = lab.AddPublicHost("a");
  nl::Host& bh = lab.AddPublicHost("b");
  nl::Host& srv = lab.AddPublicHost("srv");
  std::string dir = TempDir();
  std::string etc = "/etc/netns/" + h.Name();
  std::unique_ptr<fc::FakeCloud> cloud;
  std::unique_ptr<an::NodeProcess> b;
  std::unique_ptr<an::Node> a;
  std::unique_ptr<an::EchoServer> echo;
  std::unique_ptr<parvane::runner::LinkRunner> runner;
  std::unique_ptr<parvane::dnsserver::DnsServer> dns;
  std::thread dns_task;
  std::unique_ptr<ll::LinkListener> relay;
  std::unique_ptr<fp::FProxyMgr> mgr;
  std::unique_ptr<nl::Program> iperf, sshd, ssh;

  static void Check(const base::Status& s, const std::string& what) {
    if (!s) throw std::runtime_error(what + ": " + s.error().Text());
  }
  template <typename T>
  static T Must(base::Result<T> r, const std::string& what) {
    if (!r) throw std::runtime_error(what + ": " + r.error().Text());
    return std::move(*r);
  }
  std::string Target(int port) const { return srv.Address() + ":" + std::to_string(port); }

  // Made first, then started: a step that throws leaves a whole object,
  // whose destructor takes down what was started.
  void Start() {
    if (dir.empty()) throw std::runtime_error("no temporary folder");
    for (nl::Host* x : {&pub, &h, &bh, &srv}) x->Exec({"ip", "route", "add", "default", "dev", "eth0"});
    // The runner's name server answers the private names of a's programs.
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/resolv.conf") << "nameserver 10.255.0.2\noptions timeout:2 attempts:2\n";

    const std::string ip = pub.Address();
    const std::string second = std::string(nl::Lab::kPublicNet) + ".201";
    pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    auto id = Must(fc::MakeIdentity(dir + "/cloud"), "identity");
    const std::string device_dir = Must(an::UseDeviceIdentity(id), "device identity");
    cloud = Must(fc::FakeCloud::Start({.prefix = {nl::FindTool("ip"), "netns", "exec", pub.Name()},
                                       .identity = id,
                                       .seed = an::PairSeed(),
                                       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1",
                                                ip + ":0", "-relay2", ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip,
                                                "-stun-ip2", second, "-ipv6-echo", ""}}),
                 "cloud");
    b = Must(an::StartNodeProcess({"-id", an::kPairStorage, "-type", "0", "-server", cloud->Addrs().ApiUrl(),
                                   "-identity", device_dir, "-listen", "0.0.0.0:0", "-interface", ""},
                                  &bh, 120s),
             "storage");
    // A's tasks, started from a's task, stay in a's namespace.
    Check(h.Thread().Run([&]() -> base::Status {
      auto n = an::Node::Start(
          {.device_id = an::kPairClient, .server = cloud->Addrs().ApiUrl(), .listen = "0.0.0.0:0", .interface = ""});
      if (!n) return base::Fail(n.error());
      a = std::move(*n);
      auto login = a->app->GetUserService()->SessionLogin(an::kPairUser, an::kPairSession, true);
      if (!login) return base::Fail(login.error());
      return base::Ok();
    }),
          "client");
    // The servers on a host that B reaches (B dials no address of its own
    // for a peer).
    echo = Must(srv.Thread().Run([&] { return an::EchoServer::Start(srv.Address() + ":0"); }), "echo");

    // The runner on "utun336", as the service sets it up.
    parvane::runner::RunnerConfig cfg;
    cfg.Device = "utun336";
    runner = parvane::runner::LinkRunner::NewLinkRunner(cfg);
    Check(h.Thread().Run([&] { return runner->Start(); }), "runner");
    h.Exec({"ip", "addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun336"});
    h.Exec({"ip", "link", "set", "utun336", "up"});
    h.Exec({"ip", "route", "add", "10.255.0.0/16", "dev", "utun336"});
    dns = std::make_unique<parvane::dnsserver::DnsServer>(parvane::dnsserver::DnsConfig{}, "1.2.0",
                                                          runner->DnsPacketConn(), runner.get());
    dns_task = std::thread([this] { dns->Run(); });

    // One secret for both listeners: the runner needs no change of it when
    // the cases switch between them.
    auto secret = parvane::proxy::NewHeaderSecret();
    runner->SetHeaderSecret(secret);
    relay = Must(h.Thread().Run([&] { return ll::LinkListener::Start(secret); }), "stand-in listener");
    relay->Map(std::string(kTunIp) + ":" + std::to_string(kIperfPort), Target(kIperfPort));
    const int echo_port = EchoPort();
    relay->Map(std::string(kTunIp) + ":" + std::to_string(echo_port), Target(echo_port));

    fp::Options o;
    o.listen = "127.0.0.1:0";
    o.api_socket = dir + "/no-service.sock";  // the runner is configured here, not over its socket
    o.secret = secret;
    auto transport = std::make_shared<quillora::app::virtualProxyTransport>(
        *a->app, std::string(quillora::app::api::kAppAny), quillora::app::api::DeviceType::DeviceTypeShare);
    mgr = h.Thread().Run([&] { return fp::FProxyMgr::New(transport, o); });
    if (mgr->ProxyAddress().empty()) throw std::runtime_error("the manager has no listener");
    fp::FProxyJson fcfg;
    fcfg.Hosts = {fp::FProxyHost{kTunIp, srv.Address(), an::kPairStorage, Name(), "nas", 0, 0}};
    fcfg.Forwards = {fp::FProxyInfo{"tcp", "127.0.0.1:" + std::to_string(kForwardLocal), Target(kIperfPort),
                                    an::kPairStorage, ""}};
    Check(h.Thread().Run([&] { return mgr->Reload(fcfg, fp::kReloadAll); }), "manager");

    if (!nl::FindTool("iperf3").empty()) {
      iperf = srv.Start({"iperf3", "-s", "--forceflush", "-B", srv.Address(), "-p", std::to_string(kIperfPort)});
      if (!iperf->WaitOutput("Server listening", 10s)) throw std::runtime_error("iperf3: " + iperf->Output());
    }
    StartSsh();
  }

  int EchoPort() const {
    const std::string e = echo->Addr();
    return std::atoi(e.c_str() + e.rfind(':') + 1);
  }

  // sshd in B's namespace with keys of its own, and `ssh -L` from a's
  // kSshLocal to iperf3's server through it.
  void StartSsh() {
    if (nl::FindTool("sshd").empty() || nl::FindTool("ssh").empty() || nl::FindTool("ssh-keygen").empty()) return;
    const std::string keygen = nl::FindTool("ssh-keygen");
    nl::MustRun({keygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
    nl::MustRun({keygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/user_key"});
    std::filesystem::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
    std::filesystem::create_directories("/run/sshd");
    std::ofstream(dir + "/sshd_config") << "Port " << kSshPort << "\nListenAddress " << bh.Address() << "\nHostKey " << dir
                                        << "/host_key\nPidFile " << dir << "/sshd.pid\nAuthorizedKeysFile " << dir
                                        << "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                        << "PasswordAuthentication no\nAllowTcpForwarding yes\n";
    sshd = bh.Start({nl::FindTool("sshd"), "-D", "-e", "-f", dir + "/sshd_config"});
    if (!sshd->WaitOutput("Server listening", 10s)) throw std::runtime_error("sshd: " + sshd->Output());
    ssh = h.Start({nl::FindTool("ssh"), "-N", "-i", dir + "/user_key", "-p", std::to_string(kSshPort), "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                   "ExitOnForwardFailure=yes", "-L",
                   "127.0.0.1:" + std::to_string(kSshLocal) + ":" + Target(kIperfPort), "root@" + bh.Address()});
    // Up once the local end listens. Not probed by connecting: every
    // connection there becomes one to iperf3's server, which takes it for a
    // client that gave up, and one that reached it late cut the first row's
    // test.
    for (int i = 0; i < 100; ++i) {
      if (h.Thread().Run([] { return LoopbackListening(kSshLocal); })) return;
      if (!ssh->Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("ssh -L: " + ssh->Output() + sshd->Output());
  }

  // Whether a socket of the calling thread's namespace listens on
  // 127.0.0.1:port.
  static bool LoopbackListening(int port) {
    std::ifstream f("/proc/thread-self/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      if (in >> slot >> local >> remote >> state && local == want && state == "0A") return true;
    }
    return false;
  }

  // The runner delivers its flows to our manager (true) or to the stand-in.
  void Deliver(bool bridge) {
    std::vector<parvane::runner::ProxyHost> hosts = {{kTunIp, Name()}};
    Check(runner->UpdateIpHost(bridge ? mgr->ProxyAddress() : relay->Address(), hosts), "runner hosts");
  }

  ~Side() {
    ssh.reset();
    sshd.reset();
    iperf.reset();
    if (mgr) (void)mgr->Close();
    if (dns) dns->Close();
    if (dns_task.joinable()) dns_task.join();
    if (runner) (void)runner->Close();
    if (relay) relay->Close();
    h.Thread().Run([&] { a.reset(); });
    b.reset();
    echo.reset();
    if (cloud) cloud->Stop();
    std::error_code ec;
    std::filesystem::remove_all(etc, ec);
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Side>& Holder() {
  static std::unique_ptr<Side> side;
  return side;
}

Side* TheSide(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (namespaces, TUN)");
    return nullptr;
  }
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (auto why = nl::SkipReason(); !why.empty()) {
      std::fprintf(stderr, "set-up: %s\n", why.c_str());
    } else {
      try {
        auto side = std::make_unique<Side>();
        side->Start();
        Holder() = std::move(side);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "set-up: %s\n", e.what());
      }
    }
  }
  if (!Holder()) state.SkipWithError("set-up failed");
  return Holder().get();
}

std::string Exec(nl::Host& h, std::vector<std::string> argv) {
  std::vector<std::string> full{nl::FindTool("ip"), "netns", "exec", h.Name()};
  full.insert(full.end(), argv.begin(), argv.end());
  return nl::RunCommand(full, 120s).output;
}

// The receiver's bits per second of an iperf3 run (its JSON summary).
double IperfBits(const std::string& json) {
  size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = json.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::atof(json.c_str() + at + 18);
}

void Iperf(benchmark::State& state, const std::string& host, int port) {
  if (nl::FindTool("iperf3").empty()) {
    state.SkipWithError("needs iperf3");
    return;
  }
  Side* s = Holder().get();
  double bits = 0;
  for (auto _ : state) {
    std::string out = Exec(s->h, {"iperf3", "-c", host, "-p", std::to_string(port), "-t",
                                  std::to_string(IperfSeconds()), "-J", "-P", std::to_string(state.range(0))});
    bits = IperfBits(out);
    if (bits <= 0) {
      // The server's side too: which test it was in, and why it ended.
      const std::string server = s->iperf->Output();
      std::fprintf(stderr, "%s\niperf3 server:\n%s\n", out.substr(0, 2000).c_str(),
                   server.substr(server.size() > 2000 ? server.size() - 2000 : 0).c_str());
      state.SkipWithError("iperf3 failed");
    }
  }
  state.counters["Gbit/s"] = bits / 1e9;
}

void BM_BridgeIperfByName(benchmark::State& st) {
  if (auto* s = TheSide(st)) {
    s->Deliver(true);
    Iperf(st, Name(), kIperfPort);
  }
}
void BM_RelayIperfByName(benchmark::State& st) {
  if (auto* s = TheSide(st)) {
    s->Deliver(false);
    Iperf(st, Name(), kIperfPort);
  }
}

// Voluntary context switches so far (each a task that blocked: a hand-off
// or a wait for a socket) and CPU seconds. This process's counts include
// its ended threads; another's switches are the sum over its live threads,
// its CPU time the whole process's.
struct Hops {
  double switches = 0, cpu = 0;
};
Hops HopsOf(pid_t pid) {
  Hops h;
  if (pid == getpid()) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    h.switches = static_cast<double>(ru.ru_nvcsw);
    h.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return h;
  }
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) h.switches += std::atof(line.c_str() + line.find(':') + 1);
    }
  }
  // Fields 14 and 15 of stat, after the name in parentheses.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at != std::string::npos) {
    std::istringstream in(stat.substr(at + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
    h.cpu = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return h;
}

void ConnRate(benchmark::State& state, Side& s) {
  const std::string addr = std::string(kTunIp) + ":" + std::to_string(s.EchoPort());
  int ok = 0;
  const pid_t b_pid = s.b->program->Pid();
  const Hops a0 = HopsOf(getpid()), b0 = HopsOf(b_pid);
  for (auto _ : state) {
    ok = s.h.Thread().Run([&] {
      int n = 0;
      for (int i = 0; i < kConnections; ++i) {
        auto c = base::Dial("tcp", addr, 5s);
        if (!c) continue;
        (void)(*c)->SetDeadline(base::RealClock().Now() + 5s);
        char b[1];
        if ((*c)->Write("x") && base::ReadFull(**c, b)) ++n;
        (*c)->Close();
      }
      return n;
    });
  }
  if (ok != kConnections) state.SkipWithError("connections failed");
  const Hops a1 = HopsOf(getpid()), b1 = HopsOf(b_pid);
  const double n = static_cast<double>(state.iterations()) * kConnections;
  // This process: the client, the runner and the manager or the stand-in
  // listener, and the echo server; B only for the bridge.
  state.counters["sw/conn"] = (a1.switches - a0.switches) / n;
  state.counters["us/conn"] = (a1.cpu - a0.cpu) * 1e6 / n;
  state.counters["B_sw/conn"] = (b1.switches - b0.switches) / n;
  state.counters["B_us/conn"] = (b1.cpu - b0.cpu) * 1e6 / n;
  state.counters["conn/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kConnections,
                                                benchmark::Counter::kIsRate);
}
void BM_BridgeConnRate(benchmark::State& st) {
  if (auto* s = TheSide(st)) {
    s->Deliver(true);
    ConnRate(st, *s);
  }
}
void BM_RelayConnRate(benchmark::State& st) {
  if (auto* s = TheSide(st)) {
    s->Deliver(false);
    ConnRate(st, *s);
  }
}

void BM_ForwardIperf(benchmark::State& st) {
  if (TheSide(st)) Iperf(st, "127.0.0.1", kForwardLocal);
}
void BM_SshForwardIperf(benchmark::State& st) {
  auto* s = TheSide(st);
  if (!s) return;
  if (!s->ssh) {
    st.SkipWithError("needs sshd and ssh");
    return;
  }
  Iperf(st, "127.0.0.1", kSshLocal);
}

BENCHMARK(BM_BridgeIperfByName)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayIperfByName)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BridgeConnRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayConnRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardIperf)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SshForwardIperf)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      for (const auto& [k, v] : r.counters) values[r.benchmark_name() + " " + k] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> values;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct Pair {
    std::string ours, anchor, counter;
    double target;
  } pairs[] = {
      {"BM_BridgeIperfByName/1", "BM_RelayIperfByName/1", "Gbit/s", 0.8},
      {"BM_BridgeIperfByName/8", "BM_RelayIperfByName/8", "Gbit/s", 0.8},
      {"BM_BridgeConnRate", "BM_RelayConnRate", "conn/s", 0.7},
      {"BM_ForwardIperf/1", "BM_SshForwardIperf/1", "Gbit/s", 1.5},
  };
  for (const auto& p : pairs) {
    auto find = [&](const std::string& name) {
      for (const auto& [k, v] : rep.values) {
        if (k.rfind(name + "/", 0) == 0 || k.rfind(name + " ", 0) == 0) {
          if (k.size() >= p.counter.size() && k.substr(k.size() - p.counter.size()) == p.counter) return v;
        }
      }
      return 0.0;
    };
    double a = find(p.ours), b = find(p.anchor);
    if (a > 0 && b > 0) {
      std::printf("ratio %-24s %.2fx of %s (%.3g vs %.3g %s; target >= %.1fx)\n", p.ours.c_str(), a / b,
                  p.anchor.c_str(), a, b, p.counter.c_str(), p.target);
    }
  }
  std::fflush(stdout);
  Holder().reset();
  benchmark::Shutdown();
  return 0;
}
