// The engine REST server on a listener of its own on loopback, driven by wrk
// (4 connections, the API key), beside nginx-light serving the same bytes
// from a file, in one run:
//  - /rest/system/ping (target >= 0.7x nginx's requests per second);
//  - /rest/config of 10 folders and 5 devices (target >= 0.3x);
//  - /rest/db/status of a folder of 10,000 files (target >= 0.3x).
// The 99th percentile latencies are printed beside the rates.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "bench/common/nginx.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/talvorine/app.h"
#include "talvorine/lib/talvorine/utils.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace tv = talvorine;
namespace fsys = std::filesystem;

// Setup stores it as the engine's API key and both wrk and curl send it back in X-API-Key. It is
// pasted inside single quotes of a shell command, so it must hold no single quote itself.
constexpr char kKey[] = "bench-api-key";

// The host serves no GUI address: the engine listens itself.
class declineHost final : public tv::appext::Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string&, const tv::protocol::DeviceID&,
                                   const tv::util::URL&) override {
    return base::Fail("no peers here");
  }
  base::Result<tv::protocol::DeviceID> GetDeviceID(const tv::appext::TLSConnectionState&) override {
    return base::Fail("no peers here");
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(tv::appext::ErrNext());
  }
  void OnLocalFolderMissing(const tv::protocol::DeviceID&, const tv::protocol::DeviceID&, const std::string&) override {}
  // Nobody dials in: a queue that stays empty.
  std::shared_ptr<tv::appext::ConnQueue> ServerConns(const std::string&) override { return conns; }
  std::shared_ptr<tv::appext::ConnQueue> conns = std::make_shared<tv::appext::ConnQueue>(0);
  // Keeps the handler the engine hands over. Start() looks in it afterwards for the address the
  // engine really bound, since the configured port is 0.
  void SetGuiHandler(const std::string&, std::shared_ptr<tv::appext::GuiHandler> h) override {
    std::lock_guard g(mu);
    rec = std::move(h);
  }
  std::mutex mu;
  std::shared_ptr<tv::appext::GuiHandler> rec;  // guarded by mu
};

