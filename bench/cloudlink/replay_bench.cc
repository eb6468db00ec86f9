// The cloud's HTTP replay of a 256 MiB answer against the curl command
// fetching the same answer from the same loopback server: the replay reads
// the request from a cloud stream, fetches with its client and writes the
// answer onto the stream, which drops it as curl writes to /dev/null.
// Also reports how far the process's resident memory rose above its idle
// level while the answer streamed through.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "bench/common/reporter.h"
#include "conn/pack.h"
#include "device/service.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/request.h"
#include "tests/testdevice/testdevice.h"

extern char** environ;

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace api = app::api;
namespace msg = sdkbase::message;

constexpr int64_t kBody = int64_t(256) << 20;

// Answers every request with kBody bytes.
class BigServer {
 public:
  BigServer() {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    tasks_.Go([this] {
      while (auto c = l_->Accept()) tasks_.Go([c = *c] { Serve(c); });
    });
  }
  ~BigServer() {
    (void)l_->Close();
    tasks_.Wait();
  }
  std::string URL() const { return "http://" + l_->ListenAddr().address + "/big"; }

 private:
  static void Serve(base::ConnPtr c) {
    std::string in;
    char b[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = c->Read(b);
      if (!n || *n == 0) return;
      in.append(b, *n);
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(kBody) + "\r\n\r\n";
    if (!c->Write(head)) return;
    std::string chunk(1 << 20, 'b');
    for (int64_t sent = 0; sent < kBody; sent += static_cast<int64_t>(chunk.size())) {
      if (!c->Write(chunk)) break;
    }
    (void)c->Close();
  }
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
};

// Made and ended by main, while everything it uses still stands.
BigServer* g_server = nullptr;
BigServer& Server() { return *g_server; }

// The highest rise of resident memory over every round.
std::atomic<int64_t> g_peak_above{-1};

int64_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// Samples the resident memory while it runs; the highest value seen.
class RssWatch {
 public:
  RssWatch() : task_([this] {
      while (!stop_) {
        int64_t r = RssBytes();
        if (r > peak_) peak_ = r;
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  int64_t Stop() {
    stop_ = true;
    task_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread task_;
};

void BM_Curl(benchmark::State& state) {
  std::string url = Server().URL();
  for (auto _ : state) {
    pid_t pid;
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", url};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
      return state.SkipWithError("curl is not installed");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kBody);
}
BENCHMARK(BM_Curl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The cloud's stream as the replay sees it: the request to read, then
// every byte written is counted and dropped (curl writes to /dev/null).
class SinkStream final : public base::Conn {
 public:
  explicit SinkStream(std::string request) : in_(std::move(request)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), in_.size() - off_);
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view data) override {
    written += static_cast<int64_t>(data.size());
    return data.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  int64_t written = 0;

 private:
  std::string in_;
  size_t off_ = 0;
};

void BM_Replay(benchmark::State& state) {
  auto app = tests::testdevice::TestDevice::New({.device_id = "BENCH001"});
  if (!app) return state.SkipWithError(app.error().Text().c_str());
  device::ServiceOptions o;
  o.replay_timeout = 600s;  // the size, not the cloud's bound, is measured
  auto svc = device::NewService(**app, o);
  msg::Message m = msg::PrepareMessage("1.7.5", "/device/http-request", "PUT", "u-1");
  m.Extra["url"] = Server().URL();
  int64_t above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(50ms);
    int64_t idle = RssBytes();
    state.ResumeTiming();
    RssWatch watch;
    auto stream = std::make_shared<SinkStream>("GET /big HTTP/1.1\r\nHost: cloud\r\n\r\n");
    auto s = (*app)->GetPeerRouter().ServeMux(base::Background(), m, stream);
    above = std::max(above, watch.Stop() - idle);
    if (!s) return state.SkipWithError(s.error().Text().c_str());
    if (stream->written < kBody) return state.SkipWithError("short answer");
  }
  state.counters["rss_above_idle_MiB"] = static_cast<double>(above) / (1 << 20);
  if (above > g_peak_above) g_peak_above = above;
  state.SetBytesProcessed(state.iterations() * kBody);
  (void)svc->Close();
  (void)(*app)->Close();
}
BENCHMARK(BM_Replay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratio compares medians.
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv);
  auto server = std::make_unique<BigServer>();
  g_server = server.get();
  quillora::bench::common::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  server.reset();
  std::string suffix = std::string("/iterations:2/real_time") + (median ? "_median" : "");
  auto a = rep.rates.find("BM_Replay" + suffix), b = rep.rates.find("BM_Curl" + suffix);
  if (a != rep.rates.end() && b != rep.rates.end() && b->second > 0) {
    std::printf("ratio %-30s %.2fx of %s (target >= 0.80x)\n", "BM_Replay", a->second / b->second, "BM_Curl");
  }
  if (g_peak_above >= 0) {
    std::printf("memory BM_Replay at most %.1f MiB above idle (target < 8 MiB)\n",
                static_cast<double>(g_peak_above) / (1 << 20));
  }
  benchmark::Shutdown();
  return 0;
}
