// The process-wide block counters: how the puller obtained the blocks of
// the files it finished (pulled, reused, copied, renamed, ...). Every engine
// instance of the process adds to the same counters; the usage report reads
// them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace talvorine::model {

void AddBlockStat(const std::string& key, int64_t n);
// A copy of every counter.
std::map<std::string, int64_t> BlockStats();
// A copy of every counter, all set back to 0 when reset is asked.
std::map<std::string, int64_t> TakeBlockStats(bool reset);

}  // namespace talvorine::model
