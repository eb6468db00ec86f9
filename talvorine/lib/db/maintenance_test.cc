#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "talvorine/lib/db/bloom.h"
#include "talvorine/lib/db/dbtest_test.h"
#include "talvorine/lib/db/namespaced.h"

namespace talvorine::db {
namespace {

using namespace testing;
using std::chrono::hours;
using std::chrono::seconds;

const std::string kFolder = "default";
const int64_t kStart = 1700000000;  // the manual clock's start, in seconds

std::optional<int64_t> LastGC(DBFixture& d) {
  auto v = NewMiscDataNamespace(d.be).Int64(kIndirectGCTimeKey);
  if (!v || !v->found) return std::nullopt;
  return v->value;
}

// Serves the handle (its GC runner) until the end of the scope.
class Serving {
 public:
  explicit Serving(DBFixture& d) : d_(d) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { (void)d_.ll->Serve(ctx); });
  }
  ~Serving() {
    cancel_();
    thread_.join();
  }
  // The runner is waiting on its timer.
  bool Armed() {
    return Eventually([&] { return d_.clock.Pending() >= 1; });
  }

 private:
  DBFixture& d_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(GC, FirstRunAfterAMinuteThenEveryThirteenHours) {
  DBFixture d;
  Serving s(d);
  ASSERT_TRUE(s.Armed());
  d.clock.Advance(seconds(59));
  EXPECT_FALSE(LastGC(d));
  d.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return LastGC(d) == kStart + 60; })) << "no GC at 60 s";
  ASSERT_TRUE(s.Armed());
  d.clock.Advance(hours(13) - seconds(1));
  EXPECT_EQ(LastGC(d), kStart + 60);
  d.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return LastGC(d) == kStart + 60 + 13 * 3600; })) << "no GC 13 h later";
}

TEST(GC, FirstRunFollowsTheLastRecordedOne) {
  DBFixture d;
  ASSERT_TRUE(NewMiscDataNamespace(d.be).PutInt64(kIndirectGCTimeKey, kStart - 12 * 3600));
  Serving s(d);
  ASSERT_TRUE(s.Armed());
  d.clock.Advance(hours(1) - seconds(1));
  EXPECT_EQ(LastGC(d), kStart - 12 * 3600);
  d.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return LastGC(d) == kStart + 3600; }));
}

TEST(GC, FailedRunIsRecordedAndRetriedAnIntervalLater) {
  DBFixture d;
  // A file record that does not decode fails every GC.
  auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Dev(1).View(), "bad").value();
  ASSERT_TRUE(d.be->Put(dk.b, "\xff\xff\xff"));
  EXPECT_FALSE(d.ll->GCIndirect(base::Background()));
  Serving s(d);
  ASSERT_TRUE(s.Armed());
  d.clock.Advance(seconds(60));
  ASSERT_TRUE(Eventually([&] { return LastGC(d) == kStart + 60; }));
  ASSERT_TRUE(s.Armed());
  d.clock.Advance(hours(13) - seconds(1));
  EXPECT_EQ(LastGC(d), kStart + 60);
  d.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return LastGC(d) == kStart + 60 + 13 * 3600; }));
}

