// The link runner against the kernel over veth, side by side in one run:
// iperf3 through the runner (its flows relayed by the stand-in listener to
// iperf3's server) against iperf3 over a veth pair, 1 and 100 flows each
// way; connections per second (connect, one byte echoed, close); dnsperf on
// 1,000 names against unbound serving them from a zone file with one
// thread; memory per idle flow. Needs root and iperf3, dnsperf, unbound;
// a case whose tool is missing is skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "parvane/common/netns_testing.h"
#include "parvane/common/settings.h"
#include "parvane/dnsserver/dnsserver.h"
#include "parvane/runner/runner.h"
#include "tests/linklistener/linklistener.h"

namespace {

namespace base = quillora::base;
namespace nl = quillora::tests::netlab;
namespace ll = quillora::tests::linklistener;
using namespace std::chrono_literals;

// Passed to iperf3 as -t and used again in Iperf() to turn its rate into a volume, so both follow
// a change made here.
constexpr int kIperfSeconds = 3;
constexpr int kConnections = 2000;
// The runner's host list, unbound's zone and dnsperf's query file are each built by counting to
// this, so the names asked for are the names served on both sides. AddrOf() has room for 63,750 of
// them before its third octet passes 255.
constexpr int kNames = 1000;
constexpr int kIdleFlows = 1000;

// This process's context switches and CPU time (every task of it, ended
// ones included): the runner's hops and work per unit. The tools (iperf3,
// dnsperf, unbound) are other processes and not in it.
struct Usage {
  // Voluntary and involuntary context switches added together.
  double switches = 0;
  double cpu_us = 0;
  // RUSAGE_SELF sums the threads of the process, so in-process helpers such as the veth side's
  // echo tasks and the client's own dialling count too. Times become microseconds: 2 s and 500,000
  // us give 2,500,000.
  static Usage Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), us(u.ru_utime) + us(u.ru_stime)};
  }
  // Per unit of `units` since `start`, as counters "sw/<unit>" and
  // "cpu_us/<unit>".
  static void Report(benchmark::State& state, const Usage& start, double units, const std::string& unit) {
    // A failed measurement arrives here as zero units; the counters are then left out instead of
    // being divided by zero.
    if (units <= 0) return;
    Usage end = Now();
    // For example, 6,000 switches over 2,000 connections are reported as sw/conn = 3.
    state.counters["sw/" + unit] = (end.switches - start.switches) / units;
    state.counters["cpu_us/" + unit] = (end.cpu_us - start.cpu_us) / units;
  }
};

std::string TempDir() {
  char d[] = "/tmp/pv2benchXXXXXX";
  return mkdtemp(d) ? d : "/tmp";
}

// Sends back what it reads until the peer closes (a read of 0), or a read or write fails. Both
// ends of the loop lead to the Close() below.
void Echo(base::Conn& c) {
  char buf[4096];
  while (true) {
    auto n = c.Read(buf);
    if (!n || *n == 0 || !c.Write(std::string_view(buf, *n))) break;
  }
  c.Close();
}

