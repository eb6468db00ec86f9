// File bytes over HTTP on loopback, curl as the client of every server, the
// same files served by our byte routes, nginx and lighttpd:
//   BM_Get1G           one GET of a 1 GiB file
//   BM_Ranges1M        1,000 random 1 MiB ranges of it
//   BM_Ranges100       10,000 random 100-byte ranges of a 20 MiB file
// each for ours (with the identity tag) and ours_noetag ("noetag=true"),
// target >= 0.80x of nginx; and
//   BM_ThumbHit        100 thumbnail hits of a 12 MP HEIC and of a 12 MP JPEG
//                      through "/imageonline/", beside nginx serving the
//                      stored thumbnail itself (target <= 1.5x its time)
//   BM_ThumbMiss       one 12 MP JPEG thumbnail made by the media cache,
//                      beside ffmpeg's Lanczos scale and crop to a JPEG
//                      (target <= 1.0x its time)
//   BM_Policy2Hit      a 50 MiB stored copy served by the HTTP cache's policy
//                      2 (the origin answers the revalidation with 304),
//                      beside the same file from nginx (target >= 0.80x)
// On loopback one such row takes about a second or less and nginx's own
// time swings by a fifth from run to run, so every row takes
// FILEBYTES_BENCH_ROUNDS (5) rounds, each side once per round in a turning
// order, and compares the medians.
// FILEBYTES_BENCH_BIG_MIB sets the big file's size (1024 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/reporter.h"
#include "device/explorer.h"
#include "httpcache/diskcache.h"
#include "httpcache/httpcache.h"
#include "httpcache/imagecache.h"
#include "lib/base/conn.h"
#include "lib/base/origin.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/wire.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;
namespace api = app::api;
namespace td = tests::testdevice;

constexpr std::string_view kDevice = "BENCH002";
constexpr int kThumbHits = 100;

int64_t BigSize() {
  const char* s = std::getenv("FILEBYTES_BENCH_BIG_MIB");
  return (s ? std::atoll(s) : 1024) << 20;
}

void WriteRandom(const std::string& path, int64_t size, uint64_t seed) {
  std::string chunk(1 << 20, '\0');
  uint64_t x = seed;
  std::ofstream out(path, std::ios::binary);
  for (int64_t n = 0; n < size; n += static_cast<int64_t>(chunk.size())) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(chunk.size(), size - n)));
  }
}

