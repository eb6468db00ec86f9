/*
 * Exercises the counts tracker through its public calls, then the free functions that add, compare
 * and print single entries. Each tracker test builds its own Fixture with a temporary store, a
 * manual clock and a logger that keeps messages, so no state passes from one test to another. Rec
 * makes the records, and the tests compare the resulting counts, sequences, log texts and stored
 * bytes with literal values.
 */
#include "talvorine/lib/db/meta.h"

#include <gtest/gtest.h>

#include "talvorine/lib/db/testutil_test.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::db {
namespace {

using testing::TempStore;

// 32 bytes long, the length Reindex demands when counts are loaded.
const std::string Dev(32, '\x0d');
const std::string Local(protocol::LocalViewDeviceID().View());
const std::string Global(protocol::GlobalViewDeviceID().View());

// Keeps what is logged.
class FakeEvents final : public events::Logger {
 public:
  std::vector<std::pair<events::EventType, std::string>> logged;
  // Missing data is kept as an empty text, so an event without data still adds an entry.
  void Log(events::EventType t, events::DataPtr data) override { logged.emplace_back(t, data ? data->String() : ""); }
  base::Status Serve(const base::ContextPtr&) override { return base::Ok(); }
  events::SubscriptionPtr Subscribe(events::EventType) override { return nullptr; }
  std::string String() const override { return "fake"; }
};

// The defaults give a valid, undeleted record without flags and with sequence 0, so a test spells
// out only what it is about. The name is fixed, as the counts do not depend on it.
protocol::FileInfo Rec(protocol::FileInfoType type, int64_t size, int64_t seq = 0, uint32_t flags = 0,
                       bool deleted = false, bool invalid = false) {
  protocol::FileInfo f;
  f.Name = "n";
  f.Type = type;
  f.Size = size;
  f.Sequence = seq;
  f.LocalFlags = flags;
  f.Deleted = deleted;
  f.RawInvalid = invalid;
  return f;
}

// Members are built in the order they are declared, so the store comes before the indexes, these
// before the keyer, and meta last. The tracker keeps references to keyer and clock, which
// therefore have to be declared above it.
struct Fixture {
  Fixture()
      : folders(SmallIndex::New(store.be(), KeyTypeFolderIdx).value()),
        devices(SmallIndex::New(store.be(), KeyTypeDeviceIdx).value()),
        keyer(*folders, *devices),
        events(std::make_shared<FakeEvents>()),
        meta(keyer, events, clock) {}
  TempStore store;
  std::unique_ptr<SmallIndex> folders, devices;
  DefaultKeyer keyer;
  std::shared_ptr<FakeEvents> events;
  quillora::base::ManualClock clock{quillora::base::TimePoint(std::chrono::seconds(1700000000))};
  MetadataTracker meta;
};

TEST(Meta, NewRemoteDeviceStartsNeedingTheGlobalItems) {
  Fixture fx;
  auto& m = fx.meta;
  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeFile, 10)));
  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeDirectory, 0)));
  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeFile, 0, 0, 0, true)));
  // The device's first record creates its need entry from the global counts of that moment: one
  // file, one directory and no deleted item, though one was added.
  m.AddFile(Dev, FileRef(Rec(protocol::FileInfoTypeSymlink, 0, 7)));
  Counts own = m.GetCounts(Dev, 0);
  EXPECT_EQ(own.Symlinks, 1);
  // The record was made with size 0; a symbolic link counts as 128 bytes.
  EXPECT_EQ(own.Bytes, 128);
  EXPECT_EQ(own.Sequence, 7);
  Counts need = m.GetCounts(Dev, needCountsFlag);
  EXPECT_EQ(need.Files, 1);
  EXPECT_EQ(need.Directories, 1);
  EXPECT_EQ(need.Deleted, 0);
  // 10 bytes for the file and 128 for the directory, whose own size was given as 0.
  EXPECT_EQ(need.Bytes, 10 + 128);
  EXPECT_EQ(need.DeviceID, Dev);
  EXPECT_EQ(need.LocalFlags, needCountsFlag);
  // Two entries for the device, one for the global versions.
  EXPECT_EQ(m.Snapshot().Set().Counts.size(), 4u);  // global, its need entry, device, device need
  EXPECT_EQ(m.Devices(), std::vector<std::string>{Dev});
}