// The zone file in VethSide writes the same names relative to its $ORIGIN, so a change of the
// "h<i>" form has to be made there as well.
std::string NameOf(int i) { return "h" + std::to_string(i) + "." + parvane::common::LookupDomain(); }
std::string AddrOf(int i) { return "10.255." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// Runs the command inside the namespace by prefixing "ip netns exec <name>", and leaves it
// running; the returned Program is its owner. Exec() below is the counterpart that waits for the
// command to end.
std::unique_ptr<nl::Program> StartIn(parvane::testing::Netns& ns, std::vector<std::string> argv, const std::string& log) {
  std::vector<std::string> full{nl::FindTool("ip"), "netns", "exec", ns.Name()};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<nl::Program>(full, log);
}

// The runner on "utun335" with the stand-in listener (echo by default,
// port 5201 relayed to iperf3's server on loopback) and the responder.
struct RunnerSide {
  // Declared first and so destroyed last, after the runner, the listener and the DNS server that
  // work inside it.
  parvane::testing::Netns ns{"bench-run"};
  std::string dir = TempDir();
  std::unique_ptr<parvane::runner::LinkRunner> runner;
  std::unique_ptr<ll::LinkListener> listener;
  std::unique_ptr<parvane::dnsserver::DnsServer> dns;
  std::thread dns_task;
  std::unique_ptr<nl::Program> iperf;
  RunnerSide() {
    parvane::runner::RunnerConfig cfg;
    cfg.Device = "utun335";
    runner = parvane::runner::LinkRunner::NewLinkRunner(cfg);
    // Start() runs on the namespace's thread because Linux creates a network device in the
    // namespace of the calling thread. The ip commands below need the device to exist already.
    auto s = ns.Thread().Run([&] { return runner->Start(); });
    if (!s) throw std::runtime_error(s.error().Text());
    ns.Ip({"addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun335"});
    ns.Ip({"link", "set", "utun335", "up"});
    ns.Ip({"route", "add", "10.255.0.0/16", "dev", "utun335"});
    // One secret goes to both the listener and the runner; they have to hold the same value.
    auto secret = parvane::proxy::NewHeaderSecret();
    auto l = ns.Thread().Run([&] { return ll::LinkListener::Start(secret); });
    if (!l) throw std::runtime_error(l.error().Text());
    listener = std::move(*l);
    runner->SetHeaderSecret(secret);
    std::vector<parvane::runner::ProxyHost> hosts;
    // Pairs address i with name i, the same pairs that VethSide writes into unbound's zone, so
    // both DNS servers are asked about equal data.
    for (int i = 0; i < kNames; ++i) hosts.push_back({AddrOf(i), NameOf(i)});
    runner->UpdateIpHost(listener->Address(), hosts);
    dns = std::make_unique<parvane::dnsserver::DnsServer>(parvane::dnsserver::DnsConfig{}, "1.2.0",
                                                          runner->DnsPacketConn(), runner.get());
    // Run() occupies this thread until the server is closed, which is why the destructor calls
    // Close() before join().
    dns_task = std::thread([this] { dns->Run(); });
    if (!nl::FindTool("iperf3").empty()) {
      iperf = StartIn(ns, {"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"}, dir + "/iperf3.log");
      iperf->WaitOutput("Server listening", 10s);
      listener->Map("10.255.0.11:5201", "127.0.0.1:5201");
    }
  }
  ~RunnerSide() {
    // Tear-down goes from the users to what they use: iperf3 first, then the DNS server, which
    // holds a pointer to the runner and its packet connection, then the runner, and the listener
    // it forwards to last. Joining dns_task before runner->Close() keeps Run() from working on a
    // closed runner.
    iperf.reset();
    dns->Close();
    dns_task.join();
    runner->Close();
    listener->Close();
    std::filesystem::remove_all(dir);
  }
};

// Two namespaces on a veth pair: iperf3's server, an echo server and unbound
// on 10.99.0.2.
struct VethSide {
  // Both namespaces have to exist before the constructor body, as the veth pair is created with
  // one end already in the server's.
  parvane::testing::Netns client{"bench-ra"}, server{"bench-rb"};
  std::string dir = TempDir();
  base::ListenerPtr echo;
  base::TaskGroup tasks;
  std::unique_ptr<nl::Program> iperf, unbound;
  VethSide() {
    // The end named vb is born in the server's namespace, so its address and link state are set
    // through server.Ip() and not client.Ip().
    client.Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", server.Name()});
    client.Ip({"addr", "add", "10.99.0.1/24", "dev", "va"});
    server.Ip({"addr", "add", "10.99.0.2/24", "dev", "vb"});
    client.Ip({"link", "set", "va", "up"});
    server.Ip({"link", "set", "vb", "up"});
    echo = server.Thread().Run([] { return *base::Listen("tcp", "10.99.0.2:7"); });
    // One task accepts and starts another for every connection, so a slow client doesn't hold up
    // the next. The loop ends when Accept() fails, which the destructor brings about with
    // echo->Close().
    tasks.Go([this] {
      while (auto c = echo->Accept()) tasks.Go([c = *c] { Echo(*c); });
    });
    if (!nl::FindTool("iperf3").empty()) {
      iperf = StartIn(server, {"iperf3", "-s", "-B", "10.99.0.2", "-p", "5201"}, dir + "/iperf3.log");
      iperf->WaitOutput("Server listening", 10s);
    }
    if (!nl::FindTool("unbound").empty()) {
      std::string dom = parvane::common::LookupDomain();
      std::ofstream zone(dir + "/zone");
      zone << "$ORIGIN " << dom << ".\n$TTL 30\n@ SOA ns." << dom << ". admin." << dom << ". 1 3600 600 86400 30\n"
           << "@ NS ns." << dom << ".\nns A 10.99.0.2\n";
      for (int i = 0; i < kNames; ++i) zone << "h" << i << " A " << AddrOf(i) << "\n";
      // Closed here, as conf is below, so that the text has left the stream's buffer before
      // unbound reads the file.
      zone.close();
      std::ofstream conf(dir + "/unbound.conf");
      conf << "server:\n  interface: 10.99.0.2\n  port: 53\n  num-threads: 1\n  do-daemonize: no\n"
           << "  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n  directory: \"" << dir << "\"\n"
           << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  access-control: 10.99.0.0/24 allow\n"
           << "  do-ip6: no\n  so-reuseport: no\n  auto-trust-anchor-file: \"\"\n  trust-anchor-file: \"\"\n"
           << "auth-zone:\n  name: \"" << dom << ".\"\n  zonefile: \"" << dir << "/zone\"\n"
           << "  for-downstream: yes\n  for-upstream: no\n  fallback-enabled: no\n";
      conf.close();
      // With -d unbound stays in the foreground, so the process that the Program holds is the
      // server itself and ends with it.
      unbound = StartIn(server, {"unbound", "-d", "-c", dir + "/unbound.conf"}, dir + "/unbound.log");
      std::this_thread::sleep_for(500ms);  // it logs nothing at verbosity 0; dnsperf retries anyway
    }
  }
  ~VethSide() {
    iperf.reset();
    unbound.reset();
    // Closing the listener ends the accept loop; without that, Wait() would block on it for good.
    // Echo tasks still open end when their clients close.
    echo->Close();
    tasks.Wait();
    std::filesystem::remove_all(dir);
  }
};

template <typename T>
std::unique_ptr<T>& Holder() {
  // One slot per side type, shared by the cases and by main(), which empties it before the process
  // ends.
  static std::unique_ptr<T> side;
  return side;
}

// Builds the side on first use and hands the same one to later cases. Cases call it ahead of their
// timing loop, so set-up is not part of the measured time. A null result means the state has
// already been marked as skipped and the caller should just return.
template <typename T>
T* Side(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (namespaces, TUN)");
    return nullptr;
  }
  // Separate for each T. It is set before the attempt, so a set-up that throws is not tried again:
  // the reason is printed once and later cases of that side are skipped.
  static bool tried = false;
  if (!tried) {
    tried = true;
    try {
      Holder<T>() = std::make_unique<T>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "set-up: %s\n", e.what());
    }
  }
  if (!Holder<T>()) state.SkipWithError("set-up failed");
  return Holder<T>().get();
}

