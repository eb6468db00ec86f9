// What the group stream benchmarks share: the pairs of benchmark and
// anchor whose throughput ratio the report prints, and a loopback TCP pair.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/base/conn.h"

namespace quillora::groupconn::bench {

struct RatioPair {
  std::string benchmark;  // function names
  std::string anchor;
  std::string what;       // printed before the figures
  double target = 0;
};

std::vector<RatioPair>& Ratios();
inline bool AddRatio(RatioPair p) {
  Ratios().push_back(std::move(p));
  return true;
}

// Two ends of one loopback TCP connection (writer, reader).
std::pair<base::ConnPtr, base::ConnPtr> TcpPair();

// Voluntary context switches of the whole process so far (a thread that
// blocked): their count per 64 KiB moved shows the hand-offs between tasks
// whatever the load of the machine, which only adds involuntary ones.
int64_t ContextSwitches();
// The context switches since cs0 per 64 KiB of `bytes` moved.
double SwitchesPer64K(int64_t cs0, double bytes);

}  // namespace quillora::groupconn::bench
