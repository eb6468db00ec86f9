// WebDAV and the web terminal as the client's user meets them, beside the
// tools a user would pick instead. The storage B (an `appnode` process) and
// the client A (this process) of one user on the fake cloud:
// - GET and PUT of 256 MiB through A's "/webdav/<storage>/<root>/" (sent
//   over the peer link to B's explorer view) against lighttpd's WebDAV
//   module serving B's root folder directly (target >= 0.5x throughput);
//   the same on B's own port with a device token ("storage", no target)
//   shows what the link costs; the storage publishes an upload durably
//   (fsync) and lighttpd does not, so a row times that fsync alone on B's
//   disk and the summary shows its share;
// - PROPFIND Depth 1 of a 1,000-entry folder through A's "/storages/" view
//   against lighttpd on the same folder (target <= 3x the time);
// - 64 MiB of terminal output: a websocket on A's terminal route, the SSH
//   stream opened from B to an sshd, against `ssh -tt` to the same sshd
//   (target >= 0.5x throughput).
// The run moves into a namespace of a network lab (root): the sshd runs on
// another host of that lab, since the terminal refuses loopback targets and
// a device refuses to dial its own addresses; without root the terminal
// rows are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/lighttpd.h"
#include "bench/common/rawhttp.h"
#include "bench/common/reporter.h"
#include "lib/base/base64.h"
#include "lib/base/conn.h"
#include "lib/httpserver/websocket.h"
#include "lib/tlsconn/testing_util.h"
#include "sftp/testsshd_test.h"
#include "tests/appnode/pair.h"
#include "tests/netlab/netlab.h"
#include "utils/blockcipher.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace appnode = tests::appnode;
namespace sfs = std::filesystem;
using Client = bench::common::RawHttpClient;

constexpr int64_t kBigSize = int64_t{256} << 20;
constexpr int64_t kTerminalSize = int64_t{64} << 20;
constexpr int kEntries = 1000;
const std::string kDavPassword = "bench-dav-pw";

// The lab: the run's own host and the sshd's host.
std::unique_ptr<tests::netlab::Lab> lab;
tests::netlab::Host* ssh_host = nullptr;
std::unique_ptr<appnode::Pair> pair;
std::unique_ptr<bench::common::LighttpdDav> lighttpd;
std::unique_ptr<sftp::testing::TestSshd> sshd;
std::string setup_error, storages_path, terminal_file, askpass, device_token;

std::string BRoot() { return pair->b->dir + "/" + appnode::kPairUser + "/private"; }
std::string AAddr() { return pair->a->app->PortAddr().String(); }

std::string Pattern(size_t n) {
  std::string s(n, 'q');
  for (size_t i = 0; i < s.size(); i += 7) s[i] = static_cast<char>(i * 31);
  return s;
}

// The hrefs of a multistatus reply.
std::vector<std::string> Hrefs(const std::string& xml) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = xml.find("href>", at)) != std::string::npos;) {
    at += 5;
    auto end = xml.find('<', at);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(at, end - at));
    at = end;
  }
  return out;
}

const std::string kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
    "<D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>";

// Who serves a row: the client A, the storage B on its own port, or the
// anchor.
enum class Side { kOurs, kStorage, kAnchor };

std::string Auth(bool ours) {
  // The WebDAV user is "u" and the user's nickname (none in the pair).
  return ours ? "Authorization: Basic " + base::Base64Std("u:" + kDavPassword) + "\r\n" : "";
}

std::string Auth(Side side) {
  if (side == Side::kStorage) return "DEVICETOKEN: " + device_token + "\r\n";
  return Auth(side == Side::kOurs);
}