// Waits for the command, with a limit of 120 s, and returns what it printed. The exit status is
// not looked at; callers judge success by finding their figure in the text.
std::string Exec(parvane::testing::Netns& ns, std::vector<std::string> argv) {
  std::vector<std::string> full{nl::FindTool("ip"), "netns", "exec", ns.Name()};
  full.insert(full.end(), argv.begin(), argv.end());
  return nl::RunCommand(full, 120s).output;
}

// The receiver's bits per second of an iperf3 run (its JSON summary).
double IperfBits(const std::string& json) {
  // The key "bits_per_second" occurs many times in the JSON, so the search starts at the
  // receiver's summary and takes the first one after it.
  size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = json.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  // 18 is the length of "bits_per_second": with its quotes and colon; atof skips the blanks that
  // follow. Text that is no number gives 0, which Iperf() treats as a failed run.
  return std::atof(json.c_str() + at + 18);
}

// One iperf3 client run with state.range(0) parallel flows. With `back` set, -R makes the server
// send, so the data flows towards the client.
void Iperf(benchmark::State& state, parvane::testing::Netns& ns, const std::string& host, bool back) {
  if (nl::FindTool("iperf3").empty()) {
    state.SkipWithError("needs iperf3");
    return;
  }
  double bits = 0;
  Usage start = Usage::Now();
  for (auto _ : state) {
    std::vector<std::string> argv{"iperf3", "-c", host, "-p", "5201", "-t", std::to_string(kIperfSeconds), "-J",
                                  "-P", std::to_string(state.range(0))};
    if (back) argv.push_back("-R");
    bits = IperfBits(Exec(ns, argv));
    if (bits <= 0) state.SkipWithError("iperf3 failed");
  }
  state.counters["Gbit/s"] = bits / 1e9;
  // Rate to volume: 8,388,608 bit/s is 1 MiB/s, and over 3 s that makes 3 MiB as the unit count.
  // It covers a single run, matching the Iterations(1) of the registrations.
  Usage::Report(state, start, bits / 8 * kIperfSeconds / (1 << 20), "MiB");
}