TEST(GC, EndedContextEndsTheRun) {
  DBFixture d;
  d.Set(kFolder)->Update(Local(), {File("a", Ver({{1, 1}}), Range(0, 5))});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto st = d.ll->GCIndirect(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_EQ(CountKeys(*d.be, KeyTypeBlockList), 1u);
}

protocol::Vector Long(int counters, uint64_t first) {
  protocol::Vector v = LongVer(counters);
  v.Counters[0].Value = first;
  return v;
}

// Live block lists and versions stay; dead ones go, but for the filter's
// false positives (sized for 100000 keys at 1 %; stated bound: at most 5 of
// 100 dead entries survive).
TEST(GC, KeepsWhatRecordsNameAndDropsTheRest) {
  DBFixture d;
  auto set = d.Set(kFolder);
  std::vector<protocol::FileInfo> local, remote;
  for (int i = 0; i < 200; i++) {
    local.push_back(File("f" + std::to_string(i), Ver({{1, 1}}), Range(i * 10, 5)));
    remote.push_back(File("f" + std::to_string(i), Long(11, uint64_t(i + 1))));
  }
  set->Update(Local(), local);
  set->Update(Dev(1), remote);
  // Another folder's record keeps f0's first block list alive.
  d.Set("other")->Update(Dev(2), {File("g", Ver({{1, 1}}), Range(0, 5))});
  // A damaged record with a short hash is passed over.
  protocol::FileInfo bad = File("bad", Ver({{1, 1}}));
  bad.BlocksHash = "short";
  ASSERT_TRUE(d.be->Put(d.ll->keyer().GenerateDeviceFileKey("", "other", Dev(3).View(), "bad").value().b,
                        bad.Marshal()));
  // Replace half: 100 lists and 100 versions die (f0's list lives on).
  for (int i = 0; i < 100; i++) {
    local[size_t(i)] = File("f" + std::to_string(i), Ver({{1, 2}}), Range(10000 + i * 10, 5));
    remote[size_t(i)] = File("f" + std::to_string(i), Long(11, uint64_t(1000 + i)));
  }
  set->Update(Local(), local);
  set->Update(Dev(1), remote);
  ASSERT_EQ(CountKeys(*d.be, KeyTypeBlockList), 300u);
  ASSERT_EQ(CountKeys(*d.be, KeyTypeVersion), 300u);

  ASSERT_TRUE(d.ll->GCIndirect(base::Background()));
  size_t lists = CountKeys(*d.be, KeyTypeBlockList), versions = CountKeys(*d.be, KeyTypeVersion);
  EXPECT_GE(lists, 201u);
  EXPECT_LE(lists, 201u + 4);
  EXPECT_GE(versions, 200u);
  EXPECT_LE(versions, 200u + 5);
  EXPECT_EQ(d.ll->gc_key_count(), int64_t(std::max(lists, versions)));

  auto snap = set->Snapshot().value();
  for (int i = 0; i < 200; i++) {
    auto [l, lok] = snap->Get(Local(), "f" + std::to_string(i));
    ASSERT_TRUE(lok) << i;
    EXPECT_EQ(l.Blocks.size(), 5u);
    auto [r, rok] = snap->Get(Dev(1), "f" + std::to_string(i));
    ASSERT_TRUE(rok) << i;
    EXPECT_EQ(r.Version.Counters.size(), 11u);
  }
  auto other = d.Set("other")->Snapshot().value();
  auto [g, gok] = other->Get(Dev(2), "g");
  ASSERT_TRUE(gok);
  EXPECT_EQ(g.Blocks.size(), 5u);
}

// Writers wait for the GC and the GC for them: nothing a record names is
// ever lost. (Also run under ThreadSanitizer.)
TEST(GC, BesideConcurrentUpdates) {
  DBFixture d;
  auto set = d.Set(kFolder);
  std::atomic<bool> stop{false};
  std::thread gc([&] {
    while (!stop) EXPECT_TRUE(d.ll->GCIndirect(base::Background()));
  });
  for (int round = 0; round < 30; round++) {
    std::vector<protocol::FileInfo> fs;
    for (int i = 0; i < 20; i++) {
      fs.push_back(File("f" + std::to_string(i), Ver({{1, uint64_t(round + 1)}}), Range(round * 100 + i * 5, 5)));
    }
    set->Update(Local(), fs);
  }
  stop = true;
  gc.join();
  ASSERT_TRUE(d.ll->GCIndirect(base::Background()));
  auto snap = set->Snapshot().value();
  for (int i = 0; i < 20; i++) {
    auto [f, ok] = snap->Get(Local(), "f" + std::to_string(i));
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(f.Blocks.size(), 5u);
  }
}

TEST(Bloom, NoFalseNegativesAndAboutOnePercentFalsePositives) {
  BloomFilter f(1000);
  std::mt19937_64 rng(1);
  auto hash = [&] {
    std::string h(32, '\0');
    for (auto& c : h) c = static_cast<char>(rng());
    return h;
  };
  std::vector<std::string> members;
  for (int i = 0; i < 1000; i++) members.push_back(hash());
  for (const auto& m : members) f.Add(m);
  for (const auto& m : members) ASSERT_TRUE(f.Has(m));
  int fp = 0;
  for (int i = 0; i < 10000; i++) fp += f.Has(hash());
  EXPECT_LT(fp, 300);  // 1 % expected
  EXPECT_EQ(BloomFilter(1u << 30).Bits(), BloomFilter::kMaxBits);
}

// ---- loading counts ----

// Loads and tells whether the stored counts were taken (their Created is
// the old one) or recounted (Created is now).
bool Recounted(DBFixture& d) {
  d.clock.Advance(seconds(1));
  auto m = d.ll->LoadMetadataTracker(kFolder);
  EXPECT_TRUE(m) << m.error().Text();
  return (*m)->Created() == d.clock.Now();
}

TEST(LoadMetadata, StoredCountsOrARecount) {
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Local(), {File("a", Ver({{1, 1}}), {1})});
  set->Update(Dev(1), {File("b", Ver({{1, 1}}), {1})});
  EXPECT_FALSE(Recounted(d));  // fresh
  d.clock.Advance(hours(24 * 29));
  EXPECT_FALSE(Recounted(d));  // 29 days old
  d.clock.Advance(hours(24 * 2));
  EXPECT_TRUE(Recounted(d));  // 31 days old; the recount is stored
  EXPECT_FALSE(Recounted(d));

  // A local record newer than the stored counts (an unclean stop).
  {
    auto t = d.ll->NewReadWriteTransaction().value();
    protocol::FileInfo late = File("late", Ver({{1, 1}}));
    late.Sequence = 99;
    auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Local().View(), "late").value();
    ASSERT_TRUE(t->PutFile(dk.b, late));
    ASSERT_TRUE(t->Put(d.ll->keyer().GenerateSequenceKey("", kFolder, 99).value().b, dk.b));
    ASSERT_TRUE(t->Commit());
  }
  EXPECT_TRUE(Recounted(d));
  EXPECT_FALSE(Recounted(d));

  // Counts marked incomplete, and none at all.
  auto key = d.ll->keyer().GenerateFolderMetaKey("", kFolder).value();
  CountsSet cs;
  ASSERT_TRUE(cs.Unmarshal(d.be->Get(key).value()));
  cs.Created = 0;
  ASSERT_TRUE(d.be->Put(key, cs.Marshal()));
  EXPECT_TRUE(Recounted(d));
  ASSERT_TRUE(d.be->Delete(key));
  EXPECT_TRUE(Recounted(d));
  auto m = d.ll->LoadMetadataTracker(kFolder).value();
  EXPECT_EQ(m->GetCounts(Local().View(), 0).Files, 2);
  EXPECT_EQ(m->Sequence(Local().View()), 99);
}