// Runs the command through the shell and returns its standard output, or "" when popen fails. The
// exit status is dropped, so callers judge success by the text; standard error is included only if
// the command redirects it.
std::string Run(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

struct Setup {
  std::string dir, addr;
  std::shared_ptr<declineHost> host = std::make_shared<declineHost>();
  tv::events::LoggerPtr ev = tv::events::NewLogger();
  tv::config::WrapperPtr cfg;
  std::unique_ptr<tv::app::App> app;
  base::CancelFunc cancel;
  std::vector<std::thread> tasks;

  // Builds the engine step by step and returns false at the first step that reports failure. The
  // destructor then undoes whatever was begun.
  bool Start() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/tvapi-bench-XXXXXX";
    dir = mkdtemp(t);
    ::chmod(dir.c_str(), 0755);  // nginx's worker reads below it
    for (const char* d : {"/cfg", "/data", "/big"}) fsys::create_directories(dir + d);
    auto [l, err] = tv::locations::CreateLocations(dir, dir + "/cfg", dir + "/data");
    if (!l) return false;
    auto cert = tv::app::LoadOrGenerateCertificate(*l);
    if (!cert) return false;
    const auto id = tv::app::CertificateID(**cert);
    auto c = tv::config::New(id);
    // With discovery, port mapping and relays off, the engine does no such network work of its own
    // while requests are being timed.
    c.Options.GlobalAnnEnabled = c.Options.LocalAnnEnabled = c.Options.NATEnabled = c.Options.RelaysEnabled = false;
    c.Options.RawListenAddresses = {"quil2://share.BENCH.0"};
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:0";
    c.GUI.APIKey = kKey;
    // Four peers join the device the new configuration already has, which makes five. Filling each
    // ID with 10, 11, 12 or 13 keeps them distinct.
    for (int i = 0; i < 4; i++) {
      std::array<uint8_t, tv::protocol::DeviceID::kLen> raw{};
      raw.fill(static_cast<uint8_t>(10 + i));
      // A throwaway configuration supplies a device entry with its defaults filled in; only the ID
      // and name are then set.
      auto d = tv::config::New(tv::protocol::DeviceID(raw)).Devices[0];
      d.DeviceID = tv::protocol::DeviceID(raw);
      d.Name = "peer-" + std::to_string(i);
      c.Devices.push_back(d);
    }
    for (int i = 0; i < 10; i++) {
      auto f = c.Defaults.Folder.Copy();
      f.ID = i == 0 ? "big" : "folder-" + std::to_string(i);
      f.Path = dir + "/" + f.ID;
      f.FSWatcherEnabled = false;
      // With the watcher off and an hour between rescans, periodic scans stay out of the
      // few-second measurements.
      f.RescanIntervalS = 3600;
      fsys::create_directories(f.Path);
      c.Folders.push_back(f);
    }
    // 10,000 small files in 100 folders.
    for (int d = 0; d < 100; d++) {
      fsys::create_directories(dir + "/big/d" + std::to_string(d));
      for (int f = 0; f < 100; f++) {
        std::ofstream(dir + "/big/d" + std::to_string(d) + "/f" + std::to_string(f)) << d << "/" << f;
      }
    }
    if (!c.prepare(id)) return false;
    // Must precede app->Start(), because the engine delivers its GUI handler through this manager.
    tv::appext::SetMgr(host);
    cfg = tv::config::Wrap(l->Get(tv::locations::ConfigFile), c, id, ev);
    auto [ctx, cncl] = base::WithCancel(base::Background());
    cancel = cncl;
    // Each task holds its own copy of the pointer and the context, and runs until cancel is
    // called.
    tasks.emplace_back([e = ev, ctx] { (void)e->Serve(ctx); });
    tasks.emplace_back([w = cfg, ctx] { (void)w->Serve(ctx); });
    auto be = tv::app::OpenDBBackend(l->Get(tv::locations::Database), tv::config::TuningAuto);
    if (!be) return false;
    auto a = tv::app::App::New(cfg, *be, ev, *l, *cert);
    if (!a) return false;
    app = std::move(*a);
    if (auto st = app->Start(); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
      return false;
    }
    // Indexes the files before any measurement, so that /rest/db/status has a populated folder to
    // describe.
    if (!app->Model()->ScanFolder("big")) return false;
    std::shared_ptr<tv::appext::GuiHandler> rec;
    {
      std::lock_guard g(host->mu);
      rec = host->rec;
    }
    // The cast gives null both when no handler was delivered and when it is of another type;
    // either way there is no address to measure.
    auto* h = dynamic_cast<tv::api::GuiHandler*>(rec.get());
    if (!h) return false;
    addr = h->srv ? h->srv->ListenerAddr() : "";
    return !addr.empty();
  }
  // The app goes first, while the logger and config tasks it uses still run. Cancel must come
  // before the joins, which would otherwise wait forever. The directory is removed last, once
  // nothing works in it. After an early failure cancel is empty and there are no tasks to join.
  ~Setup() {
    app.reset();
    if (cancel) cancel();
    for (auto& t : tasks) t.join();
    tv::appext::SetMgr(nullptr);
    // The error_code overload makes a failed removal a silent leftover instead of an exception
    // leaving a destructor.
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
};
// Points at main's local Setup, and only after Start() succeeded; null makes the benchmarks skip.
Setup* g_setup = nullptr;

struct wrkResult {
  double rps = 0;
  double p99ms = 0;
};

// wrk with 4 connections for 3 s; rps 0 when it failed.
wrkResult Wrk(const std::string& url, bool key) {
  // The caller passes the URL already in single quotes, since the shell would treat a bare "?" as
  // a pattern. Joining standard error to the output lets the message below show why wrk failed.
  std::string out =
      Run(std::string("wrk -t2 -c4 -d3s --latency ") + (key ? "-H 'X-API-Key: " + std::string(kKey) + "' " : "") +
          url + " 2>&1");
  wrkResult r;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
    std::fprintf(stderr, "wrk: %s\n", out.c_str());
    return r;
  }
  r.rps = std::stod(m[1]);
  // wrk picks the unit by size, so all are brought to milliseconds: 850us gives 0.85, 3.5ms stays
  // 3.5 and 1.2s gives 1200. Without a match p99ms stays 0.
  if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) {
    const double v = std::stod(m[1]);
    r.p99ms = m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
  }
  // Only a warning: the rate is still returned and counted.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors: %s\n", out.c_str());
  }
  return r;
}

