// RemoteFile over ranged GETs (lib/httpclient) of one file that lighttpd
// serves on loopback, beside curl, directly and behind a relay that delays
// each direction by 20 ms:
// - sequential, direct: RemoteFile against one curl GET, medians of
//   NETFS_BENCH_ROUNDS (5) rounds taken in turn (target >= 0.8x);
// - sequential at 20 ms: RemoteFile against curl fetching the same 2 MiB
//   ranges in turn on one connection (target >= 1.0x);
// - 1,000 random 64 KiB reads at 20 ms: RemoteFile against curl fetching
//   exactly those ranges on one connection (target <= 1.5x its time).
// Range requests are counted, and behind the relay the connections they
// took. NETFS_BENCH_MIB sets the file size (1024).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/reporter.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "lib/netfs/remotefile.h"

namespace {

using namespace quillora;
namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server's file is written in whole 1 MiB blocks, so its length equals this value, and
// RemoteFile can be told the size without asking the server.
int64_t FileBytes() {
  const char* e = std::getenv("NETFS_BENCH_MIB");
  return (e ? std::atoll(e) : 1024) << 20;
}

// A TCP relay on loopback that holds every chunk for `delay` in each
// direction before passing it on.
class DelayRelay {
 public:
  DelayRelay(std::string target, std::chrono::milliseconds delay) : target_(std::move(target)), delay_(delay) {
    // Port 0 lets the system choose a free port; Addr reports which one it was.
    listener_ = *base::Listen("tcp", "127.0.0.1:0");
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        // Accept fails once the destructor closes the listener, and that is how this thread ends.
        if (!c) return;
        // Counted on acceptance, so a connection whose onward dial fails is included.
        ++connections;
        auto up = base::Dial("tcp", target_);
        if (!up) {
          (void)(*c)->Close();
          continue;
        }
        std::lock_guard g(mu_);
        // Each connection gets two pumps, one per direction. Both capture the pair of connections
        // by value, so they don't depend on this loop's variables.
        pumps_.emplace_back([this, a = *c, b = *up] { Pump(a, b); });
        pumps_.emplace_back([this, a = *up, b = *c] { Pump(a, b); });
      }
    });
  }
  // The order is fixed: closing the listener ends the accept thread, and only after joining that
  // thread can no new pump appear. The pumps then run until their connections end, so clients must
  // have dropped theirs before the relay is destroyed, or the join waits for them.
  ~DelayRelay() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard g(mu_);
    for (auto& t : pumps_) t.join();
  }
  std::string Addr() const { return listener_->ListenAddr().address; }
  // Connections the relay took so far.
  std::atomic<int64_t> connections{0};

 private:
  // The calling thread reads and stamps chunks while a second thread sends them when due. Because
  // reading goes on during the wait, the delay adds latency without limiting the rate: chunks read
  // at 0 and 5 ms leave at 20 and 25 ms, not at 20 and 40. When sending ends, closing the target
  // also ends the opposite pump, which reads from that connection.
  void Pump(base::ConnPtr from, base::ConnPtr to) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;
    bool done = false;
    std::thread sender([&] {
      for (;;) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done || !q.empty(); });
        // An empty queue after the wait means done is set, so everything read before the end is
        // still delivered before the target is closed.
        if (q.empty()) break;
        auto [due, data] = std::move(q.front());
        q.pop_front();
        // Released before sleeping so the reader can queue further chunks while this one waits for
        // its time.
        lk.unlock();
        std::this_thread::sleep_until(due);
        if (!base::WriteAll(*to, data)) break;
      }
      (void)to->Close();
    });
    std::string buf(256 << 10, '\0');
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0) break;
      std::lock_guard g(m);
      // The due time counts from arrival. With one constant delay and a steady clock the queue is
      // already in due order, so taking the front is enough.
      q.emplace_back(Clock::now() + delay_, buf.substr(0, *n));
      cv.notify_one();
    }
    {
      std::lock_guard g(m);
      done = true;
      cv.notify_one();
    }
    // The sender uses this function's locals by reference and has to finish before they go away.
    sender.join();
    (void)from->Close();
  }
  std::string target_;
  std::chrono::milliseconds delay_;
  base::ListenerPtr listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

