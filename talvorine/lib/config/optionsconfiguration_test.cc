// The options record: preparation, the expansion of "default" in the
// address lists, the rules for automatic and unlimited values, and the
// restart projection.
#include "talvorine/lib/config/optionsconfiguration.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "talvorine/lib/config/constants.h"

namespace talvorine::config {
namespace {

using Strings = std::vector<std::string>;

// Tests that call prepare start from this record, so that only the fields they set differ from the
// declared defaults. Tests of a single accessor use a plain record instead, where each number is 0
// and each switch is off.
OptionsConfiguration Defaulted() {
  OptionsConfiguration o;
  util::SetDefaults(o);
  return o;
}

TEST(Options, PrepareFillsAbsentListsOnly) {
  OptionsConfiguration o = Defaulted();
  o.prepare(false);
  EXPECT_EQ(o.RawListenAddresses, Strings{"default"});
  EXPECT_EQ(o.RawGlobalAnnServers, Strings{"default"});
  EXPECT_EQ(o.RawStunServers, Strings{"default"});
  EXPECT_TRUE(o.AlwaysLocalNets.IsNil());  // no default: left for the record's clean-up

  OptionsConfiguration empty = Defaulted();
  // An empty list that is present is a choice to listen nowhere. If prepare treated it like an
  // absent one, "default" would come back and the engine would listen against the user's setting.
  empty.RawListenAddresses.SetPresent();  // present and empty, as [] in JSON
  empty.prepare(false);
  EXPECT_TRUE(empty.RawListenAddresses.empty());
  EXPECT_TRUE(empty.ListenAddresses().empty());
}

TEST(Options, PrepareTrimsAndDeduplicatesListenAndAnnounceLists) {
  OptionsConfiguration o = Defaulted();
  // Trimming has to come before the duplicate check: " default" equals the first entry only once
  // its space is gone. The first occurrence keeps its place.
  o.RawListenAddresses = {"default", "tcp://0.0.0.0:22000", " default"};
  o.RawGlobalAnnServers = {"default-v4 ", "default-v4"};
  o.RawStunServers = {" default", " default"};
  o.prepare(false);
  EXPECT_EQ(o.RawListenAddresses, (Strings{"default", "tcp://0.0.0.0:22000"}));
  EXPECT_EQ(o.RawGlobalAnnServers, Strings{"default-v4"});
  EXPECT_EQ(o.RawStunServers, (Strings{" default", " default"}));  // not trimmed by prepare
  EXPECT_EQ(o.ListenAddresses(), DefaultListenAddresses());  // 22000 is not repeated
  // The untrimmed " default" does not match the word "default" when the list is expanded, so it
  // passes through as a literal name. Trimming and de-duplication of the result then leave one
  // entry.
  EXPECT_EQ(o.StunServers(), Strings{"default"});  // trimmed, but never expanded
}

TEST(Options, PrepareLimits) {
  struct Case {
    int64_t reconnect, enough, max;
    int64_t want_reconnect, want_lowest;
  };
  // Columns are the three inputs, then the wanted interval and the wanted lowest limit. In {6, 9,
  // 7} both limits are set and the smaller, 7, wins. In {60, -2, 7} the -2 is cleared to 0, which
  // means no limit, so the answer is 7 and not -2.
  const Case cases[] = {
      {0, 0, 0, 5, 0}, {-3, 5, 0, 5, 5}, {5, 0, 7, 5, 7}, {6, 9, 7, 6, 7}, {60, -2, 7, 60, 7}, {60, 3, -1, 60, 3},
  };
  for (const Case& c : cases) {
    OptionsConfiguration o = Defaulted();
    o.ReconnectIntervalS = c.reconnect;
    o.ConnectionLimitEnough = c.enough;
    o.ConnectionLimitMax = c.max;
    o.prepare(false);
    EXPECT_EQ(o.ReconnectIntervalS, c.want_reconnect) << c.reconnect;
    EXPECT_EQ(o.LowestConnectionLimit(), c.want_lowest) << c.enough << " " << c.max;
  }
}

TEST(Options, PrepareDropsTheLoginNoticeOnceWhenAUserAndPasswordAreSet) {
  const Strings ids = {"authenticationUserAndPassword", "x", "authenticationUserAndPassword"};
  OptionsConfiguration o = Defaulted();
  // The notice is listed twice to show that one prepare call removes just the first occurrence and
  // keeps the order of the rest.
  o.UnackedNotificationIDs = {ids.begin(), ids.end()};
  o.prepare(false);
  EXPECT_EQ(o.UnackedNotificationIDs, ids);
  o.prepare(true);
  EXPECT_EQ(o.UnackedNotificationIDs, (Strings{"x", "authenticationUserAndPassword"}));
}

TEST(Options, GlobalDiscoveryServers) {
  struct Case {
    Strings raw;
    Strings want;
  };
  const Strings& v4 = DefaultDiscoveryServersV4();
  const Strings& v6 = DefaultDiscoveryServersV6();
  // "default" expands to the v4 list followed by the v6 list. Both start with the same server, so
  // v6[0] is dropped as a repeat and three entries remain of four.
  const Case cases[] = {
      // The main server is in both lists and is listed once.
      {{"default"}, {v4[0], v4[1], v6[1]}},
      {{"default-v4"}, v4},
      {{"https://own.example/", "default-v6"}, {"https://own.example/", v6[0], v6[1]}},
      {{"Default", "default-V4"}, {"Default", "default-V4"}},  // letter case counts
  };
  for (const Case& c : cases) {
    OptionsConfiguration o;
    o.RawGlobalAnnServers = {c.raw.begin(), c.raw.end()};
    EXPECT_EQ(o.GlobalDiscoveryServers(), c.want) << c.raw[0];
  }
}

TEST(Options, StunServersShuffleEachDefaultListApart) {
  OptionsConfiguration o;
  o.RawStunServers = {"own.example:3478", "default"};
  const Strings& fallback = DefaultFallbackStunServers();
  ASSERT_EQ(fallback.size(), 14u);
  bool reordered = false;
  for (int i = 0; i < 20; i++) {
    Strings got = o.StunServers();
    // Sixteen is one own server, one primary and 14 fallbacks. This must be an ASSERT, because the
    // indexing and the begin() + 2 below would run out of range on a shorter list.
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[0], "own.example:3478");
    EXPECT_EQ(got[1], DefaultPrimaryStunServers()[0]);  // primary before fallbacks
    Strings rest(got.begin() + 2, got.end());
    reordered = reordered || rest != fallback;
    // Sorting both sides checks that a shuffle neither loses nor repeats a server, whatever order
    // was drawn.
    std::sort(rest.begin(), rest.end());
    Strings sorted = fallback;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(rest, sorted);
  }
  EXPECT_TRUE(reordered);  // 20 draws in the table's order would be 1 in 87e9^20
}

TEST(Options, AutomaticAndUnlimitedValues) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The expected count comes from the CPUs this process may run on, not from those of the machine,
  // so the test also holds under a restricted affinity mask.
  const int64_t procs = CPU_COUNT(&set);
  struct Case {
    int64_t raw, want;
  };
  for (const Case& c : std::initializer_list<Case>{{-1, 0}, {0, procs}, {3, 3}}) {
    OptionsConfiguration o;
    o.RawMaxFolderConcurrency = c.raw;
    EXPECT_EQ(o.MaxFolderConcurrency(), c.want) << c.raw;
  }
  // Zero picks the automatic 262144 KiB (256 MiB), a negative value becomes 0 for unlimited, and
  // positive values below 32768 are raised to it: 1 and 32767 both give 32768, while 40000 stays.
  for (const Case& c : std::initializer_list<Case>{
           {-1, 0}, {0, 262144}, {1, 32768}, {32767, 32768}, {32768, 32768}, {40000, 40000}}) {
    OptionsConfiguration o;
    o.RawMaxCIRequestKiB = c.raw;
    EXPECT_EQ(o.MaxConcurrentIncomingRequestKiB(), c.want) << c.raw;
  }
  for (const Case& c : std::initializer_list<Case>{{-1, 0}, {0, 0}, {1, 1}}) {
    OptionsConfiguration o;
    o.AutoUpgradeIntervalH = c.raw;
    EXPECT_EQ(o.AutoUpgradeEnabled(), c.want == 1) << c.raw;
  }
}

