// SMB sharing against the system's smbd: smbclient puts and gets one
// 1 GiB file (QUILLORA_SMB_BENCH_MIB changes the size) on our share, served
// by the server manager through sarquell_bin with the configuration the
// application renders, and on the same folder served by the same smbd with
// a minimal hand-written configuration. Both listen on loopback with a
// password user; each iteration is one smbclient run. The ratio lines
// print ours/anchor throughput (target >= 0.9 for both). The repetitions
// of the four rows run shuffled, so that ours and the anchor see the same
// machine when its load changes. Each row also reports the CPU seconds its
// server spent per GiB (the main smbd's own and its reaped session
// processes' time), which depends far less on that load than the wall
// clock. Each row starts with the disk flushed and the file to get in the
// page cache, and each put writes a new file that is removed after it, so
// that a row's writeback does not land in another. Needs root (smbd runs as
// root, the flush reaches the whole disk) and smbd and smbclient.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/reporter.h"
#include "samba/config.h"
#include "samba/manager.h"

extern char** environ;

namespace {

using namespace quillora;
namespace sfs = std::filesystem;

constexpr const char* kUser = "ubench";
constexpr const char* kPassword = "bench-pw-1";

int64_t BigSize() {
  const char* m = std::getenv("QUILLORA_SMB_BENCH_MIB");
  int64_t mib = m != nullptr ? std::atoll(m) : 1024;
  return (mib > 0 ? mib : 1024) << 20;
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

bool PortAnswers(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// SIGKILL to every process below top (the server's on-demand helpers).
void KillBelow(pid_t top) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(st, line);
      size_t rp = line.rfind(')');
      if (rp == std::string::npos || rp + 2 >= line.size()) continue;
      std::istringstream rest(line.substr(rp + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[p] = ppid;
    }
    closedir(d);
  }
  for (auto [p, pp] : parent) {
    for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == top) {
        kill(p, SIGKILL);
        break;
      }
    }
  }
}

// The folder both servers share: big.bin to get, and room for the puts.
struct Folder {
  std::string root, share;
  Folder() {
    char tmpl[] = "/tmp/samba-bench-XXXXXX";
    root = mkdtemp(tmpl) ? tmpl : "";
    share = root + "/share";
    sfs::create_directories(share);
    std::string chunk(1 << 20, 'q');
    for (size_t i = 0; i < chunk.size(); i += 7) chunk[i] = static_cast<char>(i * 31);
    std::ofstream big(share + "/big.bin", std::ios::binary);
    for (int64_t n = 0; n < BigSize(); n += static_cast<int64_t>(chunk.size())) big.write(chunk.data(), chunk.size());
  }
  ~Folder() {
    std::error_code ec;
    sfs::remove_all(root, ec);
  }
};
Folder& TheFolder() {
  static Folder f;
  return f;
}

// Our share: the manager renders the files and starts the server through
// sarquell_bin, as the application does.
struct OurApp : samba::SambaApp {
  std::string dir, share;
  samba::SambaPaths GetSambaPaths() override { return {dir + "/bin", dir + "/conf", dir + "/run/smb.conf"}; }
  base::Result<samba::SortShares> GetSortShares() override {
    return samba::SortShares{{kUser}, {{"bench", share, kUser, "", kUser}}};
  }
  samba::InstallResult InstallSamba(const base::ContextPtr&, const std::string&, const std::string&) override {
    return {"", base::Fail("brought along")};
  }
  bool NeedInstall() override { return false; }
};

struct Ours {
  OurApp app;
  std::unique_ptr<samba::SambaManager> mgr;
  int port = 0;
  bool ok = false;
  Ours() {
    app.dir = TheFolder().root + "/ours";
    app.share = TheFolder().share;
    for (const char* d : {"/bin", "/conf", "/run"}) sfs::create_directories(app.dir + d);
    chmod((app.dir + "/bin").c_str(), 0755);
    sfs::copy_file(SARQUELL_BINARY, app.dir + "/bin/sarquell_bin");
    chmod((app.dir + "/bin/sarquell_bin").c_str(), 0755);
    samba::SmbConfig cfg;
    // As the application's service renders it.
    cfg.Interface = "127.0.0.1";
    cfg.DisableSendFile = "#";
    cfg.Hiddens = ".quillora_data/.quillora_recycle";
    cfg.LogLevel = 1;
    cfg.Port1 = port = FreePort();
    cfg.Port2 = FreePort();
    mgr = std::make_unique<samba::SambaManager>(&app, cfg);
    if (auto a = mgr->AddUser(kUser, kPassword, false); !a) {
      std::fprintf(stderr, "add user: %s\n", a.error().Text().c_str());
      return;
    }
    if (auto r = mgr->Reload(); !r) {
      std::fprintf(stderr, "our server did not start: %s\n", r.error().Text().c_str());
      return;
    }
    ok = true;
  }
  ~Ours() {
    if (mgr) (void)mgr->Stop();
  }
};

