/*
 * Builds the argument list for Google Benchmark and keeps figures from its reports.
 * InitializeInterleaved only adds its own flag and hands the list to InitializeWithRepetitions,
 * which adds the repetition flags and calls benchmark::Initialize. While benchmarks run, the
 * library calls ReportRuns on the chosen reporter, which fills a map by benchmark name, so the
 * kept figures can be read only after the run.
 */
#include "bench/common/reporter.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quillora::bench::common {

int RoundsFromEnv(const char* name, int fallback) {
  const char* e = std::getenv(name);
  int n = e ? std::atoi(e) : 0;
  // Text without a leading number reads as 0, so unset, "abc", "0" and "-2" all give the fallback,
  // while "7" gives 7.
  return n > 0 ? n : fallback;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For {4, 1, 3, 2} the sorted middle pair is 2 and 3, giving 2.5.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool InitializeWithRepetitions(int argc, char** argv, int repetitions) {
  // benchmark::Initialize may keep pointers into what it is handed.
  static std::vector<char*> args;
  // Static because args holds pointers into these strings after the function returns.
  static std::string r1, r2;
  args.assign(argv, argv + argc);
  // A count given on the command line wins; with more than one repetition
  // the aggregates' names end in "_median" as with the default.
  bool given = false;
  int count = repetitions;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (!a.starts_with("--benchmark_repetitions")) continue;
    given = true;
    auto eq = a.find('=');
    // The bare flag counts as 1, and the last of several flags decides.
    count = eq == std::string_view::npos ? 1 : std::atoi(std::string(a.substr(eq + 1)).c_str());
  }
  if (!given) {
    r1 = "--benchmark_repetitions=" + std::to_string(repetitions);
    r2 = "--benchmark_report_aggregates_only=true";
    args.push_back(r1.data());
    args.push_back(r2.data());
  }
  int n = static_cast<int>(args.size());
  // Added after n is taken, so the terminator is not counted as an argument.
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return count > 1;
}

bool InitializeInterleaved(int argc, char** argv, int repetitions) {
  static std::vector<char*> args;
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + argc);
  if (std::none_of(args.begin() + (argc > 0 ? 1 : 0), args.end(), [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
      })) {
    // Goes right behind the program name, which must stay first.
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave.data());
  }
  const int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  return InitializeWithRepetitions(n, args.data(), repetitions);
}

CounterReporter::CounterReporter(std::initializer_list<std::string> counters) : counters_(counters) {}

void CounterReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& r : runs) {
    for (const auto& c : counters_) {
      auto it = r.counters.find(c);
      if (it == r.counters.end()) continue;
      rates[r.benchmark_name()] = it->second.value;
      break;
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

double CounterReporter::Rate(const std::string& prefix) const {
  for (const auto& [name, v] : rates) {
    // The map is sorted by name, so among several matching medians the alphabetically first is
    // returned.
    if (name.starts_with(prefix) && name.ends_with("_median")) return v;
  }
  for (const auto& [name, v] : rates) {
    if (name.starts_with(prefix)) return v;
  }
  return 0;
}

void TimeReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& r : runs) {
    // With repetitions the median stands for the name, not the aggregate
    // that happens to come last (stddev, cv).
    if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
    std::string name = r.benchmark_name();
    // "BM_A/64/real_time" is kept as "BM_A"; a name without a slash is kept whole.
    time_[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
  }
}

}  // namespace quillora::bench::common
