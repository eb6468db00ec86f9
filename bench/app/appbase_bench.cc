// A full storage instance and a full client instance on the fake cloud:
//  - wrk (8 connections) on a JSON route of the storage's port beside
//    nginx-light serving a file of the same bytes (target >= 0.5x the
//    requests per second);
//  - keep-alive HTTP requests to that route over a peer stream from the
//    client beside the same requests straight to the port (target >= 0.7x).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "app/appbase.h"
#include "bench/common/nginx.h"
#include "lib/base/conn.h"
#include "sdkbase/sanssl/sanssl.h"
#include "tests/fakecloud/client.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace api = app::api;
namespace fc = tests::fakecloud;

// The JSON answer of the route, and the file nginx serves.
const std::string& Body() {
  // The static is built once, on the first call. The loop puts a comma before each item but the
  // first, giving eight entries from file-0.txt to file-7.txt. The route and nginx both take their
  // bytes from here, so a change keeps the two sides equal.
  static const std::string b = [] {
    std::string s = R"({"code":0,"msg":"success","result":{"items":[)";
    for (int i = 0; i < 8; ++i) s += (i ? "," : "") + std::string(R"({"name":"file-)") + std::to_string(i) +
                                       R"(.txt","size":12345,"modTime":1700000000,"isDir":false})";
    return s + "]}}";
  }();
  return b;
}

// Puts each path under one base directory. Start gives the storage and the client different bases,
// so their databases and caches do not mix.
class PassResolver final : public api::AppPathResolver {
 public:
  explicit PassResolver(std::string base) : base_(std::move(base)) {}
  // The first argument is ignored: with base "/x/s" and n "data" the root is named "data" and lies
  // at "/x/s/data".
  api::RootPath DefaultDeviceRootPath(std::string_view, std::string_view n) override {
    return {std::string(n), base_ + "/" + std::string(n)};
  }
  std::string HttpCachePath(std::string_view, std::string_view) override { return base_ + "/httpcache"; }
  std::string GetAdminUserToken() override { return ""; }
  std::string SearchDataPath(std::string_view, std::string_view) override { return base_ + "/search"; }
  std::string ActionDBPath() override { return base_ + "/actiondb"; }
  std::string BisyncRoot() override { return base_ + "/bisync"; }

 private:
  std::string base_;
};

// Owns everything the benchmarks share. Members are destroyed in reverse order, so both instances
// go before the resolvers, which they were given as raw pointers; keep the resolvers declared
// above them.
struct Setup {
  std::string dir;
  std::unique_ptr<fc::FakeCloud> cloud;
  std::unique_ptr<PassResolver> rs, rc;
  std::unique_ptr<app::AppBase> storage, client;

