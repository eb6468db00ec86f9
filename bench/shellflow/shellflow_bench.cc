// A newcomer's first minutes with the real Quillora on the fake cloud: the
// signed-in client binds this computer as storage, then waits until its own
// session lists the storage online (target: within 1 s of the binding's
// answer), then sends the first request forwarded to it (target: under
// 100 ms). Run where the machine has a LAN address (this namespace) and
// where it has loopback alone (a network namespace of its own, root only).
//
//   build/<rel>/bench/shellflow_bench
//
// Each run starts a new cloud and program; the times are the medians of
// three runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/reporter.h"
#include "cmd/morvidmac/config.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "tests/fakecloud/client.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fc = tests::fakecloud;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, so WaitLog can start polling before the
// program has created its log.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text after `what` on its line of the log, waiting up to 30 s.
std::string WaitLog(const std::string& log, const std::string& what) {
  // The sleep sits in the loop's step, so the `continue` below also waits 20 ms before the whole
  // log is read again.
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    std::string all = ReadText(log);
    auto at = all.find(what);
    if (at == std::string::npos) continue;
    auto eol = all.find('\n', at);
    if (eol != std::string::npos) return all.substr(at + what.size(), eol - at - what.size());
  }
  // Empty stands for a timeout, but a line that ends right after `what` gives the same, so callers
  // testing for empty need a text with more behind it on its line.
  return "";
}

// Port 0 lets the kernel pick a free port. The listener is closed again because the program has to
// bind the address itself.
std::string FreeLoopbackAddr() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return "";
  std::string a = (*l)->ListenAddr().String();
  (void)(*l)->Close();
  return a;
}

struct Times {
  // Below zero means the step was not reached; BM_Newcomer tests for that. A measured time cannot
  // be negative, since Clock is steady.
  double online_ms = -1, first_ms = -1;
};

// Parses without exceptions and unwraps "result": {"result":{"deviceId":"X"}} gives
// {"deviceId":"X"}. JSON without that key comes back whole and unparsable text as null, so callers
// check the type before they read a field.
fc::json Result(const httpclient::Response& r) {
  fc::json j = fc::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("result")) return j["result"];
  return j.is_discarded() ? fc::json(nullptr) : j;
}

