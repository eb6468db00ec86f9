// The HTTP and websocket proxy behind web proxy names, on loopback in this
// process, curl as the browser and lighttpd as the target:
//  - a 256 MiB GET relayed by the proxy against the same GET through a
//    CONNECT tunnel of the same proxy (raw bytes over the same hop; target
//    >= 0.9x);
//  - that tunnel against curl straight to lighttpd (target >= 0.8x);
//  - 100,000 websocket echoes of 1 KiB through the proxy against the same
//    echoes straight to our echo server, the client writing on one task
//    and reading on another (messages per second, target >= 0.5x).
// The proxy dials the target itself here: the hop through another device
// is the peer transport's, measured by its own benchmarks.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/httpproxy.h"
#include "app/webproxy.h"
#include "bench/common/reporter.h"
#include "lib/base/base64.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/websocket.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// Equals 256 of the 1 MiB chunks World writes, so the file has exactly this size and curl's count
// can be compared with it.
constexpr int64_t kBigFile = int64_t{256} << 20;
constexpr int kEchoes = 100000;
constexpr size_t kEchoSize = 1024;

// Owns one child process from fork to reaping. A copy would signal and reap the same pid twice, so
// hold it by pointer.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    pid = fork();
    if (pid == 0) {
      // The kernel kills the child when the thread that forked it ends, so a benchmark that
      // crashes before ~Child leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which learns of the failure when WaitListening gives up.
      _exit(127);
    }
  }
  ~Child() {
    // After a failed fork pid is -1, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Binds port 0 so that the kernel picks a port, then gives it up: lighttpd's config needs the
// number before lighttpd starts. Empty on failure.
std::string FreeAddr() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return "";
  std::string a = (*l)->ListenAddr().address;
  (void)(*l)->Close();
  return a;
}

// Makes up to 500 attempts 10 ms apart, so refused connections are retried for about 5 s; an
// attempt that hangs can add its 1 s timeout.
bool WaitListening(const std::string& addr) {
  for (int i = 0; i < 500; ++i) {
    if (auto c = base::Dial("tcp", addr, 1s); c) {
      (void)(*c)->Close();
      return true;
    }
    usleep(10000);
  }
  return false;
}

// lighttpd serving one 256 MiB file; our websocket echo; the proxy with one
// name for each, made for session "S" of user "U".
struct World {
  std::string dir;
  std::string lighttpd_addr;
  std::unique_ptr<Child> lighttpd;
  httpserver::Router echo_routes;
  httpserver::Upgrader echo_up;
  std::unique_ptr<httpserver::Server> echo, proxy;
  std::string echo_addr, proxy_addr;
  sync::RWMutex mu;
  app::appWebProxy table{mu, std::string(app::kDefaultDeviceDomain)};
  app::HttpProxyHooks hooks;
  std::string file_url, file_host, echo_host;
  // Set by the constructor's last step: an early return leaves it false and the benchmarks skip
  // with an error.
  bool ok = false;

  World() {
    dir = "/tmp/webproxy-bench-XXXXXX";
    if (!mkdtemp(dir.data())) return;
    sfs::create_directories(dir + "/www");
    {
      std::ofstream f(dir + "/www/big.bin", std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 % 251);
      for (int64_t n = 0; n < kBigFile; n += static_cast<int64_t>(chunk.size())) f.write(chunk.data(), chunk.size());
    }
    lighttpd_addr = FreeAddr();
    // The temporary stream closes at the end of this statement, so the whole config is written
    // before lighttpd starts.
    std::ofstream(dir + "/lighttpd.conf") << "server.document-root = \"" << dir << "/www\"\n"
                                          << "server.bind = \"127.0.0.1\"\nserver.port = "
                                          << lighttpd_addr.substr(lighttpd_addr.rfind(':') + 1) << "\n"
                                          << "server.errorlog = \"/dev/null\"\n";
    // -D keeps lighttpd in the foreground: a daemon would fork away and leave Child with the pid
    // of a process already gone.
    lighttpd = std::make_unique<Child>(std::vector<std::string>{"lighttpd", "-D", "-f", dir + "/lighttpd.conf"});

    echo_routes.Handle("GET", "/ws", [this](httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const httpserver::Params&) {
      auto ws = echo_up.Upgrade(w, r, {});
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->ReadMessage();
        if (!m || !(*ws)->WriteMessage(m->type, m->data)) break;
      }
      (void)(*ws)->Close();
    });
    auto el = base::Listen("tcp", "127.0.0.1:0");
    if (!el) return;
    echo_addr = (*el)->ListenAddr().address;
    echo = std::make_unique<httpserver::Server>(echo_routes.AsHandler());
    echo->Start(std::move(*el));