void BM_RunnerIperfTowards(benchmark::State& s) {
  if (auto* r = Side<RunnerSide>(s)) Iperf(s, r->ns, "10.255.0.11", false);
}
void BM_VethIperfTowards(benchmark::State& s) {
  if (auto* v = Side<VethSide>(s)) Iperf(s, v->client, "10.99.0.2", false);
}
void BM_RunnerIperfBack(benchmark::State& s) {
  if (auto* r = Side<RunnerSide>(s)) Iperf(s, r->ns, "10.255.0.11", true);
}
void BM_VethIperfBack(benchmark::State& s) {
  if (auto* v = Side<VethSide>(s)) Iperf(s, v->client, "10.99.0.2", true);
}

// Opens connections one after another, so the result reflects the latency of a whole connect, echo
// and close and not parallel throughput.
void ConnRate(benchmark::State& state, parvane::testing::Netns& ns, const std::string& addr) {
  int ok = 0;
  Usage start = Usage::Now();
  for (auto _ : state) {
    // Dialled on the namespace's thread so that the client sockets belong to it and follow its
    // routes.
    ok = ns.Thread().Run([&] {
      int n = 0;
      for (int i = 0; i < kConnections; ++i) {
        auto c = base::Dial("tcp", addr, 5s);
        if (!c) continue;
        (void)(*c)->SetDeadline(base::RealClock().Now() + 5s);
        char b[1];
        // Waiting for the echoed byte proves that the flow reached the far end and back; a connect
        // alone could succeed before that.
        if ((*c)->Write("x") && base::ReadFull(**c, b)) ++n;
        (*c)->Close();
      }
      return n;
    });
  }
  // The rate below assumes kConnections successes, so a single failure voids the case.
  if (ok != kConnections) state.SkipWithError("connections failed");
  // kIsRate divides by the elapsed time, which is real time here: 2,000 connections in 0.5 s are
  // shown as 4000.
  state.counters["conn/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kConnections,
                                                benchmark::Counter::kIsRate);
  Usage::Report(state, start, static_cast<double>(state.iterations()) * kConnections, "conn");
}
void BM_RunnerConnRate(benchmark::State& s) {
  if (auto* r = Side<RunnerSide>(s)) ConnRate(s, r->ns, "10.255.0.11:7");
}
void BM_VethConnRate(benchmark::State& s) {
  if (auto* v = Side<VethSide>(s)) ConnRate(s, v->client, "10.99.0.2:7");
}

// `anchor` marks the run against unbound, which needs that tool too; the runner's own DNS server
// needs dnsperf alone.
void Dnsperf(benchmark::State& state, parvane::testing::Netns& ns, const std::string& server, bool anchor) {
  if (nl::FindTool("dnsperf").empty() || (anchor && nl::FindTool("unbound").empty())) {
    state.SkipWithError("needs dnsperf and unbound");
    return;
  }
  std::string file = "/tmp/pv2-dnsperf-names";
  {
    // The inner scope closes the file, which flushes it before dnsperf opens it.
    std::ofstream f(file);
    for (int i = 0; i < kNames; ++i) f << NameOf(i) << " A\n";
  }
  double qps = 0, answered = 0;
  Usage start = Usage::Now();
  for (auto _ : state) {
    // Five seconds with eight clients. -Q caps the rate, so neither side can show more than about
    // 200,000 queries per second.
    std::string out = Exec(ns, {"dnsperf", "-s", server, "-d", file, "-l", "5", "-c", "8", "-Q", "200000"});
    size_t at = out.find("Queries per second:");
    // 19 is the length of the label searched for, and 18 that of "Queries completed:" below. A
    // missing label yields 0, and a rate of 0 skips the case.
    qps = at == std::string::npos ? 0 : std::atof(out.c_str() + at + 19);
    size_t done = out.find("Queries completed:");
    answered = done == std::string::npos ? 0 : std::atof(out.c_str() + done + 18);
    // Prints the loss line just when it exists and its count isn't 0; losses are reported but
    // don't fail the case.
    if (out.find("Queries lost:         0 ") == std::string::npos && out.find("Queries lost:") != std::string::npos) {
      size_t lost = out.find("Queries lost:");
      std::fprintf(stderr, "%s\n", out.substr(lost, out.find('\n', lost) - lost).c_str());
    }
    if (qps <= 0) state.SkipWithError("dnsperf failed");
  }
  std::remove(file.c_str());
  state.counters["queries/s"] = qps;
  Usage::Report(state, start, answered, "query");
}
void BM_RunnerDnsperf(benchmark::State& s) {
  if (auto* r = Side<RunnerSide>(s)) Dnsperf(s, r->ns, "10.255.0.2", false);
}
void BM_UnboundDnsperf(benchmark::State& s) {
  if (auto* v = Side<VethSide>(s)) Dnsperf(s, v->client, "10.99.0.2", true);
}