// lighttpd serving one folder on a free loopback port.
struct Server {
  std::string dir, file, addr;
  // Stays -1 until fork sets it.
  pid_t pid = -1;
  Server() {
    char t[] = "/dev/shm/netfs-bench-XXXXXX";
    dir = ::mkdtemp(t);
    file = dir + "/file.bin";
    std::mt19937_64 rng(1);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream f(file, std::ios::binary);
    for (int64_t w = 0; w < FileBytes(); w += block.size()) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    // Flushes the last bytes to the file before the server can be asked for them.
    f.close();
    // The listener is opened just to learn a port number and closed again, because lighttpd has to
    // bind that same port.
    auto l = *base::Listen("tcp", "127.0.0.1:0");  // a free port
    addr = l->ListenAddr().address;
    (void)l->Close();
    std::string port = addr.substr(addr.rfind(':') + 1);
    std::ofstream conf(dir + "/lighttpd.conf");
    // The raised keep-alive limit lets a run of a thousand or more range requests stay on one
    // connection; a low limit would add reconnects to the delayed rows.
    conf << "server.document-root = \"" << dir << "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " << port
         << "\nserver.max-keep-alive-requests = 100000\n";
    conf.close();
    pid = fork();
    if (pid == 0) {
      // With -D lighttpd stays in the foreground, so pid is the server itself and the destructor's
      // SIGTERM reaches it.
      execlp("lighttpd", "lighttpd", "-D", "-f", (dir + "/lighttpd.conf").c_str(), nullptr);
      // Reached only if lighttpd can't be started. _exit skips the exit handlers and static
      // destructors the child inherited, which would otherwise act on the parent's files.
      _exit(127);
    }
    // Tries for about 4 seconds (200 times 20 ms) until the server accepts a connection, so its
    // start-up isn't part of any timing.
    for (int i = 0; i < 200; ++i) {
      if (base::Dial("tcp", addr)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    // The check matters when fork has failed: kill with pid -1 would signal every process this
    // user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waits for the server to be gone before its folder is deleted, and leaves no zombie behind.
      waitpid(pid, nullptr, 0);
    }
    sfs::remove_all(dir);
  }
};

// Owns the response for as long as its body is read. Close drops the response, so Read must not be
// called after it.
class BodyReader : public netfs::ReadCloser {
 public:
  explicit BodyReader(std::unique_ptr<httpclient::StreamedResponse> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Body().Read(buf); }
  base::Status Close() override {
    r_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<httpclient::StreamedResponse> r_;
};

class HttpOpener : public netfs::RangeOpener {
 public:
  explicit HttpOpener(std::string url) : url_(std::move(url)) {}
  base::Result<netfs::ReadCloserPtr> OpenRange(const base::ContextPtr&, int64_t off, int64_t len) override {
    ++requests;
    httpclient::Request r;
    r.url = url_;
    // HTTP ranges include their last byte, hence the - 1: offset 0 with length 65536 becomes
    // bytes=0-65535. The length must be at least 1.
    r.headers.Set("Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + len - 1));
    auto resp = client_.Open(r);
    if (!resp) return base::Fail(resp.error());
    // A 200 would mean the server ignored the range and is sending the file from its start, so
    // only 206 is accepted.
    if ((*resp)->status != 206) return base::Fail("status " + std::to_string((*resp)->status));
    return std::make_unique<BodyReader>(std::move(*resp));
  }
  std::atomic<int64_t> requests{0};

 private:
  std::string url_;
  httpclient::Client client_;
};

// Accepts everything and stores nothing, to match curl writing to /dev/null.
class Discard : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// curl with one URL per range, on one connection; "" ranges: the whole file.
double Curl(const std::string& url, const std::vector<std::pair<int64_t, int64_t>>& ranges, const std::string& dir) {
  std::string cfg = dir + "/curl.cfg";
  std::ofstream f(cfg);
  if (ranges.empty()) {
    f << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Starts a new set of options, so each range applies to its own URL only.
      if (i > 0) f << "next\n";
      f << "url = \"" << url << "\"\noutput = \"/dev/null\"\nrange = \"" << ranges[i].first << "-"
        << ranges[i].first + ranges[i].second - 1 << "\"\n";
    }
  }
  f.close();
  // The clock starts after the config file is written, but it does cover starting the shell and
  // curl.
  auto t = Clock::now();
  int rc = std::system(("curl -s -K " + cfg).c_str());
  double s = Seconds(t);
  if (rc != 0) std::fprintf(stderr, "curl failed: %d\n", rc);
  return s;
}

// Filled in by the benchmarks and read by main once they have all run. A row's name is the key for
// our side, and the same name with _curl appended is the key for curl's time.
struct Figures {
  std::map<std::string, double> t;
  std::map<std::string, int64_t> requests;
  std::map<std::string, int64_t> connections;  // rows behind the relay
};
Figures& F() {
  static Figures f;
  return f;
}

void Sequential(benchmark::State& state, bool delayed) {
  // Declared before the relay so that it is destroyed after it; the relay never outlives the
  // server it forwards to.
  Server srv;
  std::unique_ptr<DelayRelay> relay;
  std::string addr = srv.addr;
  if (delayed) {
    relay = std::make_unique<DelayRelay>(srv.addr, std::chrono::milliseconds(20));
    addr = relay->Addr();
  }
  std::string url = "http://" + addr + "/file.bin";
  std::string name = delayed ? "seq_delay" : "seq_direct";
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (delayed) {
    for (int64_t off = 0; off < FileBytes(); off += netfs::kMaxRangeSize) {
      // The last range is cut to the end of the file: for 3 MiB the list is 2 MiB at offset 0 and
      // 1 MiB at offset 2 MiB.
      ranges.emplace_back(off, std::min<int64_t>(netfs::kMaxRangeSize, FileBytes() - off));
    }
  }
  // On loopback one read of the file takes well under a second and both
  // sides' times swing by half between runs, so the direct row takes the
  // median of several rounds, ours and curl's in turn.
  const int rounds = delayed ? 1 : bench::common::RoundsFromEnv("NETFS_BENCH_ROUNDS");
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
      // Opener and RemoteFile are new in each round, so no connection or fetched data carries over
      // from the one before.
      auto op = std::make_shared<HttpOpener>(url);
      netfs::RemoteFile f(op, FileBytes());
      Discard d;
      auto t = Clock::now();
      auto n = f.WriteTo(d);
      ours.push_back(Seconds(t));
      if (!n || *n != FileBytes()) state.SkipWithError("short read");
      F().requests[name] = op->requests;
      // Read and reset before curl runs, so curl's own connection isn't counted as ours. The
      // direct row has no relay and gets no entry.
      if (relay) F().connections[name] = relay->connections.exchange(0);
      theirs.push_back(Curl(url, ranges, srv.dir));
    }
    // Only RemoteFile's time is reported as the iteration time; curl's goes into the figures
    // alone.
    state.SetIterationTime(bench::common::Median(ours));
    F().t[name] = bench::common::Median(ours);
    F().t[name + "_curl"] = bench::common::Median(theirs);
  }
  state.SetBytesProcessed(FileBytes());
}