    hooks.parse = [this](std::string_view h) { return table.Parse(h); };
    hooks.verify_session = [](std::string_view s) -> base::Result<std::string> {
      if (s == "S") return std::string("U");
      return base::Fail("no such session");
    };
    hooks.dial = [](const base::ContextPtr&, std::string_view, std::string_view, std::string_view,
                    std::string_view address) { return base::Dial("tcp", address, 10s); };
    auto pl = base::Listen("tcp", "127.0.0.1:0");
    if (!pl) return;
    proxy_addr = (*pl)->ListenAddr().address;
    const std::string pport = proxy_addr.substr(proxy_addr.rfind(':') + 1);
    proxy = std::make_unique<httpserver::Server>(
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) { app::ServeHttpProxy(hooks, w, r); });
    proxy->Start(std::move(*pl));

    auto f = table.Register("p0", "D1", "S", "U", "http://" + lighttpd_addr + "/big.bin", nullptr, pport);
    auto e = table.Register("p0", "D1", "S", "U", "http://" + echo_addr + "/ws", nullptr, pport);
    if (!f || !e) return;
    file_url = *f;
    file_host = app::ParseProxyURL(*f)->host;
    echo_host = app::ParseProxyURL(*e)->host + ":" + pport;
    // The echo and proxy listeners are already open in this process; only lighttpd starts in its
    // own time.
    ok = WaitListening(lighttpd_addr);
  }
  ~World() {
    // The proxy closes first, because its handlers use hooks and table and connect to the two
    // targets.
    if (proxy) (void)proxy->Close();
    if (echo) (void)echo->Close();
    lighttpd.reset();
    std::error_code ec;
    sfs::remove_all(dir, ec);
  }
};

// Built by the first benchmark that asks and shared by the rest. The handlers hold its address, so
// it must not move.
World& TheWorld() {
  static World w;
  return w;
}

// curl's downloaded size, or -1.
int64_t RunCurl(const std::vector<std::string>& args) {
  // The proxy variables are unset so that the caller's environment cannot reroute a row. The
  // single quotes keep the shell from expanding the * of --noproxy; an argument must hold no
  // single quote itself.
  std::string cmd = "env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY -u all_proxy -u ALL_PROXY curl -sS "
                    "-o /dev/null -w '%{size_download}'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int rc = pclose(p);
  if (rc != 0 || n == 0) return -1;
  return std::atoll(buf);
}

enum class Get { kRelayed, kTunnel, kDirect };