// The second field of statm is the resident size in pages: 25,000 pages of 4,096 bytes are
// 102,400,000 bytes.
size_t Rss() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Idle flows held open through the runner: what the process grows by, the
// in-process stand-in listener's per-connection task included.
void BM_RunnerIdleFlowMemory(benchmark::State& state) {
  auto* r = Side<RunnerSide>(state);
  if (!r) return;
  double per = 0;
  for (auto _ : state) {
    // Taken after Side() has built everything, so the growth leaves out the set-up. The client
    // ends of the flows live in this process and are counted.
    size_t before = Rss();
    auto conns = r->ns.Thread().Run([&] {
      std::vector<base::ConnPtr> cs;
      for (int i = 0; i < kIdleFlows; ++i) {
        auto c = base::Dial("tcp", "10.255.0.11:7", 5s);
        if (!c) break;
        char b[1];
        (void)(*c)->SetDeadline(base::RealClock().Now() + 5s);
        // The echoed byte makes sure that the flow is set up end to end before it counts as idle.
        // The first failure stops the loop, and the short list is caught by the size check below.
        if (!(*c)->Write("x") || !base::ReadFull(**c, b)) break;
        cs.push_back(*c);
      }
      return cs;
    });
    size_t after = Rss();
    if (conns.size() != static_cast<size_t>(kIdleFlows)) state.SkipWithError("flows failed");
    // Converted before subtracting, because the unsigned difference would wrap if the resident
    // size had shrunk. Growth of 20,480,000 bytes over 1,000 flows gives 20 KiB each.
    per = (static_cast<double>(after) - static_cast<double>(before)) / kIdleFlows;
    for (auto& c : conns) c->Close();
    // Gives the runner up to 5 s (500 times 10 ms) to drop the closed flows, so they don't linger
    // into what follows.
    for (int i = 0; i < 500 && r->runner->Flows() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  state.counters["KiB/flow"] = per / 1024;
}

// A single iteration, since one run already lasts a fixed number of seconds or connections. Real
// time is used because the work happens in other threads and processes, which the benchmark
// thread's CPU time doesn't show.
BENCHMARK(BM_RunnerIperfTowards)->Arg(1)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VethIperfTowards)->Arg(1)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerIperfBack)->Arg(1)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VethIperfBack)->Arg(1)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerConnRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VethConnRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunnerDnsperf)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UnboundDnsperf)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerIdleFlowMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints as the console reporter does and also keeps the counters for main(), under keys like
// "BM_RunnerIperfTowards/1/iterations:1/real_time Gbit/s".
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
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct Pair {
    std::string ours, anchor, counter;
    double target;
  } pairs[] = {
      {"BM_RunnerIperfTowards/1", "BM_VethIperfTowards/1", "Gbit/s", 0.35},
      {"BM_RunnerIperfTowards/100", "BM_VethIperfTowards/100", "Gbit/s", 0.35},
      {"BM_RunnerIperfBack/1", "BM_VethIperfBack/1", "Gbit/s", 0.35},
      {"BM_RunnerIperfBack/100", "BM_VethIperfBack/100", "Gbit/s", 0.35},
      {"BM_RunnerConnRate", "BM_VethConnRate", "conn/s", 0.5},
      {"BM_RunnerDnsperf", "BM_UnboundDnsperf", "queries/s", 0.6},
  };
  for (const auto& p : pairs) {
    auto find = [&](const std::string& name) {
      for (const auto& [k, v] : rep.values) {
        // The name must be followed by "/" or a space, so "BM_RunnerIperfTowards/1" doesn't match
        // the "/100" case.
        if (k.rfind(name + "/", 0) == 0 || k.rfind(name + " ", 0) == 0) {
          // The counter name has to end the key. The size test comes first because the subtraction
          // would otherwise wrap and make substr throw.
          if (k.size() >= p.counter.size() && k.substr(k.size() - p.counter.size()) == p.counter) return v;
        }
      }
      return 0.0;
    };
    double a = find(p.ours), b = find(p.anchor);
    // A case that was skipped or not selected comes back as 0, and its pair then prints no ratio.
    if (a > 0 && b > 0) {
      std::printf("ratio %-26s %.2fx of %s (%.3g vs %.3g %s; target >= %.2fx)\n", p.ours.c_str(), a / b,
                  p.anchor.c_str(), a, b, p.counter.c_str(), p.target);
    }
  }
  // Flushed first, so the ratio lines are out even if the tear-down below blocks.
  std::fflush(stdout);
  Holder<RunnerSide>().reset();
  Holder<VethSide>().reset();
  benchmark::Shutdown();
  return 0;
}