void RandomReads(benchmark::State& state) {
  Server srv;
  DelayRelay relay(srv.addr, std::chrono::milliseconds(20));
  std::string url = "http://" + relay.Addr() + "/file.bin";
  // The fixed seed gives the same offsets in every run with the same file size, and curl later
  // fetches this same list.
  std::mt19937_64 rng(3);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // The modulus keeps every read wholly inside the file, so a count below 65536 is a real failure.
  // It needs a file larger than 64 KiB.
  for (int i = 0; i < 1000; ++i) ranges.emplace_back(static_cast<int64_t>(rng() % (FileBytes() - 65536)), 65536);
  for (auto _ : state) {
    auto op = std::make_shared<HttpOpener>(url);
    netfs::RemoteFile f(op, FileBytes());
    std::string buf(65536, '\0');
    auto t = Clock::now();
    for (auto [off, len] : ranges) {
      // Each read finishes before the next begins, as curl does with its list.
      auto n = f.ReadAt(buf, off);
      if (!n || *n != static_cast<size_t>(len)) state.SkipWithError("short read");
    }
    double s = Seconds(t);
    state.SetIterationTime(s);
    F().t["random"] = s;
    F().requests["random"] = op->requests;
    F().connections["random"] = relay.connections.exchange(0);
    F().t["random_curl"] = Curl(url, ranges, srv.dir);
  }
}

// One iteration is enough, since a pass moves the whole file and the direct row already repeats it
// in rounds.
BENCHMARK_CAPTURE(Sequential, direct, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sequential, delay20ms, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RandomReads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = F();
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, bool speed, double target) {
    // Rows left out by a benchmark filter have no figures, so their line is skipped.
    if (!f.t.count(a) || !f.t.count(b) || f.t[a] <= 0) return;
    // For speed the times are inverted so that higher is better: 12 s against curl's 10 s gives 10
    // / 12 = 0.83x. For time, 3 s against 2 s gives 1.50x and lower is better.
    double r = speed ? f.t[b] / f.t[a] : f.t[a] / f.t[b];
    std::printf("%-44s %.2fx (target %s %.1fx) remotefile %.3fs curl %.3fs, %lld range requests", what, r,
                speed ? ">=" : "<=", target, f.t[a], f.t[b], static_cast<long long>(f.requests[a]));
    // Only the rows behind the relay have a connection count.
    if (f.connections.count(a)) std::printf(" on %lld connections", static_cast<long long>(f.connections[a]));
    std::printf("\n");
  };
  ratio("sequential vs one curl GET, direct", "seq_direct", "seq_direct_curl", true, 0.8);
  ratio("sequential vs curl 2 MiB ranges, 20 ms", "seq_delay", "seq_delay_curl", true, 1.0);
  ratio("1000 random 64 KiB reads vs curl, 20 ms (time)", "random", "random_curl", false, 1.5);
  return 0;
}
