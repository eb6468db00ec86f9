/*
 * Checks the statistics queries in two ways: through a started model with configured folders and
 * devices, and by calling the helpers for percentages, client text, ignore lines and page skips
 * directly. The fixture first adds its folders and devices to the raw configuration; a test then
 * calls Start, adds the records and connections it needs and compares the answers with expected
 * values, often in a table of cases. The runner's job hook outlives a single test, so the fixture
 * clears it before and after each one.
 */
#include "talvorine/lib/model/statistics.h"

#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <regex>

#include "talvorine/lib/model/jobqueue.h"
#include "talvorine/lib/model/peers_test.h"

namespace talvorine::model::testing {
namespace {

// Builds a record whose version has one counter, for device dev at ver. That device is the one
// that made the change, not the one holding the record: device 3 given Rec("a", 1000, 2, 1) holds
// the same version as device 2. A deleted record gets size 0 whatever is passed. Sequence numbers
// rise over all calls in the process, so no two records share one.
protocol::FileInfo Rec(const std::string& name, int64_t size, uint8_t dev, uint64_t ver, bool deleted = false) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = deleted ? 0 : size;
  f.Deleted = deleted;
  f.ModifiedS = 1700000000;
  f.Version.Counters.push_back(Ctr(TestDev(dev).Short(), ver));
  // Peers number their records.
  static int64_t seq = 0;
  f.Sequence = ++seq;
  return f;
}

std::vector<std::string> Names(const std::vector<db::FileInfoTruncated>& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f.Name);
  return out;
}

// Folder "f" shared with devices 2 and 3 and an empty folder "e" shared
// with device 3. Device 2 has a (1000 bytes), b (3000) and c deleted;
// device 3 has a and the old c (500), so it needs b and c's deletion.
class StatisticsTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    raw.Devices.push_back(Device(9));
    raw.Folders.push_back(Folder("f", {2, 3}));
    raw.Folders.push_back(Folder("e", {3}));
    testRunner::setJobs(nullptr);
  }
  void TearDown() override {
    testRunner::setJobs(nullptr);
    PeerTest::TearDown();
  }
  // Call it after Start, as the file set comes from the model. ASSERT_TRUE leaves only this
  // function, so the test itself would run on after a failure here.
  void Fill() {
    auto s = m->folderFileSet("f");
    ASSERT_TRUE(s);
    // The deleted c has counter 2 against device 3's counter 1, so the deletion is the global
    // state. Global bytes are 1000 + 3000 = 4000; c adds none.
    s->Update(TestDev(2), {Rec("a", 1000, 2, 1), Rec("b", 3000, 2, 1), Rec("c", 0, 2, 2, true)});
    s->Update(TestDev(3), {Rec("a", 1000, 2, 1), Rec("c", 500, 2, 1)});
  }
};

