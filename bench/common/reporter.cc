#include "bench/common/reporter.h"

#include <string_view>

namespace quillora::bench::common {

bool InitializeWithRepetitions(int argc, char** argv, int repetitions) {
  // benchmark::Initialize may keep pointers into what it is handed.
  static std::vector<char*> args;
  static std::string r1, r2;
  args.assign(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!given) {
    r1 = "--benchmark_repetitions=" + std::to_string(repetitions);
    r2 = "--benchmark_report_aggregates_only=true";
    args.push_back(r1.data());
    args.push_back(r2.data());
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return !given;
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
    time_[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
  }
}

}  // namespace quillora::bench::common
