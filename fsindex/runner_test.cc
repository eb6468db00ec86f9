#include "fsindex/runner.h"

#include <gtest/gtest.h>

#include "fsindex/leveldb.h"
#include "fsindex/pathops.h"
#include "fsindex/runner_testutil_test.h"
#include "lib/events/events.h"
#include "utils/timetext.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::F;
using testing::MakeFile;
using testing::RunnerFixture;

constexpr int64_t kT = 1700000000000;

TEST(SortedPaths, Table) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"d/x", "d", "d/sub/y", "e"}, {"d", "e"}},
      {{"d.txt", "d", "d/a"}, {"d", "d.txt"}},  // "d.txt" sorts between "d" and "d/a"
      {{"b", ".", "a"}, {"."}},
      {{"-x", ".", "-x/in", "z"}, {"-x", "."}},
      {{"a", "a"}, {"a", "a"}},
      {{"ab", "a"}, {"a", "ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(getSortedPaths(c.in), c.want);
}

TEST_F(RunnerFixture, FirstStartAndStatus) {
  Open();
  EXPECT_EQ(r->CurId(), 1);
  auto layers = r->Layers();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<LevelDBIndexer>(layers[0])->Prefix(), "rn1");
  EXPECT_TRUE(r->isNeedRefresh());
  auto s = r->Status();
  EXPECT_TRUE(s.NeedRefresh);
  EXPECT_FALSE(s.Indexing);
  EXPECT_EQ(s.LastIndexAllTime, "");
}

TEST_F(RunnerFixture, ChangeBatches) {
  MakeFile(P("empty.txt"), 0, kT);
  MakeFile(P("d/empty-inside.txt"), 0, kT);
  MakeFile(P("d/a.txt"), 5, kT);
  MakeFile(P("d/sub/b.txt"), 5, kT);
  MakeFile(P("-top.txt"), 5, kT);
  Open();
  r->setNeedRefresh(false);
  // A batch of "." alone writes nothing and asks for a refresh.
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"."}));
  EXPECT_TRUE(r->getNeedRefresh());
  EXPECT_TRUE(testing::LayerIds(*db, "rn").empty());
  r->setNeedRefresh(false);
  ASSERT_TRUE(r->IndexPaths(base::Background(), {""}));
  EXPECT_TRUE(r->getNeedRefresh());
  // A changed empty file is not indexed.
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"empty.txt"}));
  EXPECT_FALSE(Found("empty.txt"));
  // A folder and paths inside it: the folder is walked once, and the empty
  // file inside it is indexed.
  auto sub = events::Default().Subscribe(static_cast<events::EventType>(events::ItemStarted | events::ItemFinished));
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"d/sub/b.txt", "d", "d/a.txt"}));
  std::vector<std::string> started;
  while (true) {
    auto ev = sub->Poll(std::chrono::seconds(10));
    ASSERT_TRUE(ev) << "no ItemFinished within 10 s";
    if (ev->type == events::ItemStarted) started.push_back(ev->data["item"].get<std::string>());
    if (ev->type == events::ItemFinished) {
      EXPECT_TRUE(ev->data["error"].is_null());
      break;
    }
  }
  events::Default().Unsubscribe(sub);
  EXPECT_EQ(started, (std::vector<std::string>{"d"}));
  for (const char* p : {"d", "d/a.txt", "d/sub", "d/sub/b.txt", "d/empty-inside.txt"}) EXPECT_TRUE(Found(p)) << p;
  EXPECT_EQ(r->Layers()[0]->WriteCount(), 5);
  // The root among other paths: its tree is walked, and it gets no entry.
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"-top.txt", "."}));
  EXPECT_TRUE(Found("-top.txt"));
  // -top.txt and empty.txt are new; -top.txt counts twice, written again by
  // the root's walk of the same batch (a batch reads through its snapshot).
  EXPECT_EQ(r->Layers()[0]->WriteCount(), 8);
  auto it = db->NewIterator();
  for (bool ok = it->First(); ok; ok = it->Next()) {
    std::string_view k = it->Key();
    EXPECT_FALSE(k == "rn1p:1" || k == "rn1p:3" || k.ends_with("\x01")) << k;
  }
  // A path that is gone goes with its subtree.
  std::filesystem::remove_all(P("d"));
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"d"}));
  for (const char* p : {"d", "d/a.txt", "d/sub/b.txt"}) EXPECT_FALSE(Found(p)) << p;
  EXPECT_EQ(r->Layers()[0]->WriteCount(), 3);
  // Leftovers of transfers are never indexed.
  MakeFile(P("part.syn"), 5, kT);
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"part.syn"}));
  EXPECT_FALSE(Found("part.syn"));
}

