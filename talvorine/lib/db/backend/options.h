// The store options of the engine database: the named options with their
// small and large tunings, each overridable through the environment as
// TVDEBUG_<name>, and how they map onto libleveldb's options.
#pragma once

#include <leveldb/cache.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "talvorine/lib/config/tuning.h"

namespace talvorine::db::backend {

// The options as named ("BlockCacheCapacity", ...). Numbers of 0 leave the
// store's own default; multipliers are the tenths given divided by ten.
struct StoreOptions {
  int64_t BlockCacheCapacity = 0;
  bool BlockCacheEvictRemoved = false;
  int64_t BlockRestartInterval = 0;
  int64_t BlockSize = 0;
  int64_t CompactionExpandLimitFactor = 0;
  int64_t CompactionGPOverlapsFactor = 0;
  int64_t CompactionL0Trigger = 0;
  int64_t CompactionSourceLimitFactor = 0;
  int64_t CompactionTableSize = 0;
  double CompactionTableSizeMultiplier = 0;
  int64_t CompactionTotalSize = 0;
  double CompactionTotalSizeMultiplier = 0;
  bool DisableBufferPool = false;
  bool DisableBlockCache = false;
  bool DisableCompactionBackoff = false;
  bool DisableLargeBatchTransaction = false;
  bool NoSync = false;
  bool NoWriteMerge = false;
  int64_t OpenFilesCacheCapacity = 0;
  int64_t WriteBuffer = 0;
  int64_t WriteL0SlowdownTrigger = 0;
  int64_t WriteL0PauseTrigger = 0;

  bool operator==(const StoreOptions&) const = default;
};

// More than this many bytes in the database directory (its "LOG" file
// left out) makes a database large.
inline constexpr int64_t kLargeDatabaseBytes = 200 << 20;

// The environment variable "TVDEBUG_" + name as a signed decimal number
// that fits in 63 bits; def when it is unset, empty or not such a number.
int64_t DebugEnvValue(std::string_view name, int64_t def);

// Whether the entries of the directory, "LOG" left out, add up to more
// than 200 MiB; a directory that cannot be listed is not large.
bool DbIsLarge(const std::string& location);

// The options for a database at location with the given tuning (auto is
// large when DbIsLarge holds), with the environment's overrides.
StoreOptions OptsFor(const std::string& location, config::Tuning tuning);

// libleveldb's options for these, and the block cache they point to, which
// must outlive the store. Options libleveldb has no counterpart for have no
// effect: BlockCacheEvictRemoved, the compaction factors, the L0 and write
// triggers, the table size and total size multipliers, CompactionTotalSize,
// DisableBufferPool, DisableCompactionBackoff, DisableLargeBatchTransaction,
// NoSync and NoWriteMerge.
struct LevelDBOptions {
  leveldb::Options options;
  std::shared_ptr<leveldb::Cache> cache;
  // Bloom filters in the tables (10 bits a key): a read of an absent key,
  // which every new record costs, seldom touches a table. Tables without
  // filters stay readable.
  std::shared_ptr<const leveldb::FilterPolicy> filter;
};
LevelDBOptions ToLevelDB(const StoreOptions& o);

}  // namespace talvorine::db::backend
