/*
 * Drives indexSenderRegistry and its senders against a LevelDB-backed file set and a connection
 * that records each index message instead of sending it. The tests store local records, hand start
 * information to the registry, wait until enough records were recorded, and then look at the
 * batches: their sizes, their order, their sequences and the full flag. Other cases stall or close
 * the connection to see when pause, resume and remove return. The senders run on the fixture's
 * supervisor, which is served on a thread of its own, so the checks poll with a limit or compare
 * only after a wait.
 */
#include "talvorine/lib/model/indexsender.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/config/tuning.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/model/fakeconn_test.h"
#include "talvorine/lib/model/testutil_test.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model::testing {
namespace {

using namespace std::chrono_literals;
using quillora::auto_close_db::testing::TempDir;

// Fills the ID's 32 bytes with one value, so different arguments give different devices: 1 signs
// the versions, 2 is the remote device.
protocol::DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return protocol::DeviceID(a);
}

// A deleted record has size 0 and no blocks, while a file has one block whose size matches the 10
// bytes of the record. The version is never empty, which lets PrepareForIndex see whether it was
// cleared.
protocol::FileInfo Rec(const std::string& name, bool deleted = false, uint32_t localFlags = 0) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = deleted ? 0 : 10;
  f.ModifiedS = 1700000000;
  f.Deleted = deleted;
  f.LocalFlags = localFlags;
  auto& c = f.Version.Counters.emplace_back();
  c.ID = Dev(1).Short();
  c.Value = 1;
  if (!deleted) {
    auto& b = f.Blocks.emplace_back();
    b.Size = 10;
    b.Hash = std::string(32, 'h');
  }
  return f;
}

class IndexSenderTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: database, file set, running supervisor, connection, registry. The
  // registry comes last because it holds references to the supervisor and the connection's closed
  // signal.
  void SetUp() override {
    auto be = db::backend::OpenLevelDB(tmp.Join("index-v0.14.0.db"), config::TuningSmall);
    ASSERT_TRUE(be) << be.error().Text();
    auto ll = db::NewLowlevel(*be, hub.ev);
    ASSERT_TRUE(ll) << ll.error().Text();
    ll_ = *ll;
    fcfg.ID = "f1";
    fcfg.Path = tmp.Join("folder");
    fcfg.FilesystemType = fs::FilesystemTypeBasic;
    auto s = db::NewFileSet(fcfg.ID, fcfg.Filesystem(), ll_);
    ASSERT_TRUE(s) << s.error().Text();
    fset = *s;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The context is copied into the lambda because Serve goes on running after SetUp and its
    // locals have ended.
    served = std::async(std::launch::async, [this, c = ctx] { return sup.Serve(c); });
    conn = std::make_shared<recordingConn>(Dev(2));
    reg = std::make_unique<indexSenderRegistry>(Dev(2), conn, conn->closedSignal(), sup, hub.ev);
  }
  // Undoes SetUp in reverse. The registry goes first, as its destructor stops the senders and
  // waits for them, which needs a supervisor still being served and a database still open. The
  // supervisor's end is awaited before the file set and the database go.
  void TearDown() override {
    reg.reset();
    cancel_();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    fset.reset();
    if (ll_) (void)ll_->Close();
  }
  // n local records named prefix0.. in one update.
  void AddLocal(int n, const std::string& prefix = "f") {
    std::vector<protocol::FileInfo> fs;
    for (int i = 0; i < n; i++) fs.push_back(Rec(prefix + std::to_string(i)));
    fset->Update(protocol::LocalViewDeviceID(), fs);
    // Logged after the update, so whoever reacts to the event finds the records already stored.
    hub.ev->Log(events::LocalIndexUpdated, events::Map({{"folder", fcfg.ID}}));
  }
  // `ours` and `maxSeq` are what the remote device claims to hold of our index, `theirs` is the ID
  // of its own index. Start(0, 0) thus stands for a device that knows nothing of ours.
  indexSenderStartInfo Start(protocol::IndexID ours, int64_t maxSeq, protocol::IndexID theirs = 77) {
    indexSenderStartInfo si;
    si.local.IndexID = ours;
    si.local.MaxSequence = maxSeq;
    si.remote.IndexID = theirs;
    return si;
  }
  // Counts records over the recorded batches, since one update may be split over several. It is
  // satisfied by n or more, so a test that cares about extra records compares the exact number
  // afterwards.
  bool WaitRecords(size_t n) {
    return conn->waitSent([&](const std::vector<sentIndex>& s) {
      size_t total = 0;
      for (const auto& m : s) total += m.files.size();
      return total >= n;
    });
  }

  TempDir tmp;
  Hub hub;
  std::shared_ptr<db::Lowlevel> ll_;
  config::FolderConfiguration fcfg;
  std::shared_ptr<db::FileSet> fset;
  svcutil::Supervisor sup{"model", svcutil::Spec{}};
  std::future<base::Status> served;
  base::CancelFunc cancel_;
  std::shared_ptr<recordingConn> conn;
  std::unique_ptr<indexSenderRegistry> reg;
};