// Counts whose local sequence has no sequence entry were written with a
// record that never was (or its entry went in a sequence repair): they are
// recounted, and the local sequence never goes back.
TEST(LoadMetadata, CountsAheadOfTheRecords) {
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Local(), {File("a", Ver({{1, 1}}), {1}), File("b", Ver({{1, 1}}), {2})});
  auto key = d.ll->keyer().GenerateFolderMetaKey("", kFolder).value();
  CountsSet cs;
  ASSERT_TRUE(cs.Unmarshal(d.be->Get(key).value()));
  for (auto& c : cs.Counts) {
    if (c.DeviceID != Local().View() || c.LocalFlags != 0) continue;
    c.Sequence = 7;
    c.Files++;
  }
  ASSERT_TRUE(d.be->Put(key, cs.Marshal()));
  EXPECT_TRUE(Recounted(d));
  auto m = d.ll->LoadMetadataTracker(kFolder).value();
  EXPECT_EQ(m->GetCounts(Local().View(), 0).Files, 2);
  EXPECT_EQ(m->Sequence(Local().View()), 7);

  // The local records dropped and their entries repaired away: the next
  // record still follows the numbers handed out before.
  set = d.Set(kFolder);
  set->Drop(Local());
  ASSERT_EQ(set->RepairSequence().value(), 2);
  set = d.Set(kFolder);
  set->Update(Local(), {File("c", Ver({{1, 1}}))});
  auto snap = set->Snapshot().value();
  auto c = snap->Get(Local(), "c");
  ASSERT_TRUE(c.second);
  EXPECT_EQ(c.first.Sequence, 8);
}

