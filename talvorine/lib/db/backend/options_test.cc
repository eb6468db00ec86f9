/*
 * Checks the environment parser, the tuning defaults with their overrides, the size rule and the
 * translation to libleveldb, without opening a store. Size tests use sparse files in a temporary
 * directory, since only file lengths are counted. Overrides are real process environment
 * variables, so they must be gone before another test computes options; Env does this by scope,
 * and the parser test removes its own.
 */
#include "talvorine/lib/db/backend/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/db/backend/logcapture_test.h"

namespace talvorine::db::backend {
namespace {

using quillora::auto_close_db::testing::TempDir;
using testing::LogLines;

// Sets TVDEBUG_ variables for one test and removes them after.
class Env {
 public:
  // Removes the variables instead of restoring earlier values. A name set twice is removed twice,
  // which does no harm.
  ~Env() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  // The prefixed name is stored first, so the destructor knows about each variable that gets set.
  void Set(const std::string& name, const std::string& value) {
    names_.push_back("TVDEBUG_" + name);
    ::setenv(names_.back().c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> names_;
};

// A sparse file of the given size: no disk space taken.
void Sized(const std::string& path, off_t size) {
  { std::ofstream(path, std::ios::binary); }
  // A fatal assertion in a helper leaves just the helper, so the calling test would continue after
  // a failure here.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// The default of 7 is not the numeric value of any accepted entry, so a result of 7 means the text
// was turned down. The long numbers lie on both sides of the two limits, 2^62 - 1 and -2^62.
TEST(DebugEnvValue, ParsesSigned63BitDecimalsElseDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {
      {nullptr, 7},
      {"", 7},
      {"25", 25},
      {"+25", 25},
      {"-3", -3},
      {"0", 0},
      {"64k", 7},
      {"0x10", 7},
      {" 5", 7},
      {"--5", 7},
      {"4611686018427387903", 4611686018427387903},
      {"4611686018427387904", 7},  // 2^62 does not fit in 63 bits
      {"-4611686018427387904", -4611686018427387904},
      {"-4611686018427387905", 7},
  };
  for (const auto& c : cases) {
    // Unset and empty are separate cases for the parser, although both give the default.
    if (c.value == nullptr) {
      ::unsetenv("TVDEBUG_Probe");
    } else {
      ::setenv("TVDEBUG_Probe", c.value, 1);
    }
    EXPECT_EQ(DebugEnvValue("Probe", 7), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TVDEBUG_Probe");
}

TEST(OptsFor, SmallAndLargeDefaults) {
  TempDir tmp;
  // The directory doesn't exist. A fixed tuning never measures it, so the results depend on the
  // tuning alone.
  StoreOptions small = OptsFor(tmp.Join("missing"), config::TuningSmall);
  EXPECT_EQ(small.BlockCacheCapacity, 0);
  EXPECT_EQ(small.BlockSize, 0);
  EXPECT_EQ(small.CompactionL0Trigger, 4);
  EXPECT_EQ(small.CompactionTableSize, 0);
  EXPECT_EQ(small.CompactionTableSizeMultiplier, 0);
  EXPECT_EQ(small.OpenFilesCacheCapacity, 100);
  EXPECT_EQ(small.WriteBuffer, 16 << 20);
  // Twice the L0 trigger of 4, with the pause at three times; the large values below follow in the
  // same way from 8.
  EXPECT_EQ(small.WriteL0SlowdownTrigger, 8);
  EXPECT_EQ(small.WriteL0PauseTrigger, 12);
  EXPECT_FALSE(small.NoSync);

  StoreOptions large = OptsFor(tmp.Join("missing"), config::TuningLarge);
  EXPECT_EQ(large.BlockCacheCapacity, 64 << 20);
  EXPECT_EQ(large.BlockSize, 64 << 10);
  EXPECT_EQ(large.CompactionL0Trigger, 8);
  EXPECT_EQ(large.CompactionTableSize, 16 << 20);
  // Twenty tenths, divided by ten.
  EXPECT_EQ(large.CompactionTableSizeMultiplier, 2.0);
  EXPECT_EQ(large.OpenFilesCacheCapacity, 100);
  EXPECT_EQ(large.WriteBuffer, 64 << 20);
  EXPECT_EQ(large.WriteL0SlowdownTrigger, 16);
  EXPECT_EQ(large.WriteL0PauseTrigger, 24);

  // Any value outside the enum is small.
  EXPECT_EQ(OptsFor(tmp.Join("missing"), static_cast<config::Tuning>(9)), small);
}

TEST(OptsFor, Overrides) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    Env env;
    env.Set("CompactionTableSizeMultiplier", "25");
    // Flags are on for any number other than 0, not just for 1.
    env.Set("NoSync", "2");
    env.Set("BlockSize", "64k");
    // An empty variable counts as unset and doesn't turn the option to 0.
    env.Set("OpenFilesCacheCapacity", "");
    StoreOptions o = OptsFor(dir, config::TuningLarge);
    EXPECT_EQ(o.CompactionTableSizeMultiplier, 2.5);
    EXPECT_TRUE(o.NoSync);
    EXPECT_EQ(o.BlockSize, 64 << 10);  // left at the tuning's default
    EXPECT_EQ(o.OpenFilesCacheCapacity, 100);
  }
  // Runs under both tunings because the override replaces their different L0 triggers, 4 and 8, so
  // the derived triggers must come out equal: 2 * 6 = 12 and 3 * 6 = 18. Each round has its own
  // Env, so the pause override set at its end doesn't reach the next round.
  for (auto tuning : {config::TuningSmall, config::TuningLarge}) {
    Env env;
    env.Set("CompactionL0Trigger", "6");
    StoreOptions o = OptsFor(dir, tuning);
    EXPECT_EQ(o.CompactionL0Trigger, 6);
    EXPECT_EQ(o.WriteL0SlowdownTrigger, 12);
    EXPECT_EQ(o.WriteL0PauseTrigger, 18);
    // An explicit pause trigger wins over the derived one, and the slowdown trigger stays derived.
    env.Set("WriteL0PauseTrigger", "40");
    o = OptsFor(dir, tuning);
    EXPECT_EQ(o.WriteL0SlowdownTrigger, 12);
    EXPECT_EQ(o.WriteL0PauseTrigger, 40);
  }
}

// A directory of exactly 200 MiB outside "LOG" is small; one byte more is
// large, and auto tuning then says so.
TEST(OptsFor, AutoTuningFollowsTheDirectorySize) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  std::filesystem::create_directory(dir);
  // 150 + 50 MiB lands exactly on the limit, which is not yet large. The 300 MiB of LOG would push
  // it over if they were counted.
  Sized(dir + "/000005.ldb", 150 << 20);
  Sized(dir + "/000006.log", 50 << 20);
  Sized(dir + "/LOG", 300 << 20);
  EXPECT_FALSE(DbIsLarge(dir));
  LogLines::Get().Clear();
  EXPECT_EQ(OptsFor(dir, config::TuningAuto).WriteBuffer, 16 << 20);
  EXPECT_FALSE(LogLines::Get().Has("Using large-database tuning"));

  // The single byte that crosses the limit is in a manifest, so files other than tables and logs
  // count too.
  Sized(dir + "/MANIFEST-000002", 1);
  EXPECT_TRUE(DbIsLarge(dir));
  EXPECT_EQ(OptsFor(dir, config::TuningAuto).WriteBuffer, 64 << 20);
  EXPECT_TRUE(LogLines::Get().Has("Using large-database tuning"));
  // Small tuning is small whatever the size.
  EXPECT_EQ(OptsFor(dir, config::TuningSmall).WriteBuffer, 16 << 20);
  EXPECT_FALSE(DbIsLarge(tmp.Join("nowhere")));
}

TEST(ToLevelDB, MapsTheOptionsLibleveldbHas) {
  // The values set here differ from libleveldb's defaults, so a field that wasn't carried over
  // would show.
  StoreOptions o;
  o.BlockCacheCapacity = 1 << 20;
  o.BlockSize = 8192;
  o.BlockRestartInterval = 32;
  o.CompactionTableSize = 4 << 20;
  o.OpenFilesCacheCapacity = 200;
  o.WriteBuffer = 1 << 20;
  LevelDBOptions l = ToLevelDB(o);
  ASSERT_NE(l.options.block_cache, nullptr);
  // Reads through the bare pointer in the options, which works because l still owns the cache.
  EXPECT_EQ(l.options.block_cache->TotalCharge(), 0u);
  EXPECT_EQ(l.options.block_size, 8192u);
  EXPECT_EQ(l.options.block_restart_interval, 32);
  EXPECT_EQ(l.options.max_file_size, 4u << 20);
  EXPECT_EQ(l.options.max_open_files, 200);
  EXPECT_EQ(l.options.write_buffer_size, 1u << 20);

  // Zeros keep libleveldb's defaults; a disabled cache keeps nothing.
  leveldb::Options def;
  LevelDBOptions z = ToLevelDB(StoreOptions{});
  EXPECT_EQ(z.options.block_cache, nullptr);
  EXPECT_EQ(z.options.block_size, def.block_size);
  EXPECT_EQ(z.options.write_buffer_size, def.write_buffer_size);
  StoreOptions off;
  // A capacity is given as well, to show that disabling the cache takes precedence over it.
  off.DisableBlockCache = true;
  off.BlockCacheCapacity = 1 << 20;
  LevelDBOptions d = ToLevelDB(off);
  ASSERT_NE(d.options.block_cache, nullptr);
  // Insert hands back a handle that pins the entry and has to be released. With capacity 0 the
  // cache itself keeps nothing, so the lookup afterwards finds no entry.
  leveldb::Cache::Handle* h = d.options.block_cache->Insert("k", nullptr, 1, [](const leveldb::Slice&, void*) {});
  d.options.block_cache->Release(h);
  EXPECT_EQ(d.options.block_cache->Lookup("k"), nullptr);
}

}  // namespace
}  // namespace talvorine::db::backend