// www/ holds the files every server serves: big.bin, mid.bin (20 MiB),
// photo.jpg and photo.heic (12 MP), copy.bin (50 MiB); cache/ our caches.
struct Folder {
  std::string path, error;
  Folder() {
    char tmpl[] = "/var/tmp/filebytes-bench-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
    sfs::permissions(path, sfs::perms::all);
    const std::string www = path + "/www";
    sfs::create_directories(www);
    sfs::permissions(www, sfs::perms::all);
    WriteRandom(www + "/big.bin", BigSize(), 0x9e3779b97f4a7c15ull);
    WriteRandom(www + "/mid.bin", 20 << 20, 0x2545f4914f6cdd1dull);
    WriteRandom(www + "/copy.bin", 50 << 20, 0x1234567887654321ull);
    const std::string png = path + "/photo.png";
    if (std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=4032x3024 -frames:v 1 '" + png +
                     "' </dev/null >/dev/null 2>&1 && ffmpeg -loglevel error -y -i '" + png + "' -q:v 2 '" + www +
                     "/photo.jpg' </dev/null >/dev/null 2>&1 && heif-enc -q 80 -o '" + www + "/photo.heic' '" + png +
                     "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      error = "making the photos failed (ffmpeg, heif-enc)";
    }
    for (const auto& e : sfs::directory_iterator(www)) sfs::permissions(e.path(), sfs::perms::all);
  }
  ~Folder() {
    std::error_code ec;
    sfs::remove_all(path, ec);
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

httpserver::ConnOptions LocalConns() {
  return httpserver::ConnOptions{.origin = [](const base::Conn& c) {
    return base::Origin{base::OriginKind::kLocal, c.RemoteAddr().String(), {}};
  }};
}

// Our file router over a storage's explorer whose root "data" is www/, with
// the media cache the programs build (the converter found beside us).
struct Ours {
  td::PathResolverDouble resolver;
  std::unique_ptr<td::TestDevice> app;
  std::shared_ptr<device::DeviceExplorer> ex;
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  Ours() : resolver(TheFolder().path + "/resolver") {
    auto d = td::TestDevice::New(td::Options{.device_id = std::string(kDevice),
                                             .device_type = api::DeviceType::DeviceTypeShare});
    if (!d) return;
    app = std::move(*d);
    app->SetPathResolver(&resolver);
    api::RootMap roots;
    sdkbase::message::DeviceRoot r;
    r.Name = "data";
    r.AbsPath = TheFolder().path + "/www";
    r.DisplayName = "data";
    roots["data"] = r;
    ex = device::newDeviceExplorer("user-1", roots, false, *app);
    ex->SetImageCache(httpcache::NewImageCache("ffmpeg", PICTORN_BINARY,
                                               httpcache::NewDiskCache(TheFolder().path + "/cache"), true, true));
    server = std::make_unique<httpserver::Server>(ex->FileRouter());
    auto l = base::Listen("tcp", "127.0.0.1:0");
    addr = (*l)->ListenAddr().address;
    server->Start(*l, LocalConns());
  }
  ~Ours() {
    if (server) (void)server->Close();
    ex.reset();
    if (app) (void)app->Close();
  }
  std::string Url(const std::string& rest) const {
    return "http://" + addr + "/fileserve/" + std::string(kDevice) + "/data/" + rest;
  }
};

// A 50 MiB stored copy behind the HTTP cache's policy 2; the origin answers
// every revalidation with 304.
struct Policy2 {
  std::shared_ptr<api::Cache> cache = httpcache::NewDiskCache(TheFolder().path + "/httpcache");
  std::shared_ptr<api::HttpCache> http = httpcache::NewHttpCache(cache);
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  Policy2() {
    auto w = cache->Set("copy/copy.bin");
    std::ifstream in(TheFolder().path + "/www/copy.bin", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!w || !(*w)->Write(data) || !(*w)->Close()) return;
    api::RequestOpener origin = [](httpserver::Request&) -> base::Result<httpserver::Response> {
      httpserver::Response r;
      r.status = 304;
      r.content_length = 0;
      r.body = httpserver::BodyFromString("");
      return r;
    };
    server = std::make_unique<httpserver::Server>(
        [this, origin](httpserver::ResponseWriter& w, httpserver::Request& r) {
          (void)http->Do(api::kCacheFileHead, "copy/copy.bin", origin, w, r);
        });
    auto l = base::Listen("tcp", "127.0.0.1:0");
    addr = (*l)->ListenAddr().address;
    server->Start(*l, LocalConns());
  }
  ~Policy2() {
    if (server) (void)server->Close();
  }
};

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

struct Nginx {
  std::string addr = FreeAddr();
  std::unique_ptr<Child> proc;
  Nginx() {
    const std::string& dir = TheFolder().path;
    sfs::create_directories(dir + "/nginx-tmp");
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/nginx-error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; sendfile on; default_type application/octet-stream; client_body_temp_path "
        << dir << "/nginx-tmp;\n  server { listen " << addr << "; root " << dir << "/www; } }\n";
    proc = std::make_unique<Child>(
        std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"});
  }
};

struct Lighttpd {
  std::string addr = FreeAddr();
  std::unique_ptr<Child> proc;
  Lighttpd() {
    const std::string& dir = TheFolder().path;
    std::ofstream(dir + "/lighttpd.conf") << "server.document-root = \"" << dir << "/www\"\n"
                                          << "server.bind = \"127.0.0.1\"\nserver.port = "
                                          << addr.substr(addr.rfind(':') + 1) << "\n"
                                          << "server.errorlog = \"/dev/null\"\n";
    proc = std::make_unique<Child>(std::vector<std::string>{"lighttpd", "-D", "-f", dir + "/lighttpd.conf"});
  }
};

Ours* g_ours = nullptr;
Nginx* g_nginx = nullptr;
Lighttpd* g_lighttpd = nullptr;
Policy2* g_policy2 = nullptr;

enum class Kind { kOurs, kOursNoEtag, kNginx, kLighttpd };
const char* Name(Kind k) {
  switch (k) {
    case Kind::kOurs: return "ours";
    case Kind::kOursNoEtag: return "ours_noetag";
    case Kind::kNginx: return "nginx";
    case Kind::kLighttpd: return "lighttpd";
  }
  return "";
}
std::string UrlOf(Kind k, const std::string& file) {
  switch (k) {
    case Kind::kOurs: return g_ours->Url(file);
    case Kind::kOursNoEtag: return g_ours->Url(file) + "?noetag=true";
    case Kind::kNginx: return "http://" + g_nginx->addr + "/" + file;
    case Kind::kLighttpd: return "http://" + g_lighttpd->addr + "/" + file;
  }
  return "";
}

// Runs curl over a configuration file (one request per "next" section);
// true when every request answered 2xx.
bool RunCurl(const std::string& config, int requests) {
  FILE* p = popen(("curl -sS -K '" + config + "' 2>&1").c_str(), "r");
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

std::string Section(const std::string& url, const std::string& range = "") {
  return fmt::format("url = \"{}\"\n{}output = \"/dev/null\"\nwrite-out = \"%{{http_code}}\\n\"\n", url,
                     range.empty() ? "" : "range = \"" + range + "\"\n");
}

std::string Config(const std::string& name, const std::vector<std::string>& sections) {
  const std::string path = TheFolder().path + "/curl-" + name + ".conf";
  std::ofstream c(path);
  for (size_t i = 0; i < sections.size(); ++i) c << (i ? "next\n" : "") << sections[i];
  return path;
}

// The same random ranges for every server.
std::vector<std::string> Ranges(int n, int64_t len, int64_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(size - len + 1));
    out.push_back(fmt::format("{}-{}", a, a + len - 1));
  }
  return out;
}

const Kind kAllKinds[] = {Kind::kOurs, Kind::kOursNoEtag, Kind::kNginx, Kind::kLighttpd};

// Seconds of each round of a row, by row and contender.
std::map<std::string, std::map<std::string, std::vector<double>>>& RoundTimes() {
  static std::map<std::string, std::map<std::string, std::vector<double>>> t;
  return t;
}

// One side of a row: its timed work (false when it failed) and what it
// leaves to clear untimed.
struct Contender {
  std::string name;
  std::function<bool()> run;
  std::function<void()> after = [] {};
};

// Every contender of a row runs once per round, the first one turning from
// round to round, so that a change of load falls on all of them alike; the
// rows compare medians. The iteration's time is the first contender's
// median.
void BM_Rounds(benchmark::State& state, std::string row, std::function<std::vector<Contender>()> make) {
  const std::vector<Contender> sides = make();
  const int rounds = bench::common::RoundsFromEnv("FILEBYTES_BENCH_ROUNDS");
  auto& times = RoundTimes()[row];
  for (auto _ : state) {
    times.clear();
    for (int i = 0; i < rounds; ++i) {
      for (size_t j = 0; j < sides.size(); ++j) {
        const Contender& c = sides[(i + j) % sides.size()];
        const auto t = std::chrono::steady_clock::now();
        if (!c.run()) return state.SkipWithError(fmt::format("{} failed", c.name).c_str());
        times[c.name].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        c.after();
      }
    }
    state.SetIterationTime(bench::common::Median(times[sides.front().name]));
    for (const Contender& c : sides) state.counters[c.name + "_ms"] = bench::common::Median(times[c.name]) * 1e3;
  }
}

Contender CurlOf(const std::string& name, const std::string& row, const std::vector<std::string>& sections) {
  const std::string config = Config(row + "-" + name, sections);
  const int n = static_cast<int>(sections.size());
  return Contender{name, [config, n] { return RunCurl(config, n); }};
}

// The four servers, the same curl requests each: one GET of the file when
// there are no ranges.
std::vector<Contender> Servers(const std::string& row, const std::vector<std::string>& ranges, const char* file) {
  std::vector<Contender> out;
  for (Kind k : kAllKinds) {
    std::vector<std::string> sections;
    if (ranges.empty()) sections.push_back(Section(UrlOf(k, file)));
    for (const auto& r : ranges) sections.push_back(Section(UrlOf(k, file), r));
    out.push_back(CurlOf(Name(k), row, sections));
  }
  return out;
}

// Thumbnail hits: "heic" and "jpeg" through our route, "nginx" the stored
// JPEG thumbnail of the JPEG from nginx.
std::vector<Contender> ThumbHits() {
  std::vector<Contender> out;
  for (std::string what : {"heic", "jpeg", "nginx"}) {
    std::string url = "http://" + g_nginx->addr + "/thumb.jpg";
    if (what != "nginx") {
      url = "http://" + g_ours->addr + "/imageonline/small/" + std::string(kDevice) + "/data/photo." +
            (what == "heic" ? "heic" : "jpg");
    }
    out.push_back(CurlOf(what, "thumb", std::vector<std::string>(kThumbHits, Section(url))));
  }
  return out;
}

// One 12 MP JPEG thumbnail miss: the media cache's in-process decode, fill
// and encode, beside ffmpeg's Lanczos scale and crop into a JPEG.
std::vector<Contender> ThumbMisses() {
  const std::string src = TheFolder().path + "/www/photo.jpg", dir = TheFolder().path + "/miss";
  const std::string ff = "ffmpeg -loglevel error -y -i '" + src +
                         "' -vf scale=120:120:force_original_aspect_ratio=increase:flags=lanczos,crop=120:120 "
                         "-q:v 4 '" + TheFolder().path + "/ff-thumb.jpg' </dev/null >/dev/null 2>&1";
  Contender ours{"ours", [src, dir] {
                   auto cache = httpcache::NewImageCache("", "", httpcache::NewDiskCache(dir), true, false);
                   const int fd = ::open(src.c_str(), O_PATH | O_CLOEXEC);
                   auto f = cache->GetImage(app::api::MediaFile{fd, src}, "photo.jpg", 120, 120);
                   if (fd >= 0) ::close(fd);
                   if (!f) std::fprintf(stderr, "thumbnail miss: %s\n", f.error().Text().c_str());
                   return f && (*f)->Close().has_value();
                 }};
  ours.after = [dir] {
    std::error_code ec;
    sfs::remove_all(dir, ec);
  };
  return {ours, Contender{"ffmpeg", [ff] { return std::system(ff.c_str()) == 0; }}};
}

std::vector<Contender> Policy2Hits() {
  return {CurlOf("ours", "policy2", {Section("http://" + g_policy2->addr + "/api/file/copy.bin")}),
          CurlOf("nginx", "policy2", {Section("http://" + g_nginx->addr + "/copy.bin")})};
}

void Register() {
  const auto reg = [](const std::string& row, std::function<std::vector<Contender>()> make) {
    // Each row takes its medians itself: one repetition.
    benchmark::RegisterBenchmark(row.c_str(), BM_Rounds, row, std::move(make))
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  reg("BM_Get1G", [] { return Servers("BM_Get1G", {}, "big.bin"); });
  reg("BM_Ranges1M", [] { return Servers("BM_Ranges1M", Ranges(1000, int64_t{1} << 20, BigSize(), 7), "big.bin"); });
  reg("BM_Ranges100", [] { return Servers("BM_Ranges100", Ranges(10000, 100, int64_t{20} << 20, 7), "mid.bin"); });
  reg("BM_ThumbHit", ThumbHits);
  reg("BM_ThumbMiss", ThumbMisses);
  reg("BM_Policy2Hit", Policy2Hits);
}

// Warms the thumbnails (a miss each) and puts the stored JPEG thumbnail
// where nginx serves it.
bool WarmThumbnails() {
  for (const char* name : {"photo.heic", "photo.jpg"}) {
    const std::string url = "http://" + g_ours->addr + "/imageonline/small/" + std::string(kDevice) + "/data/" + name;
    const std::string out = std::string(name) == "photo.jpg" ? TheFolder().path + "/www/thumb.jpg" : "/dev/null";
    if (std::system(("curl -sSf -o '" + out + "' '" + url + "'").c_str()) != 0) return false;
  }
  sfs::permissions(TheFolder().path + "/www/thumb.jpg", sfs::perms::all);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* tool : {"curl", "lighttpd", "nginx", "ffmpeg", "heif-enc"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
      std::fprintf(stderr, "%s is not installed (scripts/setup)\n", tool);
      return 1;
    }
  }
  Register();
  benchmark::Initialize(&argc, argv);
  if (!TheFolder().error.empty()) {
    std::fprintf(stderr, "%s\n", TheFolder().error.c_str());
    return 1;
  }
  Ours ours;
  Nginx nginx;
  Lighttpd lighttpd;
  Policy2 policy2;
  g_ours = &ours;
  g_nginx = &nginx;
  g_lighttpd = &lighttpd;
  g_policy2 = &policy2;
  for (const std::string& a : {ours.addr, nginx.addr, lighttpd.addr, policy2.addr}) {
    if (a.empty() || !WaitListening(a)) {
      std::fprintf(stderr, "a server is not listening (%s)\n", a.c_str());
      return 1;
    }
  }
  if (!WarmThumbnails()) {
    std::fprintf(stderr, "the first thumbnails failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // Every contender's median beside its fastest and slowest round.
  const auto med = [](const std::string& row, const std::string& who) -> double {
    auto r = RoundTimes().find(row);
    if (r == RoundTimes().end()) return 0;
    auto t = r->second.find(who);
    return t == r->second.end() || t->second.empty() ? 0 : bench::common::Median(t->second);
  };
  for (const auto& [row, times] : RoundTimes()) {
    for (const auto& [who, t] : times) {
      if (t.empty()) continue;
      const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
      std::printf("round times %-26s median %8.1f ms (%.1f-%.1f over %zu rounds)\n", (row + "/" + who).c_str(),
                  bench::common::Median(t) * 1e3, *lo * 1e3, *hi * 1e3, t.size());
    }
  }
  for (const char* row : {"BM_Get1G", "BM_Ranges1M", "BM_Ranges100"}) {
    const double n = med(row, "nginx"), l = med(row, "lighttpd");
    for (const char* who : {"ours", "ours_noetag"}) {
      if (const double a = med(row, who); a > 0 && n > 0) {
        std::printf("ratio %-26s %.2fx of nginx (lighttpd %.2fx of nginx) (target >= 0.80x)\n",
                    (std::string(row) + "/" + who).c_str(), n / a, l > 0 ? n / l : 0.0);
      }
    }
  }
  for (const char* w : {"heic", "jpeg"}) {
    const double a = med("BM_ThumbHit", w), n = med("BM_ThumbHit", "nginx");
    if (a > 0 && n > 0) {
      std::printf("ratio BM_ThumbHit/%-17s %.2fx of nginx's time for the stored JPEG (target <= 1.50x)\n", w, a / n);
    }
  }
  if (const double a = med("BM_Policy2Hit", "ours"), n = med("BM_Policy2Hit", "nginx"); a > 0 && n > 0) {
    std::printf("ratio BM_Policy2Hit/ours          %.2fx of nginx direct (target >= 0.80x)\n", n / a);
  }
  if (const double a = med("BM_ThumbMiss", "ours"), f = med("BM_ThumbMiss", "ffmpeg"); a > 0 && f > 0) {
    std::printf("ratio BM_ThumbMiss/ours           %.2fx of ffmpeg's time (target <= 1.00x)\n", a / f);
  }
  benchmark::Shutdown();
  return 0;
}
