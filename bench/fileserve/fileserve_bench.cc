// Uploads through the file router against the WebDAV modules of lighttpd
// and nginx on loopback, curl as the client of all three and one disk:
//  - one 1 GiB file, `curl -F` to our upload route against `curl -T` PUTs
//    (throughput target >= 0.8x the faster anchor);
//  - 1,000 files of 64 KiB, one per request, all from one curl process
//    over one kept-alive connection (requests per second target >= 0.8x
//    the faster anchor).
// The router serves a storage's explorer on a scratch root through our
// HTTP server; each run's files are removed after it.
//
// Two kinds of rows put the figures in proportion:
//  - "ours_nosync": our route with the installer's fsyncs off. The anchors
//    never fsync what they store; we answer only once the file and its
//    folder are on the disk, so this row is the like-for-like one.
//  - "nginx_synced": the PUTs to nginx, then, inside the timed run, each
//    stored file fsync-ed and its folder after it, one file after the
//    other: the anchor with our durability added after the fact. For the
//    large file it is what a durable PUT costs; for the small ones it is a
//    lower bound, as the files' pages go to the disk together and one
//    journal commit may cover several folder entries.
//  - "sink_form" and "sink_put": the same curl requests (-F, -T) against an
//    nginx location that stores nothing: the most any server can reach
//    through each kind of request with this client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/reporter.h"
#include "device/explorer.h"
#include "lib/base/conn.h"
#include "lib/base/origin.h"
#include "lib/fs/install.h"
#include "lib/httpserver/server.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;
namespace api = app::api;
namespace td = tests::testdevice;

constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 64 << 10;
constexpr std::string_view kDevice = "BENCH001";

int64_t BigSize() {
  const char* s = std::getenv("FILESERVE_BENCH_BIG_MIB");
  return (s ? std::atoll(s) : 1024) << 20;
}

// The sources (src/big.bin, src/small/NNNN.bin) and one folder per server.
struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/var/tmp/fileserve-bench-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
    // The anchors' workers run under their own users.
    sfs::permissions(path, sfs::perms::all);
    sfs::create_directories(path + "/src/small");
    std::string chunk(1 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto fill = [&](size_t n) {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(chunk.data() + i, &x, 8);
      }
    };
    std::ofstream big(path + "/src/big.bin", std::ios::binary);
    for (int64_t n = 0; n < BigSize(); n += static_cast<int64_t>(chunk.size())) {
      fill(chunk.size());
      big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    big.close();
    for (int i = 0; i < kSmallFiles; ++i) {
      fill(kSmallSize);
      std::ofstream(fmt::format("{}/src/small/{:04}.bin", path, i), std::ios::binary)
          .write(chunk.data(), kSmallSize);
    }
    for (const char* d : {"ours", "lighttpd", "lighttpd-tmp", "nginx", "nginx-tmp"}) {
      sfs::create_directories(path + "/" + d);
      sfs::permissions(path + "/" + d, sfs::perms::all);
    }
  }
  ~Folder() {
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
  // Empties a server's folder between runs.
  void Clear(const std::string& name) const {
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(path + "/" + name, ec)) sfs::remove_all(e.path(), ec);
  }
};
Folder& TheFolder() {
  static Folder f;
  return f;
}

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

std::string FreeAddr() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return "";
  std::string a = (*l)->ListenAddr().address;
  (void)(*l)->Close();
  return a;
}