TEST_F(StatisticsTest, CompletionOverARealDatabase) {
  Start();
  Fill();
  // Connected for its download progress below.
  auto p3 = Connect(3);
  ASSERT_TRUE(p3);

  auto own = m->Completion(TestDev(1), "f");
  auto local = m->Completion(protocol::LocalViewDeviceID(), "f");
  ASSERT_TRUE(own && local);
  EXPECT_EQ(*own, *local) << "the own ID is the local device";
  EXPECT_EQ(own->GlobalBytes, 4000);
  // Our own device holds no files yet, so it needs all 4000 bytes.
  EXPECT_EQ(own->NeedBytes, 4000);

  struct Case {
    const char* what;
    protocol::DeviceID dev;
    std::string folder;
    double pct;
    int64_t needBytes, needItems, needDeletes, globalItems;
  };
  // Device 3 needs 3000 of 4000 bytes, so 100 * (1 - 0.75) = 25; folder "e" adds nothing to its
  // sum. For device 9 no folder is added at all, so the percentage stays at its initial 0 instead
  // of becoming 100.
  std::vector<Case> before = {
      {"device 2 has everything", TestDev(2), "f", 100, 0, 0, 0, 2},
      {"device 3 needs b and a deletion", TestDev(3), "f", 25, 3000, 1, 1, 2},
      {"no global bytes", TestDev(3), "e", 100, 0, 0, 0, 0},
      {"sum over the folders device 3 shares", TestDev(3), "", 25, 3000, 1, 1, 2},
      {"a device sharing nothing: all zeros", TestDev(9), "", 0, 0, 0, 0, 0},
  };
  for (const auto& c : before) {
    auto r = m->Completion(c.dev, c.folder);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_DOUBLE_EQ(r->CompletionPct, c.pct) << c.what;
    EXPECT_EQ(r->NeedBytes, c.needBytes) << c.what;
    EXPECT_EQ(r->NeedItems, c.needItems) << c.what;
    EXPECT_EQ(r->NeedDeletes, c.needDeletes) << c.what;
    EXPECT_EQ(r->GlobalItems, c.globalItems) << c.what;
  }

  // Device 3 reports one 128 KiB block of b: more than b's 3000 bytes, so
  // its need bytes stop at 0 and only the deletion is left: 95 %.
  protocol::FileDownloadProgressUpdate u;
  u.UpdateType = protocol::FileDownloadProgressUpdateTypeAppend;
  u.Name = "b";
  u.Version = Rec("b", 3000, 2, 1).Version;
  u.BlockIndexes = {0};
  ASSERT_TRUE(m->DownloadProgress(TestDev(3), "f", {u}));
  auto r = m->Completion(TestDev(3), "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NeedBytes, 0) << "clamped at 0";
  EXPECT_DOUBLE_EQ(r->CompletionPct, 95);
  EXPECT_EQ(r->NeedDeletes, 1);

  auto mp = r->Map();
  EXPECT_EQ(std::get<double>(mp.at("completion")), 95);
  EXPECT_EQ(mp.size(), 7u);
}

TEST_F(StatisticsTest, CompletionOfFoldersNotRunning) {
  // Index 1 is folder "e", the second one SetUp adds. It is paused before Start so that the model
  // comes up with it not running.
  raw.Folders[1].Paused = true;
  Start();
  auto paused = m->Completion(TestDev(3), "e");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Text(), "folder is paused");
  auto agg = m->Completion(TestDev(3), "");
  ASSERT_FALSE(agg) << "one paused shared folder fails the sum";
  EXPECT_EQ(m->Completion(TestDev(3), "nope").error().Text(), "no such folder");
  EXPECT_EQ(m->DBSnapshot("e").error().Text(), "folder is paused");
  EXPECT_EQ(m->DBSnapshot("nope").error().Text(), "no such folder");
  auto snap = m->DBSnapshot("f");
  ASSERT_TRUE(snap);
  (*snap)->Release();
}

TEST_F(StatisticsTest, ConnectionStatsListEveryConfiguredDevice) {
  Start();
  protocol::Hello h;
  h.ClientName = "talvorine";
  h.ClientVersion = " v2.0.1 \n";
  auto p2 = Connect(2, h);
  ASSERT_TRUE(p2);
  auto st = m->ConnectionStats();
  ASSERT_EQ(st.connections.size(), 4u) << "ourselves, 2, 3 and 9";
  const auto& c2 = st.connections.at(TestDev(2).String());
  EXPECT_TRUE(c2.Connected);
  EXPECT_EQ(c2.ClientVersion, "v2.0.1") << "our own client shows its version alone";
  EXPECT_EQ(c2.Type, "tcp-client");
  EXPECT_FALSE(c2.Address.empty());
  const auto& c3 = st.connections.at(TestDev(3).String());
  EXPECT_FALSE(c3.Connected);
  EXPECT_EQ(c3.ClientVersion, "");

  auto js = nlohmann::json::parse(st.MarshalJSON());
  std::set<std::string> keys;
  for (auto it = js["connections"][TestDev(2).String()].begin(); it != js["connections"][TestDev(2).String()].end();
       ++it) {
    keys.insert(it.key());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"at", "inBytesTotal", "outBytesTotal", "connected", "paused", "address",
                                         "clientVersion", "type", "crypto"}));
  std::string at = js["total"]["at"];
  // The pattern has no room for fractions of a second, so it holds the total's time to whole
  // seconds.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << at;
  EXPECT_GT(int64_t(js["total"]["inBytesTotal"]), 0) << "the process has read the hello at least";
}

TEST(ClientVersionText, OnlyOurClientShowsItsVersionAlone) {
  EXPECT_EQ(clientVersionText("talvorine", " v1 "), "v1");
  EXPECT_EQ(clientVersionText("zidov", "v1.17.0 "), "zidov v1.17.0");
  EXPECT_EQ(clientVersionText("", ""), "");
}