  // Each stage uses the one before: identity files, cloud, storage, client. The first failure
  // prints its reason and ends the setup, and the destructor clears up whatever was already made.
  bool Start() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/appbase-bench-XXXXXX";
    dir = mkdtemp(t);
    // nginx's worker reads the served file under its own user.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    auto id = fc::MakeIdentity(dir + "/id");
    if (!id) return Fail(id.error().Text());
    std::string d = dir + "/device";
    std::filesystem::create_directories(d);
    // Each stream is a temporary that closes at the end of its statement, so the three files are
    // complete before SetIdentityDir gets the directory.
    std::ofstream(d + "/server.crt") << id->client_cert;
    std::ofstream(d + "/base.key.pem") << id->client_key;
    std::ofstream(d + "/cacert.pem") << id->ca_pem;
    (void)sdkbase::sanssl::SetIdentityDir(d);
    // One user with one session owns both devices. These ids are repeated in the Make and
    // SessionLogin calls below and in BM_HttpOverPeerStream, so change them together.
    fc::json seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"sessions", {"s-1"}}}}},
                     {"devices",
                      {{{"deviceId", "NAS1"}, {"deviceType", 0}, {"owner", 1}, {"users", {1}}},
                       {{"deviceId", "PC1"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}};
    auto c = fc::FakeCloud::Start({.identity = *id, .seed = seed});
    if (!c) return Fail(c.error().Text());
    cloud = std::move(*c);
    rs = std::make_unique<PassResolver>(dir + "/s");
    rc = std::make_unique<PassResolver>(dir + "/c");
    storage = Make("NAS1", api::DeviceType::DeviceTypeShare, rs.get());
    client = Make("PC1", api::DeviceType::DeviceTypeUser, rc.get());
    if (!storage || !client) return false;
    // The storage gets its server peer before the client logs in, and the client asks for its own
    // only after the login.
    if (auto p = storage->GetServerPeer(10); !p) return Fail(p.error().Text());
    if (auto l = client->GetUserService()->SessionLogin("u-1", "s-1", true); !l) return Fail(l.error().Text());
    if (auto p = client->GetServerPeer(10); !p) return Fail(p.error().Text());
    return true;
  }
  // Answers null after printing the reason, which Start checks for. The id also names the
  // directories: "NAS1" gets dir/NAS1 and dir/NAS1-cache. The cloud must already run, since its
  // address goes into the options.
  std::unique_ptr<app::AppBase> Make(const std::string& id, api::DeviceType type, api::AppPathResolver* r) {
    app::AppBaseOptions o;
    o.device_id = id;
    o.device_type = type;
    o.root_dir = dir + "/" + id;
    o.cache_dir = dir + "/" + id + "-cache";
    o.path_resolver = r;
    // All addresses: the peer's LAN link dials the LAN address the device
    // reports.
    o.listen = "0.0.0.0:0";
    o.server = cloud->Addrs().ApiUrl();
    // Assigned first because the next line writes through o.nat.
    o.nat = nat::Service::Options{};
    o.nat->discoverers = std::vector<nat::DiscoverFunc>{};
    auto a = app::NewAppBase(std::move(o));
    if (!a) {
      Fail(a.error().Text());
      return nullptr;
    }
    (*a)->GetHttpRouter().GET("/bench/json/", [](base::ResponseWriter& w, httpserver::Request&,
                                                 const httpserver::Params&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(Body());
    });
    return std::move(*a);
  }
  // Returns false so that Start can pass it straight on as its own result.
  bool Fail(const std::string& why) {
    std::fprintf(stderr, "setup: %s\n", why.c_str());
    return false;
  }
  // Also runs after a Start that stopped halfway, hence the check on each member. The instances
  // close while the cloud still runs, and the directory with their files goes last.
  ~Setup() {
    if (client) (void)client->Close();
    if (storage) (void)storage->Close();
    if (cloud) cloud->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Points to main's local Setup, and only when Start succeeded. Each benchmark tests it and skips
// with an error when it is null.
Setup* g_setup = nullptr;

std::string Port(app::AppBase& a) {
  auto hp = base::SplitHostPort(a.PortAddr().String());
  return hp ? hp->second : "0";
}

// Runs a command and answers what it printed.
std::string Run(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // The exit status is dropped, so callers must judge success from the text.
  pclose(f);
  return out;
}

// wrk's requests per second against url; 0 when it failed.
double Wrk(const std::string& url) {
  // Two threads hold the 8 connections for 3 seconds. Error output is merged in so that a
  // failure's message shows up in the text printed below.
  std::string out = Run("wrk -t2 -c8 -d3s " + url + " 2>&1");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
    std::fprintf(stderr, "wrk: %s\n", out.c_str());
    return 0;
  }
  // Such a run only gets a warning; its rate is still returned and counts.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors: %s\n", out.c_str());
  }
  return std::stod(m[1]);
}

void BM_WrkJsonRoute(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  std::string url = "http://127.0.0.1:" + Port(*g_setup->storage) + "/bench/json/";
  double rps = 0;
  for (auto _ : state) rps = Wrk(url);
  if (rps <= 0) return state.SkipWithError("wrk failed (is it installed?)");
  // RatioReporter looks for the counter by this exact name.
  state.counters["req_per_s"] = rps;
}
// One iteration is enough, as wrk generates load for 3 seconds by itself. Real time is used
// because the work is done in another process.
BENCHMARK(BM_WrkJsonRoute)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);


