// File and tree pushes beside other copy programs, all on loopback with the
// files on one disk: our push (a sending node here, the `rsyncpeer`
// receiver process) beside rsync to an rsync daemon this benchmark starts,
// scp to an sshd it starts and a raw socat TCP copy into a file.
//
//   Fresh/*:  a 1 GiB file pushed where none is.
//   Delta/*:  a 1 GiB file of which 1% changed (100 overwritten runs and a
//             4 KiB insertion, seeded) pushed onto its old version; rsync
//             with --no-whole-file. Wire bytes of both.
//   Tree/*:   10,000 files of 1 KiB to 1 MiB in 100 folders (about 1.4 GiB,
//             the directory benchmark's seeded tree); rsync -a.
// Each of the three runs with durability on (our receiver fsyncs what it
// installs; rsync --fsync) and off (our setting off; plain rsync). Ours and
// rsync take turns, EASYRSYNC_BENCH_ROUNDS rounds (3 by default); a row's
// time is the median of ours, and its counters hold both medians and the
// ratio rsync time / ours.
//   Fresh_Scp, Fresh_Socat: the fresh file through scp and socat once.
// Targets, durability on: fresh >= 1.5x rsync's speed, delta >= 1.0x,
// tree >= 1.0x; fresh time <= 1.0x scp, >= 0.7x socat's throughput. The
// setup of a round (restoring the old version, removing what the last
// round wrote) is outside the time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/conn.h"
#include "bench/common/reporter.h"
#include "easyrsync/dir_job.h"
#include "tests/rsyncpeer/client.h"
#include "tests/rsyncpeer/node.h"
#include "tests/syncnode/rsyncd.h"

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
  std::string tree;                  // the folder of the seeded tree
  int64_t treeFiles = 0, treeBytes = 0;
  std::unique_ptr<Node> sender;
  std::unique_ptr<PeerProcess> receiver;
  std::unique_ptr<Daemon> sshd;
  std::unique_ptr<quillora::tests::syncnode::RsyncDaemon> rsyncd;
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
    MakeTree();
    Exec({"sync"});

    NodeOptions o;
    o.id = "RB000001";
    o.roots = {{kUser, {dir + "/src"}}};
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
    // The link is up before the first case: a tree push started earlier
    // would pause on its first files' network failures.
    bool linked = false;
    for (int i = 0; i < 400 && !linked; i++) {
      if (auto st = sender->OpenStream("RB000002")) {
        (void)st->stream->Close();
        linked = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!linked) {
      error = "no stream to the receiver within 20 s";
      return;
    }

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
    rsyncd = std::make_unique<quillora::tests::syncnode::RsyncDaemon>(dir, dir + "/dst");
    if (rsyncd->port < 0 && error.empty()) error = "the rsync daemon does not answer (is rsync installed?)";
  }
  ~World() {
    rsyncd.reset();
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

  // The directory benchmark's seeded tree: 100 folders, sizes spread
  // log-uniformly from 1 KiB to 1 MiB.
  void MakeTree() {
    tree = dir + "/src/tree";
    std::mt19937_64 g(4242);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(g());
    std::uniform_real_distribution<double> lg(10, 20);
    for (int i = 0; i < 10000; i++) {
      std::string d = tree + "/d" + std::to_string(i % 100);
      stdfs::create_directories(d);
      size_t size = static_cast<size_t>(std::pow(2.0, lg(g)));
      size_t off = static_cast<size_t>(g() % (block.size() - size + 1));
      std::ofstream f(d + "/f" + std::to_string(i), std::ios::binary);
      f.write(block.data() + off, static_cast<std::streamsize>(size));
      treeFiles++;
      treeBytes += static_cast<int64_t>(size);
    }
  }

  std::string Dst(const std::string& name) const { return dir + "/dst/" + name; }
  // Whether our receiver fsyncs what it installs.
  bool SetDurable(bool on) {
    auto a = receiver->Call({{"cmd", "set"}, {"installSync", on}});
    return a.is_object() && !a.contains("died") && !a.contains("timeout") && !a.contains("error");
  }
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
    stdfs::remove_all(Dst(name), ec);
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
  // A push of the tree into the folder name.
  double PushTree(const std::string& name, std::string& err) {
    easyrsync::JobInfo ji;
    ji.Key = "rsync:/RB000002" + Dst(name);
    ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
    ji.BasicInfo->FromDevice = "RB000001";
    ji.BasicInfo->ToDevice = "RB000002";
    ji.BasicInfo->UserToken = kUser;
    ji.BasicInfo->ToDeviceType = 1;
    auto job = easyrsync::NewDirJob(tree, Dst(name), "copy", ji);
    auto t0 = Clock::now();
    if (!sender->Manager().AddJob(job->Job())) {
      err = "the tree push was not taken";
      return 0;
    }
    // Finish checks at once, as in the file pushes; bounded.
    const auto until = t0 + std::chrono::seconds(600);
    while (!job->jobBase.Closed().WaitFor(std::chrono::milliseconds(5))) {
      sender->Manager().checkFinishesNow();
      if (Clock::now() > until) {
        err = "the tree push did not end within 600 s";
        return 0;
      }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (auto e = job->jobBase.Err()) err = e->Text();
    return s;
  }
  // rsync of source into the daemon's folder at name; wire gets the bytes
  // it reports sent and received.
  double Rsync(const std::vector<std::string>& opts, const std::string& source, const std::string& name,
               int64_t& wire, std::string& err) {
    std::vector<std::string> args{"rsync", "--stats"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(source);
    args.push_back(rsyncd->URL() + name);
    int st = 0;
    auto t0 = Clock::now();
    std::string out = Exec(args, &st);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (st != 0) err = "rsync: " + out;
    wire = StatBytes(out, "Total bytes sent: ") + StatBytes(out, "Total bytes received: ");
    return s;
  }
  static int64_t StatBytes(const std::string& out, const std::string& label) {
    auto at = out.find(label);
    if (at == std::string::npos) return 0;
    int64_t v = 0;
    for (size_t i = at + label.size(); i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == ',');
         i++) {
      if (out[i] != ',') v = v * 10 + (out[i] - '0');
    }
    return v;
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

std::map<std::string, double> seconds;  // row -> median seconds (ours; "<row>/rsync" for rsync)
std::map<std::string, double> wireMiB;  // the same keys, for rows with wire bytes
int rounds = 3;

enum class Work { kFresh, kDelta, kTree };

// One row: ours and rsync in turn, rounds times, with durability on or off
// for both.
void Row(benchmark::State& state, Work work, bool durable) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  if (!w.SetDurable(durable)) return state.SkipWithError("the receiver did not take the durability setting");
  const std::string row = std::string(work == Work::kFresh ? "fresh" : work == Work::kDelta ? "delta" : "tree") +
                          (durable ? "/durable" : "/nosync");
  std::vector<std::string> opts;
  if (durable) opts.push_back("--fsync");
  if (work == Work::kDelta) opts.push_back("--no-whole-file");
  if (work == Work::kTree) opts.push_back("-a");
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    int64_t oursWire = 0, theirWire = 0;
    for (int r = 0; r < rounds; r++) {
      std::string err;
      int64_t wire = 0;
      double s = 0;
      // Ours.
      if (work == Work::kFresh) {
        w.Remove("ours");
        s = w.Push(w.src, "ours", wire, err);
      } else if (work == Work::kDelta) {
        w.PlaceOld("ours");
        s = w.Push(w.srcNew, "ours", wire, err);
      } else {
        w.Remove("ours");
        s = w.PushTree("ours", err);
      }
      if (!err.empty()) return state.SkipWithError(("ours: " + err).c_str());
      ours.push_back(s);
      oursWire = wire;
      w.Remove("ours");
      // rsync.
      if (work == Work::kFresh) {
        w.Remove("rsync");
        s = w.Rsync(opts, w.src, "rsync", wire, err);
      } else if (work == Work::kDelta) {
        w.PlaceOld("rsync");
        s = w.Rsync(opts, w.srcNew, "rsync", wire, err);
      } else {
        w.Remove("rsync");
        s = w.Rsync(opts, w.tree + "/", "rsync/", wire, err);
      }
      if (!err.empty()) return state.SkipWithError(err.c_str());
      theirs.push_back(s);
      theirWire = wire;
      w.Remove("rsync");
    }
    double o = bench::common::Median(ours), t = bench::common::Median(theirs);
    state.SetIterationTime(o);
    seconds[row] = o;
    seconds[row + "/rsync"] = t;
    state.counters["ours_s"] = o;
    state.counters["rsync_s"] = t;
    state.counters["rsync_per_ours"] = o > 0 ? t / o : 0;
    if (work == Work::kDelta) {
      wireMiB[row] = static_cast<double>(oursWire) / (1 << 20);
      wireMiB[row + "/rsync"] = static_cast<double>(theirWire) / (1 << 20);
      state.counters["wire_MiB_ours"] = wireMiB[row];
      state.counters["wire_MiB_rsync"] = wireMiB[row + "/rsync"];
    }
  }
  state.SetBytesProcessed(state.iterations() * (work == Work::kTree ? w.treeBytes : kSize));
}

template <typename F>
void Once(benchmark::State& state, const std::string& label, F&& run) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    std::string err;
    double s = run(w, err);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.SetIterationTime(s);
    seconds[label] = s;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Fresh(benchmark::State& state) { Row(state, Work::kFresh, state.range(0) != 0); }
void BM_Delta(benchmark::State& state) { Row(state, Work::kDelta, state.range(0) != 0); }
void BM_Tree(benchmark::State& state) { Row(state, Work::kTree, state.range(0) != 0); }
void BM_Fresh_Scp(benchmark::State& state) {
  Once(state, "fresh/scp", [](World& w, std::string& err) {
    w.Remove("f-scp");
    double s = w.Scp(w.src, "f-scp", err);
    w.Remove("f-scp");
    return s;
  });
}
void BM_Fresh_Socat(benchmark::State& state) {
  Once(state, "fresh/socat", [](World& w, std::string& err) {
    w.Remove("f-socat");
    double s = w.Socat(w.src, "f-socat", err);
    w.Remove("f-socat");
    return s;
  });
}
// Arg 1: durability on for both; 0: off.
BENCHMARK(BM_Fresh)->ArgName("durable")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delta)->ArgName("durable")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree)->ArgName("durable")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fresh_Scp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fresh_Socat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// target 0: no target, the ratio is shown alone. throughput: b's time / a's.
void Ratio(const char* what, const std::string& a, const std::string& b, double target, bool throughput) {
  auto x = seconds.find(a), y = seconds.find(b);
  if (x == seconds.end() || y == seconds.end() || x->second <= 0 || y->second <= 0) return;
  double r = throughput ? y->second / x->second : x->second / y->second;
  if (target <= 0) {
    std::printf("ratio %-36s %.2fx of %s\n", what, r, b.c_str());
    return;
  }
  std::printf("ratio %-36s %.2fx of %s (target %s %.1fx)\n", what, r, b.c_str(), throughput ? ">=" : "<=", target);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rounds = bench::common::RoundsFromEnv("EASYRSYNC_BENCH_ROUNDS", 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double load[3] = {0, 0, 0};
  if (std::ifstream l("/proc/loadavg"); l) l >> load[0] >> load[1] >> load[2];
  // Speed against rsync: rsync's time / ours.
  for (const char* work : {"fresh", "delta", "tree"}) {
    for (const char* mode : {"durable", "nosync"}) {
      const std::string row = std::string(work) + "/" + mode;
      auto x = seconds.find(row), y = seconds.find(row + "/rsync");
      if (x == seconds.end() || y == seconds.end() || x->second <= 0) continue;
      double target = std::string(mode) == "durable" ? (std::string(work) == "fresh" ? 1.5 : 1.0) : 0;
      std::printf("speed %-14s %.2fx of rsync (%.2f s against %.2f s, median of %d)", row.c_str(),
                  y->second / x->second, x->second, y->second, rounds);
      if (target > 0) std::printf(" (target >= %.1fx)", target);
      if (auto wo = wireMiB.find(row); wo != wireMiB.end()) {
        std::printf("; wire %.1f MiB against %.1f MiB", wo->second, wireMiB[row + "/rsync"]);
      }
      std::printf("\n");
    }
  }
  Ratio("delta time, ours", "delta/nosync", "fresh/nosync", 0, false);
  Ratio("fresh time, ours (no fsync)", "fresh/nosync", "fresh/scp", 1.0, false);
  Ratio("fresh throughput, ours (no fsync)", "fresh/nosync", "fresh/socat", 0.7, true);
  std::printf("tree: %lld files, %.1f MiB\n", static_cast<long long>(W().treeFiles),
              static_cast<double>(W().treeBytes) / (1 << 20));
  std::printf("load average %.2f %.2f %.2f on %u processors\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  benchmark::Shutdown();
  return 0;
}