TEST_F(StatisticsTest, NeedPagesBesideTheRunnersJobs) {
  Start();
  auto s = m->folderFileSet("f");
  ASSERT_TRUE(s);
  std::vector<protocol::FileInfo> recs;
  for (const char* n : {"n01", "n02", "n03", "n04", "n05"}) recs.push_back(Rec(n, 10, 2, 1));
  // Only device 2 gets these files, so the local device needs all five.
  s->Update(TestDev(2), recs);

  // One file in progress (n02) and one queued name without any global
  // record.
  auto q = std::make_shared<jobQueue>();
  q->Push("n02", 10, base::TimePoint{});
  q->Push("ghost", 10, base::TimePoint{});
  // Pop moves n02 from queued to in progress and leaves "ghost" queued.
  ASSERT_EQ(q->Pop().first, "n02");
  // The lambda holds its own shared_ptr, so the queue lives as long as the hook does.
  testRunner::setJobs([q](int page, int perpage) { return q->Jobs(page, perpage); });

  struct Case {
    int page, perpage;
    std::vector<std::string> progress, queued, rest;
  };
  // Page 1 of 3: n02 uses one of three places and the empty entry for "ghost" none, so two remain
  // for n01 and n03. Page 1 of 1: n02 alone fills the page. Page 2 of 3 passes over the two jobs
  // and n01, then lists the next three. With INT_MAX for both, the skip would not fit in 32 bits;
  // in 64 bits it just runs past the list.
  std::vector<Case> cases = {
      {1, 3, {"n02"}, {""}, {"n01", "n03"}},
      {1, 1, {"n02"}, {}, {}},
      {2, 3, {}, {}, {"n02", "n03", "n04"}},
      {3, 2, {}, {}, {"n03", "n04"}},
      {4, 2, {}, {}, {"n05"}},
      {5, 2, {}, {}, {}},
      {INT_MAX, INT_MAX, {}, {}, {}},
      {2, INT_MAX, {}, {}, {}},
      {INT_MAX, 1, {}, {}, {}},
      {0, 3, {}, {}, {}},
      {1, 0, {}, {}, {}},
      {-5, -5, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = m->NeedFolderFiles("f", c.page, c.perpage);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Names(r->progress), c.progress) << c.page << "/" << c.perpage;
    EXPECT_EQ(Names(r->queued), c.queued) << c.page << "/" << c.perpage;
    EXPECT_EQ(Names(r->rest), c.rest) << c.page << "/" << c.perpage;
  }
  EXPECT_EQ(m->NeedFolderFiles("nope", 1, 10).error().Text(), "no such folder");
}

TEST_F(StatisticsTest, RemoteNeedAndLocalChangedPages) {
  Start();
  Fill();
  struct Case {
    int page, perpage;
    std::vector<std::string> want;
  };
  // Device 3 needs b and the deletion of c, so deletions are listed too. Page 0 gives an empty
  // list, not an error.
  for (const auto& c : std::vector<Case>{{1, 10, {"b", "c"}},
                                         {1, 1, {"b"}},
                                         {2, 1, {"c"}},
                                         {3, 1, {}},
                                         {INT_MAX, INT_MAX, {}},
                                         {0, 1, {}}}) {
    auto r = m->RemoteNeedFolderFiles("f", TestDev(3), c.page, c.perpage);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Names(*r), c.want) << c.page << "/" << c.perpage;
  }
  EXPECT_EQ(m->RemoteNeedFolderFiles("nope", TestDev(3), 1, 1).error().Text(), "no such folder");

  auto changed = m->LocalChangedFolderFiles("f", 1, 100);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(changed->empty()) << "no local changes: an empty list";
  EXPECT_EQ(m->LocalChangedFolderFiles("nope", 1, 1).error().Text(), "no such folder");
}

TEST_F(StatisticsTest, StatisticsMapsAndNumConnections) {
  Start();
  EXPECT_EQ(m->NumConnections(), 0);
  ASSERT_TRUE(Connect(2));
  EXPECT_EQ(m->NumConnections(), 1);
  auto fs = m->FolderStatistics();
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_EQ(fs->size(), 2u);
  EXPECT_TRUE(fs->contains("f") && fs->contains("e"));
  auto ds = m->DeviceStatistics();
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_TRUE(ds->contains(TestDev(2)));
  EXPECT_EQ(m->FolderProgressBytesCompleted("f"), 0);
}