TEST(Meta, FlagsInvalidRecordsAndSequences) {
  Fixture fx;
  auto& m = fx.meta;
  // Flags 2 | 8 count the file under both bits and not under 0, while its sequence 3 still goes to
  // the entry for flag 0.
  m.AddFile(Local, FileRef(Rec(protocol::FileInfoTypeFile, 5, 3, 2 | 8)));
  EXPECT_EQ(m.GetCounts(Local, 2).Files, 1);
  EXPECT_EQ(m.GetCounts(Local, 8).Files, 1);
  EXPECT_EQ(m.GetCounts(Local, 0).Files, 0);
  EXPECT_EQ(m.Sequence(Local), 3);

  // An invalid remote record counts nowhere but raises the sequence.
  m.AddFile(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 5, 9, 0, false, true)));
  Counts c = m.GetCounts(Dev, 0);
  EXPECT_EQ(TotalItems(c), 0);
  EXPECT_EQ(c.Bytes, 0);
  EXPECT_EQ(c.Sequence, 9);
  // Removing never lowers a sequence; an invalid global counts nowhere.
  m.RemoveFile(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 5, 1, 0, false, true)));
  EXPECT_EQ(m.Sequence(Dev), 9);
  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeFile, 5, 0, 2)));
  EXPECT_EQ(m.GetCounts(Global, 2).Files, 0);
  // Removing the invalid record returned before subtracting anything, so no count fell below zero
  // and no failure was logged.
  EXPECT_TRUE(fx.events->logged.empty());
}

TEST(Meta, CountBelowZeroIsRepairedAndForcesARecount) {
  Fixture fx;
  auto& m = fx.meta;
  m.SetCreated();
  EXPECT_EQ(m.Created(), quillora::base::TimePoint(std::chrono::seconds(1700000000)));
  // Nothing was added for this device, so its new entry goes from 0 to -1 files, is set back to 0,
  // and takes Created with it.
  m.RemoveFile(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 5)));
  EXPECT_EQ(m.GetCounts(Dev, 0).Files, 0);
  EXPECT_EQ(m.Created(), quillora::base::TimePoint{});
  ASSERT_EQ(fx.events->logged.size(), 1u);
  EXPECT_EQ(fx.events->logged[0].first, events::Failure);
  EXPECT_EQ(fx.events->logged[0].second, "meta files count for flag 0x0 dropped below zero");
  // One record for each of the other three counts. The directory carries flag 4, which shows that
  // the text names the entry's flag and not always 0.
  struct Case {
    protocol::FileInfo rec;
    uint32_t flag;
    const char* text;
  } cases[] = {
      {Rec(protocol::FileInfoTypeFile, 0, 0, 0, true), 0, "meta deleted count for flag 0x0 dropped below zero"},
      {Rec(protocol::FileInfoTypeDirectory, 0, 0, 4), 4, "meta directories count for flag 0x4 dropped below zero"},
      {Rec(protocol::FileInfoTypeSymlink, 0), 0, "meta symlinks count for flag 0x0 dropped below zero"},
  };
  for (const auto& c : cases) {
    m.RemoveFile(Local, FileRef(c.rec));
    // The log keeps growing over the loop, so the newest message is the one to compare.
    EXPECT_EQ(fx.events->logged.back().second, c.text);
    EXPECT_EQ(TotalItems(m.GetCounts(Local, c.flag)), 0);
  }
  // Need counts are not checked against a flag: removal of an unneeded item.
  m.RemoveNeeded(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 5)));
  EXPECT_EQ(fx.events->logged.back().second, "meta files count for flag 0x80000000 dropped below zero");
}