TEST_F(IndexSenderTest, DeltaStartSendsOnlyWhatTheDeviceLacks) {
  AddLocal(400);
  // The device names our current index ID and sequence 300 of 400, so sending starts behind 300:
  // sequences 301 to 400, 100 records.
  reg->add(fcfg, fset, Start(fset->IndexID(protocol::LocalViewDeviceID()), 300));
  ASSERT_TRUE(WaitRecords(100));
  auto sent = conn->sent();
  for (const auto& m : sent) EXPECT_FALSE(m.full) << "a delta start sends no full index";
  auto seqs = conn->sequences();
  ASSERT_EQ(seqs.size(), 100u);
  EXPECT_EQ(seqs.front(), 301);
  EXPECT_EQ(seqs.back(), 400);
}

TEST_F(IndexSenderTest, FullStartWhenTheDeviceCannotTakeADelta) {
  struct Case {
    const char* what;
    bool ourID;
    protocol::IndexID other;
    int64_t maxSeq;
  };
  // Three reasons against a delta: the ID is ours but 500 is beyond the 400 records we have, the
  // ID is a different one, or there is none. `other` is unused when `ourID` is set.
  for (const auto& c : {Case{"ahead of us", true, 0, 500}, Case{"another index ID", false, 12345, 10},
                        Case{"no index ID", false, 0, 10}}) {
    SCOPED_TRACE(c.what);
    // A folder and a connection of its own per case.
    reg.reset();
    fcfg.ID = std::string("f-") + c.what;
    auto s = db::NewFileSet(fcfg.ID, fcfg.Filesystem(), ll_);
    ASSERT_TRUE(s) << s.error().Text();
    fset = *s;
    conn = std::make_shared<recordingConn>(Dev(2));
    reg = std::make_unique<indexSenderRegistry>(Dev(2), conn, conn->closedSignal(), sup, hub.ev);
    AddLocal(400);
    auto id = c.ourID ? fset->IndexID(protocol::LocalViewDeviceID()) : c.other;
    reg->add(fcfg, fset, Start(id, c.maxSeq));
    ASSERT_TRUE(WaitRecords(400));
    auto sent = conn->sent();
    ASSERT_FALSE(sent.empty());
    // The first batch alone carries the full flag; the rest of the same index follows as updates,
    // or the receiver would start over with each batch.
    EXPECT_TRUE(sent.front().full);
    for (size_t i = 1; i < sent.size(); i++) EXPECT_FALSE(sent[i].full);
    EXPECT_EQ(conn->sequences().front(), 1);
  }
}

TEST_F(IndexSenderTest, RemoteIndexIDDropsOrKeepsItsRecords) {
  // The non-zero sequence makes the records visible through fset->Sequence(Dev(2)), which the
  // checks read: above 0 while they are kept, 0 once dropped.
  auto theirs = [](const std::string& name) {
    auto f = Rec(name);
    f.Sequence = 5;
    return f;
  };
  fset->Update(Dev(2), {theirs("theirs")});
  fset->SetIndexID(Dev(2), 77);
  // The same ID keeps the records.
  reg->add(fcfg, fset, Start(0, 0, 77));
  // Read right after add() without a wait, so the decision about the remote records has to fall
  // inside add() and not later in the sender's task.
  EXPECT_GT(fset->Sequence(Dev(2)), 0);
  // A changed ID drops them and is stored.
  reg->add(fcfg, fset, Start(0, 0, 78));
  EXPECT_EQ(fset->Sequence(Dev(2)), 0);
  EXPECT_EQ(fset->IndexID(Dev(2)), 78u);
  // None announced drops them too.
  fset->Update(Dev(2), {theirs("again")});
  ASSERT_GT(fset->Sequence(Dev(2)), 0);
  reg->add(fcfg, fset, Start(0, 0, 0));
  EXPECT_EQ(fset->Sequence(Dev(2)), 0);
}