TEST(CompletionRecord, PercentRules) {
  struct Case {
    int64_t global, need, deletes;
    double pct;
  };
  // The 95 needs both zero needed bytes and a needed deletion: {0, 0, 3} gives 95 even without
  // global bytes, while {100, 25, 2} stays at 75 because bytes are still needed.
  for (const auto& c : std::vector<Case>{{0, 0, 0, 100}, {0, 0, 3, 95}, {100, 0, 2, 95}, {100, 25, 2, 75},
                                         {100, 100, 0, 0}, {100, 0, 0, 100}}) {
    db::Counts g, n;
    g.Bytes = c.global;
    n.Bytes = c.need;
    n.Deleted = int32_t(c.deletes);
    auto fc = newFolderCompletion(g, n, 7);
    EXPECT_DOUBLE_EQ(fc.CompletionPct, c.pct) << c.global << " " << c.need << " " << c.deletes;
    EXPECT_EQ(fc.Sequence, 7);
  }
}

TEST(UsageIgnoreStats, PrefixesStarsAndIncludes) {
  struct Case {
    const char* line;
    UsageIgnoreStats want;
  };
  // Builds the expected counts from pairs of member pointer and value. Members not named stay 0,
  // so the comparison also notices a counter that should not have been raised.
  auto S = [](std::initializer_list<std::pair<int64_t UsageIgnoreStats::*, int64_t>> l) {
    UsageIgnoreStats s;
    for (auto [f, v] : l) s.*f = v;
    return s;
  };
  using U = UsageIgnoreStats;
  std::vector<Case> cases = {
      {"*.tmp", S({{&U::Stars, 1}})},
      {"!(?i)(?d)/x", S({{&U::Inverts, 1}, {&U::Folded, 1}, {&U::Deletable, 1}, {&U::Rooted, 1}})},
      {"(?d)!foo", S({{&U::Inverts, 1}, {&U::Deletable, 1}})},
      {"!!foo", S({{&U::Inverts, 1}})},
      {"#include ../x", S({{&U::Includes, 1}, {&U::EscapedIncludes, 1}})},
      {"#include x", S({{&U::Includes, 1}})},
      {"**/a/**", S({})},
      {"a/**/b*", S({{&U::DoubleStars, 1}, {&U::Stars, 1}})},
      {"/a/**/b", S({{&U::Rooted, 1}, {&U::DoubleStars, 1}})},
  };
  for (const auto& c : cases) {
    UsageIgnoreStats got;
    countIgnoreLine(got, c.line);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST_F(StatisticsTest, UsageReportCountsTransportsAndIgnores) {
  Start();
  ASSERT_TRUE(m->SetIgnores("f", {"*.tmp", "/root/**", "// note"}));
  ASSERT_TRUE(Connect(2));
  UsageReport old;
  m->UsageReportingStats(old, 2, false);
  EXPECT_TRUE(old.TransportStats.empty()) << "nothing below version 3";
  UsageReport r;
  m->UsageReportingStats(r, 3, true);
  EXPECT_EQ(r.TransportStats, (std::map<std::string, int64_t>{{"tcp", 1}}));
  EXPECT_EQ(r.IgnoreStats.Lines, 3);
  EXPECT_EQ(r.IgnoreStats.Rooted, 2) << "a comment line starts with / too";
  EXPECT_EQ(r.IgnoreStats.Stars, 1);
}

TEST(PageSkip, NeverWraps) {
  EXPECT_EQ(pageSkip(1, 10), 0);
  EXPECT_EQ(pageSkip(3, 10), 20);
  // About 4.6e18, below the int64_t limit of about 9.2e18, so even the largest arguments fit.
  EXPECT_EQ(pageSkip(INT_MAX, INT_MAX), (int64_t(INT_MAX) - 1) * INT_MAX);
  EXPECT_FALSE(pageSkip(0, 10));
  EXPECT_FALSE(pageSkip(1, 0));
  // Two negative numbers would multiply to a positive skip, so the check has to look at the
  // arguments, not the product.
  EXPECT_FALSE(pageSkip(INT_MIN, INT_MIN));
}

}  // namespace
}  // namespace talvorine::model::testing
