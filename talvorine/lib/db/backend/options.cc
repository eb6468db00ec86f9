/*
 * Works out a store's options in two steps: OptsFor picks a value for each named option from the
 * tuning and the environment, and ToLevelDB carries over those that libleveldb knows. DbIsLarge
 * settles automatic tuning by measuring the directory, so it has to run before the store is opened
 * with the result. The environment is read again on each OptsFor call, and nothing is cached
 * between calls.
 */
#include "talvorine/lib/db/backend/options.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "talvorine/lib/db/backend/log.h"

namespace talvorine::db::backend {

// Takes the sign off by hand, because from_chars accepts no plus and, for an unsigned type, no
// minus. "-3" becomes neg with magnitude 3 and returns -3; "64k" stops at the k, short of the end,
// and returns def.
int64_t DebugEnvValue(std::string_view name, int64_t def) {
  std::string var = "TVDEBUG_" + std::string(name);
  const char* v = std::getenv(var.c_str());
  if (v == nullptr || *v == '\0') return def;
  std::string_view s(v);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return def;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  // A signed number of 63 bits: -2^62 .. 2^62 - 1.
  constexpr uint64_t kLimit = uint64_t{1} << 62;
  // The negative side reaches one further: -2^62 is accepted while +2^62 gives def.
  if (neg ? mag > kLimit : mag >= kLimit) return def;
  return neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
}

// Adds up file lengths, not disk blocks, of the direct entries without descending into folders or
// following links. One entry that can't be examined makes the answer false, whatever the total so
// far.
bool DbIsLarge(const std::string& location) {
  DIR* dir = ::opendir(location.c_str());
  if (dir == nullptr) return false;
  int64_t total = 0;
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "LOG") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    total += static_cast<int64_t>(st.st_size);
  }
  ::closedir(dir);
  return ok && total > kLargeDatabaseBytes;
}

// An override of 0 is a value, not an absence: BlockSize set to 0 under large tuning replaces the
// 64 KiB and brings back the store's default.
StoreOptions OptsFor(const std::string& location, config::Tuning tuning) {
  bool large = tuning == config::TuningLarge || (tuning == config::TuningAuto && DbIsLarge(location));
  if (large) Log().Infoln("Using large-database tuning");
  StoreOptions o;
  auto num = [](std::string_view name, int64_t def) { return DebugEnvValue(name, def); };
  auto flag = [](std::string_view name) { return DebugEnvValue(name, 0) != 0; };
  // Fractions are given as whole tenths: 25 becomes 2.5.
  auto tenths = [](std::string_view name, int64_t def) { return static_cast<double>(DebugEnvValue(name, def)) / 10; };
  o.BlockCacheCapacity = num("BlockCacheCapacity", large ? 64 << 20 : 0);
  o.BlockCacheEvictRemoved = flag("BlockCacheEvictRemoved");
  o.BlockRestartInterval = num("BlockRestartInterval", 0);
  o.BlockSize = num("BlockSize", large ? 64 << 10 : 0);
  o.CompactionExpandLimitFactor = num("CompactionExpandLimitFactor", 0);
  o.CompactionGPOverlapsFactor = num("CompactionGPOverlapsFactor", 0);
  o.CompactionL0Trigger = num("CompactionL0Trigger", large ? 8 : 4);
  o.CompactionSourceLimitFactor = num("CompactionSourceLimitFactor", 0);
  o.CompactionTableSize = num("CompactionTableSize", large ? 16 << 20 : 0);
  o.CompactionTableSizeMultiplier = tenths("CompactionTableSizeMultiplier", large ? 20 : 0);
  o.CompactionTotalSize = num("CompactionTotalSize", 0);
  o.CompactionTotalSizeMultiplier = tenths("CompactionTotalSizeMultiplier", 0);
  o.DisableBufferPool = flag("DisableBufferPool");
  o.DisableBlockCache = flag("DisableBlockCache");
  o.DisableCompactionBackoff = flag("DisableCompactionBackoff");
  o.DisableLargeBatchTransaction = flag("DisableLargeBatchTransaction");
  o.NoSync = flag("NoSync");
  o.NoWriteMerge = flag("NoWriteMerge");
  o.OpenFilesCacheCapacity = num("OpenFilesCacheCapacity", 100);
  o.WriteBuffer = num("WriteBuffer", large ? 64 << 20 : 16 << 20);
  // Both write triggers derive from the L0 trigger after its override, so that must be set first.
  // An override of 6 gives 12 here and 18 below, unless these have overrides of their own.
  o.WriteL0SlowdownTrigger = num("WriteL0SlowdownTrigger", 2 * o.CompactionL0Trigger);
  o.WriteL0PauseTrigger = num("WriteL0PauseTrigger", 3 * o.CompactionL0Trigger);
  return o;
}

LevelDBOptions ToLevelDB(const StoreOptions& o) {
  LevelDBOptions out;
  leveldb::Options& l = out.options;
  // A cache of capacity 0 keeps nothing: libleveldb's way to go without one.
  if (o.DisableBlockCache) {
    out.cache.reset(leveldb::NewLRUCache(0));
  } else if (o.BlockCacheCapacity > 0) {
    out.cache.reset(leveldb::NewLRUCache(static_cast<size_t>(o.BlockCacheCapacity)));
  }
  // The options hold bare pointers, so the owning cache and filter travel in the same struct. Null
  // here makes libleveldb create a cache of its own.
  l.block_cache = out.cache.get();
  out.filter.reset(leveldb::NewBloomFilterPolicy(10));
  l.filter_policy = out.filter.get();
  // Checked before narrowing to int; a value out of range leaves the library's default in place.
  if (o.BlockRestartInterval > 0 && o.BlockRestartInterval <= INT32_MAX) {
    l.block_restart_interval = static_cast<int>(o.BlockRestartInterval);
  }
  if (o.BlockSize > 0) l.block_size = static_cast<size_t>(o.BlockSize);
  if (o.CompactionTableSize > 0) l.max_file_size = static_cast<size_t>(o.CompactionTableSize);
  if (o.OpenFilesCacheCapacity > 0 && o.OpenFilesCacheCapacity <= INT32_MAX) {
    l.max_open_files = static_cast<int>(o.OpenFilesCacheCapacity);
  }
  if (o.WriteBuffer > 0) l.write_buffer_size = static_cast<size_t>(o.WriteBuffer);
  return out;
}

}  // namespace talvorine::db::backend