TEST(Options, IsStunDisabled) {
  struct Case {
    int64_t start, min;
    bool nat, want;
  };
  // Only the second case has NAT on and both keepalive times above zero. Each other case switches
  // off one of the three, which is enough to disable STUN.
  for (const Case& c : std::initializer_list<Case>{
           {180, 20, false, true}, {180, 20, true, false}, {180, 0, true, true}, {0, 20, true, true}}) {
    OptionsConfiguration o;
    o.StunKeepaliveStartS = c.start;
    o.StunKeepaliveMinS = c.min;
    o.NATEnabled = c.nat;
    EXPECT_EQ(o.IsStunDisabled(), c.want) << c.start << " " << c.min << " " << c.nat;
  }
}

TEST(Options, FeatureFlag) {
  OptionsConfiguration o;
  o.FeatureFlags = {"fast", "beta"};
  EXPECT_TRUE(o.FeatureFlag("beta"));
  EXPECT_FALSE(o.FeatureFlag("Beta"));
  // A prefix of a listed flag must not match; names are compared whole.
  EXPECT_FALSE(o.FeatureFlag("bet"));
}

TEST(Options, OnlyTheDatabaseTuningNeedsARestart) {
  OptionsConfiguration a = Defaulted(), b = Defaulted();
  // These three changes take effect without a restart, so the projections of a and b must still be
  // equal.
  b.MaxSendKbps = 100;
  b.RawListenAddresses = {"tcp://x"};
  b.MinHomeDiskFree = {5, "G"};
  EXPECT_EQ(a.RequiresRestartOnly(), b.RequiresRestartOnly());
  b.DatabaseTuning = TuningLarge;
  EXPECT_NE(a.RequiresRestartOnly(), b.RequiresRestartOnly());
  OptionsConfiguration p = b.RequiresRestartOnly();
  EXPECT_EQ(p.DatabaseTuning, TuningLarge);
  EXPECT_EQ(p.MaxSendKbps, 0);
  EXPECT_TRUE(p.RawListenAddresses.empty());
}

TEST(Options, CopyHasListsOfItsOwn) {
  OptionsConfiguration o;
  o.RawListenAddresses = {"a"};
  OptionsConfiguration c = o.Copy();
  c.RawListenAddresses.push_back("b");
  EXPECT_EQ(o.RawListenAddresses, Strings{"a"});
  // A list that was never filled in comes out of Copy present and empty, so IsNil on a copy cannot
  // tell whether the list was given.
  EXPECT_FALSE(c.AlwaysLocalNets.IsNil());
}

}  // namespace
}  // namespace talvorine::config