// PROPFIND Depth 1 of path; the status, and the reply's start in *body.
int Propfind(Client& c, const std::string& path, bool ours, std::string* body, int64_t* got) {
  std::string head = fmt::format(
      "PROPFIND {} HTTP/1.1\r\nHost: localhost\r\n{}Depth: 1\r\nContent-Type: application/xml\r\n"
      "Content-Length: {}\r\n\r\n",
      path, Auth(ours), kPropfindBody.size());
  return c.Do(head, kPropfindBody, static_cast<int64_t>(kPropfindBody.size()), got, body, 1 << 20);
}

// The folder of B's root in A's "/storages/" view, once B's roots show;
// empty, and what the last try saw in *why, when they never do. The view
// keeps the device table of its first listing until its 120-second refresh
// interval has passed since A started (nothing reports a change of the
// list sooner), so a first listing taken before B's roots were known shows
// them only then: the wait covers that interval with room to spare.
std::string FindStoragesRoot(std::string* why) {
  std::string& last = *why;
  for (auto end = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms)) {
    Client c(AAddr());
    if (!c.ok()) {
      last = "no connection to A";
      continue;
    }
    std::string body;
    int64_t got = 0;
    if (int st = Propfind(c, "/storages/", true, &body, &got); st != 207) {
      last = fmt::format("PROPFIND /storages/: {}", st);
      continue;
    }
    last = fmt::format("/storages/ lists {}", fmt::join(Hrefs(body), " "));
    for (const std::string& dev : Hrefs(body)) {
      if (dev == "/storages/" || !dev.starts_with("/storages/")) continue;
      if (int st = Propfind(c, dev, true, &body, &got); st != 207) {
        last += fmt::format("; PROPFIND {}: {}", dev, st);
        continue;
      }
      last += fmt::format("; {} lists {}", dev, fmt::join(Hrefs(body), " "));
      for (const std::string& root : Hrefs(body)) {
        if (root == dev || !root.starts_with(dev)) continue;
        std::string listing;
        const int st = Propfind(c, root + "thousand/", true, &listing, &got);
        if (st == 207 && listing.find("f999") != std::string::npos) return root + "thousand/";
        last += fmt::format("; PROPFIND {}thousand/: {}, {} entries", root, st, Hrefs(listing).size());
      }
    }
  }
  return "";
}

