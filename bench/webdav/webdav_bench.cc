// The WebDAV view against lighttpd's WebDAV module on the same folder:
// GET and PUT of one large file (64 MiB; 1 GiB with QUILLORA_LONG=1) and
// PROPFIND Depth 1 of a folder of 10,000 entries, each over one kept-alive
// loopback connection with the same client. The ratios are printed beside
// the anchor: throughput ours/lighttpd (target >= 0.7) and PROPFIND time
// ours/lighttpd (target <= 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/common/lighttpd.h"
#include "bench/common/rawhttp.h"
#include "bench/common/reporter.h"
#include "easyrsync/localfs.h"
#include "lib/base/conn.h"
#include "lib/httpserver/server.h"
#include "lib/tlsconn/testing_util.h"
#include "lib/webdav/fromnetfs.h"
#include "lib/webdav/webdav.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// Measures our WebDAV handler and lighttpd by sending both the same raw requests for one shared
// temporary folder. Folder, Ours and the lighttpd wrapper are function-local statics that main
// builds in that order, and the benchmarks reach them through Addr and Base, which turn the "ours"
// flag into an address and a path prefix. Each benchmark reports a rate, the reporter collects the
// rates by row name, and main divides the pairs once all rows have run.
constexpr int kEntries = 10000;
const char* kPrefix = "/webdav/dev1";

int64_t BigSize() {
  // Only the exact value "1" selects 1 GiB; unset or anything else gives 67108864 bytes. The null
  // test has to come first, since a std::string cannot be built from a null pointer.
  const char* l = std::getenv("QUILLORA_LONG");
  return l && std::string(l) == "1" ? int64_t{1} << 30 : int64_t{64} << 20;
}

// The folder both servers serve: big.bin, and dir/ with 10,000 small files.
struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/webdav-bench-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
    std::string chunk(1 << 20, 'q');
    // Every seventh byte is overwritten with the low eight bits of i * 31 (217 at index 7), so the
    // block is not one repeated character.
    for (size_t i = 0; i < chunk.size(); i += 7) chunk[i] = static_cast<char>(i * 31);
    std::ofstream big(path + "/big.bin", std::ios::binary);
    // Both sizes are whole multiples of the 1 MiB chunk (64 or 1024 writes), so the file is
    // exactly BigSize() long, which BM_Get checks. The stream flushes its last bytes when the
    // constructor ends, before a server can be asked for them.
    for (int64_t n = 0; n < BigSize(); n += static_cast<int64_t>(chunk.size())) big.write(chunk.data(), chunk.size());
    sfs::create_directory(path + "/dir");
    // Each stream is a temporary closed at once, so the 10,000 files never hold more than one
    // descriptor here. Padding gives all names the same length: entry-00042.txt holds "42".
    for (int i = 0; i < kEntries; ++i) std::ofstream(fmt::format("{}/dir/entry-{:05}.txt", path, i)) << i;
    sfs::create_directory(path + "/put");
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem_error, which must not escape a
    // destructor.
    sfs::remove_all(path, ec);
  }
};
Folder& TheFolder() {
  static Folder f;
  return f;
}

// Our handler on a loopback port.
struct Ours {
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  Ours() {
    auto h = std::make_shared<webdav::Handler>(
        kPrefix, webdav::FromNetFs(easyrsync::NewLocalNetFileSystem(TheFolder().path, "")), webdav::NewMemLS());
    server = std::make_unique<httpserver::Server>(webdav::AsHandlerFunc(h));
    // Port 0 lets the kernel choose a free port, so the real address is read back from the
    // listener.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    addr = (*l)->ListenAddr().address;
    server->Start(*l);
  }
  ~Ours() { server->Close(); }
};

Ours& TheOurs() {
  static Ours o;
  return o;
}
// lighttpd with mod_webdav on the same folder, stopped at the end.
bench::common::LighttpdDav& TheLighttpd() {
  static bench::common::LighttpdDav l(TheFolder().path, TheFolder().path + ".lighttpd.conf");
  return l;
}

using Client = bench::common::RawHttpClient;

// Our handler is mounted under kPrefix, while lighttpd serves the folder at its root and needs no
// prefix.
std::string Base(bool ours) { return ours ? std::string(kPrefix) : std::string(); }
const std::string& Addr(bool ours) { return ours ? TheOurs().addr : TheLighttpd().addr; }

