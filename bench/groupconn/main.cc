// The group stream benchmarks' main: runs them and prints, for each pair
// registered in Ratios(), the benchmark's throughput as a share of its
// anchor's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <thread>

#include <sys/resource.h>

#include "bench/groupconn/ratio.h"
#include "lib/logger/logger.h"

namespace quillora::groupconn::bench {

// Benchmark files register their pairs through this list, a function-local static built on first
// use, so a static initialiser in another file can add to it before main runs. As results arrive,
// the reporter stores bytes_per_second under the function name, and Finalize looks up both names
// of a pair to print their ratio. The helpers give benchmarks a loopback connection and a switch
// count that is read once before the work and subtracted afterwards.
std::vector<RatioPair>& Ratios() {
  static std::vector<RatioPair> r;
  return r;
}

std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  static base::ListenerPtr l = *base::Listen("tcp", "127.0.0.1:0");
  base::ConnPtr server;
  // Accept blocks, so it runs beside Dial; the join ensures `server` is set before it is returned.
  std::thread t([&] { server = *l->Accept(); });
  auto c = base::Dial("tcp", l->ListenAddr().address);
  t.join();
  return {*c, server};
}

int64_t ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_nvcsw);
}

double SwitchesPer64K(int64_t cs0, double bytes) {
  return static_cast<double>(ContextSwitches() - cs0) / (bytes / 65536.0);
}

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Keyed by bare function name, so a later run of the same function replaces the earlier
      // rate.
      if (it != r.counters.end() && !r.error_occurred) rate_[r.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& p : Ratios()) {
      // A benchmark that did not run reads as 0 here, and its pair is then left out.
      double b = rate_[p.benchmark], a = rate_[p.anchor];
      if (a > 0 && b > 0) {
        std::printf("%s %.0f MB/s, %s %.0f MB/s: %.2fx (target >= %.2fx)\n", p.what.c_str(), b / 1e6,
                    p.anchor.c_str(), a / 1e6, b / a, p.target);
      }
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace
}  // namespace quillora::groupconn::bench

int main(int argc, char** argv) {
  (void)quillora::logger::SwitchDefault(quillora::logger::Discard());
  benchmark::Initialize(&argc, argv);
  quillora::groupconn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
