// Directory push benchmark: a seeded tree (by default 1,000 files of 1 KiB
// to 1 MiB, about 100 MiB; with QUILLORA_LONG=1 10,000 files, about 1 GiB)
// pushed to an `rsyncpeer` receiver on loopback. Anchors on the same disk:
// `cp -a` of the tree, and `tar` of the tree through a raw socat TCP copy
// over loopback. The push runs twice: once with finish checks started at
// once, once waiting for the manager's 3-second tick; the difference is the
// tick's share of the push time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "easyrsync/dir_job.h"
#include "tests/rsyncpeer/client.h"
#include "tests/rsyncpeer/node.h"

namespace {

using namespace quillora;
using namespace quillora::tests::rsyncpeer;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An unset variable or a value other than "1", such as "yes" or "01", selects the reduced tree.
bool LongRun() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string(v) == "1";
}

// Owns the scratch folder, both peers and the measured seconds. A measured time of 0 means the
// benchmark has not run, and -1 means it failed.
struct Env {
  std::string dir, src, dst;
  std::unique_ptr<Node> sender;
  std::unique_ptr<PeerProcess> receiver;
  int64_t files = 0, bytes = 0;
  double pushQuick = 0, pushTick = 0, cpA = 0, socatTar = 0;

  bool Setup() {
    char tmpl[] = "/tmp/dirbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    // Resolves symlinks in the temporary path, so that the roots given to the peers and the paths
    // built from them agree.
    dir = stdfs::canonical(tmpl).string();
    src = dir + "/src/root";
    dst = dir + "/dst/root";
    stdfs::create_directories(src + "/tree");
    stdfs::create_directories(dst);
    // The seeded tree: 100 folders, sizes spread log-uniformly from 1 KiB
    // to 1 MiB.
    int n = LongRun() ? 10000 : 1000;
    // A fixed seed repeats the same sizes and contents from run to run, which keeps timings
    // comparable.
    std::mt19937_64 g(4242);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(g());
    std::uniform_real_distribution<double> lg(10, 20);
    for (int i = 0; i < n; i++) {
      std::string d = src + "/tree/d" + std::to_string(i % 100);
      stdfs::create_directories(d);
      // An exponent drawn evenly from 10 to 20 gives as many files between 1 and 2 KiB as between
      // 512 KiB and 1 MiB. A draw of 15, for instance, makes a 32,768-byte file.
      size_t size = static_cast<size_t>(std::pow(2.0, lg(g)));
      // Each file is a random window of the shared block. Since size is at most the block's
      // length, the divisor is at least 1 and the window stays inside the block: a 32,768-byte
      // file may start at 0 to 1,015,808.
      size_t off = static_cast<size_t>(g() % (block.size() - size + 1));
      std::ofstream f(d + "/f" + std::to_string(i), std::ios::binary);
      f.write(block.data() + off, static_cast<std::streamsize>(size));
      files++;
      bytes += static_cast<int64_t>(size);
    }
    NodeOptions o;
    o.id = "RP000001";
    o.roots = {{kUser, {dir + "/src/root"}}};
    auto s = Node::New(o);
    if (!s) return false;
    sender = std::move(*s);
    auto p = PeerProcess::Start({{"id", "RP000002"}, {"roots", {{kUser, {dst}}}}});
    if (!p) return false;
    receiver = std::move(*p);
    // Each side has to learn the other's address, so the introduction is made once here and once
    // through a command to the receiver process.
    sender->AddPeer("RP000002", receiver->Cloud());
    receiver->Call({{"cmd", "peer"}, {"id", "RP000001"}, {"cloud", sender->CloudAddr()}});
    // Probes with a throwaway stream until the peers can reach each other, so that connecting is
    // not timed as part of the first push. The pauses add up to 20 seconds before set-up gives up.
    for (int i = 0; i < 400; i++) {
      auto st = sender->OpenStream("RP000002");
      if (st) {
        (void)st->stream->Close();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Stops both peers before deleting the folders they serve. It also runs after a failed Setup, so
  // sender may be null and dir empty; the error_code overload keeps a failed removal from throwing
  // in a destructor.
  ~Env() {
    receiver.reset();
    if (sender) sender->Close();
    std::error_code ec;
    if (!dir.empty()) stdfs::remove_all(dir, ec);
  }

  // Seconds for one push into dest; quick starts finish checks at once.
  double Push(const std::string& dest, bool quick) {
    easyrsync::JobInfo ji;
    // dest is absolute and brings its own slash, giving keys like
    // "rsync:/RP000002/tmp/.../dst/root/quick".
    ji.Key = "rsync:/RP000002" + dest;
    ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
    ji.BasicInfo->FromDevice = "RP000001";
    ji.BasicInfo->ToDevice = "RP000002";
    ji.BasicInfo->UserToken = kUser;
    ji.BasicInfo->ToDeviceType = 1;
    auto job = easyrsync::NewDirJob(src + "/tree", dest, "copy", ji);
    auto t0 = Clock::now();
    if (!sender->Manager().AddJob(job->Job())) return -1;
    // The loop ends when the job's closed signal is set. With quick, each 5 ms timeout also asks
    // the manager to check finishes; otherwise a timeout just waits again and the manager's own
    // tick has to close the job.
    while (!job->jobBase.Closed().WaitFor(std::chrono::milliseconds(quick ? 5 : 500))) {
      if (quick) sender->Manager().checkFinishesNow();
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    auto e = job->jobBase.Err();
    if (e) {
      std::fprintf(stderr, "push failed: %s\n", e->Text().c_str());
      return -1;
    }
    return s;
  }
  double Shell(const std::string& cmd) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    if (rc != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

Env* env = nullptr;

// A failed run arrives as -1 and is reported as zero time and zero rate, as manual time must not
// be negative. 100 MiB in 2 seconds gives 50 MiB/s.
void Report(benchmark::State& st, double secs) {
  st.SetIterationTime(secs > 0 ? secs : 0);
  st.counters["files"] = static_cast<double>(env->files);
  st.counters["MiB"] = static_cast<double>(env->bytes) / (1 << 20);
  st.counters["MiB/s"] = secs > 0 ? static_cast<double>(env->bytes) / (1 << 20) / secs : 0;
}

void BM_DirPushQuickFinish(benchmark::State& st) {
  // The comma operator stores the result before Report runs. The destination differs from the tick
  // benchmark's, so neither push finds files left by the other.
  for (auto _ : st) env->pushQuick = env->Push(env->dst + "/quick", true), Report(st, env->pushQuick);
}
void BM_DirPushTick(benchmark::State& st) {
  for (auto _ : st) env->pushTick = env->Push(env->dst + "/tick", false), Report(st, env->pushTick);
}
void BM_AnchorCpA(benchmark::State& st) {
  for (auto _ : st) {
    env->cpA = env->Shell("cp -a '" + env->src + "/tree' '" + env->dir + "/cp'");
    Report(st, env->cpA);
  }
}
void BM_AnchorSocatTar(benchmark::State& st) {
  for (auto _ : st) {
    std::string out = env->dir + "/socat";
    stdfs::create_directories(out);
    // Deriving the port from the process id keeps it within 20000 to 39999 and makes clashes
    // between parallel runs unlikely: id 54321 gives 34321.
    int port = 20000 + static_cast<int>(getpid() % 20000);
    // The receiving pipeline runs in the background while the sender sleeps 0.2 s to let it
    // listen. The final wait keeps the clock running until tar has unpacked everything, not just
    // until the last byte is sent.
    std::string cmd = "(socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr - | tar -x -C '" +
                      out + "') & sleep 0.2; tar -c -C '" + env->src + "/tree' . | socat -u - TCP:127.0.0.1:" +
                      std::to_string(port) + "; wait";
    // The listener's start-up wait is not part of the copy.
    env->socatTar = env->Shell(cmd);
    // The test leaves a failure's -1 as it is.
    if (env->socatTar > 0.2) env->socatTar -= 0.2;
    Report(st, env->socatTar);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env e;
  if (!e.Setup()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  // The benchmark functions take only a State, so they reach the environment through this pointer.
  // It must be set before the benchmarks run, and e outlives them all.
  env = &e;
  // One iteration each, because a second would find the destination already filled. Manual time
  // makes the library use the seconds passed to Report.
  benchmark::RegisterBenchmark("DirPush/quick_finish", BM_DirPushQuickFinish)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("DirPush/tick_finish", BM_DirPushTick)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("Anchor/cp_-a", BM_AnchorCpA)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("Anchor/socat_tar_loopback", BM_AnchorSocatTar)->Iterations(1)->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("tree: %lld files, %.1f MiB%s\n", static_cast<long long>(e.files),
              static_cast<double>(e.bytes) / (1 << 20), LongRun() ? "" : " (reduced; QUILLORA_LONG=1 for 1 GiB)");
  std::printf("push (3-s tick) / cp -a = %.2f, / socat tar = %.2f (target <= 1.5 against the anchors)\n",
              e.pushTick / e.cpA, e.pushTick / e.socatTar);
  std::printf("push (checks at once) / cp -a = %.2f, / socat tar = %.2f\n", e.pushQuick / e.cpA,
              e.pushQuick / e.socatTar);
  // Skips the division when the tick push failed or did not run. With 10 s for the tick push and 8
  // s for the quick one, the share is 20%.
  if (e.pushTick > 0) {
    std::printf("finish-check tick share of the push: %.0f%%\n", 100.0 * (e.pushTick - e.pushQuick) / e.pushTick);
  }
  benchmark::Shutdown();
  return 0;
}
