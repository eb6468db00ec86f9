// Shared pieces of the benchmark programs' main: the default repetitions
// whose medians the ratio lines compare, and console reporters that keep
// one figure per benchmark name for those lines.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace quillora::bench::common {

// Initializes Google Benchmark with `repetitions` repetitions reporting
// aggregates only, unless the command line names its own repetitions.
// Returns whether more than one repetition runs (the default, or a count
// given): the aggregates' names then end in "_median".
bool InitializeWithRepetitions(int argc, char** argv, int repetitions = 3);

// As InitializeWithRepetitions, and the rows' repetitions run in a shuffled
// order unless the command line says otherwise, so that a row and its
// anchor see the same machine when its load changes during the run.
bool InitializeInterleaved(int argc, char** argv, int repetitions = 3);

// The number of rounds a row takes in turn with its anchors: the value of
// the environment variable `name` when it is a positive number, else
// `fallback`.
int RoundsFromEnv(const char* name, int fallback = 5);

// The median of `v` (the mean of the middle two for an even count); 0 for
// none.
double Median(std::vector<double> v);

// A console reporter that also keeps, per benchmark name, the first of the
// given counters a run carries.
class CounterReporter : public benchmark::ConsoleReporter {
 public:
  explicit CounterReporter(std::initializer_list<std::string> counters = {"bytes_per_second"});
  void ReportRuns(const std::vector<Run>& runs) override;

  // The value of the first name that starts with `prefix`, a median first;
  // 0 when there is none.
  double Rate(const std::string& prefix) const;

  std::map<std::string, double> rates;

 private:
  std::vector<std::string> counters_;
};

// A console reporter that also keeps each benchmark's real time under the
// first part of its name (before any '/'); a later run of the same name
// replaces an earlier one. Subclasses print their ratios in Finalize.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // The time kept for a run name; 0 when it did not run.
  double Time(const std::string& name) const {
    auto it = time_.find(name);
    return it == time_.end() ? 0 : it->second;
  }

 protected:
  std::map<std::string, double> time_;
};

}  // namespace quillora::bench::common