TEST(Meta, CountsOfAbsentEntries) {
  Fixture fx;
  auto& m = fx.meta;
  // With no global entry yet, the answer is zero but still carries the device asked for.
  Counts none = m.GetCounts(Dev, needCountsFlag);
  EXPECT_EQ(TotalItems(none), 0);
  EXPECT_EQ(none.DeviceID, Dev);
  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeFile, 3)));
  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeFile, 0, 0, 0, true)));
  // The earlier call stored nothing, so this one is again worked out from the global counts, now
  // one file of 3 bytes and a deleted item that is left out.
  Counts need = m.GetCounts(Dev, needCountsFlag);
  EXPECT_EQ(need.Files, 1);
  EXPECT_EQ(need.Deleted, 0);
  EXPECT_EQ(need.Bytes, 3);
  Counts zero = m.GetCounts(Dev, 0);
  EXPECT_EQ(zero, Counts{});
  // 3 has two bits set, which stops the program; the death test runs the call in a child process
  // so that the others can go on.
  EXPECT_DEATH(m.GetCounts(Dev, 3), "incorrect usage: set at most one bit in flag");
}

TEST(Meta, DropsResetAndLocalSequencesKeepGrowing) {
  Fixture fx;
  auto& m = fx.meta;
  EXPECT_EQ(m.NextLocalSeq(), 1);
  EXPECT_EQ(m.NextLocalSeq(), 2);
  // Sequence 2 was already taken by NextLocalSeq, so adding this record leaves the device's
  // sequence at 2.
  m.AddFile(Local, FileRef(Rec(protocol::FileInfoTypeFile, 5, 2)));
  m.AddNeeded(Local, FileRef(Rec(protocol::FileInfoTypeFile, 7)));
  m.ResetCounts(Local);
  Counts c = m.GetCounts(Local, 0);
  EXPECT_EQ(TotalItems(c), 0);
  EXPECT_EQ(c.Bytes, 0);
  EXPECT_EQ(c.Sequence, 2);
  // Had the reset cleared the sequence too, this would be 1 again, a number already used.
  EXPECT_EQ(m.NextLocalSeq(), 3);

  m.AddFile(Global, FileRef(Rec(protocol::FileInfoTypeFile, 4)));
  m.AddFile(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 4, 5)));
  // Empties the need entry that had copied the global file, so that the 1 seen after ResetAll can
  // only come from a fresh copy.
  m.EmptyNeeded(Dev);
  EXPECT_EQ(TotalItems(m.GetCounts(Dev, needCountsFlag)), 0);
  m.ResetAll(Dev);
  EXPECT_EQ(m.GetCounts(Dev, 0).Sequence, 0);
  EXPECT_EQ(m.GetCounts(Dev, 0).Files, 0);
  EXPECT_EQ(m.GetCounts(Dev, needCountsFlag).Files, 1);  // the global's again
  // ResetAll also cleared the sequence, and Devices lists only devices with one above 0.
  EXPECT_TRUE(m.Devices().empty());
}

TEST(Meta, StoredThroughTheCommitHookOnlyWhenChanged) {
  Fixture fx;
  auto& m = fx.meta;
  auto be = fx.store.be();
  m.AddFile(Local, FileRef(Rec(protocol::FileInfoTypeFile, 5, 1)));
  m.SetCreated();
  // The hook puts the counts into the same transaction as the unrelated key x, so one commit
  // stores both.
  auto tx = be->NewWriteTransaction({m.CommitHook("fold")});
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Put("x", "y"));
  ASSERT_TRUE((*tx)->Commit());
  std::string key = fx.keyer.GenerateFolderMetaKey("", "fold").value();
  std::string stored = be->Get(key).value();
  EXPECT_EQ(stored, m.Marshal());

  // Not dirty: the next commit puts nothing.
  ASSERT_TRUE(be->Delete(key));
  auto tx2 = be->NewWriteTransaction({m.CommitHook("fold")});
  ASSERT_TRUE((*tx2)->Commit());
  EXPECT_TRUE(backend::IsNotFound(be->Get(key).error()));
  // Put back for the loading checks that follow.
  ASSERT_TRUE(be->Put(key, stored));

  MetadataTracker loaded(fx.keyer, fx.events, fx.clock);
  ASSERT_TRUE(loaded.FromDB(*be, "fold"));
  EXPECT_EQ(loaded.GetCounts(Local, 0).Files, 1);
  EXPECT_EQ(loaded.Sequence(Local), 1);
  EXPECT_EQ(loaded.Created(), m.Created());

  // Counts not marked complete, absent or undecodable are refused.
  CountsSet incomplete;
  ASSERT_TRUE(be->Put(key, incomplete.Marshal()));
  EXPECT_EQ(loaded.FromDB(*be, "fold").error().Text(), "inconsistent counts detected");
  EXPECT_TRUE(backend::IsNotFound(loaded.FromDB(*be, "other").error()));
  CountsSet bad;
  // Not zero, so that the short device ID is the only reason left to refuse these counts.
  bad.Created = 1;
  bad.Counts.emplace_back().DeviceID = "short";
  ASSERT_TRUE(be->Put(key, bad.Marshal()));
  EXPECT_EQ(loaded.FromDB(*be, "fold").error().Text(), "incorrect length of byte slice representing device ID");
}