// One newcomer's flow; negative times when a step failed (said on stderr).
Times Flow() {
  Times t;
  // The seeded session and device id are the ones written to config.yaml below, which lets the
  // program sign in without a login. The uuid "u-1" is sent later as the userToken of the binding.
  auto cloud = fc::FakeCloud::Start(
      {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
                            {"sessions", {"sid-stored-1"}}}}},
                {"devices", {{{"deviceId", "QTESTCLIENT"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
  if (!cloud) {
    fprintf(stderr, "fake cloud: %s\n", cloud.error().Text().c_str());
    return t;
  }
  // FlowInChild forks for each run, so the process id gives each run a folder of its own.
  std::string home = fs::temp_directory_path() / ("quillora-flow-" + std::to_string(getpid()));
  std::string data = home + "/.local/share/Quillora", ident = home + "/identity";
  fs::create_directories(data);
  fs::create_directories(ident);
  std::ofstream(ident + "/server.crt") << (*cloud)->Id().client_cert;
  std::ofstream(ident + "/base.key.pem") << (*cloud)->Id().client_key;
  std::ofstream(ident + "/cacert.pem") << (*cloud)->Id().ca_pem;
  (void)cmd::morvidmac::WriteConfig(data + "/config.yaml", {.serverAddr = (*cloud)->Addrs().ApiUrl(),
                                                            .localAddr = "127.0.0.1:0",
                                                            .deviceId = "QTESTCLIENT",
                                                            .sessionId = "sid-stored-1"});
  // This is the program's whole environment; nothing is inherited from the bench. envp points into
  // these strings, so env must not change before the spawn.
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "QUILLORA_PORT_MAPPING=off",
                                  "QUILLORA_ABOOT_WAIT=1", "QUILLORA_IDENTITY_DIR=" + ident,
                                  "QUILLORA_STORAGE_LISTEN=" + FreeLoopbackAddr()};
  std::vector<char*> argv = {const_cast<char*>(QUILLORA_BINARY), const_cast<char*>("-aboot"), nullptr}, envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (home + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // With pid at -1 the steps below skip the log wait, the kill and the waitpid.
  if (posix_spawn(&pid, QUILLORA_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);

  std::string log = data + "/Quillora.log";
  // The configured local address has port 0, so the real port is known only from the log.
  std::string addr = pid > 0 ? WaitLog(log, "listening on ") : "";
  if (addr.empty() || WaitLog(log, "signed in with the stored session").empty()) {
    fprintf(stderr, "Quillora did not start or sign in:\n%s\n", ReadText(log).c_str());
  } else {
    httpclient::Client http;
    base::Headers session;
    session.Set("SESSIONID", "sid-stored-1");
    httpclient::Request bind{"POST", "http://" + addr + "/api/pre/bindDevice/", session,
                             R"({"userToken":"u-1","deviceName":"Shelf","rootDir":")" + home + "/store\"}"};
    bind.headers.Set("Content-Type", "application/json");
    auto bound = http.Do(bind);
    fc::json b = bound ? Result(*bound) : fc::json(nullptr);
    std::string id = b.is_object() ? b.value("deviceId", "") : "";
    // The clock starts once the binding has answered, so online_ms leaves out the binding itself.
    auto bound_at = Clock::now();
    if (id.empty()) fprintf(stderr, "binding failed: %s\n", bound ? bound->body.c_str() : "");
    // The session's list, until it shows the storage online.
    while (!id.empty() && Clock::now() - bound_at < 30s) {
      auto r = http.Do({"GET", "http://" + addr + "/api/device/list/", session, ""});
      fc::json list = r ? Result(*r) : fc::json(nullptr);
      bool online = false;
      // A failed request or an answer that is not a list counts as an empty list and is simply
      // tried again.
      for (const auto& d : list.is_array() ? list : fc::json::array()) {
        if (d.is_object() && d.value("deviceId", "") == id) online = d.value("online", false);
      }
      if (online) {
        t.online_ms = std::chrono::duration<double, std::milli>(Clock::now() - bound_at).count();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (t.online_ms >= 0) {
      // Timed only after the list showed the storage online, so waiting for it is not counted
      // here. The answer must carry the storage's own id, or first_ms stays negative.
      auto start = Clock::now();
      auto r = http.Do({"GET", "http://" + addr + "/api/device/info/?deviceId=" + id, session, ""});
      fc::json info = r ? Result(*r) : fc::json(nullptr);
      if (info.is_object() && info.value("deviceId", "") == id) {
        t.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      } else {
        fprintf(stderr, "forwarded request failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
      }
    }
  }
  if (pid > 0) {
    // The program is ended and reaped before its folder is removed, and the cloud, a local of this
    // function, outlives it.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(home);
  return t;
}

// The flow in a child process, in a network namespace of its own with only
// loopback up when alone is set.
Times FlowInChild(bool alone) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    Times t;
    bool ok = true;
    if (alone) {
      // unshare moves only this child, so the bench keeps its own network. The new namespace
      // starts with loopback down, and it must be up before Flow starts the cloud and the program
      // inside it.
      ok = unshare(CLONE_NEWNET) == 0;
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
      ifr.ifr_flags = IFF_UP | IFF_RUNNING;
      ok = ok && s >= 0 && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
      if (s >= 0) close(s);
      if (!ok) fprintf(stderr, "no network namespace of its own (needs root)\n");
    }
    if (ok) t = Flow();
    (void)!write(p[1], &t, sizeof t);
    // Leaves without running the exit handlers and static destructors copied from the parent by
    // fork.
    _exit(0);
  }
  // While the parent held this end open, the read below could not see end of file if the child
  // died without writing.
  close(p[1]);
  Times t;
  // Times is two plain doubles, so its bytes can cross the pipe as they are. A short read gives
  // the negative defaults, which count as a failed run.
  if (read(p[0], &t, sizeof t) != sizeof t) t = {};
  close(p[0]);
  waitpid(child, nullptr, 0);
  return t;
}

void BM_Newcomer(benchmark::State& state) {
  bool alone = state.range(0) != 0;
  std::vector<double> online, first;
  for (auto _ : state) {
    Times t = FlowInChild(alone);
    if (t.online_ms < 0 || t.first_ms < 0) {
      state.SkipWithError("a step of the flow failed (see above)");
      return;
    }
    // Manual time is in seconds: a first request of 87 ms is set as 0.087. The row's time is thus
    // that request alone, and the wait for online appears only as a counter.
    state.SetIterationTime(t.first_ms / 1000);
    online.push_back(t.online_ms);
    first.push_back(t.first_ms);
  }
  state.counters["online_ms"] = online.empty() ? 0 : online.back();
  state.counters["first_request_ms"] = first.empty() ? 0 : first.back();
  state.SetLabel(alone ? "loopback only" : "with the machine's addresses");
}
// One iteration is one complete flow, so the vectors above hold a single value each and the
// medians come from repetitions. Argument 0 keeps the machine's network, 1 uses loopback alone.
BENCHMARK(BM_Newcomer)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints each run's figures beside the targets.
class TargetReporter : public bench::common::CounterReporter {
 public:
  TargetReporter() : CounterReporter({"online_ms", "first_request_ms"}) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    CounterReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // Of the aggregate rows only the median is printed beside the targets; a mean or a deviation
      // would not compare with them.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto at = [&](const char* k) { return r.counters.count(k) ? double(r.counters.at(k)) : -1.0; };
      printf("%s: listed online %.0f ms after binding (target <= 1000), first forwarded request %.1f ms (target < 100)\n",
             r.benchmark_name().c_str(), at("online_ms"), at("first_request_ms"));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::common::InitializeWithRepetitions(argc, argv);
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