// The pair, B's folder (a big file and a 1,000-entry folder), lighttpd on
// that folder, and the WebDAV password on A. Empty, or what failed.
std::string SetUp() {
  auto p = appnode::StartPair();
  if (!p) return "pair: " + p.error().Text();
  pair = std::move(*p);
  sfs::create_directories(BRoot() + "/thousand");
  sfs::create_directories(BRoot() + "/put");
  {
    std::string block = Pattern(1 << 20);
    std::ofstream big(BRoot() + "/big.bin", std::ios::binary);
    for (int64_t n = 0; n < kBigSize; n += static_cast<int64_t>(block.size())) big.write(block.data(), block.size());
  }
  for (int i = 0; i < kEntries; ++i) std::ofstream(fmt::format("{}/thousand/f{}", BRoot(), i)) << i;
  lighttpd = std::make_unique<bench::common::LighttpdDav>(BRoot(), pair->dir + "/lighttpd.conf");

  Client c(AAddr());
  const std::string body = "{\"password\":\"" + kDavPassword + "\"}";
  int64_t got = 0;
  int st = c.Do(fmt::format("POST /api/setting/webdavPassword/ HTTP/1.1\r\nHost: localhost\r\nSESSIONID: {}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                            appnode::kPairSession, body.size()),
                body, static_cast<int64_t>(body.size()), &got);
  if (st != 200) return fmt::format("setting the WebDAV password: {}", st);
  auto token = pair->a->app->GetUserService()->GetDeviceToken(appnode::kPairSession, appnode::kPairStorage);
  if (!token) return "device token: " + token.error().Text();
  device_token = *token;
  std::string seen;
  storages_path = FindStoragesRoot(&seen);
  if (storages_path.empty()) return "B's roots never showed in A's /storages/ view; the last try: " + seen;

  if (!ssh_host) return "";
  std::string why;
  sshd = ssh_host->Thread().Run([&] { return sftp::testing::TestSshd::Start(&why, 0, ssh_host->Address()); });
  if (!sshd) {
    std::fprintf(stderr, "terminal rows skipped: %s\n", why.c_str());
    return "";
  }
  // 64 MiB of printable lines in the test user's home.
  terminal_file = sshd->Path("out.txt");
  {
    std::ofstream out(terminal_file, std::ios::binary);
    std::string line(79, 'x');
    for (int64_t n = 0, i = 0; n < kTerminalSize; n += 80, ++i) {
      auto num = fmt::format("{:09}", i);
      line.replace(0, num.size(), num);
      for (size_t k = 10; k < line.size(); ++k) line[k] = static_cast<char>('a' + (i + static_cast<int64_t>(k)) % 26);
      out << line << '\n';
    }
  }
  sshd->ChownTree();
  askpass = pair->dir + "/askpass.sh";
  std::ofstream(askpass) << "#!/bin/sh\ncat <<'EOF'\n" << sshd->password << "\nEOF\n";
  sfs::permissions(askpass, sfs::perms::owner_all);
  return "";
}

bool Ready(benchmark::State& state) {
  if (!setup_error.empty()) state.SkipWithError(setup_error.c_str());
  return setup_error.empty();
}

std::string Addr(Side side) {
  return side == Side::kOurs ? AAddr() : side == Side::kStorage ? pair->b->port : lighttpd->addr;
}
std::string Base(Side side) {
  return side == Side::kAnchor ? "" : "/webdav/" + appnode::kPairStorage + "/private";
}
const char* Name(Side side) { return side == Side::kOurs ? "ours" : side == Side::kStorage ? "storage" : "anchor"; }

void BM_Get(benchmark::State& state, Side side) {
  if (!Ready(state)) return;
  Client c(Addr(side));
  if (!c.ok()) return state.SkipWithError("no connection");
  std::string head = "GET " + Base(side) + "/big.bin HTTP/1.1\r\nHost: localhost\r\n" + Auth(side) + "\r\n";
  for (auto _ : state) {
    int64_t got = 0;
    int st = c.Do(head, "", 0, &got);
    if (st != 200 || got != kBigSize) return state.SkipWithError(fmt::format("GET: {} {}", st, got).c_str());
  }
  state.SetBytesProcessed(state.iterations() * kBigSize);
}

void BM_Put(benchmark::State& state, Side side) {
  if (!Ready(state)) return;
  Client c(Addr(side));
  if (!c.ok()) return state.SkipWithError("no connection");
  std::string block = Pattern(1 << 20);
  std::string head = fmt::format("PUT {}/put/{}.bin HTTP/1.1\r\nHost: localhost\r\n{}Content-Length: {}\r\n\r\n",
                                 Base(side), Name(side), Auth(side), kBigSize);
  for (auto _ : state) {
    int64_t got = 0;
    int st = c.Do(head, block, kBigSize, &got);
    if (st != 201 && st != 204 && st != 200) return state.SkipWithError(fmt::format("PUT: {}", st).c_str());
  }
  state.SetBytesProcessed(state.iterations() * kBigSize);
}

// The disk's share of an upload: the storage publishes a received file
// durably (fsync before the rename), lighttpd does not. This row writes
// 256 MiB into B's folder the same way and times only the fsync, so the
// summary can show what that rule costs on this disk.
void BM_PutFsync(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string block = Pattern(1 << 20);
  const std::string path = BRoot() + "/put/fsync.bin";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("open");
    for (int64_t n = 0; n < kBigSize; n += static_cast<int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        ::close(fd);
        return state.SkipWithError("write");
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    const int rc = ::fsync(fd);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::close(fd);
    if (rc != 0) return state.SkipWithError("fsync");
  }
  state.SetBytesProcessed(state.iterations() * kBigSize);
}

void BM_Propfind(benchmark::State& state, bool ours) {
  if (!Ready(state)) return;
  Client c(Addr(ours ? Side::kOurs : Side::kAnchor));
  if (!c.ok()) return state.SkipWithError("no connection");
  const std::string path = ours ? storages_path : "/thousand/";
  int64_t size = 0;
  for (auto _ : state) {
    int64_t got = 0;
    std::string body;
    int st = Propfind(c, path, ours, &body, &got);
    if (st != 207) return state.SkipWithError(fmt::format("PROPFIND: {}", st).c_str());
    size = got;
  }
  state.counters["reply_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations());
}

// The terminal page's token for the sshd, with its user and password.
std::string Token() {
  std::string h = ssh_host->Address();
  for (char& c : h) {
    if (c == '.') c = '-';
  }
  const std::string port = sshd->addr.substr(sshd->addr.rfind(':') + 1);
  return utils::EncodeWebSafe64("t_" + h + "_" + port + ":a:b:" + sshd->password + ":" + sshd->user);
}

// One terminal session on A's route that prints the file and ends; the
// bytes the page received.
int64_t TerminalOnce(std::string* err) {
  auto c = base::Dial("tcp", AAddr(), 10s);
  if (!c) return *err = c.error().Text(), -1;
  base::Headers h;
  h.Set("SESSIONID", appnode::kPairSession);
  auto ws = httpserver::ClientHandshake(
      *c, "localhost",
      "/api/appnode/terminal/?device=" + appnode::kPairStorage + "&cols=80&rows=24&token=" + Token(), h);
  if (!ws) return *err = ws.error().Text(), -1;
  (void)(*ws)->SetReadDeadline(base::RealClock().Now() + 300s);
  if (!(*ws)->WriteMessage(httpserver::MessageType::kBinary, "exec cat " + terminal_file + "\n")) {
    return *err = "write", -1;
  }
  int64_t n = 0;
  std::string tail;
  for (;;) {
    auto m = (*ws)->ReadMessage();
    if (!m) break;
    n += static_cast<int64_t>(m->data.size());
    tail = m->data;
  }
  (void)(*ws)->Close();
  if (tail.find("Remote closed!") == std::string::npos) return *err = "no end: " + tail.substr(0, 200), -1;
  return n;
}

// `ssh -tt` printing the same file to /dev/null; its input stays open (a
// pipe) until it ends, as a terminal's would. Its exit status.
int SshOnce() {
  const std::string port = sshd->addr.substr(sshd->addr.rfind(':') + 1);
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    ::execlp("ssh", "ssh", "-tt", "-F", "/dev/null", "-p", port.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null", "-o",
             "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR",
             (sshd->user + "@" + ssh_host->Address()).c_str(), ("exec cat " + terminal_file).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Terminal(benchmark::State& state, bool ours) {
  if (!Ready(state)) return;
  if (!sshd) return state.SkipWithError("no sshd (needs root and the network lab)");
  for (auto _ : state) {
    if (ours) {
      std::string err;
      int64_t n = TerminalOnce(&err);
      if (n < kTerminalSize) {
        // The storage's log says why its stream failed.
        std::string out = pair->b->program->Output();
        if (out.size() > 4000) out = out.substr(out.size() - 4000);
        std::fprintf(stderr, "--- the storage's output\n%s\n", out.c_str());
        return state.SkipWithError(fmt::format("terminal: {} bytes; {}", n, err).c_str());
      }
    } else if (int st = SshOnce(); st != 0) {
      return state.SkipWithError(fmt::format("ssh exited {}", st).c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * kTerminalSize);
}

BENCHMARK_CAPTURE(BM_Get, ours, Side::kOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, storage, Side::kStorage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, lighttpd, Side::kAnchor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, ours, Side::kOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, storage, Side::kStorage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, lighttpd, Side::kAnchor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFsync)->Name("BM_Put/fsync")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Propfind, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Propfind, lighttpd, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Terminal, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Terminal, ssh, false)->UseRealTime()->Unit(benchmark::kMillisecond);

// Moves the calling thread into a host of a new network lab, with the
// sshd's host beside it; the reason when it cannot.
std::string IntoTheLab() {
  if (auto why = tests::netlab::SkipReason(); !why.empty()) return why;
  try {
    lab = std::make_unique<tests::netlab::Lab>("webdavmount_bench");
    auto& box = lab->AddPublicHost("box");
    auto& srv = lab->AddPublicHost("srv");
    int fd = ::open(("/run/netns/" + box.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no namespace file for " + box.Name();
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) return "setns failed";
    ssh_host = &srv;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (!tlsconn::testing::HaveCommand("lighttpd")) {
    std::fprintf(stderr, "lighttpd is not installed (scripts/setup)\n");
    return 1;
  }
  // Before the run's own tasks start: they and its child processes share
  // the namespace.
  if (auto why = IntoTheLab(); !why.empty()) std::fprintf(stderr, "terminal rows skipped: %s\n", why.c_str());
  const bool median = bench::common::InitializeInterleaved(argc, argv);
  setup_error = SetUp();
  if (!setup_error.empty()) std::fprintf(stderr, "set-up failed: %s\n", setup_error.c_str());
  bench::common::CounterReporter rep({"bytes_per_second", "items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = std::string("/real_time") + (median ? "_median" : "");
  auto rate = [&](const std::string& name) {
    auto it = rep.rates.find(name + suffix);
    return it == rep.rates.end() ? 0.0 : it->second;
  };
  std::printf("file %lld bytes, terminal output %lld bytes, folder of %d entries\n",
              static_cast<long long>(kBigSize), static_cast<long long>(kTerminalSize), kEntries);
  for (auto [row, anchor] : {std::pair{"BM_Get", "lighttpd"}, {"BM_Put", "lighttpd"}, {"BM_Terminal", "ssh"}}) {
    double a = rate(std::string(row) + "/ours"), b = rate(std::string(row) + "/" + anchor);
    if (a > 0 && b > 0) {
      std::printf("ratio %-16s %.2fx of %s's throughput (target >= 0.50x)\n", (std::string(row) + "/ours").c_str(),
                  a / b, anchor);
    }
    if (double s = rate(std::string(row) + "/storage"); s > 0 && b > 0) {
      std::printf("      %-16s %.2fx of %s's throughput (the storage's own port, no link)\n",
                  (std::string(row) + "/storage").c_str(), s / b, anchor);
    }
  }
  // The upload's time without the disk's fsync, beside lighttpd's.
  if (auto it = rep.rates.find(std::string("BM_Put/fsync/manual_time") + (median ? "_median" : ""));
      it != rep.rates.end() && it->second > 0) {
    const double fsync_s = static_cast<double>(kBigSize) / it->second;
    const double ours = rate("BM_Put/ours"), anchor = rate("BM_Put/lighttpd");
    if (ours > 0 && anchor > 0) {
      const double ours_s = static_cast<double>(kBigSize) / ours;
      std::printf("      %-16s fsync of %lld bytes alone %.0f ms, %.0f%% of ours' upload", "BM_Put/fsync",
                  static_cast<long long>(kBigSize), fsync_s * 1e3, 100 * fsync_s / ours_s);
      if (ours_s > fsync_s) {
        std::printf("; without it %.2fx of lighttpd's throughput", (static_cast<double>(kBigSize) / (ours_s - fsync_s)) / anchor);
      }
      std::printf("\n");
    }
  }
  double a = rate("BM_Propfind/ours"), b = rate("BM_Propfind/lighttpd");
  if (a > 0 && b > 0) {
    std::printf("ratio %-16s %.2fx of lighttpd's time (target <= 3.00x)\n", "BM_Propfind/ours", b / a);
  }
  benchmark::Shutdown();
  sshd.reset();
  lighttpd.reset();
  pair.reset();
  lab.reset();
  return 0;
}