TEST_F(RunnerFixture, BuildsFromTheFileSystemAndFromTheLayers) {
  MakeFile(P("a.jpg"), 5, kT);
  MakeFile(P("docs/b.txt"), 5, kT + 1000);
  Open(nullptr, 2);
  // Over the threshold with a refresh due: the build walks the file system,
  // so a file never announced is found afterwards.
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"a.jpg", "docs"}));
  for (int i = 0; i < 3000 && r->Status().Indexing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(r->Status().Indexing);
  EXPECT_EQ(r->CurId(), 2);
  EXPECT_EQ(r->Layers().size(), 2u);
  EXPECT_FALSE(r->getNeedRefresh());
  EXPECT_EQ(testing::SnapshotDirs(idx).size(), 1u);
  EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{});
  auto s = r->Status();
  EXPECT_EQ(s.LastIndexAllTime, utils::TimeToWeekString(clock.Now(), clock));
  EXPECT_FALSE(s.NeedRefresh);
  EXPECT_EQ(s.LastError, "");
  clock.Advance(std::chrono::hours(25));
  EXPECT_TRUE(r->Status().NeedRefresh);
  // New writes go to layer 2; a build from the layers takes them.
  MakeFile(P("docs/c.txt"), 5, kT + 2000);
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"docs/c.txt"}));
  EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{2});
  EXPECT_FALSE(Build(false));
  EXPECT_EQ(r->CurId(), 3);
  EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{});
  EXPECT_EQ(All(), (std::vector<std::string>{"a.jpg", "docs", "docs/b.txt", "docs/c.txt"}));
  // The previous snapshot stays for a week, older ones go.
  EXPECT_EQ(testing::SnapshotDirs(idx).size(), 2u);
}

TEST_F(RunnerFixture, BuildWhileBuildingIsAConflict) {
  MakeFile(P("a.txt"), 5, kT);
  testing::HeldSource src;
  Open(src.Fn());
  auto first = testing::NewProgress();
  r->DoSnapshot(base::Background(), true, first);
  auto q = src.Wait();
  auto s = r->Status();
  EXPECT_TRUE(s.Indexing);
  EXPECT_FALSE(s.NeedRefresh);
  auto second = testing::NewProgress();
  r->DoSnapshot(base::Background(), false, second);
  auto err = testing::WaitBuild(second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrMergeConflict()));
  // The running build is unaffected.
  auto fs2 = fs->StatNetFile(base::Background(), "a.txt");
  ASSERT_TRUE(fs2);
  q->Send(*fs2);
  q->Send(netfs::EndFileInfo());
  q->Close();
  EXPECT_FALSE(testing::WaitBuild(first));
  EXPECT_TRUE(Found("a.txt"));
  EXPECT_EQ(r->Layers().size(), 2u);
}

TEST_F(RunnerFixture, EmptySnapshotLeavesTheNewLayerAlone) {
  Open();
  EXPECT_FALSE(Build(true));
  EXPECT_EQ(r->Layers().size(), 1u);
  EXPECT_EQ(r->CurId(), 2);
  EXPECT_TRUE(r->isNeedRefresh());
  EXPECT_TRUE(testing::SnapshotDirs(idx).empty());
}

TEST_F(RunnerFixture, OldFoldersAtStart) {
  const int64_t today = utils::RefTimeDay(clock);
  std::vector<testing::Ent> tree = {F("x.txt", kT)};
  for (auto [id, day] : std::vector<std::pair<int, int64_t>>{{1, today - 10}, {2, today - 9}, {3, today - 8},
                                                              {4, today - 1}}) {
    ASSERT_TRUE(testing::MakeSnapshot(testing::SubDir(t, "idx/" + indexDayDirName(id, day)), tree));
  }
  Open();
  EXPECT_EQ(r->CurId(), 4);
  EXPECT_EQ(testing::SnapshotDirs(idx), (std::set<std::string>{indexDayDirName(3, today - 8),
                                                                indexDayDirName(4, today - 1)}));
  EXPECT_FALSE(r->isNeedRefresh());
}