// The position is the benchmark's argument and also the index into the targets in main, so a new
// route needs both DenseRange calls, the targets and main's loop extended.
const char* kPaths[] = {"/rest/system/ping", "/rest/config", "/rest/db/status?folder=big"};
// nginx's file for each route (no query in a file name).
std::string FileOf(const std::string& path) {
  // "/rest/db/status?folder=big" becomes "/rest/db/status_folder_big.json". The leading slash
  // stays, so the result serves as file name and as URL path.
  std::string f = path;
  for (char& c : f) {
    if (c == '?' || c == '=') c = '_';
  }
  return f + ".json";
}

// Keyed by route and filled only by runs that gave a positive rate; main pairs the two maps.
std::map<std::string, wrkResult> g_ours, g_nginx;

void BM_Ours(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  const std::string path = kPaths[state.range(0)];
  state.SetLabel(path);
  wrkResult r;
  // One iteration is a whole 3 s wrk run, so the reported time says little; the counters carry the
  // result.
  for (auto _ : state) r = Wrk("'http://" + g_setup->addr + path + "'", true);
  if (r.rps <= 0) return state.SkipWithError("wrk failed (is it installed?)");
  state.counters["req_per_s"] = r.rps;
  state.counters["p99_ms"] = r.p99ms;
  g_ours[path] = r;
}
BENCHMARK(BM_Ours)->DenseRange(0, 2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NginxFile(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  const std::string path = kPaths[state.range(0)];
  state.SetLabel(path);
  // The same bytes our route answers, from a file.
  std::map<std::string, std::string> files;
  // Fetched from the live engine before the timed loop, so both servers send a body of the same
  // content.
  files[FileOf(path)] = Run("curl -s -H 'X-API-Key: " + std::string(kKey) + "' 'http://" + g_setup->addr + path + "'");
  quillora::bench::common::NginxFiles n(g_setup->dir, files);
  bool up = false;
  // nginx needs a moment to listen: up to 500 tries with 10 ms between them, about 5 s when
  // connections are refused at once.
  for (int i = 0; i < 500 && !up; ++i) {
    up = static_cast<bool>(base::Dial("tcp", n.addr, 1s));
    if (!up) usleep(10000);
  }
  if (!up) return state.SkipWithError("nginx is not listening (is nginx-light installed?)");
  wrkResult r;
  for (auto _ : state) r = Wrk("'http://" + n.addr + FileOf(path) + "'", false);
  if (r.rps <= 0) return state.SkipWithError("wrk failed");
  state.counters["req_per_s"] = r.rps;
  state.counters["p99_ms"] = r.p99ms;
  state.counters["bytes"] = static_cast<double>(files.begin()->second.size());
  g_nginx[path] = r;
}
BENCHMARK(BM_NginxFile)->DenseRange(0, 2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  if (setup.Start()) {
    g_setup = &setup;
  } else {
    std::fprintf(stderr, "setup failed\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  // Cleared before setup is destroyed at the end of main.
  g_setup = nullptr;
  const double targets[] = {0.7, 0.3, 0.3};
  for (int i = 0; i < 3; i++) {
    auto o = g_ours.find(kPaths[i]), n = g_nginx.find(kPaths[i]);
    // A route that was skipped or filtered out on either side gets no ratio line.
    if (o == g_ours.end() || n == g_nginx.end() || n->second.rps <= 0) continue;
    // For example 14,000 requests/s against nginx's 20,000 prints 0.70x. The target is only
    // printed beside it; missing it does not change the exit status.
    std::printf("ratio %-28s %.2fx nginx's requests/s (target >= %.1fx); p99 %.2f ms (nginx %.2f ms)\n", kPaths[i],
                o->second.rps / n->second.rps, targets[i], o->second.p99ms, n->second.p99ms);
  }
  benchmark::Shutdown();
  return 0;
}