// Counts and records that disagree while the stored sequence looks right
// (the damage a crash between a record's writes left, and a later update
// on top of it): the open recounts, renumbers local records that lost
// their sequence entry, and the counts it keeps equal a recount.
TEST(LoadMetadata, CountsAndSequenceEntriesAgainstTheRecords) {
  auto edit_counts = [](DBFixture& d, const std::function<void(Counts&)>& fn, std::string_view device) {
    auto key = d.ll->keyer().GenerateFolderMetaKey("", kFolder).value();
    CountsSet cs;
    ASSERT_TRUE(cs.Unmarshal(d.be->Get(key).value()));
    for (auto& c : cs.Counts) {
      if (c.DeviceID == device && c.LocalFlags == 0) fn(c);
    }
    ASSERT_TRUE(d.be->Put(key, cs.Marshal()));
  };
  struct Case {
    const char* what;
    std::function<void(DBFixture&)> damage;
  } cases[] = {
      {"a record's sequence entry gone",
       [](DBFixture& d) { ASSERT_TRUE(d.be->Delete(d.ll->keyer().GenerateSequenceKey("", kFolder, 1).value().b)); }},
      {"an entry naming another record",
       [](DBFixture& d) {
         auto& k = d.ll->keyer();
         ASSERT_TRUE(d.be->Put(k.GenerateSequenceKey("", kFolder, 1).value().b,
                               k.GenerateDeviceFileKey("", kFolder, Local().View(), "b").value().b));
       }},
      {"local counts a file ahead", [&](DBFixture& d) { edit_counts(d, [](Counts& c) { c.Files++; }, Local().View()); }},
      {"local counts a file behind",
       [&](DBFixture& d) { edit_counts(d, [](Counts& c) { c.Files--; }, Local().View()); }},
      {"local bytes ahead",
       [&](DBFixture& d) { edit_counts(d, [](Counts& c) { c.Bytes += int64_t(1) << 30; }, Local().View()); }},
      {"remote counts a deletion ahead",
       [&](DBFixture& d) { edit_counts(d, [](Counts& c) { c.Deleted++; }, Dev(1).View()); }},
      {"remote sequence ahead",
       [&](DBFixture& d) { edit_counts(d, [](Counts& c) { c.Sequence += 5; }, Dev(1).View()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DBFixture d;
    auto set = d.Set(kFolder);
    set->Update(Local(), {File("a", Ver({{1, 1}}), Range(0, 5)), File("b", Ver({{1, 1}}), {9}),
                          File("c", Ver({{1, 1}}))});
    set->Update(Dev(1), {File("r", Ver({{2, 1}}), {7})});
    set.reset();
    EXPECT_FALSE(Recounted(d)) << "undamaged";
    c.damage(d);
    EXPECT_TRUE(Recounted(d));
    EXPECT_FALSE(Recounted(d)) << "the recount was not stored";

    auto loaded = d.ll->LoadMetadataTracker(kFolder).value();
    auto fresh = d.ll->RecalcMeta(kFolder).value();
    auto diffs = CountsDifferences(*loaded, *fresh, {.sequences = true});
    EXPECT_TRUE(diffs.empty()) << diffs.front();
    std::set<std::string> with_entry;
    auto t = d.ll->NewReadOnlyTransaction().value();
    ASSERT_TRUE(t->WithHaveSequence(kFolder, 0, [&](const FileIntf& f) {
      with_entry.insert(std::string(f.FileName()));
      return true;
    }));
    EXPECT_EQ(with_entry, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Dump(*d.be, FolderKeyPrefix(d.ll->keyer(), KeyTypeSequence, kFolder).value()).size(), 3u);
  }
}

TEST(LoadMetadata, RecheckIntervalOption) {
  DBFixture d({WithRecheckInterval(hours(1)), WithIndirectGCInterval(base::Duration::zero())});
  EXPECT_EQ(d.ll->recheck_interval(), hours(1));
  EXPECT_EQ(d.ll->indirect_gc_interval(), kDefaultIndirectGCInterval);
  d.Set(kFolder)->Update(Local(), {File("a", Ver({{1, 1}}))});
  d.clock.Advance(hours(1));
  EXPECT_TRUE(Recounted(d));
}

// ---- repairs of hand-damaged databases ----

struct Damaged {
  DBFixture d;
  std::shared_ptr<FileSet> set;
  Keyer& k() { return d.ll->keyer(); }
  Damaged() {
    set = d.Set(kFolder);
    set->Update(Local(), {File("a", Ver({{1, 1}}), Range(0, 5)), File("b", Ver({{1, 1}}), {9}),
                          File("c", Ver({{1, 1}}))});
    protocol::FileInfo r = File("r", Ver({{2, 1}}), {7});
    set->Update(Dev(1), {r, File("a", Ver({{1, 1}}), Range(0, 5))});
    set->Update(Dev(2), {r});
  }
  std::set<std::string> NeedNames() {
    std::set<std::string> out;
    for (const auto& [key, v] : Dump(*d.be, FolderKeyPrefix(k(), KeyTypeNeed, kFolder).value())) {
      out.insert(key.substr(5));
    }
    return out;
  }
};

TEST(Repair, LocalNeedEntries) {
  Damaged x;
  ASSERT_EQ(x.NeedNames(), std::set<std::string>{"r"});
  ASSERT_TRUE(x.d.be->Delete(x.k().GenerateNeedFileKey("", kFolder, "r").value().b));
  ASSERT_TRUE(x.d.be->Put(x.k().GenerateNeedFileKey("", kFolder, "a").value().b, ""));
  ASSERT_TRUE(x.d.be->Put(x.k().GenerateNeedFileKey("", kFolder, "zz").value().b, ""));
  EXPECT_EQ(x.d.ll->CheckLocalNeed(kFolder).value(), 3);
  EXPECT_EQ(x.NeedNames(), std::set<std::string>{"r"});
  EXPECT_EQ(x.d.ll->CheckLocalNeed(kFolder).value(), 0);
}

TEST(Repair, GlobalLists) {
  Damaged x;
  // "a" loses Dev(1)'s record, "r" both of its records; "c"'s list does
  // not decode.
  ASSERT_TRUE(x.d.be->Delete(x.k().GenerateDeviceFileKey("", kFolder, Dev(1).View(), "a").value().b));
  ASSERT_TRUE(x.d.be->Delete(x.k().GenerateDeviceFileKey("", kFolder, Dev(1).View(), "r").value().b));
  ASSERT_TRUE(x.d.be->Delete(x.k().GenerateDeviceFileKey("", kFolder, Dev(2).View(), "r").value().b));
  ASSERT_TRUE(x.d.be->Put(x.k().GenerateGlobalVersionKey("", kFolder, "c").value().b, "\xff"));
  EXPECT_EQ(x.d.ll->CheckGlobals(kFolder).value(), 2);
  auto t = x.d.ll->NewReadOnlyTransaction().value();
  std::string buf;
  auto a = t->GetGlobalVersions(buf, kFolder, "a").value();
  ASSERT_EQ(a.RawVersions.size(), 1u);
  EXPECT_EQ(a.RawVersions[0].Devices, std::vector<std::string>{std::string(Local().View())});
  for (const char* gone : {"r", "c"}) {
    auto vl = t->GetGlobalVersions(buf, kFolder, gone);
    ASSERT_FALSE(vl);
    EXPECT_TRUE(backend::IsNotFound(vl.error())) << gone;
  }
}

TEST(Repair, SequenceIndex) {
  Damaged x;
  auto& k = x.k();
  // "a" (sequence 1) loses its entry; entry 2 is made to name "c" (whose
  // sequence is 3), so "b" (sequence 2) has none either.
  ASSERT_TRUE(x.d.be->Delete(k.GenerateSequenceKey("", kFolder, 1).value().b));
  ASSERT_TRUE(x.d.be->Put(k.GenerateSequenceKey("", kFolder, 2).value().b,
                          k.GenerateDeviceFileKey("", kFolder, Local().View(), "c").value().b));
  MetadataTracker meta(k, nullptr);
  ASSERT_TRUE(meta.FromDB(*x.d.be, kFolder));
  int64_t seq = meta.Sequence(Local().View());
  EXPECT_EQ(x.d.ll->RepairSequenceGCLocked(kFolder, meta).value(), 3);  // a and b renumbered, entry 2
  auto t = x.d.ll->NewReadOnlyTransaction().value();
  std::vector<std::pair<std::string, int64_t>> walk;
  ASSERT_TRUE(t->WithHaveSequence(kFolder, 0, [&](const FileIntf& f) {
    walk.emplace_back(f.FileName(), f.SequenceNo());
    return true;
  }));
  EXPECT_EQ(walk, (std::vector<std::pair<std::string, int64_t>>{{"c", 3}, {"a", seq + 1}, {"b", seq + 2}}));

  // A record whose block list is gone leaves with its sequence entry and
  // its place in the global list.
  auto x2 = std::make_unique<Damaged>();
  std::string bk;
  for (const auto& [key, v] : Dump(*x2->d.be, std::string(1, char(KeyTypeBlockList)))) bk = key;
  ASSERT_TRUE(x2->d.be->Delete(bk));
  MetadataTracker meta2(x2->k(), nullptr);
  ASSERT_TRUE(meta2.FromDB(*x2->d.be, kFolder));
  EXPECT_EQ(x2->d.ll->RepairSequenceGCLocked(kFolder, meta2).value(), 1);
  auto t2 = x2->d.ll->NewReadOnlyTransaction().value();
  std::string buf;
  auto vl = t2->GetGlobalVersions(buf, kFolder, "a").value();
  EXPECT_EQ(vl.RawVersions[0].Devices, std::vector<std::string>{std::string(Dev(1).View())});
  EXPECT_EQ(Dump(*x2->d.be, FolderKeyPrefix(x2->k(), KeyTypeSequence, kFolder).value()).size(), 2u);
}

TEST(Repair, FailedRepairAtOpenKeepsTheMark) {
  DBFixture d;
  d.Set(kFolder)->Update(Local(), {File("a", Ver({{1, 1}}))});
  std::string marker = d.ll->NeedsRepairPath();
  d.ll->CheckErrorForRepair(base::Error("x", ErrNoVersions()));
  ASSERT_TRUE(std::filesystem::exists(marker));
  d.ll->CheckErrorForRepair(base::Error("unrelated"));
  // A record that does not decode fails the recount.
  std::string bad = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Dev(1).View(), "bad").value().b;
  ASSERT_TRUE(d.be->Put(bad, "\xff"));
  d.ll.reset();
  auto l = NewLowlevel(d.be, d.ev, {WithClock(d.clock)});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("recalculating metadata: ", 0), 0u) << l.error().Text();
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(d.ev->Failures(), std::vector<std::string>{l.error().Text()});
  // Repaired by hand, the next open clears the mark.
  ASSERT_TRUE(d.be->Delete(bad));
  d.OpenHandle();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace talvorine::db
