// File push beside plain copies, all on loopback with the files on one disk:
// our push (a sending node here, the `rsyncpeer` receiver process) beside scp
// to an sshd this benchmark starts and a raw socat TCP copy into a file.
//
//   BM_Delta_Ours: a 1 GiB file of which 1% changed (100 overwritten runs and
//                  a 4 KiB insertion, seeded) pushed onto its old version;
//                  its time beside our own fresh push and its wire bytes.
//   BM_Fresh/*:    a 1 GiB file pushed where none is: ours against scp and
//                  socat.
// Targets: fresh time <= 1.0x scp, >= 0.7x socat's throughput. No other
// delta-transfer program is run as an anchor. One iteration each (the setup
// of a case, such as restoring the old version, is outside the time); run it
// a few times.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/conn.h"
#include "tests/rsyncpeer/client.h"
#include "tests/rsyncpeer/node.h"

extern char** environ;

namespace {

using namespace quillora;
using namespace quillora::tests::rsyncpeer;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = int64_t{1} << 30;

std::string Exec(const std::vector<std::string>& args, int* status = nullptr) {
  std::string out;
  int p[2];
  if (pipe(p) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  close(p[1]);
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

// A program of the anchors running in the background until the end.
struct Daemon {
  pid_t pid = -1;
  explicit Daemon(const std::vector<std::string>& args) {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> av;
      for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      execvp(av[0], av.data());
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

int FreePort() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  std::string a = (*l)->ListenAddr().String();
  (void)(*l)->Close();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

bool WaitPort(int port) {
  for (int i = 0; i < 500; i++) {
    if (auto c = base::Dial("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(1))) {
      (void)(*c)->Close();
      return true;
    }
    usleep(10000);
  }
  return false;
}

// Everything the cases share: the files, the two peers and the anchors.
struct World {
  std::string dir;
  std::string src, srcNew, oldCopy;  // fresh source, changed source, old version
  std::unique_ptr<Node> sender;
  std::unique_ptr<PeerProcess> receiver;
  std::unique_ptr<Daemon> sshd;
  int sshPort = 0;
  std::string key;
  std::string error;

  World() {
    char tmpl[] = "/var/tmp/easyrsync-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    stdfs::create_directories(dir + "/src");
    stdfs::create_directories(dir + "/dst");
    src = dir + "/src/fresh";
    srcNew = dir + "/src/changed";
    oldCopy = dir + "/src/old";
    RandomFile(src, kSize, 2);
    RandomFile(oldCopy, kSize, 1);
    // 1%: 100 overwritten runs of kSize / 10,000 bytes, and 4 KiB inserted.
    std::mt19937_64 g(3);
    const int64_t insertAt = static_cast<int64_t>(g() % static_cast<uint64_t>(kSize));
    {
      std::ifstream in(oldCopy, std::ios::binary);
      std::ofstream out(srcNew, std::ios::binary | std::ios::trunc);
      Copy(in, out, insertAt);
      std::string ins = Random(4096, 4);
      out.write(ins.data(), static_cast<std::streamsize>(ins.size()));
      Copy(in, out, kSize - insertAt);
    }
    {
      int fd = open(srcNew.c_str(), O_WRONLY);
      const int64_t run = kSize / 10000;
      std::string bytes(static_cast<size_t>(run), '\0');
      for (int i = 0; i < 100; i++) {
        int64_t at = static_cast<int64_t>(g() % static_cast<uint64_t>(kSize - run));
        for (auto& c : bytes) c = static_cast<char>(g());
        if (pwrite(fd, bytes.data(), bytes.size(), at) < 0) error = "pwrite failed";
      }
      close(fd);
    }
    Exec({"sync"});

    NodeOptions o;
    o.id = "RB000001";
    auto n = Node::New(o);
    if (!n) {
      error = n.error().Text();
      return;
    }
    sender = std::move(*n);
    sender->hooks.quickFinish = true;
    auto p = PeerProcess::Start({{"id", "RB000002"}, {"roots", {{kUser, {dir + "/dst"}}}}});
    if (!p) {
      error = p.error().Text();
      return;
    }
    receiver = std::move(*p);
    sender->AddPeer("RB000002", receiver->Cloud());
    receiver->Call({{"cmd", "peer"}, {"id", "RB000001"}, {"cloud", sender->CloudAddr()}});

    sshPort = FreePort();
    key = dir + "/id";
    Exec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    Exec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/hostkey"});
    stdfs::copy_file(key + ".pub", dir + "/authorized_keys");
    {
      std::ofstream c(dir + "/sshd_config");
      c << "ListenAddress 127.0.0.1\nHostKey " << dir << "/hostkey\nAuthorizedKeysFile " << dir
        << "/authorized_keys\nPermitRootLogin yes\nPasswordAuthentication no\nUsePAM no\nStrictModes no\n"
        << "PidFile none\nSubsystem sftp internal-sftp\n";
    }
    stdfs::create_directories("/run/sshd");
    sshd = std::make_unique<Daemon>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                             dir + "/sshd_config", "-p",
                                                             std::to_string(sshPort)});
    if (!WaitPort(sshPort) && error.empty()) error = "sshd does not listen (is openssh-server installed?)";
  }
  ~World() {
    sshd.reset();
    receiver.reset();
    if (sender) sender->Close();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // Copies n bytes from in to out.
  static void Copy(std::ifstream& in, std::ofstream& out, int64_t n) {
    std::vector<char> buf(1 << 20);
    while (n > 0) {
      int64_t k = std::min<int64_t>(static_cast<int64_t>(buf.size()), n);
      in.read(buf.data(), k);
      out.write(buf.data(), k);
      n -= k;
    }
  }
  // A file of n random bytes from seed, written in blocks.
  static void RandomFile(const std::string& p, int64_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(1 << 20);
    for (int64_t done = 0; done < n;) {
      for (auto& v : block) v = g();
      int64_t k = std::min<int64_t>(static_cast<int64_t>(block.size() * 8), n - done);
      out.write(reinterpret_cast<const char*>(block.data()), k);
      done += k;
    }
  }
  static std::string Random(int64_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::string s(static_cast<size_t>(n), '\0');
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = g();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }

  std::string Dst(const std::string& name) const { return dir + "/dst/" + name; }
  // The old version in place (time and mode of a file that is not the
  // source's), its pages written out.
  void PlaceOld(const std::string& name) {
    std::error_code ec;
    stdfs::remove(Dst(name), ec);
    stdfs::copy_file(oldCopy, Dst(name));
    Exec({"sync"});
  }
  void Remove(const std::string& name) {
    std::error_code ec;
    stdfs::remove(Dst(name), ec);
    Exec({"sync"});
  }

  // Our push; the bytes on the wire both ways.
  double Push(const std::string& source, const std::string& name, int64_t& wire, std::string& err) {
    sender->ClearRecords();
    PushArgs a;
    a.source = source;
    a.dest = Dst(name);
    a.to = "RB000002";
    auto t0 = Clock::now();
    auto r = sender->Push(a, std::chrono::seconds(600));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    wire = sender->WireOut() + sender->WireIn();
    err = r.done ? r.err : "not done";
    return s;
  }
  double Scp(const std::string& source, const std::string& name, std::string& err) {
    int st = 0;
    auto t0 = Clock::now();
    std::string out = Exec({"scp", "-q", "-i", key, "-P", std::to_string(sshPort), "-o", "StrictHostKeyChecking=no",
                            "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", source,
                            "root@127.0.0.1:" + Dst(name)},
                           &st);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (st != 0) err = out;
    return s;
  }
  double Socat(const std::string& source, const std::string& name, std::string& err) {
    int port = FreePort();
    Daemon sink({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                 "OPEN:" + Dst(name) + ",creat,trunc"});
    if (!WaitPortQuiet(port)) {
      err = "socat does not listen";
      return 0;
    }
    auto t0 = Clock::now();
    int st = 0;
    std::string out = Exec({"socat", "-u", "OPEN:" + source, "TCP:127.0.0.1:" + std::to_string(port)}, &st);
    // Done when the sink has written everything and exited.
    int wst = 0;
    waitpid(sink.pid, &wst, 0);
    sink.pid = -1;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (st != 0) err = out;
    return s;
  }
  // socat's listener takes one connection: wait by looking at the socket
  // table instead of connecting.
  static bool WaitPortQuiet(int port) {
    char hex[16];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (int i = 0; i < 500; i++) {
      std::ifstream t("/proc/net/tcp");
      std::string line;
      while (std::getline(t, line)) {
        if (line.find(hex) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
      }
      usleep(10000);
    }
    return false;
  }
};

World& W() {
  static World w;
  return w;
}

std::map<std::string, double> seconds;

template <typename F>
void Case(benchmark::State& state, const std::string& label, F&& run) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    std::string err;
    int64_t wire = -1;
    double s = run(w, wire, err);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.SetIterationTime(s);
    seconds[label] = s;
    if (wire >= 0) state.counters["wire_MiB"] = static_cast<double>(wire) / (1 << 20);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Delta_Ours(benchmark::State& state) {
  Case(state, "delta/ours", [](World& w, int64_t& wire, std::string& err) {
    w.PlaceOld("d-ours");
    return w.Push(w.srcNew, "d-ours", wire, err);
  });
}
void BM_Fresh_Ours(benchmark::State& state) {
  Case(state, "fresh/ours", [](World& w, int64_t& wire, std::string& err) {
    w.Remove("f-ours");
    return w.Push(w.src, "f-ours", wire, err);
  });
}
void BM_Fresh_Scp(benchmark::State& state) {
  Case(state, "fresh/scp", [](World& w, int64_t&, std::string& err) {
    w.Remove("f-scp");
    return w.Scp(w.src, "f-scp", err);
  });
}
void BM_Fresh_Socat(benchmark::State& state) {
  Case(state, "fresh/socat", [](World& w, int64_t&, std::string& err) {
    w.Remove("f-socat");
    return w.Socat(w.src, "f-socat", err);
  });
}
BENCHMARK(BM_Delta_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fresh_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fresh_Scp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fresh_Socat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// target 0: no target, the ratio is shown alone.
void Ratio(const char* what, const std::string& a, const std::string& b, double target, bool throughput) {
  auto x = seconds.find(a), y = seconds.find(b);
  if (x == seconds.end() || y == seconds.end() || x->second <= 0 || y->second <= 0) return;
  double r = throughput ? y->second / x->second : x->second / y->second;
  if (target <= 0) {
    std::printf("ratio %-32s %.2fx of %s\n", what, r, b.c_str());
    return;
  }
  std::printf("ratio %-32s %.2fx of %s (target %s %.1fx)\n", what, r, b.c_str(), throughput ? ">=" : "<=", target);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double load[3] = {0, 0, 0};
  if (std::ifstream l("/proc/loadavg"); l) l >> load[0] >> load[1] >> load[2];
  Ratio("delta time, ours", "delta/ours", "fresh/ours", 0, false);
  Ratio("fresh time, ours", "fresh/ours", "fresh/scp", 1.0, false);
  Ratio("fresh throughput, ours", "fresh/ours", "fresh/socat", 0.7, true);
  std::printf("load average %.2f %.2f %.2f on %u processors\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  benchmark::Shutdown();
  return 0;
}