void BM_Get(benchmark::State& state, bool ours) {
  // Connecting happens ahead of the loop, so its cost stays out of the timing.
  Client c(Addr(ours));
  if (!c.ok()) return state.SkipWithError("no connection");
  std::string head = "GET " + Base(ours) + "/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (auto _ : state) {
    int64_t got = 0;
    // The length is checked too, so a short reply with status 200 is not counted as a full
    // transfer. SkipWithError does not leave the function itself, hence the return.
    if (c.Do(head, "", 0, &got) != 200 || got != BigSize()) return state.SkipWithError("GET failed");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_Put(benchmark::State& state, bool ours) {
  Client c(Addr(ours));
  if (!c.ok()) return state.SkipWithError("no connection");
  std::string block(1 << 20, 'p');
  // Each side writes its own file, so neither replaces the other's upload. The head announces
  // BigSize() bytes although block is only 1 MiB; Do gets that total separately.
  std::string head = fmt::format("PUT {}/put/{}.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n",
                                 Base(ours), ours ? "ours" : "anchor", BigSize());
  for (auto _ : state) {
    int64_t got = 0;
    int st = c.Do(head, block, BigSize(), &got);
    // The first upload creates the file (201), and later iterations replace it (204 or 200), so
    // all three count as success.
    if (st != 201 && st != 204 && st != 200) return state.SkipWithError(fmt::format("PUT failed: {}", st).c_str());
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_Propfind(benchmark::State& state, bool ours) {
  Client c(Addr(ours));
  if (!c.ok()) return state.SkipWithError("no connection");
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
      "<D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>";
  std::string head = fmt::format(
      "PROPFIND {}/dir/ HTTP/1.1\r\nHost: localhost\r\nDepth: 1\r\nContent-Type: application/xml\r\n"
      "Content-Length: {}\r\n\r\n",
      Base(ours), body.size());
  int64_t size = 0;
  for (auto _ : state) {
    int64_t got = 0;
    if (c.Do(head, body, static_cast<int64_t>(body.size()), &got) != 207) return state.SkipWithError("PROPFIND failed");
    // Only the last reply's size is kept; as a counter it shows how much XML each server sends for
    // the same folder.
    size = got;
  }
  state.counters["reply_bytes"] = static_cast<double>(size);
  // One item is one request, not one folder entry; main relies on this when it turns the rate back
  // into a time.
  state.SetItemsProcessed(state.iterations());
}

// The server works in other threads or another process, so this thread's CPU time would miss it.
// UseRealTime also appends "/real_time" to the row name, which main's lookup depends on.
BENCHMARK_CAPTURE(BM_Get, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, lighttpd, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, lighttpd, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Propfind, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Propfind, lighttpd, false)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tlsconn::testing::HaveCommand("lighttpd")) {
    std::fprintf(stderr, "lighttpd is not installed (scripts/setup)\n");
    return 1;
  }
  // True means the rows are repeated and the summary reads their medians, which changes the names
  // looked up below.
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv);
  // Statics are destroyed in reverse order, so lighttpd and our server go before the folder they
  // serve is removed.
  TheFolder();
  TheOurs();
  TheLighttpd();
  quillora::bench::common::CounterReporter rep({"bytes_per_second", "items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = std::string("/real_time") + (median ? "_median" : "");
  auto rate = [&](const std::string& name) {
    auto it = rep.rates.find(name + suffix);
    // A row that was filtered out or failed yields 0, and the tests below then leave out its ratio
    // instead of dividing by it.
    return it == rep.rates.end() ? 0.0 : it->second;
  };
  std::printf("file size %lld bytes, %d entries\n", static_cast<long long>(BigSize()), kEntries);
  for (const char* m : {"BM_Get", "BM_Put"}) {
    double a = rate(std::string(m) + "/ours"), b = rate(std::string(m) + "/lighttpd");
    if (a > 0 && b > 0) {
      std::printf("ratio %-16s %.2fx of lighttpd's throughput (target >= 0.70x)\n", (std::string(m) + "/ours").c_str(),
                  a / b);
    }
  }
  // Requests per second are the inverse of time, so this ratio is b / a: 20 per second for ours
  // against 40 for lighttpd is 50 ms against 25 ms, printed as 2.00x.
  double a = rate("BM_Propfind/ours"), b = rate("BM_Propfind/lighttpd");
  if (a > 0 && b > 0) {
    std::printf("ratio %-16s %.2fx of lighttpd's time (target <= 1.50x)\n", "BM_Propfind/ours", b / a);
  }
  benchmark::Shutdown();
  return 0;
}
