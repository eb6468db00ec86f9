// A browser's first load of the web pages from Quillora's local port: a
// bundle of 5 MiB in 40 files (the page, scripts and styles that compress,
// fonts and pictures that do not), the page first, then the rest over 6
// keep-alive connections opened for the load, as a browser does. Served by
// the shell's front handler in-process from "web.zip" (read in place) and
// from a web folder, beside nginx-light on the same files unpacked
// (targets: at most 2x nginx's time for web.zip, 1.5x for the folder).
// A web.zip whose entries are stored rather than deflated shows the
// handler's cost apart from inflating.
//
//   build/<rel>/bench/shellweb_bench
//
// nginx runs with Debian's defaults that matter here (a worker per core,
// sendfile on); a missing nginx skips its run and the ratios.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/reporter.h"
#include "cmd/morvidmac/front.h"
#include "lib/base/conn.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kConnections = 6;
constexpr size_t kBundleBytes = 5u << 20;

struct WebFile {
  std::string name;
  std::string body;
};

// Text that compresses about as well as minified scripts and styles.
std::string Text(std::mt19937& rng, size_t n) {
  static const char* words[] = {"function", "return", "const", "this", "=>", "{", "}", "(", ")", ";", "null",
                                "undefined", "length", "push", "map", "props", "state", "render", "div", "span",
                                "className", "onClick", "async", "await", "import", "export", "default", "var"};
  std::string s;
  s.reserve(n + 32);
  while (s.size() < n) {
    s += words[rng() % std::size(words)];
    if (rng() % 4 == 0) s += std::to_string(rng() % 1000);
    s += (rng() % 8 == 0) ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

std::string Noise(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The bundle: index.html, 2 large scripts, 8 script chunks, 2 style
// sheets, 4 fonts, 23 pictures; 5 MiB in all.
std::vector<WebFile> Bundle() {
  std::mt19937 rng(36);
  std::vector<WebFile> files;
  files.push_back({"index.html", Text(rng, 2 << 10)});
  files.push_back({"js/app.js", Text(rng, 1900 << 10)});
  files.push_back({"js/vendor.js", Text(rng, 1100 << 10)});
  for (int i = 0; i < 8; ++i) files.push_back({"js/chunk-" + std::to_string(i) + ".js", Text(rng, 48 << 10)});
  files.push_back({"css/app.css", Text(rng, 220 << 10)});
  files.push_back({"css/vendor.css", Text(rng, 80 << 10)});
  for (int i = 0; i < 4; ++i) files.push_back({"fonts/f" + std::to_string(i) + ".woff2", Noise(rng, 90 << 10)});
  size_t used = 0;
  for (const auto& f : files) used += f.body.size();
  const int pictures = 23;
  for (int i = 0; i < pictures; ++i) {
    size_t left = kBundleBytes - used;
    size_t n = i + 1 == pictures ? left : left / (pictures - i);
    files.push_back({"img/p" + std::to_string(i) + ".png", Noise(rng, n)});
    used += n;
  }
  return files;
}

// Deflated as zip tools make bundles, or stored (to tell the handler's own
// cost from inflating).
bool WriteZip(const std::string& path, const std::vector<WebFile>& files, bool stored) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (stored) archive_write_zip_set_compression_store(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
  bool ok = true;
  for (const auto& f : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(f.body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ok = ok && archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, f.body.data(), f.body.size()) == static_cast<la_ssize_t>(f.body.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

struct Setup {
  std::string dir;
  std::vector<WebFile> files;
  std::string Error;
  Setup() {
    char t[] = "/tmp/shellweb-bench-XXXXXX";
    dir = mkdtemp(t);
    // nginx's workers read the files under their own user.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    files = Bundle();
    fs::create_directories(dir + "/stored");
    for (const auto& f : files) {
      fs::path p = fs::path(dir) / "web" / f.name;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << f.body;
    }
    if (!WriteZip(dir + "/web.zip", files, false) || !WriteZip(dir + "/stored/web.zip", files, true)) {
      Error = "web.zip could not be written";
    }
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup* g_setup = nullptr;

// One request on a kept-alive connection and its whole answer (nginx and
// our handler both send a Content-Length); false on any failure or on a
// size other than want.
bool Get(const base::ConnPtr& c, const std::string& path, size_t want, std::string& buf) {
  const std::string req = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  if (!c->Write(req)) return false;
  buf.clear();
  size_t end = std::string::npos, need = 0;
  char b[64 << 10];
  while (true) {
    if (end == std::string::npos) {
      end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        size_t cl = buf.find("\r\nContent-Length: ");
        if (cl == std::string::npos || cl > end) cl = buf.find("\r\ncontent-length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::stoul(buf.substr(cl + 18));
      }
    }
    if (end != std::string::npos && buf.size() >= need) return buf.size() == need && need - end - 4 == want;
    auto n = c->Read(std::span<char>(b, sizeof b));
    if (!n || *n == 0) return false;
    buf.append(b, *n);
  }
}

// The page on one connection, then every other file over 6 connections
// taking the next one in turn.
bool FirstLoad(const std::string& addr, const std::vector<WebFile>& files) {
  std::vector<base::ConnPtr> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto c = base::Dial("tcp", addr, 5s);
    if (!c) return false;
    conns.push_back(*c);
  }
  std::string buf;
  if (!Get(conns[0], files[0].name, files[0].body.size(), buf)) return false;
  std::atomic<size_t> next{1};
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int i = 0; i < kConnections; ++i) {
    ts.emplace_back([&, i] {
      std::string b;
      for (size_t k; (k = next.fetch_add(1)) < files.size();) {
        if (!Get(conns[i], files[k].name, files[k].body.size(), b)) ok = false;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (auto& c : conns) (void)c->Close();
  return ok;
}

void Load(benchmark::State& state, const std::string& addr) {
  for (auto _ : state) {
    if (!FirstLoad(addr, g_setup->files)) return state.SkipWithError("a request failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBundleBytes));
}

// Our front handler behind the router, as the local port serves it.
void ServeOurs(benchmark::State& state, const cmd::morvidmac::Front& f) {
  if (!g_setup || !g_setup->Error.empty()) return state.SkipWithError("setup failed");
  httpserver::Router router;
  router.not_found = f.handler;
  httpserver::Server server(router.AsHandler());
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return state.SkipWithError("listen failed");
  std::string addr = (*l)->ListenAddr().String();
  server.Start(*l);
  Load(state, addr);
  (void)server.Close();
}

void BM_FirstLoadWebZip(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  auto f = cmd::morvidmac::NewFront("", g_setup->dir + "/web.zip", [] { return app::api::TunnelApiPtr(); });
  if (f.source.rfind("web bundle: ", 0) != 0) return state.SkipWithError(f.source.c_str());
  ServeOurs(state, f);
}
BENCHMARK(BM_FirstLoadWebZip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstLoadWebZipStored(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  auto f = cmd::morvidmac::NewFront("", g_setup->dir + "/stored/web.zip", [] { return app::api::TunnelApiPtr(); });
  if (f.source.rfind("web bundle: ", 0) != 0) return state.SkipWithError(f.source.c_str());
  ServeOurs(state, f);
}
BENCHMARK(BM_FirstLoadWebZipStored)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstLoadWebDir(benchmark::State& state) {
  if (!g_setup) return state.SkipWithError("setup failed");
  ServeOurs(state, cmd::morvidmac::NewFront(g_setup->dir + "/web", "", {}));
}
BENCHMARK(BM_FirstLoadWebDir)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Nginx {
  std::string dir, addr;
  pid_t pid = -1;
  explicit Nginx(const std::string& base) : dir(base + "/nginx") {
    fs::create_directories(dir + "/tmp");
    auto probe = *base::Listen("tcp", "127.0.0.1:0");
    addr = probe->ListenAddr().String();
    (void)probe->Close();
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes auto;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 768; }\n"
        << "http { access_log off; sendfile on; tcp_nopush on; keepalive_timeout 65;\n"
        << "  types { text/html html; text/javascript js; text/css css; font/woff2 woff2; image/png png; }\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << dir << "/tmp; proxy_temp_path " << dir << "/tmp;\n"
        << "  server { listen " << addr << "; root " << base << "/web; index index.html; } }\n";
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
             (dir + "/nginx.conf").c_str(), "-g", "daemon off;", nullptr);
      _exit(127);
    }
  }
  bool Up() const {
    for (int i = 0; i < 500; ++i) {
      if (base::Dial("tcp", addr, 1s)) return true;
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return false;
      usleep(10000);
    }
    return false;
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_FirstLoadNginx(benchmark::State& state) {
  if (!g_setup || !g_setup->Error.empty()) return state.SkipWithError("setup failed");
  Nginx n(g_setup->dir);
  if (!n.Up()) return state.SkipWithError("nginx is not listening (is nginx-light installed?)");
  Load(state, n.addr);
}
BENCHMARK(BM_FirstLoadNginx)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ratios of the load times against nginx's, from the medians of the
// bytes-per-second figures (the same 5 MiB each load).
class RatioReporter : public bench::common::CounterReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double nginx = Rate("BM_FirstLoadNginx/");
    auto ratio = [&](const char* what, const char* mine, const char* target) {
      const double ours = Rate(mine);
      if (ours <= 0 || nginx <= 0) return;
      std::printf("first load (5 MiB, 40 files, 6 connections) %s: %.2f ms against nginx %.2f ms: %.2fx (%s)\n", what,
                  1e3 * kBundleBytes / ours, 1e3 * kBundleBytes / nginx, nginx / ours, target);
    };
    ratio("from web.zip", "BM_FirstLoadWebZip/", "target <= 2.0x");
    ratio("from webDir", "BM_FirstLoadWebDir/", "target <= 1.5x");
    ratio("from a stored web.zip", "BM_FirstLoadWebZipStored/", "no target: the handler without inflating");
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bench::common::InitializeWithRepetitions(argc, argv);
  Setup setup;
  g_setup = &setup;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_setup = nullptr;
  benchmark::Shutdown();
  return 0;
}
