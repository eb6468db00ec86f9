/*
 * Runs the folder scan against real directories and checks what it records and publishes. The
 * table test calls unifySubs alone; the scan tests set up the folder, start its runner, finish an
 * initial scan and then change files on disk or records in the database. A further scan must turn
 * those changes into local records, which the tests read back, and into index events, whose file
 * names they compare. How names are grouped into events matters as much as the names: a scan
 * writes its batch between the walk and the deletion pass, so the grouping shows which of the two
 * found an item.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>

#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/model/scan.h"

namespace talvorine::model {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(UnifySubs, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::set<std::string> known;
    std::vector<std::string> want;
  };
  // An empty result means the whole folder. For "a/b/c" with only "a" known, the result is "a/b":
  // the scan must start at the topmost directory without a record, or a/b itself would go
  // unrecorded.
  const Case cases[] = {
      {"widened to the topmost unknown directory", {"a/b/c"}, {"a"}, {"a/b"}},
      {"unknown all the way up", {"a/b/c"}, {}, {"a"}},
      {"known parent keeps the path", {"a/b/c"}, {"a", "a/b"}, {"a/b/c"}},
      {"the root among them scans everything", {"x", "x/y", "."}, {"x"}, {}},
      {"a path below another is dropped", {"x/y", "x"}, {"x"}, {"x"}},
      {"rejected path dropped, nothing left: everything", {"../up"}, {}, {}},
      {"rejected path dropped, others kept", {"../up", "k"}, {}, {"k"}},
      {"unclean forms meet their parent", {"./x/y", "x"}, {"x"}, {"x"}},
      {"byte order puts a-b between a and a/b", {"a/b", "a-b", "a"}, {"a"}, {"a", "a-b"}},
      {"empty list", {}, {}, {}},
  };
  for (const Case& c : cases) {
    // The set plays the part of the local records that scanSubdirs looks up in its snapshot.
    auto got = unifySubs(c.in, [&](const std::string& p) { return c.known.contains(p); });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

class ScanTest : public RunnerFixture {
 protected:
  // The file lists of the LocalIndexUpdated events of one Scan.
  std::vector<std::vector<std::string>> ScanEvents(const std::vector<std::string>& subs = {}) {
    // Failure events are included only because one of them serves as the end marker below.
    auto sub = hub.ev->Subscribe(events::LocalIndexUpdated | events::Failure);
    // Events logged before the subscription may still reach it: skip them.
    StatesUntilMarker(*hub.ev, *sub);
    EXPECT_TRUE(runner->Scan(subs));
    // Logged after Scan has returned, so the scan's own events come before it and the loop below
    // knows where to stop.
    hub.ev->Log(events::Failure, events::Map({{"marker", std::string("marker")}}));
    std::vector<std::vector<std::string>> out;
    for (;;) {
      auto e = Next(*sub);
      if (!e || e->Type == events::Failure) break;
      out.push_back(std::get<std::vector<std::string>>(MapOf(*e).values.at("filenames")));
    }
    sub->Unsubscribe();
    // Names are sorted within an event because their order there is of no interest; the order of
    // the events themselves is kept.
    for (auto& l : out) std::sort(l.begin(), l.end());
    return out;
  }
  void Remove(const std::string& name) { std::filesystem::remove_all(root + "/" + name); }
  void Rename(const std::string& a, const std::string& b) { std::filesystem::rename(root + "/" + a, root + "/" + b); }
};

using L = std::vector<std::vector<std::string>>;

TEST_F(ScanTest, MoveIsAnnouncedWithItsDeletionExceptInReceiveOnlyTypes) {
  struct Case {
    config::FolderType type;
    L want;
  };
  // When renames are detected, findRename appends the deletion of "old" right after "new", so both
  // share a batch and an event. The receive-only types skip that search: "new" is flushed after
  // the walk, and "old" follows from the deletion pass in a second event.
  const Case cases[] = {
      {config::FolderTypeSendReceive, {{"new", "old"}}},
      {config::FolderTypeSendOnly, {{"new", "old"}}},
      {config::FolderTypeReceiveOnly, {{"new"}, {"old"}}},
      {config::FolderTypeReceiveEncrypted, {{"new"}, {"old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(config::String(c.type));
    Stop();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/.zidov_data");
    fcfg.ID = "move-" + config::String(c.type);
    fcfg.Type = c.type;
    Make();
    Write("old", "some content that moves");
    Start();
    InitialScan();
    Rename("old", "new");
    EXPECT_EQ(ScanEvents(), c.want);
    auto local = Local();
    EXPECT_TRUE(local["old"].Deleted);
    EXPECT_FALSE(local["new"].Deleted);
  }
}

TEST_F(ScanTest, OneDeletedFileServesOneOfTwoCopies) {
  Make();
  Write("old", "shared content");
  Start();
  InitialScan();
  Write("copy1", "shared content");
  Write("copy2", "shared content");
  Remove("old");
  // The first copy to arrive claims "old" and puts it in alreadyUsedOrExisting; the other copy
  // then passes it over. A second claim would list "old" twice.
  EXPECT_EQ(ScanEvents(), (L{{"copy1", "copy2", "old"}}));
  EXPECT_TRUE(Local()["old"].Deleted);
}

// Of many copies of one content, each deleted one serves one new name; new
// copies beyond that are only new, however many copies were looked at.
TEST_F(ScanTest, ManyCopiesEachDeletionServesOneNewName) {
  Make();
  for (int i = 0; i < 20; ++i) Write(fmt::format("f{:02}", i), "shared content");
  Start();
  InitialScan();
  Rename("f03", "n1");
  Rename("f07", "n2");
  for (const char* extra : {"n0", "n3", "n4"}) Write(extra, "shared content");
  // Five new names meet two deletions. The first two to arrive claim f03 and f07, the third finds
  // no candidate left and marks the content exhausted, and the last two return without a search.
  // That makes 5 + 2 = 7 names.
  EXPECT_EQ(ScanEvents(), (L{{"f03", "f07", "n0", "n1", "n2", "n3", "n4"}}));
  auto local = Local();
  EXPECT_TRUE(local["f03"].Deleted);
  EXPECT_TRUE(local["f07"].Deleted);
  for (const char* name : {"n0", "n1", "n2", "n3", "n4"}) EXPECT_FALSE(local[name].Deleted) << name;
}

// Among many new files the rename search stops seeking the database for
// contents it does not hold; moves are still found: each old name's
// deletion goes with the first batch, not with the deletion pass.
TEST_F(ScanTest, MovesAmongManyNewFilesAreFound) {
  Make();
  for (int i = 0; i < 10; ++i) Write(fmt::format("old{}", i), fmt::format("moving content {}", i));
  Start();
  InitialScan();
  // With the ten moved files this gives 310 different contents, well over the 64 searches allowed
  // before findRename builds its list of hash prefixes. From the 65th search on, that list decides
  // whether the database is asked at all.
  for (int i = 0; i < 300; ++i) Write(fmt::format("new{:03}", i), fmt::format("new content {}", i));
  for (int i = 0; i < 10; ++i) Rename(fmt::format("old{}", i), fmt::format("moved{}", i));
  auto events = ScanEvents();
  ASSERT_EQ(events.size(), 1u) << "moves were taken for deletions";
  // 300 new files, 10 moved names and the 10 deletions of their old names.
  EXPECT_EQ(events[0].size(), 320u);
  auto local = Local();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(local[fmt::format("old{}", i)].Deleted) << i;
    EXPECT_FALSE(local[fmt::format("moved{}", i)].Deleted) << i;
  }
}

// Deletions are looked for while the walk runs; what is found there is
// used only when the walk reported nothing, and a mass deletion is left to
// the pass after the walk. Every way gives the same records.
TEST_F(ScanTest, DeletionsAreFoundWhetherOrNotTheWalkReportsAnything) {
  struct Case {
    const char* name;
    int files, deleted;
    bool alsoChanged;
  };
  // The cases take different ways through scanSubdirs. Three deletions alone are kept by the pass
  // beside the walk and then used. The changed file makes the walk report, which stops that pass.
  // With 4200 deletions it gives up at the 4097th find, past its limit of 4096, and the later pass
  // starts afresh.
  const Case cases[] = {
      {"a few deletions alone", 20, 3, false},
      {"a few deletions beside a change", 20, 3, true},
      {"more deletions than are kept during the walk", 4300, 4200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/.zidov_data");
    fcfg.ID = fmt::format("del-{}-{}", c.deleted, c.alsoChanged);
    Make();
    for (int i = 0; i < c.files; ++i) Write(fmt::format("d/f{:04}", i), std::to_string(i));
    Write("changed", "before");
    Start();
    InitialScan();
    for (int i = 0; i < c.deleted; ++i) Remove(fmt::format("d/f{:04}", i));
    if (c.alsoChanged) Write("changed", "after, longer");
    size_t reported = 0;
    // A mass deletion may be spread over several events, so only the sum is compared; a record
    // reported twice or missed would change it.
    for (const auto& names : ScanEvents()) reported += names.size();
    EXPECT_EQ(reported, size_t(c.deleted) + (c.alsoChanged ? 1 : 0));
    auto local = Local();
    for (int i = 0; i < c.files; ++i) {
      std::string name = fmt::format("d/f{:04}", i);
      ASSERT_TRUE(local.contains(name)) << name;
      ASSERT_EQ(local[name].Deleted, i < c.deleted) << name;
    }
    EXPECT_EQ(local["changed"].Size, c.alsoChanged ? 13 : 6);
  }
}

TEST_F(ScanTest, DirectoryIgnoredOnlyWhenNoChildIsStillWanted) {
  Make();
  Write("d/keep", "k");
  Write("d/x", "x");
  Write("e/y", "y");
  Start();
  InitialScan();
  // The pass goes in name order. It queues "d" as ignored, then meets d/keep, still wanted and on
  // disk, and drops the queue, so "d" stays. d/x is marked directly. "e" is queued too, and since
  // e/y is ignored as well, "e" is marked when the records run out.
  Write(".tvignore", "!d/keep\nd\ne\n");
  ScanEvents();
  auto local = Local();
  EXPECT_FALSE(local["d"].LocalFlags & protocol::LocalFlagIgnored) << "d has a wanted child";
  EXPECT_FALSE(local["d/keep"].LocalFlags & protocol::LocalFlagIgnored);
  EXPECT_TRUE(local["d/x"].LocalFlags & protocol::LocalFlagIgnored);
  EXPECT_TRUE(local["e"].LocalFlags & protocol::LocalFlagIgnored) << "e has no wanted child";
  EXPECT_TRUE(local["e/y"].LocalFlags & protocol::LocalFlagIgnored);
}

TEST_F(ScanTest, DeletionOfAFlaggedRecordCarriesNoVersion) {
  Make();
  Start();
  InitialScan();
  struct Case {
    const char* name;
    uint32_t flags;
    bool emptyVersion;
  };
  // The last case is examined for deletion because it was ignored and no longer is; an unsupported
  // record without the ignored flag would be passed over.
  const Case cases[] = {
      {"plain", 0, false},
      {"ignored", protocol::LocalFlagIgnored, true},
      {"receive-only changed", protocol::LocalFlagReceiveOnlyChanged, true},
      {"ignored and unsupported", protocol::LocalFlagIgnored | protocol::LocalFlagUnsupported, true},
  };
  std::vector<protocol::FileInfo> recs;
  for (const Case& c : cases) {
    protocol::FileInfo f;
    f.Name = c.name;
    f.Size = 3;
    f.ModifiedS = 1700000000;
    f.LocalFlags = c.flags;
    f.Version.Counters.push_back(Ctr(TestDev(1).Short(), 1));
    recs.push_back(f);
  }
  // The records go straight into the database with no files behind them, so the scan finds them
  // gone from disk.
  fset->Update(protocol::LocalViewDeviceID(), recs);
  ScanEvents();
  auto local = Local();
  for (const Case& c : cases) {
    ASSERT_TRUE(local[c.name].Deleted) << c.name;
    EXPECT_EQ(local[c.name].Version.Counters.empty(), c.emptyVersion) << c.name;
    EXPECT_EQ(local[c.name].LocalFlags, 0u) << c.name;
  }
}

TEST_F(ScanTest, ReceiveOnlyFileMadeIdenticalToGlobalAgainIsMerged) {
  fcfg.Type = config::FolderTypeReceiveOnly;
  Make();
  Write("f", "v1");
  // Kept for the last step: equal content is not enough, since the comparison with the global
  // version takes the modification time into account.
  auto t1 = std::filesystem::last_write_time(root + "/f");
  Start();
  InitialScan();
  auto mine = Local()["f"];
  ASSERT_EQ(mine.LocalFlags, protocol::LocalFlagReceiveOnlyChanged);
  protocol::FileInfo theirs = mine;
  theirs.LocalFlags = 0;
  // A version from another device alone, so that the merged record shows whose version it took.
  theirs.Version = protocol::Vector{};
  theirs.Version.Counters.push_back(Ctr(TestDev(2).Short(), 5));
  fset->Update(TestDev(2), {theirs});

  Write("f", "v2, changed here");
  ScanEvents();
  EXPECT_EQ(Local()["f"].LocalFlags, protocol::LocalFlagReceiveOnlyChanged);

  Write("f", "v1");
  std::filesystem::last_write_time(root + "/f", t1);
  ScanEvents();
  auto merged = Local()["f"];
  EXPECT_EQ(merged.LocalFlags, 0u);
  // The merge replaces the whole version with the global one, leaving device 2's counter of 5 and
  // none from this device.
  ASSERT_EQ(merged.Version.Counters.size(), 1u);
  EXPECT_EQ(merged.Version.Counters[0].ID, TestDev(2).Short());
  EXPECT_EQ(merged.Version.Counters[0].Value, 5u);
}

TEST_F(ScanTest, EmptyEncryptedStorageLevelsAreRemovedAndNeverRecorded) {
  fcfg.Type = config::FolderTypeReceiveEncrypted;
  Make();
  std::filesystem::create_directories(root + "/A.talvorine-enc/AB");
  std::filesystem::create_directories(root + "/A.talvorine-enc/CD");
  Write("A.talvorine-enc/CD/" + std::string(200, 'x'), "data");
  Write("plain", "p");
  Start();
  InitialScan();
  // AB is empty and gets removed, while the file inside keeps CD. Both are storage levels, so the
  // append function returns before recording either.
  EXPECT_FALSE(std::filesystem::exists(root + "/A.talvorine-enc/AB"));
  EXPECT_TRUE(std::filesystem::exists(root + "/A.talvorine-enc/CD"));
  auto local = Local();
  EXPECT_FALSE(local.contains("A.talvorine-enc"));
  EXPECT_FALSE(local.contains("A.talvorine-enc/AB"));
  EXPECT_FALSE(local.contains("A.talvorine-enc/CD"));
  EXPECT_EQ(local["plain"].LocalFlags, protocol::LocalFlagReceiveOnlyChanged);
}

TEST_F(ScanTest, PullSignalFollowsChanges) {
  Make();
  RemoteHas("wanted");
  Start();
  clock.Advance(base::Duration(0));
  ASSERT_TRUE(runner->waitPulls(1));  // after the initial scan
  ASSERT_TRUE(runner->Scan({}));
  // A pull that must not happen cannot be waited for, so the runner is given two rounds in which a
  // wrongly signalled one would show.
  runner->barrier();
  runner->barrier();
  EXPECT_EQ(runner->pullCount(), 1) << "a scan without changes pulled";

  Write("new", "n");
  ASSERT_TRUE(runner->Scan({}));
  ASSERT_TRUE(runner->waitPulls(2)) << "a scan with changes did not pull";

  Write(".tvignore", "nothing-matches-this\n");
  // Limiting the scan to the unchanged "new" keeps the ignore file itself out of the changes, so
  // this pull comes from the differing pattern hash.
  ASSERT_TRUE(runner->Scan({"new"}));
  ASSERT_TRUE(runner->waitPulls(3)) << "changed ignore patterns did not pull";
}

// Counts directory entries, one per thread of the process plus "." and "..". The two extra entries
// cancel out when counts are compared.
size_t Tasks() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

TEST_F(ScanTest, HealthErrorAtFlushWritesNothingAndLeavesNoTask) {
  Make();
  Start();
  InitialScan();
  for (int i = 0; i < 1500; i++) Write(fmt::format("many/{:04}", i), std::to_string(i));
  size_t before = Tasks();
  // The marker directory has to vanish after the scan's opening health check, which would
  // otherwise end the scan before the walk. The check made before each batch write then meets the
  // loss.
  model->onHashers = [&] { std::filesystem::remove_all(root + "/.zidov_data"); };
  auto st = runner->Scan({});
  model->onHashers = nullptr;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(config::ErrFolderMarkerMissing())) << st.error().Text();
  runner->barrier();
  auto local = Local();
  EXPECT_FALSE(local.contains("many")) << "a batch was written after the health check failed";
  EXPECT_FALSE(local.contains("many/0000"));
  EXPECT_EQ(String(std::get<0>(runner->getState())), "error");
  // Threads may take a moment to end after the scan has returned, so the count is polled.
  EXPECT_TRUE(Eventually([&] { return Tasks() <= before; })) << Tasks() << " tasks, " << before << " before";
}

}  // namespace
}  // namespace talvorine::model