// Our file router over a storage's explorer whose root "data" is ours/.
struct Ours {
  td::PathResolverDouble resolver;
  std::unique_ptr<td::TestDevice> app;
  std::shared_ptr<device::DeviceExplorer> ex;
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  Ours() : resolver(TheFolder().path + "/resolver") {
    auto d = td::TestDevice::New(td::Options{.device_id = std::string(kDevice),
                                             .device_type = api::DeviceType::DeviceTypeShare});
    if (!d) {
      std::fprintf(stderr, "test device: %s\n", d.error().Text().c_str());
      return;
    }
    app = std::move(*d);
    app->SetPathResolver(&resolver);
    api::RootMap roots;
    sdkbase::message::DeviceRoot r;
    r.Name = "data";
    r.AbsPath = TheFolder().path + "/ours";
    r.DisplayName = "data";
    roots["data"] = r;
    ex = device::newDeviceExplorer("user-1", roots, false, *app);
    api::HttpHandler h = ex->FileRouter();
    server = std::make_unique<httpserver::Server>(h);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    addr = (*l)->ListenAddr().address;
    server->Start(*l, httpserver::ConnOptions{.origin = [](const base::Conn& c) {
                    return base::Origin{base::OriginKind::kLocal, c.RemoteAddr().String(), {}};
                  }});
  }
  ~Ours() {
    if (server) (void)server->Close();
    ex.reset();
    if (app) (void)app->Close();
  }
  std::string Dest() const { return "/" + std::string(kDevice) + "/data"; }
};

// A child server, ended with SIGTERM and reaped at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Lighttpd {
  std::string addr, conf;
  std::unique_ptr<Child> proc;
  Lighttpd() {
    addr = FreeAddr();
    const std::string& dir = TheFolder().path;
    conf = dir + "/lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << dir << "/lighttpd\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << addr.substr(addr.rfind(':') + 1) << "\n"
                        << "server.modules = (\"mod_webdav\")\nwebdav.activate = \"enable\"\n"
                        << "webdav.is-readonly = \"disable\"\nserver.max-request-size = 0\n"
                        << "server.upload-dirs = (\"" << dir << "/lighttpd-tmp\")\n"
                        << "server.errorlog = \"/dev/null\"\n";
    proc = std::make_unique<Child>(std::vector<std::string>{"lighttpd", "-D", "-f", conf});
  }
};

struct Nginx {
  std::string addr, dir;
  std::unique_ptr<Child> proc;
  Nginx() {
    addr = FreeAddr();
    dir = TheFolder().path;
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/nginx-error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; client_max_body_size 0; client_body_temp_path " << dir << "/nginx-tmp;\n"
        << "  server { listen " << addr << "; root " << dir << "/nginx;\n"
        << "    location / { dav_methods PUT; create_full_put_path on; dav_access user:rw all:r; }\n"
        << "    location /sink/ { return 200 \"{}\"; } } }\n";
    proc = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g",
                                                            "daemon off;"});
  }
};

Ours* g_ours = nullptr;
Lighttpd* g_lighttpd = nullptr;
Nginx* g_nginx = nullptr;

enum class Kind { kOurs, kOursNoSync, kLighttpd, kNginx, kNginxSynced, kSinkForm, kSinkPut };
const char* Name(Kind k) {
  switch (k) {
    case Kind::kOurs: return "ours";
    case Kind::kOursNoSync: return "ours_nosync";
    case Kind::kLighttpd: return "lighttpd";
    case Kind::kNginx: return "nginx";
    case Kind::kNginxSynced: return "nginx_synced";
    case Kind::kSinkForm: return "sink_form";
    case Kind::kSinkPut: return "sink_put";
  }
  return "";
}
bool IsOurs(Kind k) { return k == Kind::kOurs || k == Kind::kOursNoSync; }
bool IsSink(Kind k) { return k == Kind::kSinkForm || k == Kind::kSinkPut; }
// The folder a server stores into.
const char* FolderOf(Kind k) {
  if (IsOurs(k)) return "ours";
  return k == Kind::kNginxSynced ? "nginx" : Name(k);
}
const std::string& AddrOf(Kind k) {
  if (IsOurs(k)) return g_ours->addr;
  return k == Kind::kLighttpd ? g_lighttpd->addr : g_nginx->addr;
}