TEST_F(RunnerFixture, FailedBuildsLeaveTheViewWorking) {
  MakeFile(P("a.txt"), 5, kT);
  MakeFile(P("b.txt"), 5, kT);
  testing::HeldSource src;
  Open(src.Fn());
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"a.txt"}));
  auto a = fs->StatNetFile(base::Background(), "a.txt");
  ASSERT_TRUE(a);
  // A first good build.
  {
    auto p = testing::NewProgress();
    r->DoSnapshot(base::Background(), true, p);
    auto q = src.Wait();
    q->Send(*a);
    q->Send(netfs::EndFileInfo());
    q->Close();
    ASSERT_FALSE(testing::WaitBuild(p));
  }
  const auto dirsBefore = testing::SnapshotDirs(idx);
  // A walk that ends without its end entry fails and is not swapped in.
  {
    auto p = testing::NewProgress();
    r->DoSnapshot(base::Background(), true, p);
    auto q = src.Wait();
    q->Send(*a);
    ASSERT_TRUE(r->IndexPaths(base::Background(), {"b.txt"}));  // taken while the build runs
    q->Close();
    auto err = testing::WaitBuild(p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "scan dir failed");
  }
  EXPECT_EQ(testing::SnapshotDirs(idx), dirsBefore);
  EXPECT_EQ(r->Status().LastError, "scan dir failed");
  EXPECT_TRUE(r->getNeedRefresh());
  // The layers in use still answer and take writes.
  EXPECT_TRUE(Found("a.txt"));
  EXPECT_TRUE(Found("b.txt"));
  MakeFile(P("c.txt"), 5, kT);
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"c.txt"}));
  EXPECT_TRUE(Found("c.txt"));
  EXPECT_EQ(All(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  // A build whose folder cannot be made fails too, and leaves nothing.
  const std::string blocker = idx + "/" + indexDayDirName(r->CurId() + 1, utils::RefTimeDay(clock));
  testing::WriteAll(blocker, "in the way");
  {
    auto err = Build(false);
    ASSERT_TRUE(err);
  }
  std::filesystem::remove(blocker);
  // The next build tries again and succeeds.
  EXPECT_FALSE(Build(false));
  EXPECT_EQ(r->Status().LastError, "");
  EXPECT_EQ(All(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{});
}

TEST_F(RunnerFixture, CloseCancelsARunningBuild) {
  MakeFile(P("a.txt"), 5, kT);
  testing::HeldSource src;
  Open(src.Fn());
  auto p = testing::NewProgress();
  r->DoSnapshot(base::Background(), true, p);
  auto q = src.Wait();
  auto a = fs->StatNetFile(base::Background(), "a.txt");
  q->Send(*a);
  ASSERT_TRUE(r->Close());
  EXPECT_TRUE(testing::WaitBuild(p));
  EXPECT_TRUE(testing::SnapshotDirs(idx).empty());
  EXPECT_TRUE(r->Close().error().Is(ErrAlreadyClosed()));
  EXPECT_TRUE(r->IndexPaths(base::Background(), {"a.txt"}).error().Is(ErrAlreadyClosed()));
  EXPECT_TRUE(r->Stat(base::Background(), "a.txt").error().Is(ErrAlreadyClosed()));
  auto refused = testing::NewProgress();
  r->DoSnapshot(base::Background(), true, refused);
  auto err = testing::WaitBuild(refused);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrAlreadyClosed()));
}

// Entries below a folder written while a snapshot was built stay findable.
TEST_F(RunnerFixture, OnlyTheWrittenPathIsHiddenInTheNewSnapshot) {
  MakeFile(P("d/keep.txt"), 5, kT);
  MakeFile(P("d/change.txt"), 5, kT);
  testing::SetTime(P("d"), kT);
  testing::HeldSource src;
  Open(src.Fn());
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"d"}));
  auto p = testing::NewProgress();
  r->DoSnapshot(base::Background(), true, p);
  auto q = src.Wait();
  std::vector<netfs::NetFileInfoPtr> walked;
  for (const char* x : {"d", "d/change.txt", "d/keep.txt"}) walked.push_back(*fs->StatNetFile(base::Background(), x));
  // The folder changes while the build runs and is indexed again.
  MakeFile(P("d/change.txt"), 9, kT + 5000);
  MakeFile(P("d/new.txt"), 5, kT + 5000);
  testing::SetTime(P("d"), kT + 5000);
  ASSERT_TRUE(r->IndexPaths(base::Background(), {"d"}));
  for (auto& e : walked) q->Send(e);
  q->Send(netfs::EndFileInfo());
  q->Close();
  ASSERT_FALSE(testing::WaitBuild(p));
  EXPECT_TRUE(Found("d/keep.txt"));
  EXPECT_EQ(NameSearch("keep"), (std::vector<std::string>{"d/keep.txt"}));
  EXPECT_EQ(All(), (std::vector<std::string>{"d", "d/change.txt", "d/keep.txt", "d/new.txt"}));
  EXPECT_EQ((*r->Stat(base::Background(), "d/change.txt"))->Size(), 9);
}