TEST_F(IndexSenderTest, EmptyFolderSendsNothingUntilItsFirstRecord) {
  reg->add(fcfg, fset, Start(0, 0));
  // The hub keeps order: once the marker is through, the first pass ran.
  auto sub = hub.ev->Subscribe(events::Failure);
  ExpectNothingBefore(*hub.ev, *sub);
  // Absence can't be waited for, so the test leaves the sender some time to send something
  // wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(conn->sent().empty());
  AddLocal(3);
  ASSERT_TRUE(WaitRecords(3));
  auto sent = conn->sent();
  // A pass that found nothing must not use up the full flag: it stays due until a first batch
  // really goes out.
  EXPECT_TRUE(sent.front().full) << "the first batch is a full index";
  AddLocal(1, "later");
  ASSERT_TRUE(WaitRecords(4));
  EXPECT_FALSE(conn->sent().back().full);
}

TEST_F(IndexSenderTest, ADeletionJoinsAFullBatchOnce) {
  // 999 files, then a file (1000th), then two deletions, then a file.
  std::vector<protocol::FileInfo> fs;
  for (int i = 0; i < 1000; i++) fs.push_back(Rec("a" + std::to_string(i)));
  fs.push_back(Rec("del1", true));
  fs.push_back(Rec("del2", true));
  fs.push_back(Rec("z"));
  fset->Update(protocol::LocalViewDeviceID(), fs);
  reg->add(fcfg, fset, Start(0, 0));
  ASSERT_TRUE(WaitRecords(1003));
  auto sent = conn->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The first batch is a0 to a999, which makes it full, plus del1, since the record before it is
  // not a deletion. del2 follows a deletion, so it opens the second batch, together with z: 1001 +
  // 2 = 1003.
  EXPECT_EQ(sent[0].files.size(), 1001u) << "the deletion after a non-deletion joins the full batch";
  EXPECT_EQ(sent[1].files.size(), 2u);
  EXPECT_TRUE(sent[0].files.back().Deleted);
}

TEST_F(IndexSenderTest, AFullBatchEndingInADeletionTakesNoFurtherDeletion) {
  std::vector<protocol::FileInfo> fs;
  for (int i = 0; i < 999; i++) fs.push_back(Rec("a" + std::to_string(i)));
  fs.push_back(Rec("del1", true));
  fs.push_back(Rec("del2", true));
  fset->Update(protocol::LocalViewDeviceID(), fs);
  reg->add(fcfg, fset, Start(0, 0));
  ASSERT_TRUE(WaitRecords(1001));
  auto sent = conn->sent();
  ASSERT_EQ(sent.size(), 2u);
  // Here the 1000th record is del1 itself. The full batch already ends in a deletion, so del2 goes
  // alone into the second: 1000 + 1.
  EXPECT_EQ(sent[0].files.size(), 1000u);
  EXPECT_EQ(sent[1].files.size(), 1u);
}

TEST_F(IndexSenderTest, ReceiveEncryptedFolderNeverSendsLocalChanges) {
  // Set before add(), which gets the folder configuration and with it the type.
  fcfg.Type = config::FolderTypeReceiveEncrypted;
  fset->Update(protocol::LocalViewDeviceID(),
               {Rec("changed1", false, protocol::LocalFlagReceiveOnlyChanged), Rec("plain")});
  reg->add(fcfg, fset, Start(0, 0));
  ASSERT_TRUE(WaitRecords(1));
  fset->Update(protocol::LocalViewDeviceID(), {Rec("changed2", false, protocol::LocalFlagReceiveOnlyChanged)});
  hub.ev->Log(events::LocalIndexUpdated, nullptr);
  // Serves as a marker: after0 is stored later than changed2, so once it has arrived, changed2 was
  // passed over and is not merely late.
  AddLocal(1, "after");
  ASSERT_TRUE(WaitRecords(2));
  std::vector<std::string> names;
  for (const auto& m : conn->sent())
    for (const auto& f : m.files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "after0"}));
}