void BM_Get256MiB(benchmark::State& state, Get kind) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no lighttpd or proxy (scripts/setup installs lighttpd and curl)");
  const std::string login = "Proxy-Authorization: Basic " + base::Base64Std("x:S");
  const std::string pport = w.proxy_addr.substr(w.proxy_addr.rfind(':') + 1);
  const std::string tport = w.lighttpd_addr.substr(w.lighttpd_addr.rfind(':') + 1);
  std::vector<std::string> args;
  switch (kind) {
    // --noproxy * makes curl connect to the name itself, as to any site, so the login has to go in
    // a header.
    case Get::kRelayed: args = {"--noproxy", "*", "-H", login, w.file_url}; break;
    // -p makes curl open a CONNECT tunnel even for an http URL. The login comes from the proxy
    // URL.
    case Get::kTunnel:
      args = {"-p", "-x", "http://x:S@" + w.proxy_addr, "http://" + w.file_host + ":" + tport + "/big.bin"};
      break;
    case Get::kDirect: args = {"--noproxy", "*", "http://" + w.lighttpd_addr + "/big.bin"}; break;
  }
  for (auto _ : state) {
    if (RunCurl(args) != kBigFile) return state.SkipWithError("curl did not get the whole file");
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
}
// Wall time, because curl, lighttpd and the server's threads do the work, which this thread's CPU
// time leaves out. It also adds the /real_time that main expects in the row names.
BENCHMARK_CAPTURE(BM_Get256MiB, relayed, Get::kRelayed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Get256MiB, tunnel, Get::kTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Get256MiB, direct, Get::kDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebsocketEcho1KiB(benchmark::State& state, bool through_proxy) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no proxy");
  const std::string payload(kEchoSize, 'e');
  for (auto _ : state) {
    auto c = base::Dial("tcp", through_proxy ? w.proxy_addr : w.echo_addr, 10s);
    if (!c) return state.SkipWithError("dial");
    base::Headers extra;
    std::string host = through_proxy ? w.echo_host : w.echo_addr;
    if (through_proxy) extra.Set("Proxy-Authorization", "Basic " + base::Base64Std("x:S"));
    auto ws = httpserver::ClientHandshake(*c, host, "/ws", extra, {}, nullptr);
    if (!ws) return state.SkipWithError(ws.error().Text().c_str());
    // Both directions run at once: an iteration sends 100,000 x 1,024 = 102,400,000 bytes, and if
    // nobody read meanwhile, unread echoes would fill the socket buffers and stall the server,
    // then the writer.
    std::thread writer([&] {
      for (int i = 0; i < kEchoes; ++i) {
        if (!(*ws)->WriteMessage(httpserver::MessageType::kBinary, payload)) return;
      }
    });
    int got = 0;
    for (; got < kEchoes; ++got) {
      auto m = (*ws)->ReadMessage();
      if (!m || m->data.size() != kEchoSize) break;
    }
    // The writer uses ws and payload by reference, so it must end before they go away.
    writer.join();
    (void)(*ws)->Close();
    if (got != kEchoes) return state.SkipWithError("echoes lost");
  }
  state.SetItemsProcessed(state.iterations() * kEchoes);
}
BENCHMARK_CAPTURE(BM_WebsocketEcho1KiB, proxy, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebsocketEcho1KiB, direct, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The rows' repetitions take turns, so that a row and its anchor see the
  // same machine when its load changes; the ratios compare medians.
  quillora::bench::common::InitializeInterleaved(argc, argv, 5);
  quillora::bench::common::CounterReporter rep({"items_per_second", "bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Prints nothing when either rate is 0, which also avoids a division by zero. The names must
  // match the registered rows exactly. A missed target does not change the exit code.
  auto ratio = [&](const std::string& ours, const std::string& anchor, double target) {
    const double a = rep.Rate(ours), b = rep.Rate(anchor);
    if (a == 0 || b == 0) return;
    std::printf("ratio %-44s %.2fx of %s (target >= %.2fx)\n", ours.c_str(), a / b, anchor.c_str(), target);
  };
  ratio("BM_Get256MiB/relayed/real_time", "BM_Get256MiB/tunnel/real_time", 0.9);
  ratio("BM_Get256MiB/tunnel/real_time", "BM_Get256MiB/direct/real_time", 0.8);
  ratio("BM_WebsocketEcho1KiB/proxy/real_time", "BM_WebsocketEcho1KiB/direct/real_time", 0.5);
  benchmark::Shutdown();
  return 0;
}