// A restart while a build ran: the layer that took the writes of the build
// is newer than the snapshot that opens; it stays, read-only.
TEST_F(RunnerFixture, RestartDuringABuildLosesNoChange) {
  std::vector<testing::Ent> tree = {F("old.txt", kT)};
  ASSERT_TRUE(testing::MakeSnapshot(testing::SubDir(t, "idx/1_1"), tree));
  // The unfinished build's folder and both layers' keys.
  ASSERT_TRUE(testing::MakeSnapshot(testing::SubDir(t, "idx/2_1"), {}));  // its files are not ready
  MakeFile(P("old.txt"), 5, kT);
  MakeFile(P("one.txt"), 5, kT);
  MakeFile(P("two.txt"), 5, kT);
  {
    LevelDBIndexer l1(*db, "rn1", nullptr), l2(*db, "rn2", nullptr);
    auto ops = NewIndexPathOps(*db);
    ASSERT_TRUE(l1.IndexPath(base::Background(), ops->get(), **fs->StatNetFile(base::Background(), "one.txt")));
    ASSERT_TRUE(l2.IndexPath(base::Background(), ops->get(), **fs->StatNetFile(base::Background(), "two.txt")));
    ASSERT_TRUE((*ops)->Close());
  }
  Open();
  EXPECT_EQ(r->CurId(), 2);
  EXPECT_EQ(r->Layers().size(), 3u);
  EXPECT_EQ(testing::SnapshotDirs(idx), std::set<std::string>{"1_1"});
  for (const char* p : {"old.txt", "one.txt", "two.txt"}) EXPECT_TRUE(Found(p)) << p;
  EXPECT_FALSE(r->isNeedRefresh());
  EXPECT_FALSE(Build(false));
  for (const char* p : {"old.txt", "one.txt", "two.txt"}) EXPECT_TRUE(Found(p)) << p;
  EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{});
}

// Layer ids past f and ff: the clean-ups find old layers by the id of each
// key, so the writable layer keeps its keys and no older layer keeps any.
TEST_F(RunnerFixture, LayerIdsAcrossHexadecimalDigits) {
  for (int startId : {0xe, 0xfe}) {
    SCOPED_TRACE(startId);
    r.reset();
    db.reset();
    std::filesystem::remove_all(idx);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(idx);
    OpenDb();
    MakeFile(P("base.txt"), 5, kT);
    std::vector<testing::Ent> tree = {F("base.txt", kT)};
    ASSERT_TRUE(testing::MakeSnapshot(testing::SubDir(t, "idx/" + indexDayDirName(startId, 1)), tree));
    Open();
    ASSERT_EQ(r->CurId(), startId);
    std::vector<std::string> indexed = {"base.txt"};
    for (int round = 0; round < 4; ++round) {
      std::string name = "f" + std::to_string(round) + ".txt";
      MakeFile(P(name), 5, kT);
      ASSERT_TRUE(r->IndexPaths(base::Background(), {name}));
      indexed.push_back(name);
      EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{r->CurId()});
      if (round % 2 == 0) {
        ASSERT_FALSE(Build(false));
        EXPECT_EQ(testing::LayerIds(*db, "rn"), std::set<int64_t>{});
      }
      // A restart keeps the writable layer's keys.
      const int64_t before = r->CurId();
      Reopen();
      EXPECT_EQ(r->CurId(), before);
      for (const auto& p : indexed) EXPECT_TRUE(Found(p)) << p;
    }
    EXPECT_GT(r->CurId(), startId + 1);
  }
}

}  // namespace
}  // namespace quillora::fsindex