TEST_F(IndexSenderTest, PrepareForIndex) {
  struct Case {
    uint32_t flags;
    bool rawInvalid;
    bool wantInvalid;
    bool versionCleared;
  };
  // An already invalid record stays invalid without flags. Each of the bits 1, 2, 4 and 8 makes a
  // valid one invalid, and among them just 8 clears the version as well.
  for (const auto& c : {Case{0, false, false, false}, Case{0, true, true, false}, Case{1, false, true, false},
                        Case{2, false, true, false}, Case{4, false, true, false}, Case{8, false, true, true}}) {
    auto f = Rec("x", false, c.flags);
    f.RawInvalid = c.rawInvalid;
    f.VersionHash = "vh";
    prepareFileInfoForIndex(f);
    EXPECT_EQ(f.RawInvalid, c.wantInvalid) << c.flags;
    EXPECT_EQ(f.Version.Counters.empty(), c.versionCleared) << c.flags;
    EXPECT_EQ(f.LocalFlags, 0u);
    EXPECT_TRUE(f.VersionHash.empty());
  }
}

TEST_F(IndexSenderTest, PauseWaitsUntilEverythingIsSentThenResumeGoesOn) {
  AddLocal(5);
  // A stalled connection still records the batch, which is why WaitRecords(5) succeeds, but the
  // sender stays inside its send.
  conn->stall(true);
  reg->add(fcfg, fset, Start(0, 0));
  ASSERT_TRUE(WaitRecords(5));
  auto paused = std::async(std::launch::async, [&] { reg->pause(fcfg.ID); });
  EXPECT_EQ(paused.wait_for(300ms), std::future_status::timeout) << "taken while still sending";
  conn->stall(false);
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);

  // Paused: local changes are not sent; a resume sends them.
  AddLocal(2, "p");
  std::this_thread::sleep_for(400ms);
  // Still the 5 from before the pause, although AddLocal logged its event. The resume then goes on
  // behind them, giving 5 + 2 = 7.
  EXPECT_EQ(conn->sequences().size(), 5u);
  reg->resume(fcfg, fset);
  ASSERT_TRUE(WaitRecords(7));
}

TEST_F(IndexSenderTest, AStalledPeerEndsHandOffsWhenItsConnectionCloses) {
  AddLocal(5);
  conn->stall(true);
  reg->add(fcfg, fset, Start(0, 0));
  ASSERT_TRUE(WaitRecords(5));
  auto paused = std::async(std::launch::async, [&] { reg->pause(fcfg.ID); });
  EXPECT_EQ(paused.wait_for(200ms), std::future_status::timeout);
  // The connection gives the peer up (its writer's time limit).
  conn->Close(base::Error("write timeout"));
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);
  // A resume of the ended sender returns at once, and so does a removal.
  reg->resume(fcfg, fset);
  reg->remove(fcfg.ID);
  EXPECT_TRUE(reg->running().empty());
}

TEST_F(IndexSenderTest, RemovingAStalledSenderStopsIt) {
  AddLocal(5);
  conn->stall(true);
  reg->add(fcfg, fset, Start(0, 0));
  ASSERT_TRUE(WaitRecords(5));
  // Neither is the stall lifted nor the connection closed here: the removal by itself must get the
  // sender out of its blocked send.
  auto removed = std::async(std::launch::async, [&] { reg->remove(fcfg.ID); });
  ASSERT_EQ(removed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reg->running().empty());
}

TEST_F(IndexSenderTest, RegistryMovesFoldersBetweenRunningAndPending) {
  reg->add(fcfg, fset, Start(0, 0));
  EXPECT_EQ(reg->running(), std::set<std::string>{"f1"});
  // A folder is either running or pending, so registering f1 as pending has to stop its sender
  // first. The later resume starts f1 from the stored start information and leaves f2 waiting.
  reg->addPending("f1", Start(0, 0));
  EXPECT_TRUE(reg->running().empty());
  EXPECT_EQ(reg->pending(), std::set<std::string>{"f1"});
  reg->addPending("f2", Start(0, 0));
  reg->resume(fcfg, fset);
  EXPECT_EQ(reg->running(), std::set<std::string>{"f1"});
  EXPECT_EQ(reg->pending(), std::set<std::string>{"f2"});
  // Covers pending folders as well as running ones: f2 loses its start information, f1 keeps its
  // sender.
  reg->removeAllExcept({"f1"});
  EXPECT_EQ(reg->pending(), std::set<std::string>{});
  EXPECT_EQ(reg->running(), std::set<std::string>{"f1"});
  reg->removeAllExcept({});
  EXPECT_TRUE(reg->running().empty());
  // Nothing to pause or resume: returns at once.
  reg->pause("f1");
  reg->resume(fcfg, fset);
}

}  // namespace
}  // namespace talvorine::model::testing