// The anchor: the same smbd on the same folder with a configuration of a
// few lines and a password file of its own for root.
struct Anchor {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
  bool ok = false;
  Anchor() {
    dir = TheFolder().root + "/anchor";
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"}) {
      sfs::create_directories(dir + "/" + d);
    }
    port = FreePort();
    std::ofstream(dir + "/private/smbpasswd") << samba::GenSmbPasswd({{"root", kPassword, ""}});
    chmod((dir + "/private/smbpasswd").c_str(), 0600);
    std::ofstream(dir + "/smb.conf") << "[global]\n"
                                     << "  server role = standalone server\n"
                                     << "  smb ports = " << port << "\n"
                                     << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                                     << "  passdb backend = smbpasswd:" << dir << "/private/smbpasswd\n"
                                     << "  private dir = " << dir << "/private\n"
                                     << "  lock directory = " << dir << "/lock\n"
                                     << "  state directory = " << dir << "/state\n"
                                     << "  cache directory = " << dir << "/cache\n"
                                     << "  pid directory = " << dir << "/pid\n"
                                     << "  ncalrpc dir = " << dir << "/ncalrpc\n"
                                     << "  log file = " << dir << "/log/smbd.log\n"
                                     << "  disable netbios = yes\n  load printers = no\n"
                                     << "[bench]\n  path = " << TheFolder().share << "\n  read only = no\n"
                                     << "  valid users = root\n";
    std::string conf = "--configfile=" + dir + "/smb.conf";
    // A process group of its own: smbd signals its whole group when it ends.
    std::vector<std::string> argv{"/usr/sbin/smbd", "--foreground", "--no-process-group", conf};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawn(&pid, args[0], &fa, &at, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; pid > 0 && i < 300 && !ok; i++) {
      ok = PortAnswers(port);
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ok) std::fprintf(stderr, "the anchor smbd did not start (%s/log)\n", dir.c_str());
  }
  ~Anchor() {
    if (pid <= 0) return;
    KillBelow(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// CPU ticks of a process and of its reaped children (utime, stime, cutime,
// cstime); -1 when it cannot be read.
long long CpuTicks(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  size_t rp = line.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream rest(line.substr(rp + 2));
  std::string f;
  long long sum = 0;
  // Fields after the name: state is the 3rd; utime..cstime the 14th-17th.
  for (int i = 3; i <= 17 && (rest >> f); i++) {
    if (i >= 14) sum += std::atoll(f.c_str());
  }
  return sum;
}

// The children of a process, as a sorted list.
std::vector<long> Children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<long> out;
  for (long c; f >> c;) out.push_back(c);
  std::sort(out.begin(), out.end());
  return out;
}

// The daemon our server manager started: the pid file in its lock folder.
pid_t OursPid(const std::string& conf_dir) {
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(conf_dir + "/var/lock", ec)) {
    std::string n = e.path().filename();
    if (!n.starts_with("smbd") || !n.ends_with(".pid")) continue;
    long pid = 0;
    if (std::ifstream(e.path()) >> pid; pid > 1) return static_cast<pid_t>(pid);
  }
  return -1;
}

Ours& TheOurs() {
  static Ours o;
  return o;
}
Anchor& TheAnchor() {
  static Anchor a;
  return a;
}

// One smbclient run; its exit status and output.
int Smbclient(int port, const std::string& share, const std::string& user, const std::string& cmds,
              std::string* out) {
  std::string cmd = "cd '" + TheFolder().root + "' && smbclient -s /dev/null -p " + std::to_string(port) +
                    " '//127.0.0.1/" + share + "' -U '" + user + "%" + kPassword + "' -c '" + cmds + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  return pclose(p);
}