void BM_WrkNginxFile(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  quillora::bench::common::NginxFiles n(g_setup->dir, {{"/bench/json/index.json", Body()}}, "index index.json;");
  std::string url = "http://" + n.addr + "/bench/json/index.json";
  bool up = false;
  // Waits for nginx to accept connections: up to 500 tries, 10 ms apart, so about 5 s if each dial
  // is refused at once.
  for (int i = 0; i < 500 && !up; ++i) {
    up = static_cast<bool>(base::Dial("tcp", n.addr, 1s));
    if (!up) usleep(10000);
  }
  if (!up) return state.SkipWithError("nginx is not listening (is nginx-light installed?)");
  double rps = 0;
  for (auto _ : state) rps = Wrk(url);
  if (rps <= 0) return state.SkipWithError("wrk failed");
  state.counters["req_per_s"] = rps;
}
BENCHMARK(BM_WrkNginxFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One keep-alive request and its whole answer on c.
bool Request(const base::ConnPtr& c, std::string& buf) {
  static const std::string req = "GET /bench/json/ HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (!c->Write(req)) return false;
  buf.clear();
  // Stays npos until the whole head has arrived, since one read may bring only part of it.
  size_t need = std::string::npos;
  char b[16 << 10];
  while (true) {
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        // The 16 skips "Content-Length: ", and the 4 is the blank line. With the head's end at 96
        // and a length of 500, need is 96 + 4 + 500 = 600 bytes.
        need = end + 4 + std::stoul(buf.substr(cl + 16));
      }
    }
    // Only one request is outstanding, so bytes beyond the answer mean the stream is out of step
    // and count as a failure.
    if (need != std::string::npos && buf.size() >= need) return buf.size() == need;
    auto n = c->Read(std::span<char>(b, sizeof b));
    if (!n || *n == 0) return false;
    buf.append(b, *n);
  }
}

// All iterations share one connection and one buffer, so each measures a single round trip without
// the dial. Closes c after the last one.
void Requests(benchmark::State& state, const base::ConnPtr& c) {
  std::string buf;
  for (auto _ : state) {
    if (!Request(c, buf)) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)c->Close();
}

void BM_HttpOverPeerStream(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  // A link of its own (the cloud's relay only when none can be made).
  api::Transport* t = g_setup->client->GetTransport();
  auto s = t->OpenStream2(base::Background(), "u-1", "NAS1", api::DeviceType::DeviceTypeShare, api::kAllPaths,
                          api::kTransportNormal);
  if (!s) {
    std::fprintf(stderr, "no link of its own: %s\n", s.error().Text().c_str());
    s = t->OpenStream2(base::Background(), "u-1", "NAS1", api::DeviceType::DeviceTypeShare, api::kAllPathsOrCloud,
                       api::kTransportNormal);
  }
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  // The label shows which kind of link was measured, as the fallback above may have chosen
  // another.
  state.SetLabel("link " + std::to_string(s->peer_type));
  Requests(state, s->conn);
}
BENCHMARK(BM_HttpOverPeerStream)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HttpToPort(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  auto c = base::Dial("tcp", "127.0.0.1:" + Port(*g_setup->storage), 10s);
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  Requests(state, *c);
}
// The same iteration count and unit as the peer stream's benchmark, so main can divide the two
// times directly.
BENCHMARK(BM_HttpToPort)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints as the console reporter does, and keeps the figures main needs for its ratios. Run in
// this class is the library's result record, not the function above.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // function_name is the bare name, without suffixes such as the iteration count, so main can
      // find it. A later run of the same name overwrites the earlier one.
      times[r.run_name.function_name] = r.GetAdjustedRealTime();
      auto it = r.counters.find("req_per_s");
      if (it != r.counters.end()) rps[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, rps;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Lives until main returns, so it outlasts all benchmarks. If Start fails they still run, and
  // each reports the skip.
  Setup setup;
  if (setup.Start()) g_setup = &setup;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  g_setup = nullptr;
  // An entry is missing when its benchmark was filtered out or skipped before setting the counter;
  // then no ratio is printed.
  auto ours = rep.rps.find("BM_WrkJsonRoute"), nginx = rep.rps.find("BM_WrkNginxFile");
  if (ours != rep.rps.end() && nginx != rep.rps.end() && nginx->second > 0) {
    std::printf("ratio %-24s %.2fx the requests/s of %s (target >= 0.5x)\n", "BM_WrkJsonRoute",
                ours->second / nginx->second, "BM_WrkNginxFile");
  }
  // These are times per request, so the ratio of rates is turned round: 80 us to the port and 100
  // us over the peer stream give 80 / 100 = 0.80x.
  auto peer = rep.times.find("BM_HttpOverPeerStream"), port = rep.times.find("BM_HttpToPort");
  if (peer != rep.times.end() && port != rep.times.end() && peer->second > 0) {
    std::printf("ratio %-24s %.2fx the requests/s of %s (target >= 0.7x)\n", "BM_HttpOverPeerStream",
                port->second / peer->second, "BM_HttpToPort");
  }
  benchmark::Shutdown();
  return 0;
}