// fsync of the stored files (names in folder), each followed by the
// folder's, as our installer does per upload; false on any failure.
bool SyncStored(Kind k, const std::vector<std::string>& names) {
  if (k != Kind::kNginxSynced) return true;
  const std::string folder = TheFolder().path + "/" + FolderOf(k);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = true;
  for (const auto& n : names) {
    int fd = ::openat(dir, n.c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && fd >= 0 && ::fsync(fd) == 0 && ::fsync(dir) == 0;
    if (fd >= 0) ::close(fd);
  }
  ::close(dir);
  return ok;
}

// Our route with the installer's fsyncs off for one benchmark.
struct SyncOff {
  bool on, before;
  explicit SyncOff(Kind k) : on(k == Kind::kOursNoSync), before(fs::InstallSync()) {
    if (on) fs::SetInstallSync(false);
  }
  ~SyncOff() {
    if (on) fs::SetInstallSync(before);
  }
};

// Runs curl with the given configuration file (one request per "next"
// section); true when it exited 0 and every status was a success.
// curl's heap grows and shrinks by a body's size around every form
// request; on a virtual machine each shrink costs a round of TLB flushes
// on every processor, a few ms per request that measure the client, not
// the server. All runs keep the heap (the same client setting for all).
bool RunCurl(const std::string& config, int requests) {
  std::string cmd = "GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456 curl -sS -K '" + config + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  int ok = 0;
  char line[256];
  std::string out;
  while (fgets(line, sizeof line, p)) {
    int code = std::atoi(line);
    if (code >= 200 && code < 300) {
      ++ok;
    } else if (out.size() < 2000) {
      out += line;
    }
  }
  int rc = pclose(p);
  if (rc != 0 || ok != requests) {
    std::fprintf(stderr, "curl: exit %d, %d of %d succeeded: %s\n", rc, ok, requests, out.c_str());
    return false;
  }
  return true;
}

// One request's lines of a curl configuration: a form upload to our route,
// else a PUT.
std::string CurlSection(Kind k, const std::string& file, const std::string& name) {
  if (IsOurs(k) || k == Kind::kSinkForm) {
    std::string url = IsOurs(k) ? "http://" + g_ours->addr + "/api/file/basic/upload/"
                                : "http://" + g_nginx->addr + "/sink/upload/";
    return fmt::format("url = \"{}\"\nform = \"destination={}\"\nform = \"files=@{}\"\n"
                       "output = \"/dev/null\"\nwrite-out = \"%{{http_code}}\\n\"\n",
                       url, g_ours->Dest(), file);
  }
  return fmt::format("url = \"http://{}/{}{}\"\nupload-file = \"{}\"\noutput = \"/dev/null\"\n"
                     "write-out = \"%{{http_code}}\\n\"\n",
                     AddrOf(k), k == Kind::kSinkPut ? "sink/" : "", name, file);
}

// The uploaded file is checked by size only; the route's tests check bytes.
void BM_UploadBig(benchmark::State& state, Kind k) {
  const Folder& f = TheFolder();
  const std::string config = fmt::format("{}/curl-big-{}.conf", f.path, Name(k));
  std::ofstream(config) << CurlSection(k, f.path + "/src/big.bin", "big.bin");
  const std::string stored = f.path + "/" + FolderOf(k) + "/big.bin";
  SyncOff off(k);
  for (auto _ : state) {
    if (!RunCurl(config, 1)) return state.SkipWithError("upload failed");
    if (!SyncStored(k, {"big.bin"})) return state.SkipWithError("fsync failed");
    state.PauseTiming();
    std::error_code ec;
    if (!IsSink(k) && static_cast<int64_t>(sfs::file_size(stored, ec)) != BigSize()) {
      return state.SkipWithError("wrong size");
    }
    f.Clear(FolderOf(k));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_UploadSmall(benchmark::State& state, Kind k) {
  const Folder& f = TheFolder();
  const std::string config = fmt::format("{}/curl-small-{}.conf", f.path, Name(k));
  {
    std::ofstream c(config);
    for (int i = 0; i < kSmallFiles; ++i) {
      if (i > 0) c << "next\n";
      c << CurlSection(k, fmt::format("{}/src/small/{:04}.bin", f.path, i), fmt::format("{:04}.bin", i));
    }
  }
  std::vector<std::string> names;
  for (int i = 0; i < kSmallFiles; ++i) names.push_back(fmt::format("{:04}.bin", i));
  SyncOff off(k);
  for (auto _ : state) {
    if (!RunCurl(config, kSmallFiles)) return state.SkipWithError("uploads failed");
    if (!SyncStored(k, names)) return state.SkipWithError("fsync failed");
    state.PauseTiming();
    std::error_code ec;
    int n = 0;
    for (const auto& e : sfs::directory_iterator(f.path + "/" + FolderOf(k), ec)) n += e.file_size() == kSmallSize;
    if (!IsSink(k) && n != kSmallFiles) return state.SkipWithError(fmt::format("{} files stored", n).c_str());
    f.Clear(FolderOf(k));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

void Register() {
  for (Kind k : {Kind::kOurs, Kind::kOursNoSync, Kind::kLighttpd, Kind::kNginx, Kind::kNginxSynced, Kind::kSinkForm,
                 Kind::kSinkPut}) {
    benchmark::RegisterBenchmark((std::string("BM_UploadBig/") + Name(k)).c_str(), BM_UploadBig, k)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (Kind k : {Kind::kOurs, Kind::kOursNoSync, Kind::kLighttpd, Kind::kNginx, Kind::kNginxSynced, Kind::kSinkForm,
                 Kind::kSinkPut}) {
    benchmark::RegisterBenchmark((std::string("BM_UploadSmall/") + Name(k)).c_str(), BM_UploadSmall, k)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* tool : {"curl", "lighttpd", "nginx"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
      std::fprintf(stderr, "%s is not installed (scripts/setup)\n", tool);
      return 1;
    }
  }
  Register();
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  TheFolder();
  Ours ours;
  Lighttpd lighttpd;
  Nginx nginx;
  g_ours = &ours;
  g_lighttpd = &lighttpd;
  g_nginx = &nginx;
  for (Kind k : {Kind::kOurs, Kind::kLighttpd, Kind::kNginx}) {
    if (AddrOf(k).empty() || !WaitListening(AddrOf(k))) {
      std::fprintf(stderr, "%s is not listening\n", Name(k));
      return 1;
    }
  }
  quillora::bench::common::CounterReporter rep({"bytes_per_second", "items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto rate = [&](const std::string& name) { return rep.Rate(name + "/"); };
  std::printf("one file of %lld bytes; %d files of %zu bytes\n", static_cast<long long>(BigSize()), kSmallFiles,
              kSmallSize);
  for (const char* m : {"BM_UploadBig", "BM_UploadSmall"}) {
    const std::string b(m);
    const char* what = b == "BM_UploadBig" ? "throughput" : "requests per second";
    double l = rate(b + "/lighttpd"), n = rate(b + "/nginx");
    double best = std::max(l, n);
    if (best <= 0) continue;
    double a = rate(b + "/ours");
    if (a > 0) {
      std::printf("ratio %-26s %.2fx of the faster anchor (%s; lighttpd %.2fx, nginx %.2fx) %s (target >= 0.80x)\n",
                  (b + "/ours").c_str(), a / best, l >= n ? "lighttpd" : "nginx", a / l, a / n, what);
    }
    double ns = rate(b + "/nginx_synced");
    if (a > 0 && ns > 0) {
      std::printf("ratio %-26s %.2fx of nginx with each stored file and its folder fsync-ed (reported)\n",
                  (b + "/ours").c_str(), a / ns);
    }
    double u = rate(b + "/ours_nosync");
    if (u > 0) {
      std::printf("ratio %-26s %.2fx of the faster anchor, fsyncs off as in the anchors (reported)\n",
                  (b + "/ours_nosync").c_str(), u / best);
    }
    double sf = rate(b + "/sink_form"), sp = rate(b + "/sink_put");
    if (sf > 0 && sp > 0) {
      std::printf("client %-25s curl -F reaches %.2fx of curl -T against a sink that stores nothing%s\n", m,
                  sf / sp, a > 0 ? fmt::format("; ours is at {:.2f}x of the -F sink", a / sf).c_str() : "");
    }
  }
  benchmark::Shutdown();
  return 0;
}