// Every row starts from the same disk and page cache: the data written by
// earlier rows (ours, other programs') is flushed first, so that no row
// pays for another's writeback, and the file to get (also the source of
// the puts) is read once so that it is in the page cache.
void Settle() {
  int fd = open(TheFolder().share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
  std::ifstream big(TheFolder().share + "/big.bin", std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (big.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
  }
}

// target: the file a put writes in the share (empty for a get); it is new
// for each repetition and removed after it, so that no put overwrites the
// last one's file and no row's dirty pages are left for the next.
void Run(benchmark::State& state, bool ours, const std::string& cmds, const std::string& target = "") {
  bool up = ours ? TheOurs().ok : TheAnchor().ok;
  if (!up) return state.SkipWithError("server not running");
  int port = ours ? TheOurs().port : TheAnchor().port;
  const char* user = ours ? kUser : "root";
  pid_t server = ours ? OursPid(TheOurs().app.dir + "/conf") : TheAnchor().pid;
  Settle();
  long long cpu = 0;
  for (auto _ : state) {
    std::string out;
    const std::vector<long> kids = Children(server);
    long long before = CpuTicks(server);
    if (int rc = Smbclient(port, "bench", user, cmds, &out); rc != 0) {
      return state.SkipWithError(("smbclient failed: " + out).c_str());
    }
    // The session's process counts once the server has reaped it, a moment
    // after the client leaves: wait (bounded) until no new child is left.
    state.PauseTiming();
    for (int i = 0; i < 250; i++) {
      std::vector<long> now = Children(server);
      if (std::includes(kids.begin(), kids.end(), now.begin(), now.end())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long long after = CpuTicks(server);
    if (before >= 0 && after >= before) cpu += after - before;
    if (!target.empty()) {
      std::error_code ec;
      sfs::remove(TheFolder().share + "/" + target, ec);
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
  const double gib = static_cast<double>(state.iterations() * BigSize()) / (1 << 30);
  state.counters["server_cpu_s_per_GiB"] = static_cast<double>(cpu) / static_cast<double>(sysconf(_SC_CLK_TCK)) / gib;
}

void BM_Get(benchmark::State& state, bool ours) { Run(state, ours, "get big.bin /dev/null"); }

void BM_Put(benchmark::State& state, bool ours) {
  // The local source is the shared file itself, read from the page cache.
  static int round = 0;
  const std::string target = std::string(ours ? "put-ours-" : "put-anchor-") + std::to_string(round++) + ".bin";
  Run(state, ours, "lcd share; put big.bin " + target, target);
}

BENCHMARK_CAPTURE(BM_Get, ours, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, smbd, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, ours, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, smbd, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: smbd runs as root\n");
    return 1;
  }
  if (access("/usr/sbin/smbd", X_OK) != 0 || system("command -v smbclient >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "needs smbd and smbclient (scripts/packages/samba.txt)\n");
    return 1;
  }
  // Nine repetitions a row: the median of five still moved by a tenth
  // between runs on a busy machine.
  const bool median = quillora::bench::common::InitializeInterleaved(argc, argv, 9);
  TheFolder();
  TheOurs();
  TheAnchor();
  // Throughput for the ratio lines, and each row's server CPU beside it.
  struct Reporter : quillora::bench::common::CounterReporter {
    std::map<std::string, double> cpu;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        auto it = r.counters.find("server_cpu_s_per_GiB");
        if (it != r.counters.end()) cpu[r.benchmark_name()] = it->second.value;
      }
      CounterReporter::ReportRuns(runs);
    }
  } rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = std::string("/iterations:1/real_time") + (median ? "_median" : "");
  auto rate = [&](const std::string& name) {
    auto it = rep.rates.find(name + suffix);
    return it == rep.rates.end() ? 0.0 : it->second;
  };
  std::printf("file size %lld bytes\n", static_cast<long long>(BigSize()));
  for (const char* m : {"BM_Get", "BM_Put"}) {
    double a = rate(std::string(m) + "/ours"), b = rate(std::string(m) + "/smbd");
    if (a > 0 && b > 0) {
      std::printf("ratio %-12s %.2fx of the hand-configured smbd's throughput (target >= 0.90x)\n",
                  (std::string(m) + "/ours").c_str(), a / b);
    }
    auto it_a = rep.cpu.find(std::string(m) + "/ours" + suffix);
    auto it_b = rep.cpu.find(std::string(m) + "/smbd" + suffix);
    if (it_a != rep.cpu.end() && it_b != rep.cpu.end() && it_b->second > 0) {
      std::printf("cpu   %-12s %.2f s/GiB in our server, %.2f s/GiB in the hand-configured one (%.2fx)\n",
                  (std::string(m) + "/ours").c_str(), it_a->second, it_b->second, it_a->second / it_b->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