TEST(Meta, SnapshotIsIndependent) {
  Fixture fx;
  auto& m = fx.meta;
  m.AddFile(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 1, 1)));
  CountsMap snap = m.Snapshot();
  // Changes the same entry the snapshot copied; a shared list would show 2 in both.
  m.AddFile(Dev, FileRef(Rec(protocol::FileInfoTypeFile, 1, 2)));
  EXPECT_EQ(snap.GetCounts(Dev, 0).Files, 1);
  EXPECT_EQ(m.GetCounts(Dev, 0).Files, 2);
}

TEST(Counts, SumsEqualityAndText) {
  Counts a, b;
  a.Files = 1;
  a.Bytes = 10;
  a.Sequence = 3;
  a.LocalFlags = 2;
  b.Directories = 2;
  b.Deleted = 1;
  b.Bytes = 5;
  b.LocalFlags = 4;
  // Flags are joined bit by bit, 2 | 4 giving 6, while items and bytes are summed.
  Counts s = Add(a, b);
  EXPECT_EQ(TotalItems(s), 4);
  EXPECT_EQ(s.Bytes, 15);
  EXPECT_EQ(s.Sequence, 3);
  EXPECT_EQ(s.LocalFlags, 6u);
  EXPECT_EQ(s.DeviceID, std::string(32, '\0'));
  Counts other = s;
  // Sequence, device and flags take no part in Equal; one more byte below is enough to make it
  // false.
  other.Sequence = 99;
  other.DeviceID = Dev;
  other.LocalFlags = 1;
  EXPECT_TRUE(Equal(s, other));
  other.Bytes++;
  EXPECT_FALSE(Equal(s, other));

  EXPECT_EQ(FlagsWord(6), "IgnoredRescan(6)");
  EXPECT_EQ(FlagsWord(0), "---");
  // The number in brackets is the flag word in hexadecimal without a prefix: 0x80000000 | 1 | 8
  // prints as 80000009.
  EXPECT_EQ(FlagsWord(needCountsFlag | 1 | 8), "NeedRecvonlyUnsupported(80000009)");
  s.LocalFlags = 6;
  EXPECT_EQ(String(s), "{Device:, Files:1, Dirs:2, Symlinks:0, Del:1, Bytes:15, Seq:3, Flags:IgnoredRescan(6)}");
  Counts d;
  d.DeviceID = std::string(32, '\x0d');
  // The first 16 characters are the 8 of the label and the first group of the ID with its dash.
  EXPECT_EQ(String(d).substr(0, 16), "{Device:BUGQ2DI-");
  // An ID of the wrong length prints as an empty device and does not fail.
  d.DeviceID = "short";
  EXPECT_EQ(String(d), "{Device:, Files:0, Dirs:0, Symlinks:0, Del:0, Bytes:0, Seq:0, Flags:---}");
}

}  // namespace
}  // namespace talvorine::db
