// The process start time and the CPU hashing benchmark that usage reports
// and engine start-ups run.
#pragma once

#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace talvorine::ur {

namespace base = quillora::base;

// When the process started, in whole seconds.
base::TimePoint StartTime();
// Whole seconds since StartTime.
int64_t UptimeS();

// Hashing speed in MiB/s: the best of `rounds` rounds, each hashing a 2 MiB
// buffer of random bytes into 128 KiB blocks for `duration`, truncated to
// two decimals; 0 for no rounds. One benchmark runs at a time in the
// process.
double CpuBench(const base::ContextPtr& ctx, int rounds, base::Duration duration, bool useWeakHash);

}  // namespace talvorine::ur
